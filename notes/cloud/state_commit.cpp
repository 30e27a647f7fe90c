// notes/cloud/state_commit.cpp
#include "notes/cloud/state_commit.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/os_error.h"
#include "notes/cloud/service_form.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_mirror.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

// Only a string id that equals `id` matches, so numeric or missing ids never match.
bool note_has_id(const Json& note, const std::string& id) {
  const Json* value = member_of(note, "id");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == id;
}

// Removes a note's media folder when it lies directly inside the notes folder.
void remove_note_media_folder(const fs::path& content, const std::string& folder) {
  const fs::path media = content / folder;
  std::error_code ec;
  // symlink_status does not follow links, so a link named like the folder is not a directory here
  // and is left alone.
  const fs::file_status status = fs::symlink_status(media, ec);
  if (ec || !fs::exists(status) || !fs::is_directory(status)) return;
  // Both paths are resolved, and removal happens only when the folder's real parent is the real
  // notes folder.
  const fs::path inner = fs::canonical(media, ec);
  if (ec) return;
  const fs::path outer = fs::canonical(content, ec);
  if (ec || inner.parent_path() != outer) return;
  // Errors are ignored, so a folder that cannot be removed does not fail the commit.
  fs::remove_all(media, ec);
}

// Holds the cache, the whole op queue and the note changes under the keys
// finish_interrupted_commit reads, enough to redo the commit from the journal alone.
Json journal_of(const AccountCache& cache, const std::vector<Json>& ops, const NotesChange& notes) {
  Json put = Json::array();
  for (const Json& record : notes.put) put.push_back(record);
  Json remove = Json::array();
  for (const std::string& id : notes.remove) remove.push_back(id);
  Json queue = Json::array();
  for (const Json& op : ops) queue.push_back(op);
  return Json{{"cache", cache_json(cache)},
              {"ops", std::move(queue)},
              {"notes", {{"put", std::move(put)}, {"remove", std::move(remove)}}}};
}

// Steps run notes, ops, cache, and the journal is removed last. If a step fails the journal stays,
// and finish_interrupted_commit later replays every step from the start.
Status apply_journal(const AppPaths& app, const fs::path& account, const AccountCache& cache,
                     const std::vector<Json>& ops, const NotesChange& notes) {
  KAVRO_RETURN_IF_ERROR(apply_notes_change(app, notes));
  KAVRO_RETURN_IF_ERROR(save_ops(account, ops));
  KAVRO_RETURN_IF_ERROR(save_cache(account, cache));
  std::error_code ec;
  // std::filesystem::remove reports no error for a file that is already gone; ec is set only by a
  // real failure.
  fs::remove(account / kCommitJournal, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

}  // namespace

Status apply_notes_change(const AppPaths& app, const NotesChange& notes) {
  // With no changes, the notes store is not opened or rewritten.
  if (notes.put.empty() && notes.remove.empty()) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(const fs::path path, store::local_store_path(app, kNotesStore));
  KAVRO_RETURN_IF_ERROR(
      store::modify_records(path, SystemClock(), [&](store::RecordEdit& stored) -> Result<bool> {
        for (const Json& record : notes.put) stored.put(record);
        for (const std::string& id : notes.remove) {
          // Every stored note with the id goes, duplicates included.
          stored.remove_if([&](const Json& n) { return note_has_id(n, id); });
        }
        return true;
      }));
  // Files go only once the store no longer lists the notes.
  if (notes.remove.empty()) return Status::Ok();
  // A failure here skips only media folders; the mirror entries are still removed.
  Result<fs::path> content = vault::content_dir(app, 0);
  for (const std::string& id : notes.remove) {
    std::optional<std::string> folder = checked_note_folder(id);
    // Ids that fail the folder check get neither media nor mirror removal, so no path is ever
    // built from them.
    if (!folder) continue;
    if (content.ok()) remove_note_media_folder(*content, *folder);
    vault::remove_entry(app, id, vault::kJournalFolder, *folder);
  }
  return Status::Ok();
}

Status commit_account_change(const AppPaths& app, const fs::path& account,
                             const AccountCache& cache, const std::vector<Json>& ops,
                             const NotesChange& notes) {
  // A delete is remembered only while it is queued.
  AccountCache kept = cache;
  // A local delete survives only if some op names its id as a string entityId. For example,
  // deletes {a, b} with one op for a keep only a. erase returns the next iterator.
  for (auto it = kept.local_deletes.begin(); it != kept.local_deletes.end();) {
    const std::string id = it.key();
    const bool queued = std::any_of(ops.begin(), ops.end(), [&](const Json& op) {
      const Json* entity = member_of(op, "entityId");
      return entity != nullptr && entity->is_string() &&
             entity->get_ref<const std::string&>() == id;
    });
    it = queued ? std::next(it) : kept.local_deletes.erase(it);
  }
  KAVRO_RETURN_IF_ERROR(
      atomic_write(account / kCommitJournal, store::pretty_json(journal_of(kept, ops, notes))));
  return apply_journal(app, account, kept, ops, notes);
}

// Without a journal there is nothing to finish; otherwise the stored commit is replayed as
// written.
Status finish_interrupted_commit(const AppPaths& app, const fs::path& account) {
  const fs::path path = account / kCommitJournal;
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_whole_file(path));
  if (!bytes) return Status::Ok();
  Result<Json> journal = store::parse_json_text(*bytes);
  if (!journal.ok() || !journal->is_object()) {
    // The journal is written whole or not at all; anything else is not ours.
    std::error_code ec;
    // A failed rename is ignored. Returning Ok lets the sync go on without the unreadable journal.
    fs::rename(path, account / "commit.json.damaged", ec);
    logging::log_warn(kLogTarget, "Set aside a note sync journal that does not parse");
    return Status::Ok();
  }
  const Json empty = Json::object();
  const Json* cache_value = member_of(*journal, "cache");
  // Missing or mistyped parts read as empty: a cache from an empty object, an empty op list, no
  // note changes.
  const AccountCache cache = cache_from_json(cache_value != nullptr ? *cache_value : empty);
  std::vector<Json> ops;
  if (const Json* list = member_of(*journal, "ops"); list != nullptr && list->is_array()) {
    ops = list->get<std::vector<Json>>();
  }
  NotesChange notes;
  if (const Json* change = member_of(*journal, "notes")) {
    if (const Json* put = member_of(*change, "put"); put != nullptr && put->is_array()) {
      notes.put = put->get<std::vector<Json>>();
    }
    if (const Json* remove = member_of(*change, "remove");
        remove != nullptr && remove->is_array()) {
      for (const Json& id : *remove) {
        // Entries that are not strings are skipped.
        if (id.is_string()) notes.remove.push_back(id.get<std::string>());
      }
    }
  }
  logging::log_info(kLogTarget, "Finishing a note change that was interrupted");
  // The cache is used as stored, since local deletes were already pruned before the journal was
  // written.
  return apply_journal(app, account, cache, ops, notes);
}

}  // namespace kavro::notes::cloud
