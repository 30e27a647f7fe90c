// shell/blocking_body.h
// Command bodies whose work blocks (child processes, walks and moves of whole
// folders): the body runs on the App's blocking pool and answers from there,
// so neither the event loop nor the asynchronous runtime waits for the disk.
// The call is moved to the pool; `work` must be safe to run on any thread.
//
//   table.set_deferred_body("storage_usage", on_blocking_pool([](CommandCall& c) {
//     return Result<OrderedJson>(storage::to_json(storage::storage_usage(c.app.paths())));
//   }));
#pragma once

#include <functional>

#include "base/json.h"
#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// The work of one call; its answer keeps its members in the order it built.
using BlockingWork = std::function<Result<OrderedJson>(CommandCall& call)>;

DeferredBodyFn on_blocking_pool(BlockingWork work);

// The answer of a body that returns nothing: null, or the failure.
inline Result<OrderedJson> null_or(Status status) {
  if (!status.ok()) return status;
  return OrderedJson(nullptr);
}

}  // namespace kavro::shell
