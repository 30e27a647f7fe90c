// notes/note_commands.h
// The note commands: list, save (text, tags, the voice clip and images
// taken into the note media folder, the Markdown mirror refreshed, the
// change handed to the local change queue), delete (record, mirror, media
// folder) and the `local-media` addresses of a note's audio and images.
// Free functions; safe from any thread. Save and delete move and delete
// files, so the program runs them on the blocking pool. Nothing is locked
// beyond the record store's own lock: the last store write wins.
#pragma once

#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes {

// Every note record, newest `createdAt` first.
Result<Json> inspiration_list(const AppPaths& app);

// The note save; `input` is the page's note object with the pending media
// keys. Answers the record as stored; when its journal file could not be
// written, with "mirrorWarning": {"path", "reason"} beside it
// (store/vault_mirror.h). `clock` stamps the record and names the mirror's
// files.
Result<Json> save_inspiration(const AppPaths& app, const Clock& clock, const Json& input);

// Removes the record, its Markdown mirror and its media folder. An id that
// names no folder of its own only loses its record.
Status inspiration_delete(const AppPaths& app, const Clock& clock, std::string_view id);

// The note's audio address, or null when no note has the id.
Result<Json> inspiration_audio_url(const AppPaths& app, std::string_view id);
// The address of `file` in the note's media folder, or null when no note has
// the id.
Result<Json> inspiration_image_url(const AppPaths& app, std::string_view id, std::string_view file);

}  // namespace kavro::notes
