// store/vault_mirror.cpp
#include "store/vault_mirror.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/hashing.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/stale_temporaries.h"
#include "store/record_store.h"
#include "store/vault_mirror_rebuild.h"
#include "store/vault_notes_index.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

// "attachments/<safe key>/<safe name>" only: the target stays inside the
// attachments folder whatever a record holds.
bool is_attachment_path(std::string_view relative) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    parts.push_back(relative.substr(start, slash - start));
  }
  parts.push_back(relative.substr(start));
  return parts.size() == 3 && parts[0] == kAttachmentsFolder && is_safe_attachment_name(parts[1]) &&
         is_safe_attachment_name(parts[2]);
}

// Copies `source` to the missing `target` through a temporary sibling, so an
// interrupted copy never leaves a partial file under the target's name. An
// existing target is never replaced. Failures are not reported (skipped).
void copy_attachment(const fs::path& source, const fs::path& target) {
  const fs::path partial =
      target.parent_path() / ("." + target.filename().native() + ".kavro-partial");
  std::error_code ec;
  fs::remove(partial, ec);
  if (!fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(partial, ec);
    return;
  }
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    fs::remove(partial, ec);
  }
}

// The failure of a mirror write that stopped at `path`.
MirrorFailure failure_at(const fs::path& path, const Status& status) {
  return MirrorFailure{path, status.message()};
}

std::optional<MirrorFailure> copy_attachments(const fs::path& root, const VaultEntry& entry) {
  for (const auto& [source, relative] : entry.attachments) {
    if (!is_attachment_path(relative)) continue;
    const fs::path target = root / relative;
    if (exists_no_follow(target)) continue;
    std::error_code ec;
    if (!fs::exists(source, ec)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failure_at(target.parent_path(), os_error(ec));
    copy_attachment(source, target);
  }
  return std::nullopt;
}

// Whether the file a row names is one the mirror writes under its own name
// for the row's title; only such a file is ever deleted. A row that names
// another file (an index written by hand, or one that took a user's copy
// for its record's) must not cost the user that file.
bool is_mirror_file(std::string_view key, const std::optional<std::string>& title,
                    std::string_view name) {
  return title && is_single_component(name) && is_candidate_file_name(key, *title, name);
}

// The entries root of a setting, not created: the vault root when the vault
// is on and its root resolves, else <app data>/vault.
Result<fs::path> root_of(const AppPaths& app, const VaultConfig& config) {
  if (config.enabled) {
    if (Result<fs::path> vault = vault_root(config); vault.ok()) return std::move(vault).value();
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  return data / "vault";
}

// A failed mirror write, logged with the file or folder and the reason.
std::optional<MirrorFailure> logged(std::optional<MirrorFailure> failure, const char* what) {
  if (failure) {
    const std::string where = failure->path.empty() ? "" : " " + path_to_text(failure->path);
    logging::log_warn("kavro_desk::vault",
                      std::string("Could not write the ") + what + where + ": " + failure->reason);
  }
  return failure;
}

}  // namespace

Json to_json(const MirrorFailure& failure) {
  return Json{{"path", path_to_text(failure.path)}, {"reason", failure.reason}};
}

Json saved_answer(Json record, const std::optional<MirrorFailure>& failure) {
  if (failure && record.is_object()) record[kMirrorWarningMember] = to_json(*failure);
  return record;
}

Result<fs::path> entries_root(const AppPaths& app, const VaultConfig& config) {
  KAVRO_ASSIGN_OR_RETURN(fs::path root, root_of(app, config));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return os_error(ec);
  return root;
}

namespace {

// The index of the store "local-vault-entries" under its lock, for one call
// that writes or removes any number of entries in the current entries root.
struct MirrorSession {
  fs::path root;
  std::string root_text;
  fs::path store_file;
  std::unique_lock<std::mutex> lock;
  std::optional<VaultIndex> index;
  // Files that index rows no longer name once the index is saved.
  std::vector<fs::path> replaced;
  // Rows were taken back from the files (the index is to be saved).
  bool adopted = false;
  // Folders already cleared of killed writers' temporaries by this session.
  std::set<fs::path> swept;
  // What the mirror wrote, beside the index.
  std::optional<WrittenHashes> written;
};

// Loads the setting, the entries root and the index. An index that did not
// read was set aside (record_store.h) and now reads empty; an index that
// names no file under the root takes back the copies there
// (vault_mirror_rebuild.h): forgotten rows made every later write of a record
// add a second copy beside its first.
std::variant<MirrorSession, MirrorFailure> open_session(const AppPaths& app, const Clock& clock) {
  Result<VaultConfig> config = load_vault_config(app);
  if (!config.ok()) return failure_at(vault_config_path(app).value_or({}), config.status());
  Result<fs::path> root = root_of(app, *config);
  if (!root.ok()) return failure_at({}, root.status());
  Result<fs::path> store_file = store::local_store_path(app, kVaultEntriesStore);
  if (!store_file.ok()) return failure_at({}, store_file.status());
  MirrorSession session;
  session.root = *root;
  session.root_text = path_to_text(*root);
  session.store_file = *store_file;
  session.lock = store::lock_store(*store_file);
  Result<VaultIndex> loaded = VaultIndex::load(*store_file);
  if (!loaded.ok() && !exists_no_follow(*store_file)) loaded = VaultIndex::load(*store_file);
  if (!loaded.ok()) return failure_at(*store_file, loaded.status());
  session.index.emplace(std::move(loaded).value());
  session.written.emplace(store_file->parent_path() / kWrittenHashesFile);
  const auto names_a_file_here = [&](const Json& row) {
    return json_text(row, "root") == session.root_text && !json_text(row, "fileName").empty();
  };
  if (std::none_of(session.index->rows().begin(), session.index->rows().end(), names_a_file_here)) {
    session.adopted = adopt_mirror_files(*session.index, *session.written, session.root,
                                         session.root_text, clock) > 0;
  }
  return session;
}

// Writes one entry's attachments and Markdown in the session's root and
// updates its row; the index is not saved here.
std::optional<MirrorFailure> write_in(MirrorSession& session, const VaultEntry& entry,
                                      const Clock& clock) {
  if (!is_single_component(entry.folder)) {
    return failure_at(entry.folder, InvalidArgument("Invalid entry folder"));
  }
  const fs::path folder = session.root / entry.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure_at(folder, os_error(ec));
  if (std::optional<MirrorFailure> failed = copy_attachments(session.root, entry)) return failed;

  VaultIndex& index = *session.index;
  const std::string& root_text = session.root_text;
  const std::string hash = sha256_hex(entry.content);
  std::optional<std::string> old_name =
      index.stored_root_for(entry.key) == root_text ? index.file_name_for(entry.key) : std::nullopt;
  if (!old_name) {
    old_name = adopt_own_copy(index, *session.written, entry.key, entry.title, session.root,
                              entry.folder, root_text, clock);
  }
  // A file taken back from the disk whose bytes the mirror did not write
  // (vault_mirror_rebuild.h) is never deleted, where the rules delete the old
  // file of a row whose name changes and the file of a removed record: after
  // the index was lost, the user's renamed copy ("Plan.md" made "My
  // Plan.md", its heading too, notes added) was taken back for its record's,
  // and the record's next edit wrote "Plan.md" and deleted "My Plan.md" with
  // the notes. With the index intact that file is kept; a stale second copy
  // is the smaller harm.
  const bool taken_back = old_name && index.taken_back(entry.key);
  if (old_name && is_single_component(*old_name) && index.hash_for(entry.key) == hash &&
      exists_no_follow(folder / *old_name)) {
    // A taken-back file holding exactly what this write puts there is the
    // mirror's own from now on.
    if (taken_back && regular_file_hash(folder / *old_name) == hash) {
      index.upsert(entry.key, *old_name, entry.title, hash, root_text, clock);
    }
    return std::nullopt;  // unchanged
  }
  // The title the old name was made from, before the row takes the new one.
  const std::optional<std::string> old_title = old_name ? index.title_for(entry.key) : std::nullopt;
  Result<std::string> name = choose_file_name(index, entry.key, entry.title, folder, root_text);
  if (!name.ok()) return failure_at(folder, name.status());
  // One sweep of the folder per session: a sweep reads the whole folder, so
  // one per file made a batch cost the square of its files.
  if (session.swept.insert(folder).second) remove_stale_temporaries(folder);
  if (Status written = atomic_write_in_swept_folder(folder / *name, entry.content); !written.ok()) {
    return failure_at(folder / *name, written);
  }
  session.written->add(hash);
  index.upsert(entry.key, *name, entry.title, hash, root_text, clock);
  if (old_name && *old_name != *name && !taken_back &&
      is_mirror_file(entry.key, old_title, *old_name)) {
    session.replaced.push_back(folder / *old_name);
  }
  return std::nullopt;
}

// Saves the index; only once it names the new files do the old ones go.
std::optional<MirrorFailure> close_session(MirrorSession& session) {
  session.written->flush();
  if (Status saved = session.index->save(); !saved.ok()) {
    return failure_at(session.store_file, saved);
  }
  session.written->prune(*session.index);
  std::error_code ec;
  for (const fs::path& old : session.replaced) {
    fs::remove(old, ec);  // a failure leaves the old file behind
  }
  return std::nullopt;
}

}  // namespace

std::optional<MirrorFailure> write_entry(const AppPaths& app, const VaultEntry& entry,
                                         const Clock& clock) {
  if (!is_single_component(entry.folder)) {
    return failure_at(entry.folder, InvalidArgument("Invalid entry folder"));
  }
  auto opened = open_session(app, clock);
  if (auto* failed = std::get_if<MirrorFailure>(&opened)) return *failed;
  MirrorSession& session = std::get<MirrorSession>(opened);
  if (std::optional<MirrorFailure> failed = write_in(session, entry, clock)) {
    // Rows taken back from the files are kept even when this write failed.
    if (session.adopted) (void)session.index->save();
    return failed;
  }
  return close_session(session);
}

std::optional<MirrorFailure> sync_journal(const AppPaths& app, const Json& note,
                                          const Clock& clock) {
  Result<fs::path> media = content_dir(app, 0);
  if (!media.ok()) return logged(failure_at({}, media.status()), "journal note");
  std::optional<VaultEntry> entry = journal_entry(note, *media);
  if (!entry) return std::nullopt;
  return logged(write_entry(app, *entry, clock), "journal note");
}

std::optional<MirrorFailure> sync_task(const AppPaths& app, const Json& todo, const Clock& clock) {
  std::optional<VaultEntry> entry = task_entry(todo);
  if (!entry) return std::nullopt;
  return logged(write_entry(app, *entry, clock), "task note");
}

std::vector<MirrorFailure> sync_tasks(const AppPaths& app, const std::vector<Json>& todos,
                                      const Clock& clock) {
  std::vector<VaultEntry> entries;
  for (const Json& todo : todos) {
    if (std::optional<VaultEntry> entry = task_entry(todo)) entries.push_back(std::move(*entry));
  }
  std::vector<MirrorFailure> failures;
  if (entries.empty()) return failures;
  auto opened = open_session(app, clock);
  if (auto* failed = std::get_if<MirrorFailure>(&opened)) {
    failures.push_back(*logged(*failed, "task notes"));
    return failures;
  }
  MirrorSession& session = std::get<MirrorSession>(opened);
  for (const VaultEntry& entry : entries) {
    if (std::optional<MirrorFailure> failed = write_in(session, entry, clock)) {
      failures.push_back(*logged(std::move(failed), "task note"));
    }
  }
  if (std::optional<MirrorFailure> failed = close_session(session)) {
    failures.push_back(*logged(std::move(failed), "task notes"));
  }
  return failures;
}

void remove_entries(const AppPaths& app, const std::vector<EntryRemoval>& removals,
                    std::string_view folder, const Clock& clock) {
  if (removals.empty() || !is_single_component(folder)) return;
  auto opened = open_session(app, clock);
  if (!std::holds_alternative<MirrorSession>(opened)) return;
  MirrorSession& session = std::get<MirrorSession>(opened);
  VaultIndex& index = *session.index;
  bool changed = false;
  for (const EntryRemoval& removal : removals) {
    std::optional<std::string> name = index.file_name_for(removal.key);
    if (!name) continue;
    std::error_code ec;
    // A taken-back file stays (write_in says why).
    if (index.stored_root_for(removal.key) == session.root_text && !index.taken_back(removal.key) &&
        is_mirror_file(removal.key, index.title_for(removal.key), *name)) {
      fs::remove(session.root / folder / *name, ec);
    }
    // Only one folder inside "attachments": never "attachments" itself or a
    // path out of it.
    if (removal.attachment_key && is_safe_attachment_name(*removal.attachment_key)) {
      fs::remove_all(session.root / kAttachmentsFolder / *removal.attachment_key, ec);
    }
    index.remove(removal.key);
    changed = true;
  }
  if (changed || session.adopted) (void)index.save();
}

void remove_entry(const AppPaths& app, std::string_view key, std::string_view folder,
                  std::optional<std::string_view> attachment_key) {
  EntryRemoval removal{std::string(key), std::nullopt};
  if (attachment_key) removal.attachment_key = std::string(*attachment_key);
  remove_entries(app, {std::move(removal)}, folder, SystemClock());
}

}  // namespace kavro::vault
