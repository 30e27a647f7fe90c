// notes/cloud/damaged_state.h
// Mends the note sync's files before they are read. A file the program
// never writes so (0 bytes, not valid UTF-8, not JSON, JSON of another
// shape or with members of the wrong types) is set aside beside itself as
// "<name>.corrupt-<local %Y%m%d-%H%M%S>" and logged, and the sync goes on:
// - a damaged binding (active-account.json) leaves the program unbound until
//   the page binds the account again, and the status names the copy until
//   then; the account's folder stays;
// - a damaged queue (ops.json) is built again: every note whose cached copy
//   is marked as changed here, or differs from the note, is queued again,
//   and so is every delete the cache remembers (AccountCache::local_deletes).
//   Entries of the wrong form in a sound queue are dropped (logged once) and
//   their notes queued again the same way;
// - a damaged cache (cache.json) is built again from the notes that carry
//   the sync's fields or have a queued operation, so that a note the change
//   feed brings again keeps its audio and images; the feed starts over;
// - a damaged status.json or media.json starts empty (files recorded as
//   uploaded go up once more).
// A note the cache knows but the notes lack is not taken for deleted: a
// note store that was itself set aside reads empty.
// Free functions; callers hold the sync gate (notes/cloud/sync_gate.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/cloud_state.h"

namespace kavro::notes::cloud {

// The account's cache and queue as they are once mended.
struct AccountState {
  AccountCache cache;
  std::vector<Json> ops;
};

// Finishes a change a crash interrupted, mends the account's damaged files
// (writing what was built again as one commit) and answers the cache and the
// queue. Fails only when the commit or the rewrite fails.
Result<AccountState> load_account_state(const AppPaths& app, const std::filesystem::path& account,
                                        const Clock& clock);

// The value the bytes of a cache.json hold when they are sound (read it
// with cache_from_json); none when they are damaged, which the account's
// own reader then mends.
std::optional<Json> sound_cache_value(const std::string& text);

// Sets a damaged active-account.json aside (the program is then unbound).
// Fails only when the cloud folder cannot be resolved.
Status set_aside_damaged_binding(const AppPaths& app, const Clock& clock);

// Whether a queue entry has the form the program writes: an object with
// string `operationId` and `entityId`, `kind` "create", "update" or
// "delete", and, where present, an integer (or null) `baseVersion`, integer
// `attempts` and `failedPasses`, an object `payload`, a boolean `sent` and
// string `then` and `setAside`.
bool sound_operation(const Json& op);

}  // namespace kavro::notes::cloud
