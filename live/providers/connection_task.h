// live/providers/connection_task.h
// One provider connection task: connects, starts the provider stream,
// forwards the source's audio, watches a silent provider (an empty ping,
// then a reconnect), ends the stream on request and reconnects with
// back-off. Its state reaches the page as "streamState" events.
// Each task runs on a thread of its own and owns its client and socket; the
// session holds it only as a handle to abort. Delays run on the injected
// clock and timer runner, so tests drive them on fake time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/task_runner.h"
#include "base/thread_group.h"
#include "framework/app.h"
#include "live/command_channel.h"
#include "live/connection_tasks.h"
#include "live/live_session.h"
#include "live/live_types.h"
#include "live/providers/live_protocol.h"

namespace kavro::live {

struct ConnectionTimings {
  std::chrono::milliseconds open_limit{15000};
  std::chrono::milliseconds silence_limit{15000};
  std::chrono::milliseconds ping_wait{10000};
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_max{15000};
  // A connection open this long that receives a frame ends the streak.
  std::chrono::milliseconds stable_after{2000};
  // How long the end of a stream waits for the peer to answer its close
  // frame before the socket is dropped (a real-time wait on the task thread).
  std::chrono::milliseconds close_limit{2000};
  // The socket's send queue holds this much audio: the audio that piles up
  // while a connection opens (up to open_limit) goes out as one burst.
  std::chrono::milliseconds send_queue_audio{30000};
  // No write progress for this long: the connection is stalled, and only then
  // is its oldest queued audio dropped to make room.
  std::chrono::milliseconds send_stall_limit{5000};
};

// Bytes of the socket's send queue for `audio` of 16 kHz 16-bit mono, doubled
// for the protocols that wrap it (base64 in JSON).
size_t send_queue_bytes(std::chrono::milliseconds audio);

// The services a task uses; they outlive every task.
struct ConnectionDeps {
  framework::App& app;
  const Clock& clock;
  TaskRunner& timers;
  // Where each task's thread runs (the live manager's group).
  ThreadGroup& threads;
  ConnectionTimings timings;
  // Where each task is tracked for the program's end to abort (none: only
  // its handle aborts it).
  ConnectionTasks* tasks = nullptr;
};

// min(first x 2^min(n-1, 5), max); n = 0 counts as 1.
std::chrono::milliseconds backoff_delay(uint32_t attempt, const ConnectionTimings& timings);

// Logs (except "connecting") and sends {"type": "streamState", "source",
// "state", "epoch"} on the live event.
void emit_stream_state(framework::App& app, AudioSource source, std::string_view state,
                       uint32_t epoch);

struct TaskStart {
  ConnectionDescriptor descriptor;
  std::shared_ptr<LiveSession> session;
  std::shared_ptr<CommandChannel> channel;
  std::unique_ptr<LiveProtocol> protocol;
  uint32_t epoch = 0;
  uint64_t time_base_ms = 0;
};

class ConnectionTask;

// Starts the task on a thread of its own in `deps.threads`, tracked in
// `deps.tasks`. Its thread holds the handle until the task ends.
std::shared_ptr<ConnectionTask> start_connection_task(const ConnectionDeps& deps, TaskStart start);

class ConnectionTask final : public ConnectionHandle {
 public:
  struct State;
  explicit ConnectionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Ends the task at its next step; a WebSocket opening under way ends at
  // once.
  void abort() override;
  // True once the task has ended (for tests and orderly shutdown).
  bool wait_ended(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavro::live
