// agents/mcp_dispatch.cpp
#include "agents/mcp_dispatch.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/json_member_scan.h"
#include "base/json_parse.h"
#include "base/uuid.h"

namespace kavro::agents::desktop_mcp {
namespace {

// Read-only tools; the page runs them. Parsed for each list and lookup.
constexpr char kToolListText[] = R"JSON({"tools":[
{"name":"list_local_meetings","description":"Search local recordings by title.",
 "inputSchema":{"type":"object","properties":{
   "keyword":{"type":"string","maxLength":200},
   "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},
   "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"get_local_meeting","description":"Read a local recording or transcript.",
 "inputSchema":{"type":"object","properties":{
   "id":{"type":"string","minLength":1,"maxLength":200},
   "content":{"type":"string","enum":["info","transcript","notes"],"default":"info"}},
   "required":["id"],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_local_notes","description":"Search local inspiration notes approved for AI context.",
 "inputSchema":{"type":"object","properties":{
   "keyword":{"type":"string","maxLength":200},
   "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},
   "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"get_local_note","description":"Read a local inspiration note approved for AI context.",
 "inputSchema":{"type":"object","properties":{
   "id":{"type":"string","minLength":1,"maxLength":200}},
   "required":["id"],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_local_todos","description":"Read local todos.",
 "inputSchema":{"type":"object","properties":{
   "status":{"type":"string","enum":["all","open","done"],"default":"all"},
   "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},
   "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_cloud_meetings","description":"Search the signed-in account cloud meetings.",
 "inputSchema":{"type":"object","properties":{
   "page":{"type":"integer","minimum":1,"maximum":1000,"default":1},
   "page_size":{"type":"integer","minimum":1,"maximum":100,"default":20},
   "keyword":{"type":"string","maxLength":200}},
   "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"get_cloud_meeting","description":"Read the signed-in account meeting content.",
 "inputSchema":{"type":"object","properties":{
   "id":{"type":"string","minLength":1,"maxLength":200},
   "content":{"type":"string","enum":["info","summary","outline","transcript"],"default":"info"}},
   "required":["id"],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"list_cloud_todos","description":"Read the signed-in account cloud todos.",
 "inputSchema":{"type":"object","properties":{
   "page":{"type":"integer","minimum":1,"maximum":1000,"default":1},
   "page_size":{"type":"integer","minimum":1,"maximum":100,"default":20},
   "status":{"type":"string","enum":["all","open","done"],"default":"all"}},
   "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"list_cloud_folders","description":"Read the signed-in account cloud folders.",
 "inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"get_cloud_user","description":"Read the signed-in account profile without credentials.",
 "inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}}
]})JSON";

constexpr char kInstructions[] =
    "Read local and signed-in cloud Kavro data. Tools are read-only. The desktop app must remain "
    "running. Local notes excluded from AI context are not shared.";

// Tab or printable ASCII only.
bool is_header_text(std::string_view value) {
  // An empty value passes, so callers still compare the content itself. A byte of 0x80 or above
  // fails whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The sizes are compared first, so CRYPTO_memcmp reads only equal lengths. A length mismatch
  // returns at once, and only the comparison of equal-length content takes constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only spaces and tabs are trimmed, at both ends. For example, " application/json " becomes
// "application/json", and a value made only of blanks becomes empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string dump(const Json& json) {
  // An indent of -1 gives compact output. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so a malformed string in a body still produces an answer.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json initialize_result() {
  // The initialize params are never read, so the same protocol version comes back whatever version
  // the client asks for.
  return Json{{"protocolVersion", "2025-06-18"},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "kavro-desktop"}, {"version", "1.1.13"}}},
              {"instructions", kInstructions}};
}

}  // namespace

size_t HttpHead::count(std::string_view name) const {
  // Names are compared exactly. Callers therefore pass lowercase names, to match how HttpHead
  // stores them.
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [name](const auto& h) { return h.first == name; }));
}

// The returned pointer points into `headers`. It stays valid only while the head lives and its
// headers are not changed.
const std::string* HttpHead::first(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

bool authenticated(const HttpHead& head, const Config& config) {
  const std::string* host = head.first("host");
  // Host must be present exactly once; a second Host fails even if both are correct.
  if (host == nullptr || head.count("host") != 1 || !is_header_text(*host)) return false;
  const std::string port = std::to_string(config.port);
  if (*host != "127.0.0.1:" + port && *host != "localhost:" + port) return false;
  // A switched-off endpoint answers with the same 401 as any other failed check.
  if (!config.enabled) return false;
  // Any Origin header fails, even an empty one.
  if (head.count("origin") != 0) return false;
  const std::string* auth = head.first("authorization");
  if (auth == nullptr || head.count("authorization") != 1 || !is_header_text(*auth)) return false;
  // The prefix "Bearer " is case-sensitive, so "bearer <token>" fails.
  return equal_constant_time(*auth, "Bearer " + config.token);
}

std::optional<McpResponse> check_head(const HttpHead& head, const Config& config) {
  // Authentication is checked first, so a request that fails it gets 401 even when its path or
  // method is wrong too.
  if (!authenticated(head, config)) return unauthorized("MCP authentication required");
  const std::string_view target = head.target;
  // The query string is cut off: "/mcp?x=1" becomes "/mcp". Without a '?', find returns npos and
  // the whole target is kept. "/mcp/" gets 404.
  if (target.substr(0, target.find('?')) != "/mcp") return plain_error(404, "Not found");
  if (head.method != "POST") {
    return plain_error(405, "Use POST; this MCP has no notification stream");
  }
  const std::string* type = head.first("content-type");
  // Only the media type before ';' is trimmed and compared, case-sensitively. " application/json ;
  // charset=utf-8" passes, while "Application/JSON" or a missing header gets 415. Parameters after
  // ';' are not examined.
  if (type == nullptr || head.count("content-type") != 1 || !is_header_text(*type) ||
      trim_blanks(std::string_view(*type).substr(0, type->find(';'))) != "application/json") {
    return plain_error(415, "Use application/json");
  }
  // No answer means the head passed and the body may be read.
  return std::nullopt;
}

McpResponse response(int status, const Json& body) { return McpResponse{status, dump(body), true}; }

McpResponse plain_error(int status, std::string_view message) {
  return response(status, Json{{"error", message}});
}

McpResponse unauthorized(std::string_view message) {
  McpResponse out = plain_error(401, message);
  // Every 401 goes through here, so each one carries the scheme.
  out.headers.emplace_back("www-authenticate", "Bearer");
  return out;
}

McpResponse busy() {
  McpResponse out = plain_error(503, "MCP endpoint busy; retry shortly");
  out.headers.emplace_back("retry-after", "1");
  return out;
}

// The id is echoed as given, and it is null when the request's id could not be read.
Json rpc_error(const Json& id, int32_t code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// This is a tool result, not a JSON-RPC error, so callers wrap it in rpc_result; a client sees a
// successful call with isError set.
Json tool_error(std::string_view message) {
  return Json{{"content", Json::array({Json{{"text", message}, {"type", "text"}}})},
              {"isError", true}};
}

Json rpc_result(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The constant is parsed again on every call, and value() is taken unchecked, so kToolListText
// must remain valid JSON.
Json tool_list() { return parse_json(kToolListText).value(); }

bool is_listed_tool(std::string_view name) {
  const Json list = tool_list();
  // A linear search over the ten names. An empty name matches none.
  return std::any_of(list["tools"].begin(), list["tools"].end(),
                     [name](const Json& tool) { return tool["name"] == name; });
}

// json_headers is false, so the answer carries no content-type or cache-control, only status 202
// and an empty body.
McpResponse no_response() { return McpResponse{202, "", false}; }

std::optional<std::string> session_of(const HttpHead& head) {
  const std::string* value = head.first(kSessionHeader);
  // An absent, repeated or empty value gives nothing. So does a value longer than 128 bytes or one
  // with a space, a control byte or a byte of 0x80 or above. A 36-character UUID passes.
  if (value == nullptr || head.count(kSessionHeader) != 1 || value->empty() ||
      value->size() > kMaxSessionIdBytes ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return std::nullopt;
  }
  // Nothing checks that the value was ever handed out by initialize.
  return *value;
}

std::variant<McpResponse, ToolCall, Notification> handle_message(std::string_view body) {
  Result<Json> parsed = parse_json(body);
  if (!parsed.ok()) {
    // A body refused only for its depth still names its request when the
    // top level reads without the deep part.
    const Json id = is_json_too_deep(parsed.status())
                        ? top_level_member(body, "id").value_or(nullptr)
                        : Json(nullptr);
    // A parse failure is the only error answered with HTTP 400 alongside code -32700.
    return response(400, rpc_error(id, -32700, "Parse error"));
  }
  Json& message = *parsed;
  // The id is read before validation, so "Invalid request" can echo it. A batch (an array) or any
  // other non-object gives a null id.
  const Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
  // value() yields null when "jsonrpc" is absent, and null never equals "2.0".
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0" ||
      !message.contains("method") || !message["method"].is_string()) {
    return response(400, rpc_error(id, -32600, "Invalid request"));
  }
  // A message without an id is a notification whatever its method, even tools/call, and gets no
  // JSON-RPC answer.
  if (!message.contains("id")) {
    const Json& params = message.value("params", Json());
    // Only a cancellation whose requestId is a string or a number names the request it cancels.
    // Any other requestId leaves `cancels` empty.
    if (message["method"] == "notifications/cancelled" && params.is_object() &&
        params.contains("requestId") &&
        (params["requestId"].is_string() || params["requestId"].is_number())) {
      return Notification{params["requestId"]};
    }
    return Notification{};
  }

  const std::string& method = message["method"].get_ref<const std::string&>();
  // ping answers with an empty object as its result.
  if (method == "ping") return response(200, rpc_result(id, Json::object()));
  if (method == "initialize") {
    // Each client session is named, with a fresh random id that its client
    // sends back with every later request. Several clients in one program
    // (one per chat or sub-agent) each number their requests from 0: without
    // the session, the same ids were in flight several times from one
    // program, and no cancellation could tell which call it meant, so none
    // ended and their slots stayed taken. Nothing is kept about a session, so
    // it costs no memory, and a session id never given here (one from before
    // a restart) is served like any other: refusing it would fail clients
    // that do not start a new session by themselves.
    McpResponse answer = response(200, rpc_result(id, initialize_result()));
    // Every initialize gets a new id, so repeated initializations from one client produce distinct
    // sessions.
    answer.headers.emplace_back(kSessionHeader, new_uuid_v4());
    return answer;
  }
  if (method == "tools/list") return response(200, rpc_result(id, tool_list()));
  // An unknown method is a JSON-RPC error inside an HTTP 200, unlike the 400 given for malformed
  // messages.
  if (method != "tools/call") return response(200, rpc_error(id, -32601, "Method not found"));

  const Json* params = message.contains("params") ? &message["params"] : nullptr;
  std::string name;
  // The name stays empty unless params is an object with a string "name".
  if (params != nullptr && params->is_object() && params->contains("name") &&
      (*params)["name"].is_string()) {
    name = (*params)["name"].get<std::string>();
  }
  // A missing params also ends here, because an empty name matches no tool. Past this line, params
  // is therefore a non-null object.
  if (!is_listed_tool(name)) return response(200, rpc_error(id, -32602, "Unknown tool"));
  // The arguments are passed on as sent, even when null or not an object; only when they are
  // absent do they become {}.
  Json arguments = params->is_object() && params->contains("arguments") ? (*params)["arguments"]
                                                                        : Json::object();
  // The id is copied as sent (string, number or null), so the server can echo it in the page's
  // answer.
  return ToolCall{id, std::move(name), std::move(arguments)};
}

}  // namespace kavro::agents::desktop_mcp
