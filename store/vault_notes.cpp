// store/vault_notes.cpp
#include "store/vault_notes.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/vault_config.h"

namespace kavro::vault {
namespace fs = std::filesystem;
namespace {

Result<std::string> string_member(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) return InvalidArgument(std::string("missing field `") + key + "`");
  if (!it->is_string()) {
    return InvalidArgument(std::string("invalid type for `") + key + "`: expected a string");
  }
  return it->get<std::string>();
}

// The vault folder for writing: the vault must be on and its folder resolve;
// the folder is created.
Result<fs::path> writable_vault_folder(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  if (!config.enabled) return FailedPrecondition("Local vault is disabled");
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, vault_root(config));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder;
}

}  // namespace

Result<VaultNote> vault_note_from_json(const Json& json) {
  VaultNote note;
  if (json.is_array()) {
    if (json.size() != 3) {
      return InvalidArgument("invalid length " + std::to_string(json.size()) +
                             ", expected 3 elements");
    }
    std::string* fields[] = {&note.file_id, &note.title, &note.markdown};
    for (size_t i = 0; i < 3; ++i) {
      if (!json[i].is_string()) {
        return InvalidArgument("invalid type for element " + std::to_string(i) +
                               ": expected a string");
      }
      *fields[i] = json[i].get<std::string>();
    }
    return note;
  }
  if (!json.is_object()) return InvalidArgument("invalid type: expected struct VaultNote");
  KAVRO_ASSIGN_OR_RETURN(note.file_id, string_member(json, "fileId"));
  KAVRO_ASSIGN_OR_RETURN(note.title, string_member(json, "title"));
  KAVRO_ASSIGN_OR_RETURN(note.markdown, string_member(json, "markdown"));
  return note;
}

OrderedJson to_json(const VaultBatchSummary& summary) {
  OrderedJson json = OrderedJson::object();
  json["written"] = summary.written;
  json["failed"] = summary.failed;
  json["errors"] = summary.errors;
  return json;
}

Result<std::vector<Status>> write_notes_with_index(const fs::path& vault_folder,
                                                   const std::vector<VaultNote>& notes,
                                                   VaultIndex& index, const Clock& clock,
                                                   const std::function<void(size_t)>& after_note) {
  const std::string root = path_to_text(vault_folder);
  index.settle(vault_folder, root);

  // 1. Every note's file name. A name its row does not hold yet is listed as
  //    a stray and saved before the file exists, so that a write cut short
  //    leaves no file the index cannot account for.
  std::vector<Status> results(notes.size());
  std::vector<std::string> names(notes.size());
  bool announced = false;
  for (size_t i = 0; i < notes.size(); ++i) {
    const VaultNote& note = notes[i];
    Result<std::string> name =
        choose_file_name(index, note.file_id, note.title, vault_folder, root);
    if (!name.ok()) {
      results[i] = name.status();
      continue;
    }
    names[i] = *name;
    const bool own =
        index.stored_root_for(note.file_id) == root && index.file_name_for(note.file_id) == *name;
    if (!own) {
      index.add_stray(note.file_id, *name, sha256_hex(note.markdown), root);
      announced = true;
    }
  }
  if (announced) KAVRO_RETURN_IF_ERROR(index.save());

  // 2. The files, then one save of the rows that name them; a replaced file
  //    stays a stray of its row until that save has succeeded.
  for (size_t i = 0; i < notes.size(); ++i) {
    const VaultNote& note = notes[i];
    if (results[i].ok()) results[i] = atomic_write(vault_folder / names[i], note.markdown);
    if (results[i].ok()) {
      // The previous file is ours only when the row says it was written here.
      // It goes below whatever it holds, so its stray holds what is there
      // now: a save of that name cut short after its file was replaced left
      // the row with the hash of the version before.
      std::optional<std::string> old_name;
      if (index.stored_root_for(note.file_id) == root) old_name = index.file_name_for(note.file_id);
      if (old_name && *old_name != names[i] && is_single_component(*old_name)) {
        const std::optional<std::string> held = regular_file_hash(vault_folder / *old_name);
        index.add_stray(note.file_id, *old_name,
                        held ? *held : index.hash_for(note.file_id).value_or(""), root);
      }
      index.upsert(note.file_id, names[i], note.title, sha256_hex(note.markdown), root, clock);
    }
    if (after_note) after_note(i);
  }
  KAVRO_RETURN_IF_ERROR(index.save());

  // 3. Only now the replaced files (and announced ones that never came) go.
  bool dropped = false;
  for (const VaultNote& note : notes) {
    for (const std::string& name : index.stray_names(note.file_id, root)) {
      if (!is_single_component(name) || index.names_file(name, root)) continue;
      ::unlink((vault_folder / name).c_str());  // a failure leaves the old file behind
    }
    if (!index.stray_names(note.file_id, root).empty()) {
      index.drop_strays(note.file_id);
      dropped = true;
    }
  }
  // Strays a failed save leaves listed are settled by the next write.
  if (dropped) (void)index.save();
  return results;
}

Status vault_write_note(const AppPaths& app, const VaultNote& note, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, writable_vault_folder(app));
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultNotesStore));
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(VaultIndex index, VaultIndex::load(store_file));
  KAVRO_ASSIGN_OR_RETURN(std::vector<Status> results,
                         write_notes_with_index(folder, {note}, index, clock, nullptr));
  return results[0];
}

Result<VaultBatchSummary> vault_write_notes(const AppPaths& app,
                                            const std::vector<VaultNote>& notes, const EmitFn& emit,
                                            const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, writable_vault_folder(app));
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultNotesStore));
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(VaultIndex index, VaultIndex::load(store_file));
  VaultBatchSummary summary;
  std::vector<Status> results(notes.size());
  auto after_note = [&](size_t i) {
    if (!emit) return;
    emit(kVaultSyncProgressEvent,
         Json{{"done", i + 1}, {"title", notes[i].title}, {"total", notes.size()}});
  };
  KAVRO_ASSIGN_OR_RETURN(results, write_notes_with_index(folder, notes, index, clock, after_note));
  for (size_t i = 0; i < notes.size(); ++i) {
    if (results[i].ok()) {
      ++summary.written;
    } else {
      ++summary.failed;
      summary.errors.push_back(notes[i].title + ": " + results[i].message());
    }
  }
  return summary;
}

Status repair_vault_notes(const AppPaths& app, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  Result<fs::path> folder = vault_root(config);
  if (!folder.ok()) return Status::Ok();  // no folder: nothing of ours can be there
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultNotesStore));
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(VaultIndex index, VaultIndex::load(store_file));
  const std::string root = path_to_text(*folder);
  const bool settled = index.settle(*folder, root);
  const bool repointed = index.repoint_missing(*folder, root, clock);
  return settled || repointed ? index.save() : Status::Ok();
}

Result<std::optional<std::string>> vault_read_note(const AppPaths& app, std::string_view file_id) {
  const std::optional<std::string> none;
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  if (!config.enabled) return none;
  Result<fs::path> folder = vault_root(config);
  if (!folder.ok()) return none;
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultNotesStore));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> name,
                         VaultIndex::file_name_in(store_file, file_id));
  if (!name || !is_single_component(*name)) return none;
  Result<std::optional<std::string>> text = read_whole_file(*folder / *name);
  if (!text.ok() || !text->has_value() || !is_valid_utf8(**text)) return none;
  return std::move(text).value();
}

Status vault_remove_note(const AppPaths& app, std::string_view file_id) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig config, load_vault_config(app));
  if (!config.enabled) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, kVaultNotesStore));
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(VaultIndex index, VaultIndex::load(store_file));
  Result<fs::path> folder = vault_root(config);
  const bool settled = folder.ok() && index.settle(*folder, path_to_text(*folder));
  std::optional<std::string> name = index.file_name_for(file_id);
  if (!name) return settled ? index.save() : Status::Ok();
  if (folder.ok()) {
    // Only the file this index wrote in this folder; a file of that name in a
    // folder the vault moved to belongs to the user.
    if (index.stored_root_for(file_id) == path_to_text(*folder) && is_single_component(*name)) {
      std::error_code ec;
      fs::remove(*folder / *name, ec);
    }
  }
  index.remove(file_id);
  return index.save();
}

}  // namespace kavro::vault
