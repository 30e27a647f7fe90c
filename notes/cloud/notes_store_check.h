// notes/cloud/notes_store_check.h
// The note store (`local-inspirations`) as the sync finds it at the start of
// a pass. A damaged store is set aside by its first reader and then reads
// empty, while the service and the account's cache still hold the notes;
// the sync learns of it from a set-aside copy its cache has not seen
// (AccountCache::notes_set_aside) and restores the notes once: the cache's
// copies go back into the store (a queued local change among them) and the
// change feed is pulled from its start. Nothing is ever queued for the
// service from the missing notes.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

struct NotesStoreLook {
  // The note store's set-aside copies now.
  std::set<std::string> copies;
  // One of them is not among the cache's `notes_set_aside`.
  bool set_aside_since = false;
  // The read failure of a store that was damaged until this look set it
  // aside (or could not), as the store words it; the pass says it.
  std::optional<std::string> damage;
};

// Reads the note store (setting a damaged one aside) and compares its
// set-aside copies with those the cache has seen. Fails only when the
// store's path cannot be resolved.
Result<NotesStoreLook> look_at_notes_store(const AppPaths& app, const Clock& clock,
                                           const AccountCache& cache);

// After the store was set aside: the cache takes the copies as seen and its
// cursor goes back to the feed's start. Answers the ids of the cached notes,
// whose copies go back into the store.
std::vector<std::string> restore_after_set_aside(AccountCache& cache,
                                                 const std::set<std::string>& copies);

}  // namespace kavro::notes::cloud
