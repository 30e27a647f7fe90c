// webdav/sync_base.h
// This installation's own merge base, <app data>/local-webdav/sync-base.json:
// the hashes it last agreed on with the server, the set-aside copies of each
// local store that sync saw, and the folder (URL, username, remote path) they
// belong to. A missing base, or one for another folder, is empty, so a first
// sync only adds. Written crash-safely after the manifest.
// Free functions; one sync runs at a time.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/app_paths.h"
#include "base/status.h"
#include "webdav/config.h"
#include "webdav/merge.h"

namespace kavro::webdav {

struct SyncBase {
  std::map<std::string, HashMap> stores;
  // Store key -> the names of the damaged copies the local store had set
  // aside when the base was written. A store missing here (a base written
  // before these were kept) saw none, so every copy present counts as new.
  std::map<std::string, std::set<std::string>> set_aside;
  std::optional<std::string> settings_hash;
};

// True when the local store of `key` set a damaged file aside after `base`
// was written: some copy in `now` is not among those the base saw. Such a
// store may have lost records, so its absences say nothing about deletions.
bool set_aside_since(const SyncBase& base, const std::string& key,
                     const std::set<std::string>& now);

// The folder a base belongs to: the parsed URL, the trimmed username and the
// normalised remote path.
struct FolderIdentity {
  std::string url;
  std::string username;
  std::string remote_path;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
FolderIdentity folder_identity(const WebdavConfig& config);

// The base for `folder`; empty when the file is missing, unreadable or kept
// for another folder.
SyncBase load_sync_base(const AppPaths& app, const FolderIdentity& folder);
Status save_sync_base(const AppPaths& app, const FolderIdentity& folder, const SyncBase& base);

}  // namespace kavro::webdav
