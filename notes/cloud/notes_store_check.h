// notes/cloud/notes_store_check.h
// The note store (`local-inspirations`) as the sync finds it at the start of
// a pass. A note the account's cache holds (the sync had it) that the store
// lacks, with no delete of it queued or remembered, was lost, not deleted:
// the note delete removes the cached copy and queues the delete in the same
// commit as it removes the note, and so does the sync itself. However the
// notes went (the store set aside as damaged, its copy or the hidden record
// of set-asides removed or unreadable, the store emptied or removed), the
// pass puts the cache's copies back (a queued local change among them) and
// pulls the change feed from its start, so every note the service holds is
// back after one pass. Nothing is ever queued for the service from the
// missing notes, and the store's set-aside copies and their record decide
// nothing; the cache still keeps the ones it saw, for earlier versions that
// read it. A delete made while the account was not bound
// (AccountCache::unsent_deletes) is a delete on record too; one whose note
// the store still holds did not happen (an earlier release's delete was
// killed before it removed the note) and is withdrawn, in the other
// accounts' caches too (notes/cloud/unsent_deletes.h). The note delete now
// remembers one only once its note has left the store, so a remembered
// delete of a note the store lacks was done, whatever became of the store.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

struct NotesStoreLook {
  // The note store's set-aside copies now.
  std::set<std::string> copies;
  // Its count of set-asides now (store::set_aside_count); absent when its
  // record does not read.
  std::optional<std::uint64_t> count;
  // The cached notes the store lacks with no delete of theirs queued or
  // remembered, in cache order; empty when the store does not read.
  std::vector<std::string> lost;
  // The deletes made while the account was not bound whose note the store
  // holds (withdrawn: the store's notes) or lacks (done: their ids); both
  // empty when the store does not read.
  std::vector<Json> unsent_withdrawn;
  std::vector<std::string> unsent_done;
  // The read failure of a store that was damaged until this look set it
  // aside (or could not), as the store words it; the pass says it.
  std::optional<std::string> damage;
};

// Reads the note store (setting a damaged one aside) and finds the notes of
// `cache`, the cache of the bound `account`, it lost, given the queue
// `ops`; a readable store withdraws the other accounts' remembered deletes
// of the notes it holds. Fails only when the store's path cannot be
// resolved.
Result<NotesStoreLook> look_at_notes_store(const AppPaths& app, const Clock& clock,
                                           const std::filesystem::path& account,
                                           const AccountCache& cache, const std::vector<Json>& ops);

// The cached notes of `lost` that the cache holds now and that still have no
// delete queued or remembered (a delete made since the look wins); their
// copies go back into the store.
std::vector<std::string> still_lost(const AccountCache& cache, const std::vector<Json>& ops,
                                    const std::vector<std::string>& lost);

// The set-asides the cache has seen become those of `look`; an earlier
// version restores the notes when they differ.
void note_set_asides_seen(AccountCache& cache, const NotesStoreLook& look);

}  // namespace kavro::notes::cloud
