// notes/cloud/memory_client.h
// The client of the cloud note service for one account's API base: JSON
// requests with the user's bearer token (never logged), each answer turned
// into its JSON value or a MemoryError, and a MemoryError into the outcome of
// a queued operation.
//
//   MemoryClient client(binding.api_base, options);
//   CallAnswer a = client.call("GET", "/v1/sync", token, std::nullopt, std::nullopt);
//   if (a.error) return a.error->message();
//
// Calls block (use the blocking pool); one client may be used from several
// threads. No call retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"

namespace kavro::notes::cloud {

// The text of an answer that is not the JSON the service answers with (a
// captive portal's page), or that lacks the form its request needs.
inline constexpr char kNotReplyMessage[] =
    "the note service answered with something that is not its reply";

struct OpOutcome {
  // kRefused: the service refused the operation in a way sending it again
  // cannot change; kGone: it answered 404 (it does not have the note).
  enum class Kind { kOk, kConflict, kAuth, kRetry, kRefused, kGone };
  Kind kind = Kind::kOk;
  // kOk: the answer; kConflict: the service's current record.
  Json value;
  // kRetry, kRefused, kGone: the failure as MemoryError::message words it.
  std::string reason;
  // kRetry: the request got no answer at all (a transport failure).
  bool network = false;
};

struct MemoryError {
  enum class Kind { kUnauthorized, kVersionConflict, kNetwork, kServer, kNotReply };
  Kind kind = Kind::kServer;
  Json current_record;  // kVersionConflict
  // kNetwork: the transport's text; kServer: "HTTP <n>: <code>";
  // kNotReply: kNotReplyMessage.
  std::string text;
  long status = 0;  // the answer's HTTP status when there was one

  // "401 unauthorized", "409 version conflict", "network: ...", "server: ...",
  // or kNotReplyMessage.
  std::string message() const;
  // A 4xx other than 401, 408, 409 and 429 becomes kRefused (404: kGone);
  // 401 kAuth, 409 kConflict, everything else kRetry.
  OpOutcome to_outcome() &&;
};

// A call's answer: the JSON value the service answered with (null for an
// answer without content, or whose body is not JSON) or the error. A 2xx
// answer that is a web page (an HTML document, as a captive portal sends)
// is kNotReply: it is no answer of the service. Each caller requires
// the form its request needs (require()). An answer nested deeper than the
// JSON reader allows is an error (kServer, "answer JSON nested deeper than
// 512 levels"), whatever its status.
struct CallAnswer {
  Json value;
  std::optional<MemoryError> error;
  bool ok() const { return !error.has_value(); }
  // Turns a successful answer into kNotReply unless `fits` holds for it
  // (the shape the request's answer must have).
  template <typename Fits>
  void require(Fits fits) {
    if (ok() && !fits(value)) error = not_a_reply();
  }
  static MemoryError not_a_reply();
};

// The most bytes one answer of the service may have: its answers are JSON
// documents of a page of notes at most, so anything larger is refused (as a
// network failure, nothing applied) before it can fill the memory.
inline constexpr uint64_t kMaxAnswerBytes = uint64_t{4} << 20;  // 4 MiB
// How long one request may take in all, however slowly its answer trickles.
inline constexpr std::chrono::seconds kRequestTimeLimit{120};

// The options every note-service client uses: 15 s to connect, 60 s without
// a byte, kRequestTimeLimit in all, answers of at most kMaxAnswerBytes, no
// redirects (the token must not follow one), `ca_file` trusted instead of
// the system's store when given. Tests may lower the limits.
HttpClientOptions note_service_http_options(std::optional<std::string> ca_file);

class MemoryClient {
 public:
  // `api_base` loses every trailing '/'.
  MemoryClient(std::string_view api_base, HttpClientOptions options);

  // One request to base + path (nothing encoded, nothing added between).
  CallAnswer call(std::string_view method, std::string_view path, std::string_view token,
                  const std::optional<std::string>& operation_id,
                  const std::optional<Json>& body) const;

  const std::string& base() const { return base_; }
  const HttpClient& http() const { return http_; }

 private:
  std::string base_;
  HttpClient http_;
};

// The value at a JSON pointer, or nullptr.
const Json* json_at(const Json& value, const char* pointer);

}  // namespace kavro::notes::cloud
