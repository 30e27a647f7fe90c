// agents/mcp_state.h
// The local agent endpoint's state (`DesktopMcpState`): the settings in force
// and their file "desktop-mcp.json" (mode 0600), the tool calls waiting for
// the page, and the accept loop on 127.0.0.1. configure() binds, writes the
// file and swaps the listener; complete() hands the page's answer to the
// waiting call. The endpoint's own threads serve the sockets.
// Threading: every member is safe from any thread. configure calls run one at
// a time (configure lock), and take the state lock (`Inner::mu`) only
// briefly inside it; no network wait or file write happens under the state
// lock. Owned by the application's state objects for the life of the process.
//
//   DesktopMcpState state;
//   Result<Config> on = state.configure(paths, sink, true, 27125, false);
//   // the page answers each "kavro-mcp-request" with:
//   state.desktop_mcp_complete("main", request_id, result);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/mcp_config.h"
#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"

namespace kavro::agents::desktop_mcp {

// The endpoint's limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds connection_lifetime{60'000};  // from acceptance
  std::chrono::milliseconds keep_alive_window{25'000};    // no new request after this age
  std::chrono::milliseconds call_wait{30'000};            // for the page's answer
  // A connection waits at most this long for each request head (the idle
  // wait between kept-alive requests included).
  std::chrono::milliseconds head_wait{5'000};
  // A request's body must be read within this, counted from its head.
  std::chrono::milliseconds body_wait{5'000};
  // Connections waiting for a head, or lingering after their last answer;
  // when a new one comes, the one that has waited longest among those of the
  // local program holding the most is closed.
  size_t max_waiting = 64;
  // Requests past the head checks being answered at once. Meanwhile as many
  // more bodies may be read: a notification among them is taken, anything
  // else gets 503 with Retry-After (so does a request beyond those).
  size_t max_serving = 16;
  size_t max_pending = 16;
  size_t max_body_bytes = 65'536;
  size_t max_result_bytes = 2'000'000;
};

// Sends "kavro-mcp-request" with `payload` to the main window; false when it
// cannot be sent. Called on the endpoint's threads; must not block.
using RequestSink = std::function<bool(const Json& payload)>;

inline constexpr char kMainWindowOnly[] = "MCP settings belong to the main window";

struct Inner;
class McpRuntime;

class DesktopMcpState {
 public:
  explicit DesktopMcpState(Limits limits = {});
  ~DesktopMcpState();  // stops the endpoint's threads
  DesktopMcpState(const DesktopMcpState&) = delete;
  DesktopMcpState& operator=(const DesktopMcpState&) = delete;

  // The settings in force, without reading the file.
  Config config() const;

  // The settings in force; the file is read until a read succeeds. Errors:
  // "MCP settings are unreadable; preserved for recovery" (file untouched),
  // "Invalid MCP settings" (port 0 or a token not 64 bytes), the system's
  // text, or the application-data folder's.
  Result<Config> load(const AppPaths& paths);

  // Applies new settings: binds 127.0.0.1:`port` when switching on or moving
  // ("MCP port is already in use"), writes the file, ends every waiting call,
  // and swaps the listener. Errors before the file is written change nothing.
  Result<Config> configure(const AppPaths& paths, const RequestSink& sink, bool enabled,
                           uint16_t port, bool rotate);

  // At start-up, on `runner`: load, and when enabled configure with the
  // loaded port; a failed start leaves the endpoint off in memory and logs one
  // warning. Returns at once.
  void bootstrap(TaskRunner& runner, const AppPaths& paths, RequestSink sink);

  // The commands; each refuses other windows than "main" with kMainWindowOnly.
  Result<Config> desktop_mcp_get(std::string_view window_label, const AppPaths& paths);
  Result<Config> desktop_mcp_configure(std::string_view window_label, const AppPaths& paths,
                                       const RequestSink& sink, bool enabled, uint16_t port,
                                       bool rotate);
  // Hands `result` to the waiting call `request_id` (a result over the size
  // limit becomes the too-large tool error); an unknown id does nothing.
  Status desktop_mcp_complete(std::string_view window_label, const std::string& request_id,
                              Json result);

  // Whether an accept loop is serving (a finished one is not).
  bool listening() const;
  size_t pending_count() const;

 private:
  std::shared_ptr<Inner> inner_;
  std::mutex configure_lock_;            // serialises configure()
  std::unique_ptr<McpRuntime> runtime_;  // guarded by configure_lock_; made on first bind
};

}  // namespace kavro::agents::desktop_mcp
