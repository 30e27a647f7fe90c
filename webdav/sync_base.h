// webdav/sync_base.h
// This installation's own merge base, <app data>/local-webdav/sync-base.json:
// the hashes it last agreed on with the server and the folder (URL, username,
// remote path) they belong to. A missing base, or one for another folder, is
// empty, so a first sync only adds. Written crash-safely after the manifest.
// Free functions; one sync runs at a time.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/status.h"
#include "webdav/config.h"
#include "webdav/merge.h"

namespace kavro::webdav {

struct SyncBase {
  std::map<std::string, HashMap> stores;
  std::optional<std::string> settings_hash;
};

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
