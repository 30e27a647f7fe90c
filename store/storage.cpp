// store/storage.cpp
#include "store/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/recording_record.h"
#include "store/vault_config.h"

namespace kavro::storage {
namespace fs = std::filesystem;
namespace {

bool is_folder_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The entry names of a folder in name order, or the listing's failure.
Result<std::vector<fs::path>> list_sorted(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error(ec);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

Status reveal_existing(const fs::path& folder, FolderRevealer& revealer) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return os_error(ec);
  return revealer.reveal(resolved);
}

Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return Status::Ok();
}

// What one entry of the live-recordings folder is to a clearing.
enum class RecordingEntry {
  kUnsaved,  // an unfinished session's folder (or a loose file with the vault off): deleted
  kKept,     // a finished session's folder, the card folder, a session in use, or a
             // folder or file that is not the program's own
};

struct RecordingsFolder {
  fs::path folder;
  fs::path card;
  // With the vault on the folder is the user's "Recordings".
  bool users_folder = false;
};

Result<RecordingsFolder> recordings_folder(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(vault::VaultConfig config, vault::load_vault_config(app));
  RecordingsFolder out;
  KAVRO_ASSIGN_OR_RETURN(out.folder, vault::content_dir(app, 1));
  KAVRO_ASSIGN_OR_RETURN(out.card, vault::content_dir(app, 3));
  out.users_folder = config.enabled;
  return out;
}

// Fails only when the record lookup fails.
Result<RecordingEntry> recording_entry(const AppPaths& app, const RecordingsFolder& rf,
                                       const fs::path& entry, const store::SessionsInUse& in_use) {
  if (!is_folder_no_follow(entry)) {
    // With the vault on, a loose file in "Recordings" is the user's own (the
    // program writes only session folders there): deleting it would lose the
    // user's data.
    return rf.users_folder ? RecordingEntry::kKept : RecordingEntry::kUnsaved;
  }
  const std::string name = path_to_text(entry.filename());
  if (entry == rf.card) return RecordingEntry::kKept;
  // Besides the running session, the sessions being saved are kept: a stopped
  // session has left the slot but its record is not written yet, so the
  // lookup below would find none and delete the recording under its save:
  // lost data.
  if (in_use.contains(name)) return RecordingEntry::kKept;
  // A session's folder holds session.json from its start on (segments.json
  // once a provider answered). A folder without either is not one of the
  // program's sessions: in the vault's "Recordings" the user's own folder,
  // and in the application-data folder one that an earlier version carried
  // there out of the vault. Deleting it for want of a record would lose the
  // user's data, so it is kept in both layouts.
  if (!exists_no_follow(entry / "session.json") && !exists_no_follow(entry / "segments.json")) {
    return RecordingEntry::kKept;
  }
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, "local:live:" + name));
  return record ? RecordingEntry::kKept : RecordingEntry::kUnsaved;
}

Status clear_recovery(const AppPaths& app, const store::SessionsInUseFn& sessions_in_use) {
  KAVRO_ASSIGN_OR_RETURN(RecordingsFolder rf, recordings_folder(app));
  // Read once, before the listing. A session leaves this set only once its
  // save has ended, after its record was written.
  const store::SessionsInUse in_use = sessions_in_use ? sessions_in_use() : store::SessionsInUse{};
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> entries, list_sorted(rf.folder));
  for (const fs::path& entry : entries) {
    KAVRO_ASSIGN_OR_RETURN(RecordingEntry kind, recording_entry(app, rf, entry, in_use));
    if (kind != RecordingEntry::kUnsaved) continue;
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) return os_error(ec);
  }
  return Status::Ok();
}

fs::path normal(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" -> "a/b"
  return p;
}

// The sizes of the category folders, each file's metadata read once.
//
// Category folders nest: with the vault on, the vault folder holds the
// content folders of kinds 0 to 2. Each category reports its folders' whole
// size, but a total made of the categories' sum would count those bytes two
// times over, and tell the user that the program's data takes more space
// than it does: a plainly wrong figure. The total counts each byte once. A
// listed folder that a walk meets as a folder inside another listed folder
// is measured once, its size reused by that walk, and left out of the total.
class FolderSizes {
 public:
  explicit FolderSizes(const std::vector<fs::path>& listed) {
    for (const fs::path& p : listed) listed_.insert(normal(p));
  }

  // A folder's size as the usage walk counts it; absent or unreadable: 0.
  std::uint64_t size_of(const fs::path& path) {
    const fs::path folder = normal(path);
    if (auto it = sizes_.find(folder); it != sizes_.end()) return it->second;
    const std::uint64_t bytes = walk(folder);
    sizes_[folder] = bytes;
    return bytes;
  }

  // Every listed folder once, and what lies below each once.
  std::uint64_t total() {
    std::uint64_t bytes = 0;
    for (const fs::path& folder : listed_) {
      if (!inside_.count(folder)) bytes += size_of(folder);
    }
    return bytes;
  }

 private:
  // The folder itself is followed when it is a link (a category folder that
  // points at the real one); nothing below it is.
  std::uint64_t walk(const fs::path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> pending = {folder};
    while (!pending.empty()) {
      const fs::path current = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(current, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& child = it->path();
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          total += static_cast<std::uint64_t>(st.st_size);
        } else if (listed_.count(child)) {
          inside_.insert(child);
          total += size_of(child);
        } else {
          pending.push_back(child);
        }
      }
    }
    return total;
  }

  std::set<fs::path> listed_;
  std::set<fs::path> inside_;  // listed folders met inside another listed folder
  std::map<fs::path, std::uint64_t> sizes_;
};

Status clear_logs(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, log_dir(app));
  for (const fs::path& file : log_files(folder)) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;  // links followed
    fs::remove(file, ec);
    if (ec) return os_error(ec);
  }
  return Status::Ok();
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // On Linux the block counts are in units of the fragment size.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<std::vector<fs::path>> category_dirs(const AppPaths& app, std::string_view category) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  if (category == "stt") {
    return std::vector<fs::path>{data / "local-asr-models", data / "stt-runtimes",
                                 data / "mlx-venv"};
  }
  if (category == "inspirations" || category == "recovery") {
    KAVRO_ASSIGN_OR_RETURN(fs::path folder,
                           vault::content_dir(app, category == "recovery" ? 1 : 0));
    return std::vector<fs::path>{folder};
  }
  if (category == "transcriptions") {
    KAVRO_ASSIGN_OR_RETURN(fs::path exports, vault::content_dir(app, 2));
    return std::vector<fs::path>{data / store::kRecordingStore, exports};
  }
  if (category == "vault") {
    KAVRO_ASSIGN_OR_RETURN(std::optional<fs::path> folder, vault::vault_user_dir(app));
    if (!folder) return std::vector<fs::path>();
    return std::vector<fs::path>{*folder};
  }
  if (category == "reports") return std::vector<fs::path>{data / "reports"};
  return InvalidArgument("Unknown storage category: " + std::string(category));
}

Result<fs::path> log_dir(const AppPaths& app) {
  Result<fs::path> folder = app.log_dir();
  if (!folder.ok()) return folder.status().with_prefix("resolve log dir: ");
  return folder;
}

void dir_size_walk(const fs::path& folder, std::uint64_t& total) {
  total += FolderSizes({}).size_of(folder);
}

std::vector<fs::path> log_files(const fs::path& log_folder) {
  std::vector<fs::path> files;
  Result<std::vector<fs::path>> entries = list_sorted(log_folder);
  if (!entries.ok()) return files;
  for (const fs::path& entry : *entries) {
    std::string name = path_to_text(entry.filename());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.size() >= 5 && name.rfind("kavro", 0) == 0 && name.ends_with(".log")) {
      files.push_back(entry);
    }
  }
  return files;
}

OrderedJson to_json(const StorageUsage& usage) {
  OrderedJson json = OrderedJson::object();
  json["totalBytes"] = usage.total_bytes;
  json["freeBytes"] = usage.free_bytes ? OrderedJson(*usage.free_bytes) : OrderedJson(nullptr);
  OrderedJson categories = OrderedJson::array();
  for (const CategoryUsage& c : usage.categories) {
    OrderedJson item = OrderedJson::object();
    item["id"] = c.id;
    item["bytes"] = c.bytes;
    categories.push_back(std::move(item));
  }
  json["categories"] = std::move(categories);
  return json;
}

StorageUsage storage_usage(const AppPaths& app) {
  StorageUsage usage;
  std::vector<fs::path> log_paths;
  if (const Result<fs::path> logs = log_dir(app); logs.ok()) log_paths = log_files(*logs);
  const std::vector<std::string> ids = {"stt",   "inspirations", "recovery", "transcriptions",
                                        "vault", "reports",      "logs"};
  std::vector<std::vector<fs::path>> dirs_by_id;
  std::vector<fs::path> listed;
  for (const std::string& id : ids) {
    dirs_by_id.emplace_back();
    if (id == "logs") continue;  // files, not folders
    // A category whose folders cannot be found counts 0.
    if (Result<std::vector<fs::path>> dirs = category_dirs(app, id); dirs.ok()) {
      dirs_by_id.back() = *dirs;
    }
    listed.insert(listed.end(), dirs_by_id.back().begin(), dirs_by_id.back().end());
  }
  FolderSizes sizes(listed);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::uint64_t bytes = 0;
    for (const fs::path& dir : dirs_by_id[i]) bytes += sizes.size_of(dir);
    usage.categories.push_back({ids[i], bytes});
  }
  usage.total_bytes = sizes.total();
  std::uint64_t& logs_bytes = usage.categories.back().bytes;
  for (const fs::path& file : log_paths) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    logs_bytes += static_cast<std::uint64_t>(st.st_size);
    // A log file inside a category folder (a vault set on the
    // application-data folder) is in the total already.
    const bool counted = std::any_of(listed.begin(), listed.end(), [&](const fs::path& dir) {
      const fs::path rel = normal(file).lexically_relative(normal(dir));
      return !rel.empty() && *rel.begin() != "..";
    });
    if (!counted) usage.total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (Result<fs::path> data = store::app_data_dir(app); data.ok()) {
    usage.free_bytes = free_bytes(*data);
  }
  return usage;
}

Status storage_clear(const AppPaths& app, std::string_view category,
                     const store::SessionsInUseFn& sessions_in_use) {
  if (category == "recovery") return clear_recovery(app, sessions_in_use);
  if (category == "logs") return clear_logs(app);
  return InvalidArgument("Storage category cannot be cleared: " + std::string(category));
}

Status storage_reveal(const AppPaths& app, std::string_view category, FolderRevealer& revealer) {
  if (category == "vault") {
    KAVRO_ASSIGN_OR_RETURN(std::optional<fs::path> folder, vault::vault_user_dir(app));
    if (!folder) return FailedPrecondition("Vault folder is not configured");
    return reveal_existing(*folder, revealer);
  }
  if (category == "logs") {
    KAVRO_ASSIGN_OR_RETURN(fs::path folder, log_dir(app));
    KAVRO_RETURN_IF_ERROR(create_folder(folder));
    return reveal_existing(folder, revealer);
  }
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> dirs, category_dirs(app, category));
  if (dirs.empty()) return FailedPrecondition("Storage category has no folder");
  KAVRO_RETURN_IF_ERROR(create_folder(dirs.front()));
  return reveal_existing(dirs.front(), revealer);
}

}  // namespace kavro::storage
