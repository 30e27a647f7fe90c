// webdav/sync_base.h
// This installation's own merge base, <app data>/local-webdav/sync-base.json:
// the hashes it last agreed on with the server, the set-aside copies of each
// local store that sync saw with the count of its set-asides
// (store/set_aside.h), the damaged versions of the remote record of
// deletions it copied aside or is moving aside, and the folder (URL,
// username, remote path)
// they belong to. A missing base, or one for another folder, is empty, so a
// first sync only adds. Written crash-safely as a sync goes (webdav/sync.cpp).
// Free functions; one sync runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/status.h"
#include "webdav/config.h"
#include "webdav/merge.h"

namespace kavro::webdav {

// The set-aside copies of one local store: each copy's name with what tells
// it from a later copy of the same name (its inode, size and modification
// time). A name alone can come back: a copy the user removed leaves its name
// free for the next copy set aside within the same second.
using SetAsideCopies = std::map<std::string, std::string>;

// The copies of `store_file` now in its folder (store/set_aside.h).
SetAsideCopies set_aside_copies_of(const std::filesystem::path& store_file);

// What tells that a local store was set aside: its copies, and the count of
// its set-asides, which stays when the user removes the copies (the count's
// read failure when its record cannot be read).
struct StoreSetAside {
  SetAsideCopies copies;
  Result<std::uint64_t> count = std::uint64_t{0};
};
StoreSetAside store_set_aside(const std::filesystem::path& store_file);

// A damaged version of the remote deletions.json that this device copied
// aside on the server.
struct CopiedAside {
  // What tells the version: its ETag without the weak mark, else a hash of
  // the bytes read.
  std::string version;
  std::string copy;     // the copy's name beside deletions.json
  bool parsed = false;  // the copy read as a record when it was made
  friend bool operator==(const CopiedAside&, const CopiedAside&) = default;
};
// How many copied versions a base remembers.
inline constexpr size_t kMaxCopiedAside = 8;

struct SyncBase {
  std::map<std::string, HashMap> stores;
  // Store key -> the damaged copies the local store had set aside when the
  // base was written. A store missing here (a base written before these were
  // kept) saw none, so every copy present counts as new; a copy kept by name
  // only (an older base) is told apart by its name.
  std::map<std::string, SetAsideCopies> set_aside;
  // Store key -> the count of the local store's set-asides when the base
  // was written ("setAsideCounts"). A store missing here: a base written
  // before the counts were kept.
  std::map<std::string, std::uint64_t> set_aside_counts;
  std::optional<std::string> settings_hash;
  // Store key -> the records of this device's own copies it is writing to
  // the store's remote file (id -> hash), saved before the write and dropped
  // once the server has answered it ("written"). A write the server took but
  // whose answer never came (the program killed, the connection lost) left
  // the base behind what the server held; a server copy at one of these
  // hashes is what both sides agreed on (see agreed_settings_hash and
  // MergeInput::written). Earlier versions of the program ignore it.
  std::map<std::string, HashMap> written;
  // The same for settings.json ("writtenSettingsHash").
  std::optional<std::string> written_settings_hash;
  // The damaged versions of the remote deletions.json this device copied
  // aside, oldest first, the last kMaxCopiedAside ("deletionsCopiedAside").
  // A version copied once is not copied again by a later sync: while
  // another program held such a file locked (so no successor could be
  // written over it), every sync of every device made one more copy of up
  // to 16 MiB. Earlier versions of the program ignore it.
  std::vector<CopiedAside> copied_aside;
  // The names beside deletions.json that a damaged version of it is being
  // moved to, on a server without COPY ("deletionsMovingAside"): each saved
  // before its MOVE is sent, and kept until a successor holding the moved
  // file's records is on the server. A move leaves the folder without a
  // record until then: a sync that stopped between the two (killed, a
  // failed upload) would lose every record the moved file holds, unless
  // the next one knows where to read them. Earlier versions of the program
  // ignore it.
  std::vector<std::string> moving_aside;
};

// Remembers `copied` as the latest copy of its version, and forgets the
// oldest beyond kMaxCopiedAside.
void remember_copied_aside(SyncBase& base, CopiedAside copied);
// The copy this device made of `version`; null when it made none.
const CopiedAside* find_copied_aside(const SyncBase& base, const std::string& version);

// The settings hash this device agreed on with the server whose settings
// hash is `remote`: the one it wrote last when the server holds that, else
// the one it saved.
std::optional<std::string> agreed_settings_hash(const SyncBase& base,
                                                const std::optional<std::string>& remote);

// True when the local store of `key` set a damaged file aside after `base`
// was written: its count of set-asides is not the one the base saw, or some
// copy in `now` is not among those the base saw, by name or, under a name the
// base saw, by identity (a copy an older version made, which counted
// nothing). Such a store may have lost records, so its absences say nothing
// about deletions. In doubt it was: when the count cannot be read, or the
// base kept none and the store was ever set aside.
bool set_aside_since(const SyncBase& base, const std::string& key, const StoreSetAside& now);
// What the next base keeps of the store of `key`.
void remember_set_aside(SyncBase& base, const std::string& key, StoreSetAside now);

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
