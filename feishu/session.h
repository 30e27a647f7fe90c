// feishu/session.h
// The bot's long connection and its reconnect loop: run_session asks the
// platform for an address, dials it, acknowledges and reassembles event
// frames, forwards chat messages as "bot-event", pings, and retries with a
// growing back-off until the bot's generation moves on or a fatal error.
// Blocking steps run on the blocking pool, waits on the timer runner, frames
// on the connection's I/O thread; one lock per connection. FeishuEnv and the
// App outlive every loop (they live for the process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "feishu/api.h"
#include "feishu/feishu_state.h"
#include "feishu/frame_codec.h"
#include "framework/app.h"
#include "store/secrets.h"

namespace kavro::feishu {

// What the bot's operations need beside the App: the shared handle, the secret
// store (null until it is open), time and where to run things.
struct FeishuEnv {
  FeishuHandle& handle;
  std::function<secrets::SecretStore*()> secrets;
  const Clock& clock;
  std::string base_url;            // REST base, also for the endpoint request
  TaskRunner* timers = nullptr;    // back-off, pings, silence; null: the async runtime
  TaskRunner* blocking = nullptr;  // HTTP and dialling; null: the blocking pool
  // The accounts hosts that app registration talks to.
  std::string accounts_url = kFeishuAccountsUrl;
  std::string lark_accounts_url = kLarkAccountsUrl;

  TaskRunner& timer_runner(framework::App& app) const {
    return timers != nullptr ? *timers : app.async_runtime();
  }
  TaskRunner& blocking_runner(framework::App& app) const {
    return blocking != nullptr ? *blocking : app.blocking_pool();
  }
  Result<secrets::SecretStore*> secret_store() const;
};

// Ping period clamp(interval, 5, 300) and the silence limit max(90, 2 × period + 10).
std::chrono::seconds ping_period(uint64_t ping_interval);
std::chrono::seconds silence_limit(std::chrono::seconds period);

// The wait before a retry: 1 + (sub-second nanoseconds of wall time mod backoff) s.
std::chrono::seconds backoff_wait(const Clock& clock, int backoff_seconds);

// The "bot-event" payload of one event document; none for a payload that is
// not JSON or another event type (both logged).
std::optional<Json> bot_event_payload(std::string_view payload, std::string_view bot_open_id);

// One received binary message: decode, handshake check, ack through `push`
// (false when it cannot be queued), reassembly, and `emit` for each complete
// payload. Returns the fatal error text of a refused handshake.
std::optional<std::string> handle_frame(std::string_view bytes, FragmentCache& cache,
                                        const std::function<bool(std::string)>& push,
                                        const std::function<void(std::string_view)>& emit);

// The reconnect loop of generation `generation`, launched without waiting.
void launch_session(framework::App& app, const FeishuEnv& env, uint64_t generation);

}  // namespace kavro::feishu
