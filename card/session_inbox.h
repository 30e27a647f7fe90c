// card/session_inbox.h
// The session task's one inbox: notifications, end of stream, commands, ticks,
// timers and the handle's drop, handled one at a time by the SessionActor.
// post() may be called from any thread and never blocks on the card. The
// threaded inbox runs the actor on a thread of its own, which it owns and
// close() joins; the inline one (tests) on whichever thread posts, queueing
// re-entrant posts.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "card/session.h"

namespace kavro::card {

namespace message {
struct Notification {
  Bytes value;
};
struct StreamEnded {};
struct Command {
  ActorCommand command;
};
struct Tick {};
struct Timer {
  int kind;
  uint64_t generation;
};
struct HandleDropped {};
}  // namespace message

using SessionMessage = std::variant<message::Notification, message::StreamEnded, message::Command,
                                    message::Tick, message::Timer, message::HandleDropped>;

class SessionInbox {
 public:
  virtual ~SessionInbox() = default;
  virtual void post(SessionMessage message) = 0;
  // Ends the session as a dropped handle does and waits until the task has
  // finished. Not from the task's own thread.
  virtual void close() = 0;
};

}  // namespace kavro::card
