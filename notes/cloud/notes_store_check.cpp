// notes/cloud/notes_store_check.cpp
#include "notes/cloud/notes_store_check.h"

#include <map>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"
#include "notes/cloud/unsent_deletes.h"
#include "store/record_store.h"
#include "store/set_aside.h"

namespace kavro::notes::cloud {
namespace {

std::optional<std::string> string_id(const Json& object, const char* key) {
  const Json* id = member_of(object, key);
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Whether the user's delete of `id` is queued or remembered: then its
// absence from the store is that delete.
bool delete_on_record(const AccountCache& cache, const std::vector<Json>& ops,
                      const std::string& id) {
  if (cache.local_deletes.is_object() && cache.local_deletes.contains(id)) return true;
  if (cache.unsent_deletes.is_object() && cache.unsent_deletes.contains(id)) return true;
  for (const Json& op : ops) {
    if (string_id(op, "entityId") != id) continue;
    if (text_of(op, "kind") == "delete" || text_of(op, "then") == "delete") return true;
  }
  return false;
}

std::vector<std::string> lost_notes(const AccountCache& cache, const std::vector<Json>& ops,
                                    const std::map<std::string, const Json*>& present) {
  std::vector<std::string> lost;
  std::set<std::string> seen;
  for (const Json& record : cache.records) {
    std::optional<std::string> id = string_id(record, "id");
    if (!id || !checked_note_folder(*id) || present.contains(*id) || !seen.insert(*id).second)
      continue;
    if (delete_on_record(cache, ops, *id)) continue;
    lost.push_back(std::move(*id));
  }
  return lost;
}

}  // namespace

Result<NotesStoreLook> look_at_notes_store(const AppPaths& app, const Clock& clock,
                                           const std::filesystem::path& account,
                                           const AccountCache& cache,
                                           const std::vector<Json>& ops) {
  KAVRO_ASSIGN_OR_RETURN(const std::filesystem::path path,
                         store::local_store_path(app, kNotesStore));
  NotesStoreLook look;
  {
    std::unique_lock<std::mutex> lock = store::lock_store(path);
    // The first reader of a damaged store sets it aside; when that is this
    // pass, the pass must say so, or nothing would. A store set aside
    // holds no note now; one that stayed in place tells nothing.
    Result<std::vector<Json>> notes = store::read_array(path, clock);
    std::error_code ec;
    if (!notes.ok()) {
      look.damage = notes.status().message();
      if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        notes = std::vector<Json>();
      }
    }
    if (notes.ok()) {
      std::map<std::string, const Json*> present;
      for (const Json& note : *notes) {
        if (std::optional<std::string> id = string_id(note, "id")) present.emplace(*id, &note);
      }
      look.lost = lost_notes(cache, ops, present);
      if (cache.unsent_deletes.is_object()) {
        for (const auto& deleted : cache.unsent_deletes.items()) {
          const auto held = present.find(deleted.key());
          if (held != present.end()) {
            look.unsent_withdrawn.push_back(*held->second);
          } else {
            look.unsent_done.push_back(deleted.key());
          }
        }
      }
      // Differs from withdrawing only the bound account's: a delete an
      // earlier release killed between "remembered in another account's
      // cache" and "removed from the store" stayed on record there, and once
      // the store was damaged before that account's next sync, its sync
      // dropped the notes nobody deleted, which the service still held, for
      // good.
      withdraw_unsent_deletes_of_held_notes(app, *notes, account);
    }
  }
  look.copies = store::set_aside_copies(path);
  Result<std::uint64_t> count = store::set_aside_count(path);
  if (count.ok()) look.count = *count;
  return look;
}

std::vector<std::string> still_lost(const AccountCache& cache, const std::vector<Json>& ops,
                                    const std::vector<std::string>& lost) {
  std::vector<std::string> out;
  for (const std::string& id : lost) {
    bool cached = false;
    for (const Json& record : cache.records) cached = cached || string_id(record, "id") == id;
    if (cached && !delete_on_record(cache, ops, id)) out.push_back(id);
  }
  return out;
}

void note_set_asides_seen(AccountCache& cache, const NotesStoreLook& look) {
  cache.notes_set_aside = look.copies;
  if (look.count) cache.notes_set_aside_count = look.count;
}

}  // namespace kavro::notes::cloud
