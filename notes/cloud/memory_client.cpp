// notes/cloud/memory_client.cpp
#include "notes/cloud/memory_client.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/json_parse.h"

namespace kavro::notes::cloud {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An HTML document, as a captive portal or a proxy's error page sends: the
// body opens with a doctype or an <html> tag, or it is served as HTML and
// opens with a tag.
bool answer_is_web_page(const HttpResponse& response) {
  std::string_view body = response.body;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const size_t start = body.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  if (starts_with_ascii_ci(body, "<!doctype html") || starts_with_ascii_ci(body, "<html")) {
    return true;
  }
  const std::optional<std::string> type = response.head.header("Content-Type");
  if (!type || !body.starts_with('<')) return false;
  std::string_view media = *type;
  media.remove_prefix(std::min(media.size(), media.find_first_not_of(" \t")));
  return starts_with_ascii_ci(media, "text/html") ||
         starts_with_ascii_ci(media, "application/xhtml+xml");
}

}  // namespace

const Json* json_at(const Json& value, const char* pointer) {
  try {
    const Json::json_pointer p(pointer);
    if (!value.contains(p)) return nullptr;
    return &value.at(p);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

std::string MemoryError::message() const {
  switch (kind) {
    case Kind::kUnauthorized:
      return "401 unauthorized";
    case Kind::kVersionConflict:
      return "409 version conflict";
    case Kind::kNetwork:
      return "network: " + text;
    case Kind::kNotReply:
      return text;
    case Kind::kServer:
      break;
  }
  return "server: " + text;
}

OpOutcome MemoryError::to_outcome() && {
  switch (kind) {
    case Kind::kVersionConflict:
      return OpOutcome{OpOutcome::Kind::kConflict, std::move(current_record), "", false};
    case Kind::kUnauthorized:
      return OpOutcome{OpOutcome::Kind::kAuth, nullptr, "", false};
    case Kind::kServer:
      // A refusal that repeating cannot change: the request itself is what
      // the service will not take.
      if (status == 404) return OpOutcome{OpOutcome::Kind::kGone, nullptr, message(), false};
      if (status >= 400 && status <= 499 && status != 408 && status != 429) {
        return OpOutcome{OpOutcome::Kind::kRefused, nullptr, message(), false};
      }
      return OpOutcome{OpOutcome::Kind::kRetry, nullptr, message(), false};
    case Kind::kNetwork:
      return OpOutcome{OpOutcome::Kind::kRetry, nullptr, message(), true};
    case Kind::kNotReply:
      break;
  }
  return OpOutcome{OpOutcome::Kind::kRetry, nullptr, message(), false};
}

MemoryError CallAnswer::not_a_reply() {
  return MemoryError{MemoryError::Kind::kNotReply, nullptr, kNotReplyMessage};
}

HttpClientOptions note_service_http_options(std::optional<std::string> ca_file) {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.idle_timeout = std::chrono::seconds(60);
  options.total_timeout = kRequestTimeLimit;
  options.max_body_bytes = kMaxAnswerBytes;
  options.follow_redirects = false;
  options.expect_continue = false;
  if (ca_file && !ca_file->empty()) options.ca_file = std::filesystem::path(*ca_file);
  return options;
}

MemoryClient::MemoryClient(std::string_view api_base, HttpClientOptions options)
    : base_(api_base), http_(std::move(options)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

CallAnswer MemoryClient::call(std::string_view method, std::string_view path,
                              std::string_view token,
                              const std::optional<std::string>& operation_id,
                              const std::optional<Json>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = base_ + std::string(path);
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Accept", "application/json"}};
  if (operation_id) request.headers.emplace_back("Operation-Id", *operation_id);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  CallAnswer answer;
  Result<HttpResponse> response = http_.fetch(request);
  if (!response.ok()) {
    answer.error = MemoryError{MemoryError::Kind::kNetwork, nullptr, response.status().message()};
    return answer;
  }
  // The depth-capped reader: a deeply nested answer must never reach the
  // recursive copy and destruction of a JSON value.
  Json value = nullptr;
  bool parsed_ok = false;
  if (Result<Json> parsed = parse_json(response->body); parsed.ok()) {
    value = std::move(parsed).value();
    parsed_ok = true;
  } else if (is_json_too_deep(parsed.status())) {
    answer.error =
        MemoryError{MemoryError::Kind::kServer, nullptr, "answer " + std::string(kJsonTooDeep)};
    return answer;
  }
  const long status = response->head.status;
  if (status >= 200 && status <= 299) {
    if (parsed_ok) {
      answer.value = std::move(value);
      return answer;
    }
    // Differs from taking every 2xx body that is not JSON for a success
    // with null: a web page comes from something between, such as a captive
    // portal's sign-in page, and taking it would report a request the
    // service never saw as done (the note marked synced, its change gone
    // from the queue). Any other text ("OK") is the service's success.
    if (answer_is_web_page(*response)) answer.error = CallAnswer::not_a_reply();
    return answer;
  }
  if (status == 401) {
    answer.error = MemoryError{MemoryError::Kind::kUnauthorized, nullptr, ""};
  } else if (status == 409) {
    const Json* current = json_at(value, "/error/details/current_record");
    if (current == nullptr) current = json_at(value, "/error/details/currentRecord");
    answer.error = MemoryError{MemoryError::Kind::kVersionConflict,
                               current != nullptr ? *current : Json(nullptr), ""};
  } else {
    const Json* code = json_at(value, "/error/code");
    answer.error =
        MemoryError{MemoryError::Kind::kServer, nullptr,
                    "HTTP " + std::to_string(status) + ": " +
                        (code != nullptr && code->is_string() ? code->get<std::string>() : "?"),
                    status};
  }
  return answer;
}

}  // namespace kavro::notes::cloud
