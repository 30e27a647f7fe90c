// notes/cloud/sync_pass.h
// One sync pass with the cloud note service for the bound account: push the
// queued operations (with their notes' media), pull the change feed from the
// stored cursor page by page, write the account files back, merge the
// pushed and received notes into `local-inspirations` and remove the notes
// the service deleted. Answers a summary object.
// Blocking (run it on the blocking pool). The pass holds the sync gate from
// before it reads the account files until it returns; one request at a time.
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

namespace kavro::notes::cloud {

// At most this many feed pages are pulled in one pass.
inline constexpr int kMaxFeedPages = 1000;

// The summary, or {"skipped": "unbound"}, or the error text of a step that
// could not be done (binding, account folder, writing the files, the merge).
Result<Json> sync_once(const AppPaths& app, const Clock& clock, std::string_view token,
                       const HttpClientOptions& http_options);

// What recording one operation's outcome came to.
struct OpFold {
  enum class Kind { kApplied, kDeleted, kConflict, kPaused, kRetry };
  Kind kind;
  std::string id;
};

// Applies the service's answer to one operation to the cache and the queue.
OpFold record_op_outcome(AccountCache& cache, std::vector<Json>& queue, const Json& operation,
                         OpOutcome outcome, std::string_view now);

struct AppliedChanges {
  std::vector<std::string> upserted;
  std::vector<std::string> deleted;
};

// Applies one page's changes. A change whose note id (or its record's id)
// fails the note id check, or whose two ids differ, is dropped and logged.
AppliedChanges apply_server_changes(AccountCache& cache, std::vector<Json>& queue,
                                    const std::vector<Json>& changes);

// Puts the cache's copies of `applied` into `local-inspirations` and removes
// the notes of `deleted` with their media folders and Markdown mirrors.
Status merge_into_global_store(const AppPaths& app, const AccountCache& cache,
                               const std::vector<std::string>& applied,
                               const std::vector<std::string>& deleted);
// The same; a note whose content differs from its copy in `before` (the
// cache as the pass found it) was changed outside the queue meanwhile: it
// keeps its content and takes only the service's version.
Status merge_into_global_store(const AppPaths& app, const AccountCache& cache,
                               const std::vector<std::string>& applied,
                               const std::vector<std::string>& deleted,
                               const std::vector<Json>* before);

}  // namespace kavro::notes::cloud
