// notes/cloud/unsent_deletes.h
// The deletes an account's cache remembers from while it was not bound
// (AccountCache::unsent_deletes) meet the note store: one whose note a
// readable store still holds did not happen (an earlier release remembered
// it before it removed the note, and a kill in between left both; the note
// delete now remembers it only once the note is gone) and is withdrawn at
// the next read of the store, in every account's cache, whichever account
// is bound (the note list and the sync pass read it).
// The note's copy goes back into that cache, so that a later loss of the
// store brings the note back instead of dropping it.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

// Withdraws the remembered delete of `note`, which the note store holds,
// from `cache`; when the cache lacks a copy of the note (the delete dropped
// it), the note goes back in as synced at the version remembered. Answers
// whether there was one to withdraw.
bool withdraw_unsent_delete(AccountCache& cache, const Json& note);

// With `notes` just read from a readable note store: withdraws the
// remembered deletes of those notes in the cache of every account but
// `skip` and writes the caches that changed (or held more than
// kMaxUnsentDeletes). A cache that is damaged, or whose account has a
// commit to finish, is left as it is (that account's next sync mends or
// finishes it first). Failures are logged.
void withdraw_unsent_deletes_of_held_notes(const AppPaths& app, const std::vector<Json>& notes,
                                           const std::optional<std::filesystem::path>& skip);

}  // namespace kavro::notes::cloud
