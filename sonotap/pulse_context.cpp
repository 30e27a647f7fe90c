// sonotap/pulse_context.cpp
#include "sonotap/pulse_context.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sonotap/audio_input.h"
#include "sonotap/buffer_stamper.h"

namespace kavro::sonotap {
namespace pulse_detail {

// The main loop and the context; freed when the last holder lets go.
struct Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Core() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
  std::string last_error() const {
    return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context));
  }
  bool context_ended() const {
    const pa_context_state_t s = pa_context_get_state(context);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }
};

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Waits on the loop (lock held) until `done` or the deadline; false on time-out.
template <typename Done>
bool wait_until(Core& core, Done done, std::chrono::milliseconds timeout) {
  struct Timer {
    Core* core;
    bool fired = false;
  } timer{&core};
  pa_time_event* event = pa_context_rttime_new(
      core.context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->fired = true;
        pa_threaded_mainloop_signal(t->core->loop, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(core.loop);
  if (event) pa_threaded_mainloop_get_api(core.loop)->time_free(event);
  return done();
}

// Waits for an operation whose callback sets `*finished`; cancels it on time-out.
bool wait_operation(Core& core, pa_operation* op, const bool* finished,
                    std::chrono::milliseconds timeout) {
  if (!op) return false;
  const bool ok = wait_until(
      core, [&] { return *finished || core.context_ended(); }, timeout);
  if (!*finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok && *finished;
}

// One introspection request: the library's callback fills `value` and calls
// finish() (on the loop's thread, lock held).
template <typename T>
struct Query {
  Core* core;
  bool finished = false;
  T value{};

  void finish() {
    finished = true;
    pa_threaded_mainloop_signal(core->loop, 0);
  }
};

// Takes the loop's lock, starts a request with `start(&query)` (which returns
// its operation) and waits for it: the answer, or the context's error.
template <typename T, typename Start>
Result<T> run_query(Core& core, std::chrono::milliseconds timeout, Start start) {
  Query<T> query{&core};
  LoopLock lock(core.loop);
  pa_operation* op = start(&query);
  if (!wait_operation(core, op, &query.finished, timeout)) {
    if (op != nullptr && !core.context_ended()) {
      return Status(StatusCode::kDeadlineExceeded, "PulseAudio: the server did not answer in time");
    }
    return Unavailable(core.last_error());
  }
  return std::move(query.value);
}

// The callback of a by-name info request: `take` reads the entry; the end of
// the list finishes the query.
template <typename Info, typename T, void (*take)(const Info&, T&)>
void on_info(pa_context*, const Info* info, int eol, void* user) {
  auto* query = static_cast<Query<T>*>(user);
  if (eol == 0 && info) {
    take(*info, query->value);
    return;
  }
  query->finish();
}

struct Stream {
  std::shared_ptr<Core> core;
  pa_stream* stream = nullptr;
  int channels = 1;
  PulseContext::DataCallback on_data;
  PulseContext::FailureCallback on_failed;
  BufferStamper stamper{kTargetSampleRate};
  size_t fragment_bytes = 0;  // what on_read waits for before it hands anything on
  std::vector<float> buffer;
  // Buffers read before the stamper settled, by their first frame's index.
  struct Held {
    int64_t index;
    std::vector<float> samples;
  };
  std::vector<Held> held;
  bool data_began = false;
  pa_operation* refresh = nullptr;  // the timing update asked for at the first data
  bool ready = false;
  bool closing = false;
  bool failure_reported = false;

  ~Stream() {
    if (!stream) return;
    LoopLock lock(core->loop);
    drop();
  }

  // Detaches the callbacks and lets the stream go (loop lock held).
  void drop() {
    // Buffers still held go on with the best stamps there are, rather than
    // being lost with the stream.
    stamper.settle_now();
    if (stamper.settled()) release_held();
    if (refresh) {
      pa_operation_cancel(refresh);
      pa_operation_unref(refresh);
      refresh = nullptr;
    }
    closing = true;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // Hands on the held buffers with their settled stamps (lock held).
  void release_held() {
    const auto c = static_cast<size_t>(channels);
    for (Held& h : held) on_data(h.samples.data(), h.samples.size() / c, stamper.stamp_of(h.index));
    held.clear();
  }

  // The reply to the timing update asked for at the stream's first data.
  static void on_refreshed(pa_stream*, int success, void* user) {
    auto* self = static_cast<Stream*>(user);
    pa_operation_unref(self->refresh);
    self->refresh = nullptr;
    if (success) self->stamper.timing_refreshed();
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<Stream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) self->ready = true;
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready &&
        !self->closing && !self->failure_reported) {
      self->failure_reported = true;
      const int err = pa_context_errno(self->core->context);
      self->on_failed(err != 0 ? pa_strerror(err) : "the stream ended");
    }
    pa_threaded_mainloop_signal(self->core->loop, 0);
  }

  static void on_read(pa_stream* s, size_t readable, void* user) {
    auto* self = static_cast<Stream*>(user);
    // The server may send a fragment in several pieces (a monitor of a sink
    // that renders in small blocks): wait for a whole fragment, then hand on
    // everything readable as one buffer, so each fragment costs one hand-off
    // further on. `readable` is all the stream holds (libpulse passes its
    // queue's length): a piece that completes no fragment costs no call into
    // libpulse here, and each of those calls asks the kernel for the process
    // id (libpulse's check for a fork).
    if (readable < self->fragment_bytes) return;
    const size_t channels = static_cast<size_t>(self->channels);
    const size_t frame_bytes = sizeof(float) * channels;
    double first_observed = 0;
    double read_at = 0;
    auto hand_on = [&] {
      const size_t frames = self->buffer.size() / channels;
      if (frames == 0) return;
      const int64_t index =
          self->stamper.observe(static_cast<int64_t>(frames), first_observed, read_at);
      if (!self->stamper.settled()) {
        self->held.push_back({index, std::move(self->buffer)});
        self->buffer = {};
        return;
      }
      self->release_held();
      self->on_data(self->buffer.data(), frames, self->stamper.stamp_of(index));
      self->buffer.clear();
    };
    self->buffer.clear();
    for (size_t left = readable; left > 0;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      left -= std::min(left, bytes);
      const size_t frames = bytes / frame_bytes;
      if (!data) {
        hand_on();
        self->stamper.skip(static_cast<int64_t>(frames));  // a hole: audio was lost
      } else if (frames > 0) {
        if (!self->data_began) {
          // The timing the library holds may have gone stale while no data
          // came (a source that starts late): it reads the first buffers as
          // far older than they are. Ask for fresh timing now; the stamper
          // holds the buffers until the readings made since agree.
          self->data_began = true;
          self->refresh = pa_stream_update_timing_info(s, &Stream::on_refreshed, self);
        }
        if (self->buffer.empty()) {
          pa_usec_t latency = 0;
          int negative = 0;
          const double now = host_now_seconds();
          read_at = now;
          first_observed = now - static_cast<double>(frames) / kTargetSampleRate;
          if (pa_stream_get_latency(s, &latency, &negative) == 0) {
            // The oldest unread sample, the first of this piece, was captured
            // `latency` ago.
            first_observed = now - (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
          }
        }
        const size_t at = self->buffer.size();
        self->buffer.resize(at + frames * channels);
        std::memcpy(self->buffer.data() + at, data, frames * frame_bytes);
      }
      pa_stream_drop(s);
    }
    hand_on();
  }
};

}  // namespace pulse_detail

using pulse_detail::Core;
using pulse_detail::LoopLock;

PulseRecordStream::PulseRecordStream(std::unique_ptr<pulse_detail::Stream> stream)
    : stream_(std::move(stream)) {}
PulseRecordStream::~PulseRecordStream() = default;

Result<std::unique_ptr<PulseContext>> PulseContext::connect(std::chrono::milliseconds timeout) {
  auto core = std::make_shared<Core>();
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) return Unavailable("PulseAudio: cannot create a main loop");
  core->context = pa_context_new(pa_threaded_mainloop_get_api(core->loop), "sonotap");
  if (!core->context) return Unavailable("PulseAudio: cannot create a context");
  pa_context_set_state_callback(
      core->context,
      [](pa_context*, void* user) {
        pa_threaded_mainloop_signal(static_cast<Core*>(user)->loop, 0);
      },
      core.get());
  if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Unavailable(core->last_error());
  }
  if (pa_threaded_mainloop_start(core->loop) < 0) {
    return Unavailable("PulseAudio: cannot start the main loop");
  }
  {
    LoopLock lock(core->loop);
    auto settled = [&] {
      const pa_context_state_t s = pa_context_get_state(core->context);
      return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    };
    if (!pulse_detail::wait_until(*core, settled, timeout)) {
      return Status(StatusCode::kDeadlineExceeded, "PulseAudio: the server did not answer in time");
    }
    if (pa_context_get_state(core->context) != PA_CONTEXT_READY) {
      return Unavailable(core->last_error());
    }
  }
  auto context = std::unique_ptr<PulseContext>(new PulseContext(std::move(core)));
  context->timeout_ = timeout;
  return context;
}

PulseContext::~PulseContext() = default;

bool PulseContext::healthy() {
  LoopLock lock(core_->loop);
  return pa_context_get_state(core_->context) == PA_CONTEXT_READY;
}

Result<PulseContext::Defaults> PulseContext::defaults() {
  using pulse_detail::Query;
  return pulse_detail::run_query<Defaults>(*core_, timeout_, [&](Query<Defaults>* query) {
    return pa_context_get_server_info(
        core_->context,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* query = static_cast<Query<Defaults>*>(user);
          if (info) {
            if (info->default_sink_name) query->value.sink = info->default_sink_name;
            if (info->default_source_name) query->value.source = info->default_source_name;
          }
          query->finish();
        },
        query);
  });
}

namespace {

void take_source(const pa_source_info& info, std::optional<PulseContext::SourceDetails>& found) {
  found = PulseContext::SourceDetails{info.name ? info.name : "",
                                      info.description ? info.description : ""};
}

void take_monitor(const pa_sink_info& info, std::optional<std::string>& monitor) {
  if (info.monitor_source_name && *info.monitor_source_name) monitor = info.monitor_source_name;
}

}  // namespace

Result<std::optional<PulseContext::SourceDetails>> PulseContext::source(const std::string& name) {
  using Found = std::optional<SourceDetails>;
  return pulse_detail::run_query<Found>(*core_, timeout_, [&](pulse_detail::Query<Found>* query) {
    return pa_context_get_source_info_by_name(
        core_->context, name.c_str(), &pulse_detail::on_info<pa_source_info, Found, take_source>,
        query);
  });
}

Result<std::optional<std::string>> PulseContext::sink_monitor(const std::string& sink) {
  using Monitor = std::optional<std::string>;
  return pulse_detail::run_query<Monitor>(
      *core_, timeout_, [&](pulse_detail::Query<Monitor>* query) {
        return pa_context_get_sink_info_by_name(
            core_->context, sink.c_str(),
            &pulse_detail::on_info<pa_sink_info, Monitor, take_monitor>, query);
      });
}

Result<std::unique_ptr<PulseRecordStream>> PulseContext::record(const std::string& source,
                                                                int channels, bool dont_move,
                                                                DataCallback on_data,
                                                                FailureCallback on_failed) {
  auto s = std::make_unique<pulse_detail::Stream>();
  s->core = core_;
  s->channels = channels;
  s->on_data = std::move(on_data);
  s->on_failed = std::move(on_failed);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kTargetSampleRate),
                            static_cast<uint8_t>(channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
  LoopLock lock(core_->loop);
  s->stream =
      pa_stream_new(core_->context, channels == 1 ? "microphone" : "system audio", &spec, &map);
  if (!s->stream) return Unavailable(core_->last_error());
  pa_stream_set_state_callback(s->stream, &pulse_detail::Stream::on_state, s.get());
  pa_stream_set_read_callback(s->stream, &pulse_detail::Stream::on_read, s.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
      static_cast<pa_usec_t>(std::chrono::microseconds(kInputPeriod).count()), &spec));
  s->fragment_bytes = attr.fragsize;
  auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
      (dont_move ? PA_STREAM_DONT_MOVE : 0));
  auto fail = [&](const std::string& text) -> Result<std::unique_ptr<PulseRecordStream>> {
    s->drop();
    return Unavailable(text);
  };
  if (pa_stream_connect_record(s->stream, source.c_str(), &attr, flags) < 0) {
    return fail(core_->last_error());
  }
  auto settled = [&] {
    const pa_stream_state_t st = pa_stream_get_state(s->stream);
    return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
  };
  if (!pulse_detail::wait_until(*core_, settled, timeout_)) {
    return fail("PulseAudio: the stream of " + source + " did not start in time");
  }
  if (pa_stream_get_state(s->stream) != PA_STREAM_READY) return fail(core_->last_error());
  return std::unique_ptr<PulseRecordStream>(new PulseRecordStream(std::move(s)));
}

}  // namespace kavro::sonotap
