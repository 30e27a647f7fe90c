// notes/cloud/local_changes.h
// The local change queue: a note save or delete updates the bound account's
// cached copy of the note (cache.json) and folds the change into its queue
// of operations (ops.json), at most one meaningful operation per note, for
// the next sync pass. The note store, the queue and the cache change in one
// journaled commit (notes/cloud/state_commit.h), so a crash never leaves a
// saved note without its queued change or a queued change without its note.
// Nothing is queued while no account is bound; nothing talks to the network.
// The account's damaged files are mended before they are read
// (notes/cloud/damaged_state.h).
// Free functions, any thread. Everything runs under the sync gate, which a
// pass holds only for its local commits: a change made during a pass waits
// at most for one of them, and the pass's next commit keeps it.
//
//   KAVRO_ASSIGN_OR_RETURN(auto gate, cloud::lock_note_changes(app));
//   ... read the stored note, move its media ...
//   KAVRO_ASSIGN_OR_RETURN(Json saved, cloud::store_note_change(app, clock, record));
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

// Takes the sync gate and finishes a change a crash interrupted. Hold it
// from before a save reads the stored note until the change is stored.
Result<std::unique_lock<std::mutex>> lock_note_changes(const AppPaths& app);
// The notes as store::list_store reads them, for the note list. Without
// waiting, unless a pass or a change is running (which finishes it itself),
// a change a crash interrupted is finished first, and with the notes read,
// the remembered deletes of notes the store holds are withdrawn in every
// account's cache (notes/cloud/unsent_deletes.h; the pass withdraws them
// too).
Result<std::vector<Json>> list_notes(const AppPaths& app);

// With the gate held: stores `record` in `local-inspirations` and, when an
// account is bound, queues its change, as one commit. Answers the record.
Result<Json> store_note_change(const AppPaths& app, const Clock& clock, const Json& record);
// With the gate held: first removes the note (record, media folder,
// mirror) and, when an account is bound, queues its delete, as one commit;
// then, the note gone, drops it from the caches of the accounts not bound
// and remembers its delete there (nothing is queued there), so that
// binding one of them again brings the note back neither as lost nor from
// the change feed. A kill in between leaves those accounts as they were:
// their syncs may bring back the note whose delete was not answered, and
// drop nothing. Fails when one of those caches could not be written (the
// note is gone here then, and that account may bring it back).
Status store_note_delete(const AppPaths& app, const Clock& clock, std::string_view id);

// The status view (cloud_state.h) once a change a crash interrupted is
// finished and the damaged files are mended, so that it counts what the
// notes hold. Takes the gate.
Result<Json> status_with_changes_finished(const AppPaths& app, const Clock& clock);

// Take the gate themselves: queue a change of a note already stored (or of
// one already removed) without touching the note store.
Status record_local_change(const AppPaths& app, const Clock& clock, const Json& note);
Status record_local_delete(const AppPaths& app, const Clock& clock, std::string_view id);

// A saved note into the cache (its copy marked "local", version 0 when it
// has none) and the queue ("update" from version 1, else "create").
void fold_local_save(AccountCache& cache, std::vector<Json>& ops, const Json& note,
                     std::string_view now);
// A removed note into the cache (its copy removed, its delete remembered in
// `local_deletes` while queued) and the queue.
void fold_local_delete(AccountCache& cache, std::vector<Json>& ops, const std::string& id,
                       std::string_view now);

// Folds one change ("create", "update" or "delete") of `record` into
// `queue`; `now` stamps `queuedAt`. An operation a sync pass may already
// have sent (marked "sent") is never changed in what it asks: the later
// change is remembered in its "then" ("update" or "delete") and queued anew
// once the service has answered it.
void enqueue_local_change(std::vector<Json>& queue, std::string_view kind, const Json& record,
                          std::string_view now);

}  // namespace kavro::notes::cloud
