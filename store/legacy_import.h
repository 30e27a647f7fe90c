// store/legacy_import.h
// The one-time import of the older desktop generation's data: its record
// stores and FunASR models are copied from $XDG_CONFIG_HOME/Kavro and then
// $XDG_CONFIG_HOME/Kavro Dev (default ~/.config/...) into the application-data
// folder, never replacing anything there, and the marker file
// ".electron-data-migrated" records that the import ran. Each item is copied
// into a hidden sibling and renamed into place, so an interrupted import is
// completed at the next start. Runs in the start-up step, on its thread.
#pragma once

#include <filesystem>
#include <functional>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/status.h"

namespace kavro::legacy_import {

inline constexpr char kImportMarker[] = ".electron-data-migrated";

// Where the older generation kept its folders: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; "Home directory is unavailable" without
// either.
Result<std::filesystem::path> older_data_home();

// `migrate_electron_data`: does nothing when the marker exists (not even
// asking for `data_home`). Otherwise copies, for "Kavro" then "Kavro Dev"
// under data_home(), each of local-transcriptions, local-hotwords,
// local-voiceprints and local-asr-models/funasr that exists there and not yet
// in the application-data folder; the first failing copy ends the call with
// its text. Then writes the marker (the clock's time stamp).
Status migrate_electron_data(const AppPaths& app,
                             const std::function<Result<std::filesystem::path>()>& data_home,
                             const Clock& clock);
// The same with older_data_home().
Status migrate_electron_data(const AppPaths& app, const Clock& clock);

// Copies the tree under `source` into `target` (created): folders recursively,
// other entries as files (links followed) only when nothing of that name
// exists in `target`. The first failure ends the copy.
Status copy_directory(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kavro::legacy_import
