// notes/cloud/local_changes.h
// The local change queue: a note save or delete updates the bound account's
// cached copy of the note (cache.json) and folds the change into its queue
// of operations (ops.json), at most one meaningful operation per note, for
// the next sync pass. Nothing happens while no account is bound; nothing
// talks to the network.
// Free functions, any thread. The hooks hold the sync gate around their
// read-modify-write, so a change made during a pass is kept (it waits for the
// pass to end).
#pragma once

#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes::cloud {

// After a note was saved (or its transcript written): `note` as stored.
Status record_local_change(const AppPaths& app, const Clock& clock, const Json& note);
// After a note was removed from its store.
Status record_local_delete(const AppPaths& app, const Clock& clock, std::string_view id);

// Folds one change ("create", "update" or "delete") of `record` into
// `queue`; `now` stamps `queuedAt`.
void enqueue_local_change(std::vector<Json>& queue, std::string_view kind, const Json& record,
                          std::string_view now);

}  // namespace kavro::notes::cloud
