// live/command_channel.h
// The unbounded queue from the capture path to one connection task: sends
// never wait, the task takes commands in order. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "live/live_types.h"

namespace kavro::live {

class CommandChannel {
 public:
  // False (the command is dropped) once the receiving task has closed it.
  bool send(WsCommand command);
  std::optional<WsCommand> try_receive();
  void close();
  bool closed() const;
  size_t size() const;
  // Called (on the sender's thread, no lock held) after every send and close;
  // the connection task wakes on it.
  void set_listener(std::function<void()> listener);

 private:
  mutable std::mutex mu_;  // guards queue_, closed_
  std::deque<WsCommand> queue_;
  bool closed_ = false;
  std::function<void()> listener_;
};

// A running connection task, as the session holds it.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;
  // Ends the task at its next step, without a state message.
  virtual void abort() = 0;
};

// Discards the audio that piled up while a task was disconnected: true when
// an end-of-voice was among what it took (it stops right after taking it).
bool drain_stale_audio(CommandChannel& channel);

}  // namespace kavro::live
