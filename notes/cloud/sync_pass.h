// notes/cloud/sync_pass.h
// One sync pass with the cloud note service for the bound account: push the
// queued operations (with their notes' media), pull the change feed from the
// stored cursor page by page, write the account files back, merge the
// pushed and received notes into `local-inspirations` and remove the notes
// the service deleted. Answers a summary object.
// The cache, the queue and the merged notes are written as one journaled
// commit (notes/cloud/state_commit.h); an operation is marked as sent in
// ops.json before its request leaves, so a change made after a crash is
// queued behind it instead of being folded into a request the service may
// already have taken. A note whose record the feed cannot fetch is a delete
// when the service answers 404, and is skipped (kept as a sync problem)
// after kMaxFetchAttempts passes of any other failure.
// An operation the service refuses for good (a 4xx other than 401, 408, 409
// and 429) is set aside at once, one that failed (its request or its note's
// media) on kMaxPushAttempts passes in which the service answered the feed
// is set aside then; the push goes on without it, the status shows it as a
// sync problem, and the note's next change tries it again. An update of a
// note the service answers 404 for is queued again as its create, with its
// media. A create or an update sends the note as the cache holds it when it
// is sent. A 2xx answer that is a web page (a captive portal's), a create's
// or an update's object that names another note, and a fetched record that
// names no note are failures of their request; a feed page whose `changes`
// is no array has no changes.
// The account files are mended first (notes/cloud/damaged_state.h), and
// notes the note store lost (it lacks notes the cache holds, with no delete
// of the user's on record) are restored, and the feed pulled from its start
// (notes/cloud/notes_store_check.h).
// Blocking (run it on the blocking pool); passes never overlap (the pass
// lock). The sync gate is held only while the pass reads the account files,
// marks an operation as sent or commits what it fetched, never while it
// waits for the service: every commit replays the pass's results on the
// files as they are then, so a change saved meanwhile is kept. One request
// at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/memory_client.h"
#include "notes/cloud/state_commit.h"

namespace kavro::notes::cloud {

// At most this many feed pages are pulled in one pass. A service whose feed
// keeps saying there is more, with a new cursor each time (a fault on its
// side), would otherwise hold the pass for good: the sync never ends on the
// page, no later pass can start, and what was pulled, held in memory until
// the pass commits, grows without end and never reaches the notes.
// The cursor of the last page pulled is committed, so the next pass goes on
// from there and no change is skipped.
inline constexpr int kMaxFeedPages = 1000;
// A note of the feed whose record could not be fetched on this many passes
// is skipped (kept in the cache's fetch failures and shown by the status).
inline constexpr int64_t kMaxFetchAttempts = 5;
// A queued operation that failed on this many passes in which the service
// answered is set aside.
inline constexpr int64_t kMaxPushAttempts = 5;

// The summary, or {"skipped": "unbound"}, or the error text of a step that
// could not be done (binding, account folder, writing the files, the merge).
Result<Json> sync_once(const AppPaths& app, const Clock& clock, std::string_view token,
                       const HttpClientOptions& http_options);

// What recording one operation's outcome came to.
struct OpFold {
  // kSetAside: the operation stays queued, marked with the reason, and the
  // push goes on; kRequeued: the operation was replaced by another one (an
  // update of a note the service lost becomes its create).
  enum class Kind { kApplied, kDeleted, kConflict, kPaused, kRetry, kSetAside, kRequeued };
  Kind kind;
  std::string id;
};

// Applies the service's answer to one operation to the cache and the queue.
OpFold record_op_outcome(AccountCache& cache, std::vector<Json>& queue, const Json& operation,
                         OpOutcome outcome, std::string_view now);

// One note a pass changed, in the order it happened: applied (its cache
// copy goes into the notes) or removed.
struct NoteEvent {
  std::string id;
  bool removed = false;
};

struct AppliedChanges {
  std::vector<std::string> upserted;
  std::vector<std::string> deleted;
  std::vector<NoteEvent> order;  // both, in the page's order
};

// Applies one page's changes in their order. A change whose note id (or its
// record's id) fails the note id check, or whose two ids differ, is dropped
// and logged. A note the page deletes and then brings again keeps the audio
// and images of the record the delete removed.
AppliedChanges apply_server_changes(AccountCache& cache, std::vector<Json>& queue,
                                    const std::vector<Json>& changes);

// What merging `events` does to `local-inspirations` (read now): the note
// records to put and the ids to remove; a note's last event decides. With
// `before` (the cache as the pass found it), a note whose content differs
// from its copy there was changed outside the queue meanwhile: it keeps its
// content and takes only the service's version.
Result<NotesChange> notes_change_for(const AppPaths& app, const AccountCache& cache,
                                     const std::vector<NoteEvent>& events,
                                     const std::vector<Json>* before);

// Puts the cache's copies of the applied notes into `local-inspirations` and
// removes the removed ones with their media folders and Markdown mirrors,
// as notes_change_for() says.
Status merge_into_global_store(const AppPaths& app, const AccountCache& cache,
                               const std::vector<NoteEvent>& events,
                               const std::vector<Json>* before = nullptr);

}  // namespace kavro::notes::cloud
