// store/storage.h
// How much disk space the program's data takes, by storage category, and the
// space left on its volume; clearing the recordings of unfinished live
// sessions and the log files; showing a category's folder in the file
// manager. Commands storage_usage, storage_clear and storage_reveal.
// Free functions that hold no state and take no lock; they walk or delete
// whole folders, so callers run them off the main thread (the reveal is quick).
//
//   OrderedJson report = storage::to_json(storage::storage_usage(app));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "store/sessions_in_use.h"
#include "store/storage_reveal.h"

namespace kavro::storage {

// Space available to an unprivileged user on the volume holding `path`;
// absent when the path is not valid UTF-8, holds a NUL, or statvfs fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The folders of a category: "stt" (local-asr-models, stt-runtimes, mlx-venv),
// "inspirations" (content kind 0), "recovery" (kind 1), "transcriptions" (the
// store folder local-transcriptions, then kind 2), "vault" (the configured
// vault folder, or none), "reports". Any other id, "logs" included, fails with
// "Unknown storage category: <id>".
Result<std::vector<std::filesystem::path>> category_dirs(const AppPaths& app,
                                                         std::string_view category);

// The log folder; "resolve log dir: <reason>" when it cannot be found.
Result<std::filesystem::path> log_dir(const AppPaths& app);

// Adds the sizes (as each entry's own metadata gives them, links not
// followed) of everything below `folder` to `total`; what cannot be read adds
// nothing.
void dir_size_walk(const std::filesystem::path& folder, std::uint64_t& total);

// The entries of `log_folder` (not its subfolders) whose lower-cased name
// begins with "kavro" and ends with ".log", in name order.
std::vector<std::filesystem::path> log_files(const std::filesystem::path& log_folder);

struct CategoryUsage {
  std::string id;
  std::uint64_t bytes = 0;
  friend bool operator==(const CategoryUsage&, const CategoryUsage&) = default;
};

struct StorageUsage {
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> free_bytes;
  std::vector<CategoryUsage> categories;  // stt, inspirations, recovery, transcriptions,
                                          // vault, reports, logs
};

// {"totalBytes", "freeBytes" (null when unknown), "categories": [{"id",
// "bytes"}, ...]} in this order.
OrderedJson to_json(const StorageUsage& usage);

// `storage_usage` {} -> the report. Never fails: what cannot be measured
// counts 0. Each category is the size of its folders: "recovery" the whole
// live-recordings folder (the card folder inside it included), "vault" the
// whole vault folder (the content folders inside it included). The total
// counts each byte once, however many categories hold it.
StorageUsage storage_usage(const AppPaths& app);

// `storage_clear` {category} -> null.
//  - "recovery": deletes the session folders in the live-recordings folder
//    that have no record "local:live:<folder name>" in local-transcriptions,
//    except the recording-card folder and the folders of the sessions in use
//    (asked once, before the listing): the running one and those being saved.
//    A saved session then has its record; one whose save failed is
//    unfinished and goes at the next clearing. Only folders that hold
//    session.json or segments.json are session folders; any other folder is
//    kept. With the vault off, loose files there go too; with the vault on
//    (the folder is the user's own "Recordings") nothing but those session
//    folders is ever deleted.
//  - "logs": deletes the log files that are regular files.
//  - anything else: "Storage category cannot be cleared: <id>".
// Stops at the first failure (its I/O or store text).
Status storage_clear(const AppPaths& app, std::string_view category,
                     const store::SessionsInUseFn& sessions_in_use);

// `storage_reveal` {category} -> null. "vault": the vault folder as it is
// ("Vault folder is not configured" when none); "logs": the log folder,
// created; any other category: its first folder ("transcriptions": the
// record store local-transcriptions), created ("Storage category has no
// folder" when none). The folder is made absolute with its links resolved
// first (a missing folder fails with the system's text).
Status storage_reveal(const AppPaths& app, std::string_view category, FolderRevealer& revealer);

}  // namespace kavro::storage
