// shell/blocking_body.cpp
#include "shell/blocking_body.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace kavro::shell {

DeferredBodyFn on_blocking_pool(BlockingWork work) {
  return [work = std::move(work)](CommandCall call, framework::ReplyFn reply) {
    auto shared = std::make_shared<CommandCall>(std::move(call));
    shared->app.blocking_pool().post([work, shared, reply = std::move(reply)] {
      // Off the dispatcher's thread its guard cannot answer for a body that
      // throws, so the answer is made here.
      try {
        reply(work(*shared));
      } catch (const std::exception& e) {
        reply(Error(std::string(shared->spec.name) + ": internal error: " + e.what()));
      }
    });
  };
}

}  // namespace kavro::shell
