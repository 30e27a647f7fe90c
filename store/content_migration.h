// store/content_migration.h
// Moves the four kinds of user content (note media, live recordings,
// audio-editor exports, recording-card files) between the folders of one vault
// setting and those of another, then points the transcription records'
// "sourcePath" at the new places. Called by vault_config_save before it writes
// a new setting, and at every start-up with the vault on.
// Moves never replace anything: a folder that meets a folder of its name is
// merged into it, anything else is kept beside it under a free name
// ("name (2).ext"). Across file systems an entry is copied into a hidden
// temporary sibling, renamed into place and only then deleted at its source.
// Free functions, run on the caller's thread (they may move gigabytes: keep
// them off the main thread); the record rewrite holds the store's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/app_paths.h"
#include "base/status.h"
#include "store/sessions_in_use.h"
#include "store/vault_config.h"

namespace kavro::content_migration {

// "A live recording is in progress; finish it before changing the storage
// location."
inline constexpr char kLiveRecordingRefusal[] = "现场录音进行中，请先结束录音再更改存储位置";

// "A recording is being saved; change the storage location once it is
// saved."
inline constexpr char kSavingRecordingRefusal[] = "录音正在保存，请保存完成后再更改存储位置";

// One entry that now lies elsewhere.
struct MovedPath {
  std::filesystem::path from;
  std::filesystem::path to;
  friend bool operator==(const MovedPath&, const MovedPath&) = default;
};

// Moves every kind whose folder differs between `previous` and `next` (kinds
// 3, 1, 2, 0 in this order: the vault's "Recordings/Card" is emptied before
// "Recordings"). Out of a vault's "Recordings" only the live sessions' folders
// (those that hold session.json or segments.json) move; the user's own
// entries there stay. Refused before anything moves, and only when some folder
// differs, while a session is in use: kLiveRecordingRefusal while one runs,
// kSavingRecordingRefusal while one is being saved (its folder would move
// from under its save; once saved, a later save of the setting moves it). A
// kind's failure ("<label>: <reason>") stops that kind only; the records of
// every entry that did move are rewritten all the same. The failures of all
// kinds come back joined by "；".
Status relocate_user_content(const AppPaths& app, const vault::VaultConfig& previous,
                             const vault::VaultConfig& next,
                             const store::SessionsInUseFn& sessions_in_use);

// At start-up: with the vault on, moves whatever still lies in the
// application-data layout into the vault layout.
Status migrate_on_launch(const AppPaths& app);

// Copies the tree under `source` into the existing folder `target`: folders
// are created, files copied (links followed), files of the same name
// replaced. Entries that cannot be read are skipped.
Status copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);

// Rewrites "sourcePath" of the records in the store file: the first move whose
// `from` is a leading part of the path (component by component) replaces that
// part by its `to`. Writes only when a record changed.
Status rewrite_transcription_sources(const std::filesystem::path& store_file,
                                     const std::vector<MovedPath>& moves);

}  // namespace kavro::content_migration
