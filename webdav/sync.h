// webdav/sync.h
// One sync run: the remote manifest and the record of deletions (webdav/
// deletion_records.h) are read, each synchronised store is merged record by
// record against this installation's base (webdav/sync_base.h), the settings
// bundle is exchanged by comparing hashes, and the manifest is written last;
// the base follows each file written. The record of deletions, the stores'
// files and the settings are written only over the version read; when
// another device changed one meanwhile, the run reads and merges again (a
// few times, for up to 45 s, then it fails). Each request has its own
// limit, and the first that gets no answer within it ends the run. A run
// that fails says what it did with deletions by then (a record of them sent
// without an answer, as maybe on record), and is logged. `webdav_sync_now`
// admits one run at a time through the caller's busy flag, released on
// every path.
// Blocking; run on the blocking pool. Progress goes out as
// "webdav-sync-progress" ("records" after each store, "done" at the end).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "webdav/config.h"
#include "webdav/services.h"

namespace kavro::webdav {

struct SyncSummary {
  uint64_t pushed = 0;
  uint64_t pulled = 0;
  uint64_t deletions = 0;
  uint64_t conflicts = 0;
  Json settings_to_apply;  // null when nothing is to be applied
  std::string synced_at;
  // What the user should know of this sync besides the counters (a damaged
  // remote file set aside).
  std::vector<std::string> notices;
};
// {pushed, pulled, deletions, conflicts, settingsApplied, settingsToApply,
// syncedAt} in that order, then "notices" when there are any.
OrderedJson to_json(const SyncSummary& summary);

// The program's one-sync-at-a-time flag: try_begin answers false when a sync
// runs already.
struct BusyFlag {
  std::function<bool()> try_begin;
  std::function<void()> end;
};

Result<SyncSummary> run_sync(const WebdavServices& services, const WebdavConfig& config,
                             const Json& settings_bundle);

// `webdav_sync_now`: "A WebDAV sync is already running", "WebDAV sync is
// disabled", or the run; afterwards lastSyncAt is saved (best effort).
Result<SyncSummary> webdav_sync_now(const WebdavServices& services, const BusyFlag& busy,
                                    const Json& settings_bundle);

}  // namespace kavro::webdav
