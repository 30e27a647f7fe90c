// sonotap/pulse_context.h
// The one wrapper around libpulse: a threaded main loop with a connected
// context, the server's defaults, source and sink look-ups, and record
// streams of 48 kHz float32. Every blocking call waits at most its deadline.
//
//   auto pulse = PulseContext::connect(std::chrono::seconds(5));
//   auto defaults = (*pulse)->defaults();            // blocks
//   auto stream = (*pulse)->record(defaults->source, 1, true, on_data, on_failed);
//   stream->reset();                                 // no callback after this
// Threading: the public calls take the main loop's lock and may be called from
// any thread but the loop's own. The callbacks run on the loop's thread with
// the lock held: they must copy what they need and return, never call back in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"

namespace kavro::sonotap {

namespace pulse_detail {
struct Core;
struct Stream;
}  // namespace pulse_detail

// A running record stream; destroying it disconnects the stream, after which
// none of its callbacks runs.
class PulseRecordStream {
 public:
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

 private:
  friend class PulseContext;
  explicit PulseRecordStream(std::unique_ptr<pulse_detail::Stream> stream);
  std::unique_ptr<pulse_detail::Stream> stream_;
};

class PulseContext {
 public:
  struct Defaults {
    std::string sink;    // the default sink's name; empty when none
    std::string source;  // the default source's name; empty when none
  };
  struct SourceDetails {
    std::string name;
    std::string description;
  };
  // One buffer: `frames` interleaved frames and the host time of the first.
  using DataCallback =
      std::function<void(const float* samples, size_t frames, double first_sample_seconds)>;
  using FailureCallback = std::function<void(const std::string& description)>;

  // Connects to the server named by the environment (PULSE_SERVER, the user's
  // runtime folder), never spawning one. Fails with "PulseAudio: <reason>";
  // with kDeadlineExceeded "PulseAudio: the server did not answer in time"
  // when the server took the connection and did not answer within `timeout`
  // (a query past its limit fails the same way).
  static Result<std::unique_ptr<PulseContext>> connect(std::chrono::milliseconds timeout);
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  // False once the connection failed or ended.
  bool healthy();
  Result<Defaults> defaults();
  // The source of this name; nothing when there is none.
  Result<std::optional<SourceDetails>> source(const std::string& name);
  // The monitor source of the sink of this name; nothing when there is none.
  Result<std::optional<std::string>> sink_monitor(const std::string& sink);
  // Records `source` as float32 at 48 kHz with `channels` channels in
  // fragments of kInputPeriod (20 ms). With `dont_move` the server ends the
  // stream instead of moving it when the source goes away. `on_failed` runs
  // at most once, when the running stream fails. A stream's first buffers
  // are held until their time stamps settle (a fraction of a second, up to
  // 1.5 s when the first readings are far off) and then come together.
  Result<std::unique_ptr<PulseRecordStream>> record(const std::string& source, int channels,
                                                    bool dont_move, DataCallback on_data,
                                                    FailureCallback on_failed);

 private:
  explicit PulseContext(std::shared_ptr<pulse_detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<pulse_detail::Core> core_;
  std::chrono::milliseconds timeout_{5000};
};

}  // namespace kavro::sonotap
