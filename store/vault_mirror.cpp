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

Status copy_attachments(const fs::path& root, const VaultEntry& entry) {
  for (const auto& [source, relative] : entry.attachments) {
    if (!is_attachment_path(relative)) continue;
    const fs::path target = root / relative;
    if (exists_no_follow(target)) continue;
    std::error_code ec;
    if (!fs::exists(source, ec)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error(ec);
    copy_attachment(source, target);
  }
  return Status::Ok();
}

// A failed mirror write, with `what` before its reason, also in the log.
Status failure_logged(const Status& status, const std::string& what) {
  Status failed = status.with_prefix(what);
  if (!failed.ok()) logging::log_warn("kavro_desk::vault", failed.message());
  return failed;
}

}  // namespace

Result<fs::path> entries_root(const AppPaths& app, const VaultConfig& config) {
  std::optional<fs::path> root;
  if (config.enabled) {
    if (Result<fs::path> vault = vault_root(config); vault.ok()) root = std::move(vault).value();
  }
  if (!root) {
    KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
    root = data / "vault";
  }
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return os_error(ec);
  return *root;
}

Status write_entry(const AppPaths& app, const VaultEntry& entry, const Clock& clock) {
  if (!is_single_component(entry.folder)) return InvalidArgument("Invalid entry folder");
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  KAVRO_ASSIGN_OR_RETURN(fs::path root, entries_root(app, config));
  const fs::path folder = root / entry.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  KAVRO_RETURN_IF_ERROR(copy_attachments(root, entry));

  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultEntriesStore));
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(VaultIndex index, VaultIndex::load(store_file));
  const std::string root_text = path_to_text(root);
  const std::string hash = sha256_hex(entry.content);
  const std::optional<std::string> old_name =
      index.stored_root_for(entry.key) == root_text ? index.file_name_for(entry.key) : std::nullopt;
  if (old_name && is_single_component(*old_name) && index.hash_for(entry.key) == hash &&
      exists_no_follow(folder / *old_name)) {
    return Status::Ok();  // unchanged
  }
  KAVRO_ASSIGN_OR_RETURN(std::string name,
                         choose_file_name(index, entry.key, entry.title, folder, root_text));
  KAVRO_RETURN_IF_ERROR(atomic_write(folder / name, entry.content));
  index.upsert(entry.key, name, entry.title, hash, root_text, clock);
  KAVRO_RETURN_IF_ERROR(index.save());
  // Only once the index names the new file does the old one go.
  if (old_name && *old_name != name && is_single_component(*old_name)) {
    fs::remove(folder / *old_name, ec);  // a failure leaves the old file behind
  }
  return Status::Ok();
}

Status sync_journal(const AppPaths& app, const Json& note, const Clock& clock) {
  Result<fs::path> media = content_dir(app, 0);
  std::optional<VaultEntry> entry;
  if (media.ok()) entry = journal_entry(note, *media);
  if (media.ok() && !entry) return Status::Ok();
  return failure_logged(media.ok() ? write_entry(app, *entry, clock) : media.status(),
                        "Could not write the journal note: ");
}

Status sync_task(const AppPaths& app, const Json& todo, const Clock& clock) {
  std::optional<VaultEntry> entry = task_entry(todo);
  if (!entry) return Status::Ok();
  return failure_logged(write_entry(app, *entry, clock), "Could not write the task note: ");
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
