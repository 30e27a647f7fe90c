// testing/pulse_shim/late_stream_shim.cpp
// Preloaded into a PulseAudio client, this makes every mono record stream
// behave like a source whose first data comes late: for
// KAVRO_PULSE_SHIM_LATE_SECONDS after the stream connects, its data is read
// and thrown away, so the client sees none; and from its first data on, its
// latency reads KAVRO_PULSE_SHIM_LATENCY_ERROR_SECONDS too large. Like
// libpulse's own readings after such a start, the error holds until the
// stream's timing is next refreshed (an automatic or an asked-for update),
// then shrinks at the pace of real time, since the library's smoothed clock
// never runs backwards. With KAVRO_PULSE_SHIM_STALL_SECONDS, the first read
// of the stream's data 50 ms after its first data holds the client's main
// loop for that long first, as a client starved of CPU for a moment: the
// data that came meanwhile is then read in one burst, while the error still
// creeps back. With KAVRO_PULSE_SHIM_NO_FRESH_TIMING set, a timing update
// the client asks for is made but never reported to it, as one whose answer
// is still on its way: the client has no fresh reading to trust.
// Other streams pass through untouched.
// The wrapped calls run on the client's main loop thread, under its lock;
// the table of streams has a mutex of its own all the same.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double env_seconds(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : 0.0;
}

struct StreamState {
  double connected = 0;
  bool data_seen = false;
  double data_seen_at = 0;   // when the client first saw data
  timeval stale_timing{};    // the timing's stamp when the data began
  double refreshed_at = -1;  // when a newer timing came; -1 while none
  bool stalled = false;      // the one stall was taken
};

std::mutex table_mu;
std::map<pa_stream*, StreamState> table;  // guarded by table_mu

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool shimmed(pa_stream* s) {
  const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
  return spec && spec->channels == 1;
}

timeval timing_stamp(pa_stream* s) {
  const pa_timing_info* info = pa_stream_get_timing_info(s);
  return info ? info->timestamp : timeval{};
}

}  // namespace

extern "C" {

int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                             pa_stream_flags_t flags) {
  static auto real =
      next<int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t)>(
          "pa_stream_connect_record");
  if (shimmed(s)) {
    std::lock_guard lock(table_mu);
    table[s] = StreamState{monotonic_seconds()};
  }
  return real(s, dev, attr, flags);
}

int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  static auto real = next<int (*)(pa_stream*, const void**, size_t*)>("pa_stream_peek");
  static auto drop = next<int (*)(pa_stream*)>("pa_stream_drop");
  const double late = env_seconds("KAVRO_PULSE_SHIM_LATE_SECONDS");
  std::unique_lock lock(table_mu);
  auto it = table.find(s);
  if (it == table.end()) {
    lock.unlock();
    return real(s, data, nbytes);
  }
  StreamState& state = it->second;
  if (monotonic_seconds() < state.connected + late) {
    // Not yet: the client sees an empty queue.
    for (;;) {
      const int r = real(s, data, nbytes);
      if (r < 0 || *nbytes == 0) break;
      drop(s);
    }
    *data = nullptr;
    *nbytes = 0;
    return 0;
  }
  const double stall = env_seconds("KAVRO_PULSE_SHIM_STALL_SECONDS");
  if (stall > 0 && !state.stalled && state.data_seen &&
      monotonic_seconds() - state.data_seen_at >= 0.05) {
    state.stalled = true;
    const auto whole = static_cast<time_t>(stall);
    const timespec pause{whole, static_cast<long>((stall - static_cast<double>(whole)) * 1e9)};
    nanosleep(&pause, nullptr);
  }
  const int r = real(s, data, nbytes);
  if (r == 0 && *nbytes > 0 && !state.data_seen) {
    state.data_seen = true;
    state.data_seen_at = monotonic_seconds();
    state.stale_timing = timing_stamp(s);
  }
  return r;
}

pa_operation* pa_stream_update_timing_info(pa_stream* s, pa_stream_success_cb_t cb,
                                           void* userdata) {
  static auto real = next<pa_operation* (*)(pa_stream*, pa_stream_success_cb_t, void*)>(
      "pa_stream_update_timing_info");
  if (std::getenv("KAVRO_PULSE_SHIM_NO_FRESH_TIMING") != nullptr && shimmed(s)) {
    return real(s, nullptr, nullptr);
  }
  return real(s, cb, userdata);
}

int pa_stream_get_latency(pa_stream* s, pa_usec_t* r_usec, int* negative) {
  static auto real = next<int (*)(pa_stream*, pa_usec_t*, int*)>("pa_stream_get_latency");
  const int r = real(s, r_usec, negative);
  const double error = env_seconds("KAVRO_PULSE_SHIM_LATENCY_ERROR_SECONDS");
  std::lock_guard lock(table_mu);
  auto it = table.find(s);
  if (r < 0 || it == table.end() || !it->second.data_seen || error <= 0) return r;
  StreamState& state = it->second;
  const double now = monotonic_seconds();
  const timeval stamp = timing_stamp(s);
  if (state.refreshed_at < 0 &&
      (stamp.tv_sec != state.stale_timing.tv_sec || stamp.tv_usec != state.stale_timing.tv_usec)) {
    state.refreshed_at = now;
  }
  const double left = state.refreshed_at < 0 ? error : error - (now - state.refreshed_at);
  if (left <= 0) return r;
  const double reading = (negative && *negative ? -1.0 : 1.0) * static_cast<double>(*r_usec) / 1e6;
  const double wrong = reading + left;
  *r_usec = static_cast<pa_usec_t>(std::max(0.0, wrong) * 1e6);
  if (negative) *negative = 0;
  return r;
}

}  // extern "C"
