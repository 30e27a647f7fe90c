// store/storage.cpp
#include "store/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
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

std::uint64_t entry_size(const fs::path& entry, const std::set<fs::path>& skip, bool follow);

// What one entry of the live-recordings folder is.
enum class RecordingEntry {
  kUnsaved,  // an unfinished session's folder (or a loose file with the vault off)
  kSaved,    // a finished session's folder: it has its record
  kKept,     // the card folder, or a folder the program cannot tell is its own
  kInUse,    // the folder of a session that is running or being saved
};

struct RecordingsFolder {
  fs::path folder;
  fs::path card;
  // With the vault on the folder is the user's "Recordings": only what looks
  // like a session of ours is ever ours there.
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
    return rf.users_folder ? RecordingEntry::kKept : RecordingEntry::kUnsaved;
  }
  const std::string name = path_to_text(entry.filename());
  if (entry == rf.card) return RecordingEntry::kKept;
  if (in_use.contains(name)) return RecordingEntry::kInUse;
  // A session's folder holds session.json from its start on. One without it
  // (nor segments.json) is none of the program's sessions: the user's own, in
  // the vault's "Recordings", or carried out of the vault into the
  // application-data folder when an earlier version switched the vault off.
  // It is kept in both layouts, never deleted as an unfinished session.
  if (!exists_no_follow(entry / "session.json") && !exists_no_follow(entry / "segments.json")) {
    return RecordingEntry::kKept;
  }
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, store::kRecordingStore, "local:live:" + name));
  return record ? RecordingEntry::kSaved : RecordingEntry::kUnsaved;
}

Result<ClearReport> clear_recovery(const AppPaths& app,
                                   const store::SessionsInUseFn& sessions_in_use) {
  KAVRO_ASSIGN_OR_RETURN(RecordingsFolder rf, recordings_folder(app));
  // Read once, before the listing. A session leaves this set only once its
  // save has ended, after its record was written.
  const store::SessionsInUse in_use = sessions_in_use ? sessions_in_use() : store::SessionsInUse{};
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> entries, list_sorted(rf.folder));
  ClearReport report;
  for (const fs::path& entry : entries) {
    KAVRO_ASSIGN_OR_RETURN(RecordingEntry kind, recording_entry(app, rf, entry, in_use));
    if (kind == RecordingEntry::kInUse) report.in_use.push_back(path_to_text(entry.filename()));
    if (kind != RecordingEntry::kUnsaved) continue;
    const std::uint64_t bytes = entry_size(entry, {}, false);
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) return os_error(ec);
    report.freed_bytes += bytes;
  }
  return report;
}

// The bytes of the regular files below `folder` (links not followed), leaving
// out the entries in `skip` and everything below them.
std::uint64_t folder_bytes_skipping(const fs::path& folder, const std::set<fs::path>& skip) {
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
      if (skip.count(child)) continue;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(child);
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

// The size of one entry: a file's own size, or everything below a folder
// except the paths in `skip` (already counted elsewhere). Links below the
// entry are not followed; the entry itself is followed when `follow` (a
// category folder that is a link to the real one).
std::uint64_t entry_size(const fs::path& entry, const std::set<fs::path>& skip, bool follow) {
  if (skip.count(entry)) return 0;
  struct stat st {};
  if ((follow ? ::stat(entry.c_str(), &st) : ::lstat(entry.c_str(), &st)) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return folder_bytes_skipping(entry, skip);
}

// Each byte is counted once, under the category that owns it: the recordings
// folder is split into unsaved sessions ("recovery", what clearing frees) and
// saved ones ("transcriptions", with the card folder); the vault and every
// other walk leave out folders that another category already counted.
class UsageCounter {
 public:
  explicit UsageCounter(const AppPaths& app) : app_(app) {}

  std::uint64_t folders(const std::vector<fs::path>& dirs) {
    std::uint64_t bytes = 0;
    for (const fs::path& dir : dirs) bytes += claim(dir, true);
    return bytes;
  }

  // Splits the recordings folder; the card folder is claimed with it.
  void recordings(std::uint64_t& unsaved, std::uint64_t& saved) {
    Result<RecordingsFolder> rf = recordings_folder(app_);
    if (!rf.ok()) return;
    saved += claim(rf->card, true);
    Result<std::vector<fs::path>> entries = list_sorted(rf->folder);
    if (!entries.ok()) return;
    for (const fs::path& entry : *entries) {
      Result<RecordingEntry> kind = recording_entry(app_, *rf, entry, store::SessionsInUse{});
      // A session whose record cannot be read is not offered as unsaved.
      const RecordingEntry k = kind.ok() ? *kind : RecordingEntry::kSaved;
      if (k == RecordingEntry::kUnsaved) unsaved += claim(entry, false);
      if (k == RecordingEntry::kSaved) saved += claim(entry, false);
    }
  }

 private:
  std::uint64_t claim(const fs::path& path, bool follow) {
    fs::path p = path.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" -> "a/b"
    for (const fs::path& done : claimed_) {
      const fs::path rel = p.lexically_relative(done);
      if (!rel.empty() && *rel.begin() != "..") return 0;  // counted with `done`
    }
    std::uint64_t bytes = entry_size(p, claimed_, follow);
    claimed_.insert(p);
    return bytes;
  }

  const AppPaths& app_;
  std::set<fs::path> claimed_;
};

Result<ClearReport> clear_logs(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path folder, log_dir(app));
  ClearReport report;
  for (const fs::path& file : log_files(folder)) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;             // links followed
    const std::uint64_t bytes = entry_size(file, {}, false);  // a link frees only itself
    fs::remove(file, ec);
    if (ec) return os_error(ec);
    report.freed_bytes += bytes;
  }
  return report;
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
  total += folder_bytes_skipping(folder, {});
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
  std::uint64_t logs_bytes = 0;
  if (const Result<fs::path> logs = log_dir(app); logs.ok()) {
    for (const fs::path& file : log_files(*logs)) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        logs_bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  auto dirs_of = [&app](const char* id) {
    Result<std::vector<fs::path>> dirs = category_dirs(app, id);
    return dirs.ok() ? *dirs : std::vector<fs::path>();
  };
  // Measured from the most specific folders to the widest (the vault, which
  // may hold the content folders), so nothing is counted twice.
  UsageCounter counter(app);
  std::uint64_t unsaved = 0;
  std::uint64_t saved = 0;
  counter.recordings(unsaved, saved);
  const std::uint64_t stt = counter.folders(dirs_of("stt"));
  const std::uint64_t inspirations = counter.folders(dirs_of("inspirations"));
  saved += counter.folders(dirs_of("transcriptions"));
  const std::uint64_t reports = counter.folders(dirs_of("reports"));
  const std::uint64_t vault_bytes = counter.folders(dirs_of("vault"));
  usage.categories = {{"stt", stt},           {"inspirations", inspirations},
                      {"recovery", unsaved},  {"transcriptions", saved},
                      {"vault", vault_bytes}, {"reports", reports},
                      {"logs", logs_bytes}};
  for (const CategoryUsage& c : usage.categories) usage.total_bytes += c.bytes;
  if (Result<fs::path> data = store::app_data_dir(app); data.ok()) {
    usage.free_bytes = free_bytes(*data);
  }
  return usage;
}

// `storage_clear` answers this report rather than a bare null: a clearing
// that kept the folder of a recording in use (running, or being saved) is
// not complete, and with null the page could only say "cleared" of a
// category that still holds that recording. The page names what was freed
// and what was kept.
OrderedJson to_json(const ClearReport& report) {
  OrderedJson json = OrderedJson::object();
  json["freedBytes"] = report.freed_bytes;
  json["inUse"] = report.in_use;
  return json;
}

Result<ClearReport> storage_clear(const AppPaths& app, std::string_view category,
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
  if (category == "transcriptions") {
    // The category's first folder is the record store, which holds only the
    // records' small index: showing it leaves the user looking for audio that
    // is not there. The recordings' audio, which makes up nearly all of what
    // this category counts, lies in the live-recordings folder, so that one is
    // shown.
    KAVRO_ASSIGN_OR_RETURN(fs::path recordings, vault::content_dir(app, 1));
    KAVRO_RETURN_IF_ERROR(create_folder(recordings));
    return reveal_existing(recordings, revealer);
  }
  KAVRO_ASSIGN_OR_RETURN(std::vector<fs::path> dirs, category_dirs(app, category));
  if (dirs.empty()) return FailedPrecondition("Storage category has no folder");
  KAVRO_RETURN_IF_ERROR(create_folder(dirs.front()));
  return reveal_existing(dirs.front(), revealer);
}

}  // namespace kavro::storage
