// store/content_migration.cpp
#include "store/content_migration.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/recording_record.h"

namespace kavro::content_migration {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t kKindOrder[] = {3, 1, 2, 0};
constexpr char kPartialSuffix[] = ".kavro-partial";

const char* kind_label(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "inspirations";
    case 1:
      return "recordings";
    case 2:
      return "audio-editor exports";
    default:
      return "recording-card files";
  }
}

// The root of a setting's layout: the vault root when the vault is on and the
// root resolves, else the application-data folder.
Result<fs::path> layout_root(const AppPaths& app, const vault::VaultConfig& config) {
  if (config.enabled) {
    if (Result<fs::path> root = vault::vault_root(config); root.ok()) {
      return std::move(root).value();
    }
  }
  return store::app_data_dir(app);
}

// The folder of a kind: the same table as vault::content_dir, names by
// `enabled` alone.
fs::path kind_folder(const fs::path& root, bool enabled, std::uint8_t kind) {
  if (enabled) {
    switch (kind) {
      case 0:
        return root / "Inspirations";
      case 1:
        return root / "Recordings";
      case 2:
        return root / "Transcriptions";
      default:
        return root / "Recordings" / "Card";
    }
  }
  switch (kind) {
    case 0:
      return root / "inspirations";
    case 1:
      return root / "live-translations" / "recovery";
    case 2:
      return root / "audio-edits";
    default:
      return root / "recordings" / "card";
  }
}

fs::path normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// True when every component of `prefix` starts `path` ("/a/b" leads
// "/a/b/c", not "/a/bc").
bool leads(const fs::path& prefix, const fs::path& path) {
  auto p = path.begin();
  for (const fs::path& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

fs::file_type type_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

bool exists_no_follow(const fs::path& p) { return type_no_follow(p) != fs::file_type::not_found; }

// rename(2) that fails with EEXIST instead of replacing `to`. Where the file
// system cannot do that (EINVAL), an existence check comes first.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (exists_no_follow(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// "name (2).ext", "name (3).ext", ... the first that does not exist in `folder`.
std::string free_name(const fs::path& folder, const std::string& name, bool is_folder) {
  size_t dot = is_folder ? std::string::npos : name.rfind('.');
  if (dot == 0) dot = std::string::npos;  // ".hidden" has no extension
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!exists_no_follow(folder / candidate)) return candidate;
  }
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error(ec);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool is_partial_copy(const fs::path& entry) {
  const std::string name = entry.filename();
  return name.size() > 1 && name[0] == '.' && name.ends_with(kPartialSuffix);
}

Status move_entry(const fs::path& source, const fs::path& folder, const std::string& name,
                  std::vector<MovedPath>& moves);

// Keeps both: `source` goes into `folder` under a free name, or, when both are
// folders, is merged into the existing one entry by entry.
Status move_beside(const fs::path& source, const fs::path& folder, const std::string& name,
                   std::vector<MovedPath>& moves) {
  const fs::path target = folder / name;
  const bool source_is_folder = type_no_follow(source) == fs::file_type::directory;
  if (source_is_folder && type_no_follow(target) == fs::file_type::directory) {
    KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> children, list_folder(source));
    for (const fs::path& child : children) {
      KAVRO_RETURN_IF_ERROR(move_entry(child, target, path_to_text(child.filename()), moves));
    }
    if (::rmdir(source.c_str()) != 0) return os_error(errno);
    return Status::Ok();
  }
  return move_entry(source, folder, free_name(folder, name, source_is_folder), moves);
}

// Across file systems: a whole copy in a hidden sibling, renamed into place,
// then the source deleted. The move counts from the rename on.
Status copy_across(const fs::path& source, const fs::path& folder, const std::string& name,
                   std::vector<MovedPath>& moves) {
  const fs::path partial = folder / ("." + name + kPartialSuffix);
  std::error_code ec;
  fs::remove_all(partial, ec);
  Status copied = Status::Ok();
  if (type_no_follow(source) == fs::file_type::directory) {
    fs::create_directory(partial, ec);
    copied = ec ? os_error(ec) : copy_dir_all(source, partial);
  } else {
    fs::copy_file(source, partial, ec);  // links followed
    if (ec) copied = os_error(ec);
  }
  if (!copied.ok()) {
    fs::remove_all(partial, ec);
    return copied;
  }
  fs::path target = folder / name;
  int err = rename_no_replace(partial, target);
  if (err == EEXIST) {
    target = folder / free_name(folder, name, fs::is_directory(partial, ec));
    err = rename_no_replace(partial, target);
  }
  if (err != 0) {
    fs::remove_all(partial, ec);
    return os_error(err);
  }
  moves.push_back({source, target});
  fs::remove_all(source, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

// Moves `source` to folder/name without replacing anything (see the header).
Status move_entry(const fs::path& source, const fs::path& folder, const std::string& name,
                  std::vector<MovedPath>& moves) {
  const fs::path target = folder / name;
  const int err = rename_no_replace(source, target);
  if (err == 0) {
    moves.push_back({source, target});
    return Status::Ok();
  }
  if (err == EEXIST || err == ENOTEMPTY) return move_beside(source, folder, name, moves);
  if (err == EXDEV) {
    if (exists_no_follow(target)) return move_beside(source, folder, name, moves);
    return copy_across(source, folder, name, moves);
  }
  return os_error(err);
}

// True for a live session's folder: it holds session.json from the session's
// start on (segments.json once the provider answered).
bool is_session_folder(const fs::path& entry) {
  return type_no_follow(entry) == fs::file_type::directory &&
         (exists_no_follow(entry / "session.json") || exists_no_follow(entry / "segments.json"));
}

// Moves the entries of one kind; the failure is the kind's. With
// `sessions_only`, only session folders move.
Status move_kind(std::uint8_t kind, const fs::path& old_folder, const fs::path& new_folder,
                 bool sessions_only, std::vector<MovedPath>& moves) {
  if (type_no_follow(old_folder) == fs::file_type::not_found) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> entries, list_folder(old_folder));
  std::error_code ec;
  fs::create_directories(new_folder, ec);
  if (ec) return os_error(ec);
  const fs::path new_normal = normal(new_folder);
  for (const fs::path& entry : entries) {
    const std::string name = path_to_text(entry.filename());
    if (is_partial_copy(entry)) {
      fs::remove_all(entry, ec);  // left by an interrupted move: a copy, not content
      continue;
    }
    if (kind == 1 && name == "Card") continue;  // the vault's card folder: kind 3
    if (kind == 0 && name == "staging") {
      fs::remove_all(entry, ec);  // staged images are temporary
      continue;
    }
    if (leads(normal(entry), new_normal)) continue;  // never into itself
    if (sessions_only && !is_session_folder(entry)) continue;
    KAVRO_RETURN_IF_ERROR(move_entry(entry, new_folder, name, moves));
  }
  return Status::Ok();
}

}  // namespace

Status copy_dir_all(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const fs::path to = target / entry.filename();
    fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) return os_error(ec);
    if (st.type() == fs::file_type::directory) {
      fs::create_directories(to, ec);
      if (ec) return os_error(ec);
      KAVRO_RETURN_IF_ERROR(copy_dir_all(entry, to));
    } else {
      fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return os_error(ec);
    }
  }
  return Status::Ok();
}

Status rewrite_transcription_sources(const fs::path& store_file,
                                     const std::vector<MovedPath>& moves) {
  auto lock = store::lock_store(store_file);
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> records, store::read_array(store_file));
  size_t changed = 0;
  for (Json& record : records) {
    if (!record.is_object()) continue;
    auto source = record.find("sourcePath");
    if (source == record.end() || !source->is_string()) continue;
    const fs::path path(source->get<std::string>());
    for (const MovedPath& move : moves) {
      if (!leads(move.from, path)) continue;
      fs::path rewritten = move.to;
      auto rest = path.begin();
      for (const fs::path& part : move.from) {
        if (!part.empty()) ++rest;
      }
      for (; rest != path.end(); ++rest) rewritten /= *rest;
      std::string text = path_to_text(rewritten);
      if (text != source->get_ref<const std::string&>()) {
        *source = text;
        ++changed;
      }
      break;
    }
  }
  if (changed == 0) return Status::Ok();
  return store::write_array(store_file, records);
}

Status relocate_user_content(const AppPaths& app, const vault::VaultConfig& previous,
                             const vault::VaultConfig& next,
                             const store::SessionsInUseFn& sessions_in_use) {
  KAVRO_ASSIGN_OR_RETURN(fs::path old_root, layout_root(app, previous));
  KAVRO_ASSIGN_OR_RETURN(fs::path new_root, layout_root(app, next));
  struct Pair {
    std::uint8_t kind;
    fs::path from, to;
  };
  std::vector<Pair> pairs;
  for (std::uint8_t kind : kKindOrder) {
    fs::path from = kind_folder(old_root, previous.enabled, kind);
    fs::path to = kind_folder(new_root, next.enabled, kind);
    if (normal(from) != normal(to)) pairs.push_back({kind, std::move(from), std::move(to)});
  }
  if (pairs.empty()) return Status::Ok();  // every folder stays where it is
  const store::SessionsInUse in_use = sessions_in_use ? sessions_in_use() : store::SessionsInUse{};
  if (in_use.running) return FailedPrecondition(kLiveRecordingRefusal);
  if (!in_use.saving.empty()) return FailedPrecondition(kSavingRecordingRefusal);
  KAVRO_ASSIGN_OR_RETURN(fs::path store_file, store::local_store_path(app, store::kRecordingStore));

  std::vector<MovedPath> moves;
  std::vector<std::string> failures;
  for (const Pair& pair : pairs) {
    // A vault's "Recordings" is the user's folder: besides the program's
    // session folders it may hold the user's own files and folders (and a
    // shared vault, another installation's). Carried along, they would leave
    // the vault (out of sight of the user, and of the other installation) and,
    // in the application-data folder, be taken for unfinished sessions that
    // the next clearing deletes. Only the session folders move from there;
    // everything else stays where the user put it.
    const bool sessions_only = pair.kind == 1 && previous.enabled;
    Status moved = move_kind(pair.kind, pair.from, pair.to, sessions_only, moves);
    if (!moved.ok()) {
      failures.push_back(std::string(kind_label(pair.kind)) + ": " + moved.message());
      continue;
    }
    // Emptied folders go, and so do their emptied parents below the old root
    // ("live-translations", "recordings").
    if (::rmdir(pair.from.c_str()) == 0 && normal(pair.from.parent_path()) != normal(old_root)) {
      (void)::rmdir(pair.from.parent_path().c_str());
    }
  }
  // Every record whose file moved follows it, even when a kind failed.
  Status rewritten =
      moves.empty() ? Status::Ok() : rewrite_transcription_sources(store_file, moves);
  if (failures.empty()) return rewritten;
  if (!rewritten.ok()) failures.push_back(rewritten.message());
  std::string joined;
  for (const std::string& failure : failures) {
    if (!joined.empty()) joined += "；";
    joined += failure;
  }
  return Error(joined);
}

Status migrate_on_launch(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(vault::VaultConfig config, vault::load_vault_config(app));
  if (!config.enabled) return Status::Ok();
  // Nothing records at start-up.
  return relocate_user_content(app, vault::VaultConfig{}, config, nullptr);
}

}  // namespace kavro::content_migration
