// agents/mcp_state.cpp
#include "agents/mcp_state.h"

#include <sys/stat.h>

#include "agents/mcp_dispatch.h"
#include "agents/mcp_server.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "store/record_store.h"

namespace kavro::agents::desktop_mcp {
namespace {

constexpr char kLogTarget[] = "kavro_desk::desktop_mcp";
// The runtime with these threads is created on the first bind, not at construction.
constexpr int kEndpointThreads = 2;

// Every desktop_mcp_ entry point is refused with kPermissionDenied unless called from the "main"
// window.
Status check_main(std::string_view window_label) {
  if (window_label != "main") return Status(StatusCode::kPermissionDenied, kMainWindowOnly);
  return Status::Ok();
}

}  // namespace

DesktopMcpState::DesktopMcpState(Limits limits) : inner_(std::make_shared<Inner>(limits)) {}

// Listener and waiting senders are moved out under mu and then aborted and dropped without it; the
// runtime goes last, after the work those steps hand to the strand.
DesktopMcpState::~DesktopMcpState() {
  std::shared_ptr<Listener> server;
  std::map<std::string, std::unique_ptr<PendingSender>> pending;
  {
    std::lock_guard lock(inner_->mu);
    server = std::move(inner_->server);
    pending = std::move(inner_->pending);
  }
  abort_listener(server);
  pending.clear();
  server.reset();
  // Stops the threads; the tasks still there are destroyed with the context.
  runtime_.reset();
}

Config DesktopMcpState::config() const {
  std::lock_guard lock(inner_->mu);
  return inner_->config;
}

// Cached once loaded: after a good file or no file, later calls skip the disk. A damaged file
// leaves loaded false, so every call rereads it and fails the same way.
Result<Config> DesktopMcpState::load(const AppPaths& paths) {
  std::lock_guard lock(inner_->mu);
  if (inner_->loaded) return inner_->config;
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path folder, store::app_data_dir(paths));
  const std::filesystem::path file = folder / kSettingsFile;
  struct stat st {};
  // A stat failure of any kind counts as no file; the defaults stay and nothing is written.
  if (::stat(file.c_str(), &st) != 0) {
    inner_->loaded = true;
    return inner_->config;
  }
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(file));
  if (!text) {  // gone since the stat: as if it never was
    inner_->loaded = true;
    return inner_->config;
  }
  Result<Config> parsed = parse_config(*text);
  if (!parsed.ok()) return Corruption("MCP settings are unreadable; preserved for recovery");
  // Settings that cannot serve never come into force; the ones in memory
  // stay until the file is repaired.
  if (parsed->port == 0 || parsed->token.size() != kTokenBytes) {
    return Corruption("Invalid MCP settings");
  }
  inner_->config = *parsed;
  inner_->loaded = true;
  return inner_->config;
}

Result<Config> DesktopMcpState::configure(const AppPaths& paths, const RequestSink& sink,
                                          bool enabled, uint16_t port, bool rotate) {
  // Rejected before any lock, file read or bind.
  if (port == 0) return InvalidArgument("MCP port must be between 1 and 65535");
  // configure_lock_ serialises whole configures; mu cannot be held across load, which takes mu
  // itself.
  std::lock_guard configuring(configure_lock_);
  KAVRO_ASSIGN_OR_RETURN(Config next, load(paths));

  bool stays = false;
  {
    std::lock_guard lock(inner_->mu);
    // A loop that ended on an error is not running: bind again.
    stays = enabled && next.port == port && inner_->server && !listener_finished(*inner_->server);
  }
  std::unique_ptr<BoundSocket> bound;
  // The bind comes before the file write, so a taken port fails with nothing written and nothing
  // in memory changed.
  if (enabled && !stays) {
    if (!runtime_) runtime_ = std::make_unique<McpRuntime>(kEndpointThreads);
    Result<std::unique_ptr<BoundSocket>> made = bind_loopback(runtime_->context(), port);
    if (!made.ok()) return Unavailable("MCP port is already in use");
    bound = std::move(made).value();
  }

  next.enabled = enabled;
  next.port = port;
  if (rotate) next.token = fresh_token();

  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path folder, store::app_data_dir(paths));
  // Owner-only; a failed write removes its temporary (no stray copy of the token).
  KAVRO_RETURN_IF_ERROR(atomic_write(folder / kSettingsFile, config_text(next), 0600));

  std::shared_ptr<Listener> old;
  std::map<std::string, std::unique_ptr<PendingSender>> ended;
  {
    std::lock_guard lock(inner_->mu);
    if (!stays) old = std::move(inner_->server);
    // Waiting calls end on every successful configure, even when the listener stays.
    ended = std::move(inner_->pending);
    inner_->pending.clear();
    inner_->config = next;
    if (bound) {
      // Started under mu so config and server change together for readers.
      inner_->server = start_listener(runtime_->context(), std::move(bound), inner_, sink);
    }
  }
  abort_listener(old);
  ended.clear();  // every waiting call ends with the tool error
  return next;
}

void DesktopMcpState::bootstrap(TaskRunner& runner, const AppPaths& paths, RequestSink sink) {
  runner.post([this, paths, sink = std::move(sink)] {
    Result<Config> loaded = load(paths);
    // A damaged or disabled file starts nothing and logs nothing.
    if (!loaded.ok() || !loaded->enabled) return;
    Result<Config> started = configure(paths, sink, true, loaded->port, false);
    if (started.ok()) return;
    {
      std::lock_guard lock(inner_->mu);
      inner_->config.enabled = false;
    }
    logging::log_warn(kLogTarget, "Local MCP could not start; check its port in settings");
  });
}

Result<Config> DesktopMcpState::desktop_mcp_get(std::string_view window_label,
                                                const AppPaths& paths) {
  KAVRO_RETURN_IF_ERROR(check_main(window_label));
  return load(paths);
}

Result<Config> DesktopMcpState::desktop_mcp_configure(std::string_view window_label,
                                                      const AppPaths& paths,
                                                      const RequestSink& sink, bool enabled,
                                                      uint16_t port, bool rotate) {
  KAVRO_RETURN_IF_ERROR(check_main(window_label));
  return configure(paths, sink, enabled, port, rotate);
}

Status DesktopMcpState::desktop_mcp_complete(std::string_view window_label,
                                             const std::string& request_id, Json result) {
  KAVRO_RETURN_IF_ERROR(check_main(window_label));
  std::unique_ptr<PendingSender> sender;
  {
    std::lock_guard lock(inner_->mu);
    // Answers after disabling, for unknown ids, or for an id already completed are dropped and
    // still report Ok.
    if (!inner_->config.enabled) return Status::Ok();
    auto it = inner_->pending.find(request_id);
    if (it == inner_->pending.end()) return Status::Ok();
    sender = std::move(it->second);
    inner_->pending.erase(it);
  }
  // Measured on the compact dump with invalid UTF-8 replaced instead of throwing; an oversized
  // answer becomes the tool error.
  const size_t size = result.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  if (size > inner_->limits.max_result_bytes) result = tool_error(kTooLargeText);
  // Sent outside mu; the sender hands the value to its listener's strand.
  sender->send(std::move(result));
  return Status::Ok();
}

bool DesktopMcpState::listening() const {
  std::lock_guard lock(inner_->mu);
  // A listener whose accept loop has ended counts as not listening.
  return inner_->server && !listener_finished(*inner_->server);
}

size_t DesktopMcpState::pending_count() const {
  std::lock_guard lock(inner_->mu);
  return inner_->pending.size();
}

}  // namespace kavro::agents::desktop_mcp
