// framework/invocation.h
// One command call from a page to the core, as the framework hands it to the
// application's command handler, and the handler's signature.
//
//   bool handle(Invocation inv) {
//     if (inv.command != "get_app_info") return false;   // left to the framework
//     inv.reply(OrderedJson{{"name", "Kavro"}});                 // resolves the page's promise
//     return true;
//   }
//
// The reply handle is one-shot: calling it more than once has no effect. It may
// be called from any thread; the framework carries the answer back to the page.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/status.h"

namespace kavro::framework {

// Raw byte body of a call that did not send JSON.
struct RawBody {
  std::string bytes;
};

// Answers a call: a value resolves the page's promise, a failed Result rejects
// it with the message text. Answers keep their members in the order built
// (OrderedJson); a key-sorted Json converts on the way in.
using ReplyFn = std::function<void(Result<OrderedJson>)>;

struct Invocation {
  std::string command;                         // compared byte for byte
  std::variant<Json, RawBody> payload;         // arguments object, or raw bytes
  std::map<std::string, std::string> headers;  // request headers (raw-request commands only)
  std::string window;                          // label of the calling window ("main", ...)
  ReplyFn reply;                               // one-shot
};

// The application's command handler: true when it took the call (and will
// answer it), false to leave an unknown command to the framework, which rejects
// it with "Command <name> not found".
using CommandHandler = std::function<bool(Invocation)>;

// Wraps a reply so that only its first answer is delivered.
inline ReplyFn once(ReplyFn reply) {
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [shared, done](Result<OrderedJson> r) {
    if (!done->exchange(true) && *shared) (*shared)(std::move(r));
  };
}

}  // namespace kavro::framework
