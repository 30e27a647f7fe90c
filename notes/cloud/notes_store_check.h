// notes/cloud/notes_store_check.h
// The note store (`local-inspirations`) as the sync finds it at the start of
// a pass. A damaged store is set aside by its first reader and then reads
// empty, while the service and the account's cache still hold the notes;
// the sync learns of it from the store's count of set-asides, when it is not
// the one its cache saw (AccountCache::notes_set_aside_count), also after the
// user removed the copy, or from a set-aside copy its cache has not seen
// (AccountCache::notes_set_aside), and restores the notes once: the cache's
// copies go back into the store (a queued local change among them) and the
// change feed is pulled from its start. Nothing is ever queued for the
// service from the missing notes.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <cstdint>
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
  // Its count of set-asides now (store::set_aside_count); absent when its
  // record does not read.
  std::optional<std::uint64_t> count;
  // The count is not the cache's, or a copy is not among the cache's
  // `notes_set_aside`. In doubt it was: when the count does not read, or
  // the cache kept none and the store was ever set aside.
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

// After the store was set aside: the cache takes the copies and the count
// as seen and its cursor goes back to the feed's start. Answers the ids of
// the cached notes, whose copies go back into the store.
std::vector<std::string> restore_after_set_aside(AccountCache& cache, const NotesStoreLook& look);

}  // namespace kavro::notes::cloud
