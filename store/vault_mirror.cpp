// store/vault_mirror.cpp
#include "store/vault_mirror.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/hashing.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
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

std::optional<MirrorFailure> write_entry(const AppPaths& app, const VaultEntry& entry,
                                         const Clock& clock) {
  if (!is_single_component(entry.folder)) {
    return failure_at(entry.folder, InvalidArgument("Invalid entry folder"));
  }
  Result<VaultConfig> config = load_vault_config(app);
  if (!config.ok()) return failure_at(vault_config_path(app).value_or({}), config.status());
  Result<fs::path> intended = root_of(app, *config);
  if (!intended.ok()) return failure_at({}, intended.status());
  const fs::path root = *intended;
  const fs::path folder = root / entry.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure_at(folder, os_error(ec));
  if (std::optional<MirrorFailure> failed = copy_attachments(root, entry)) return failed;

  Result<fs::path> store_file = store::local_store_path(app, kVaultEntriesStore);
  if (!store_file.ok()) return failure_at({}, store_file.status());
  auto lock = store::lock_store(*store_file);
  Result<VaultIndex> loaded = VaultIndex::load(*store_file);
  if (!loaded.ok()) return failure_at(*store_file, loaded.status());
  VaultIndex& index = *loaded;
  const std::string root_text = path_to_text(root);
  const std::string hash = sha256_hex(entry.content);
  const std::optional<std::string> old_name =
      index.stored_root_for(entry.key) == root_text ? index.file_name_for(entry.key) : std::nullopt;
  if (old_name && is_single_component(*old_name) && index.hash_for(entry.key) == hash &&
      exists_no_follow(folder / *old_name)) {
    return std::nullopt;  // unchanged
  }
  Result<std::string> name = choose_file_name(index, entry.key, entry.title, folder, root_text);
  if (!name.ok()) return failure_at(folder, name.status());
  if (Status written = atomic_write(folder / *name, entry.content); !written.ok()) {
    return failure_at(folder / *name, written);
  }
  index.upsert(entry.key, *name, entry.title, hash, root_text, clock);
  if (Status saved = index.save(); !saved.ok()) return failure_at(*store_file, saved);
  // Only once the index names the new file does the old one go.
  if (old_name && *old_name != *name && is_single_component(*old_name)) {
    fs::remove(folder / *old_name, ec);  // a failure leaves the old file behind
  }
  return std::nullopt;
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

void remove_entry(const AppPaths& app, std::string_view key, std::string_view folder,
                  std::optional<std::string_view> attachment_key) {
  if (!is_single_component(folder)) return;
  Result<VaultConfig> config = load_vault_config(app);
  if (!config.ok()) return;
  Result<fs::path> root = entries_root(app, *config);
  if (!root.ok()) return;
  Result<fs::path> store_file = store::local_store_path(app, kVaultEntriesStore);
  if (!store_file.ok()) return;
  auto lock = store::lock_store(*store_file);
  Result<VaultIndex> index = VaultIndex::load(*store_file);
  if (!index.ok()) return;
  std::optional<std::string> name = index->file_name_for(key);
  if (!name) return;
  std::error_code ec;
  if (index->stored_root_for(key) == path_to_text(*root) && is_single_component(*name)) {
    fs::remove(*root / folder / *name, ec);
  }
  // Only one folder inside "attachments": never "attachments" itself or a
  // path out of it.
  if (attachment_key && is_safe_attachment_name(*attachment_key)) {
    fs::remove_all(*root / kAttachmentsFolder / *attachment_key, ec);
  }
  index->remove(key);
  (void)index->save();
}

}  // namespace kavro::vault
