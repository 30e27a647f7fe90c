// sonotap/event_writer.h
// The event lines on standard output: one compact JSON object per line, each
// handed to the descriptor in one write under the writer's lock, so lines from
// different threads never interleave. Also the texts and objects of the
// events that several modes share.
//
//   EventWriter events(STDOUT_FILENO);
//   events.emit(error_event("missing --socket or --out"));
// Thread-safe: emit() takes the writer's own lock (controlLock) and nothing else.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/json.h"

namespace kavro::sonotap {

// The two texts that tell the user which permission is missing.
extern const char* const kMicrophonePermissionMessage;
extern const char* const kSystemAudioPermissionMessage;

class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Writes `event` as one line. A write failure (a closed pipe) is ignored:
  // nobody is left to read it.
  void emit(const OrderedJson& event);

 private:
  const int fd_;
  std::mutex mu_;  // controlLock: guards the writes to fd_
};

// {"event":"error","message":...}
OrderedJson error_event(const std::string& message);
// A 32-bit float as a JSON number that prints in its shortest form.
double json_float(float value);

}  // namespace kavro::sonotap
