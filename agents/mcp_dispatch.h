// agents/mcp_dispatch.h
// What the agent endpoint answers, apart from the sockets: the checks of a
// request's head (caller, path, method, media type), the JSON-RPC messages it
// answers itself (initialize, ping, tools/list, errors, notifications), the
// fixed list of ten read-only tools, the response forms, and the client's
// session id. A tools/call that names a listed tool comes back as a ToolCall
// for the server to pass on to the page, a notification as a Notification
// (with the request it cancels, if any) for the server to take even when
// every request slot is busy (agents/mcp_server.cpp). Pure functions; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/mcp_config.h"
#include "base/json.h"

namespace kavro::agents::desktop_mcp {

// A request's head as it arrived: header names in lowercase, each occurrence
// kept; values as sent.
struct HttpHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  size_t count(std::string_view name) const;
  const std::string* first(std::string_view name) const;
};

// A response: status and body; `json_headers` adds "content-type:
// application/json" and "cache-control: no-store"; `headers` are further
// ones (names in lowercase).
struct McpResponse {
  int status = 200;
  std::string body;
  bool json_headers = true;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Host "127.0.0.1:<port>" or "localhost:<port>", enabled, no Origin at all,
// and "Bearer <token>" (compared in constant time); each header once and of
// tab or printable ASCII only.
bool authenticated(const HttpHead& head, const Config& config);

// Steps before the body is read; an answer means the request ends there:
// 401 "MCP authentication required" (unauthorized()), 404 "Not found", 405 "Use POST; this
// MCP has no notification stream", 415 "Use application/json".
std::optional<McpResponse> check_head(const HttpHead& head, const Config& config);

// The status with a compact JSON body (keys in byte order).
McpResponse response(int status, const Json& body);
// {"error": message}
McpResponse plain_error(int status, std::string_view message);
// 401 with the plain error and "www-authenticate: Bearer", which every 401
// must carry.
McpResponse unauthorized(std::string_view message);
// 503 "MCP endpoint busy; retry shortly" with "retry-after: 1": every
// request slot is taken.
McpResponse busy();
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
Json rpc_error(const Json& id, int32_t code, std::string_view message);
// {"content": [{"text", "type": "text"}], "isError": true}
Json tool_error(std::string_view message);
// {"id", "jsonrpc": "2.0", "result"}
Json rpc_result(const Json& id, Json result);

// The ten tools as tools/list returns them ({"tools": [...]}).
Json tool_list();
bool is_listed_tool(std::string_view name);

// A call to pass on to the page.
struct ToolCall {
  Json id;
  std::string name;
  Json arguments;  // as sent; an empty object when absent
};

// A notification: answered 202 with no_response(), and it waits for
// nothing. For a `notifications/cancelled`, `cancels` is the id of the request
// whose answer its client no longer wants (a string or a number).
struct Notification {
  std::optional<Json> cancels;
};

// Steps after the body was read: parse, check, answer or hand on. The
// answer to "initialize" carries a fresh session id (kSessionHeader).
std::variant<McpResponse, ToolCall, Notification> handle_message(std::string_view body);

// The header that names a client's session: given with the answer to
// "initialize", sent back by the client with each later request.
inline constexpr char kSessionHeader[] = "mcp-session-id";

// The session the request names: its one kSessionHeader when that is 1 to
// kMaxSessionIdBytes visible ASCII characters (0x21 to 0x7E); nothing
// otherwise (a client that keeps no session, or a value not of that form).
std::optional<std::string> session_of(const HttpHead& head);
inline constexpr size_t kMaxSessionIdBytes = 128;

// The answer to a call its client cancelled: 202 with an empty body, which
// carries no JSON-RPC response.
McpResponse no_response();

inline constexpr char kUnavailableText[] = "Kavro is unavailable. Open the desktop app and retry.";
inline constexpr char kTooLargeText[] = "Result too large; narrow your query.";

}  // namespace kavro::agents::desktop_mcp
