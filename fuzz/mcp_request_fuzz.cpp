// fuzz/mcp_request_fuzz.cpp
// Arbitrary bytes as a request to the agent endpoint: the text up to the
// first blank line is its head (request line, then "name: value" lines) for
// check_head and session_of, and the rest its body for handle_message. No
// crash; every answer is a status of its own with JSON text, a tool call
// names a listed tool, a cancellation names a request id, and a session id
// keeps to its length.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "agents/mcp_dispatch.h"
#include "base/json_parse.h"

namespace mcp = kavro::agents::desktop_mcp;

namespace {

mcp::HttpHead head_of(std::string_view text) {
  mcp::HttpHead head;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const size_t space = line.find(' ');
      head.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) head.target = std::string(line.substr(space + 1));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.headers.emplace_back(std::move(name), std::string(value));
  }
  return head;
}

void check_answer(const mcp::McpResponse& answer) {
  if (answer.status < 100 || answer.status > 599) std::abort();
  if (!answer.json_headers || answer.body.empty()) return;
  // An echoed id may take the answer one level past the reader's cap.
  kavro::Result<kavro::Json> body = kavro::parse_json(answer.body);
  if (!body.ok() && !kavro::is_json_too_deep(body.status())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mcp::Config config{true, 27125, std::string(64, 'a')};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t blank = bytes.find("\r\n\r\n");
  const std::string_view head_text = blank == std::string_view::npos ? "" : bytes.substr(0, blank);
  const std::string_view body = blank == std::string_view::npos ? bytes : bytes.substr(blank + 4);
  if (!head_text.empty()) {
    const mcp::HttpHead head = head_of(head_text);
    std::optional<mcp::McpResponse> refused = mcp::check_head(head, config);
    if (refused) check_answer(*refused);
    (void)mcp::authenticated(head, config);
    const std::optional<std::string> session = mcp::session_of(head);
    if (session && (session->empty() || session->size() > mcp::kMaxSessionIdBytes)) std::abort();
  }
  std::variant<mcp::McpResponse, mcp::ToolCall, mcp::Notification> answer =
      mcp::handle_message(body);
  if (const auto* response = std::get_if<mcp::McpResponse>(&answer)) {
    check_answer(*response);
  } else if (const auto* call = std::get_if<mcp::ToolCall>(&answer)) {
    if (!mcp::is_listed_tool(call->name)) std::abort();
  } else if (const auto& id = std::get<mcp::Notification>(answer).cancels;
             id && !id->is_string() && !id->is_number()) {
    std::abort();
  }
  return 0;
}
