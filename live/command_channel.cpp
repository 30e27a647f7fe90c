// live/command_channel.cpp
#include "live/command_channel.h"

namespace kavro::live {

// The listener is copied under the lock but called after the lock is released, so a listener that
// calls back into this channel (try_receive, size) does not try to lock mu_ a second time on the
// same thread.
bool CommandChannel::send(WsCommand command) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(command));
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

std::optional<WsCommand> CommandChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  WsCommand c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void CommandChannel::close() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Commands still queued are dropped with the close. Moving the listener out leaves none
    // behind, so this close's wake-up is its last call; later sends return false before they reach
    // it.
    queue_.clear();
    listener = std::move(listener_);
  }
  if (listener) listener();
}

void CommandChannel::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

bool CommandChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t CommandChannel::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool drain_stale_audio(CommandChannel& channel) {
  // Takes commands in order and stops at the first kVoiceEnd, leaving anything queued after it.
  // For example, audio, audio, end, audio takes three, returns true and leaves one; audio alone
  // empties the queue and returns false.
  while (std::optional<WsCommand> c = channel.try_receive()) {
    if (c->kind == WsCommand::Kind::kVoiceEnd) return true;
  }
  return false;
}

}  // namespace kavro::live
