// store/storage.cpp
#include "store/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "store/record_store.h"
#include "store/vault_config.h"

namespace kavro::storage {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCategories[] = {"stt",   "inspirations", "recovery", "transcriptions",
                                       "vault", "reports",      "logs"};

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

Status clear_recovery(const AppPaths& app, const LiveSessionIdFn& live_session_id) {
  KAVRO_ASSIGN_OR_RETURN(vault::VaultConfig config, vault::load_vault_config(app));
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, vault::content_dir(app, 1));
  KAVRO_ASSIGN_OR_RETURN(fs::path card, vault::content_dir(app, 3));
  // Read once, before the listing.
  const std::optional<std::string> live = live_session_id ? live_session_id() : std::nullopt;
  // With the vault on the folder is the user's "Recordings": only what looks
  // like an unfinished session of ours is ever deleted there.
  const bool users_folder = config.enabled;
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> entries, list_sorted(folder));
  for (const fs::path& entry : entries) {
    std::error_code ec;
    if (!is_folder_no_follow(entry)) {
      if (users_folder) continue;
      fs::remove(entry, ec);
      if (ec) return os_error(ec);
      continue;
    }
    const std::string name = path_to_text(entry.filename());
    if (entry == card || (live && name == *live)) continue;
    if (users_folder && !exists_no_follow(entry / "session.json") &&
        !exists_no_follow(entry / "segments.json")) {
      continue;
    }
    KAVRO_ASSIGN_OR_RETURN(
        std::optional<Json> record,
        store::get_store_value(app, "local-transcriptions", "local:live:" + name));
    if (record) continue;  // a finished session
    fs::remove_all(entry, ec);
    if (ec) return os_error(ec);
  }
  return Status::Ok();
}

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
    return std::vector<fs::path>{data / "local-transcriptions", exports};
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
  std::vector<fs::path> pending = {folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(entry);
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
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
  const Result<fs::path> logs = log_dir(app);
  for (const char* id : kCategories) {
    std::uint64_t bytes = 0;
    if (std::string_view(id) == "logs") {
      if (logs.ok()) {
        for (const fs::path& file : log_files(*logs)) {
          struct stat st {};
          if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<std::uint64_t>(st.st_size);
          }
        }
      }
    } else if (Result<std::vector<fs::path>> dirs = category_dirs(app, id); dirs.ok()) {
      for (const fs::path& dir : *dirs) dir_size_walk(dir, bytes);
    }
    usage.categories.push_back({id, bytes});
    usage.total_bytes += bytes;
  }
  if (Result<fs::path> data = store::app_data_dir(app); data.ok()) {
    usage.free_bytes = free_bytes(*data);
  }
  return usage;
}

Status storage_clear(const AppPaths& app, std::string_view category,
                     const LiveSessionIdFn& live_session_id) {
  if (category == "recovery") return clear_recovery(app, live_session_id);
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
