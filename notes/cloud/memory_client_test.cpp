// notes/cloud/memory_client_test.cpp
#include "notes/cloud/memory_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notes/cloud/service_form.h"
#include "notes/cloud/loopback_options_test_support.h"
#include "testing/http_server.h"

namespace kavro::notes::cloud {
namespace {

using test::loopback_options;

using testing::CannedResponse;

TEST(MemoryClient, StatusTable) {
  auto server = testing::HttpServer::start().value();
  const struct {
    const char* path;
    CannedResponse response;
    bool ok;
    Json value;
    const char* message;
    OpOutcome::Kind outcome;
  } rows[] = {
      {"/200",
       {.status = 200, .body = R"({"version": 3})"},
       true,
       Json{{"version", 3}},
       "",
       OpOutcome::Kind::kOk},
      {"/200-text", {.status = 200, .body = "fine"}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/204", {.status = 204}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/401",
       {.status = 401, .body = R"({"error": {"code": "expired"}})"},
       false,
       nullptr,
       "401 unauthorized",
       OpOutcome::Kind::kAuth},
      {"/403",
       {.status = 403, .body = R"({"error": {"code": "forbidden"}})"},
       false,
       nullptr,
       "server: HTTP 403: forbidden",
       OpOutcome::Kind::kRetry},
      {"/409-snake",
       {.status = 409, .body = R"({"error": {"details": {"current_record": {"v": 1}}}})"},
       false,
       Json{{"v", 1}},
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/409-camel",
       {.status = 409, .body = R"({"error": {"details": {"currentRecord": {"v": 2}}}})"},
       false,
       Json{{"v", 2}},
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/409-none",
       {.status = 409, .body = "conflict"},
       false,
       nullptr,
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/500",
       {.status = 500, .body = R"({"error": {"code": 17}})"},
       false,
       nullptr,
       "server: HTTP 500: ?",
       OpOutcome::Kind::kRetry},
      {"/503", {.status = 503}, false, nullptr, "server: HTTP 503: ?", OpOutcome::Kind::kRetry},
  };
  for (const auto& row : rows) server->route(row.path, row.response);
  const MemoryClient client(server->url() + "///", loopback_options());
  EXPECT_EQ(client.base(), server->url());
  for (const auto& row : rows) {
    CallAnswer answer = client.call("GET", row.path, "tok", std::nullopt, std::nullopt);
    ASSERT_EQ(answer.ok(), row.ok) << row.path;
    if (row.ok) {
      EXPECT_EQ(answer.value, row.value) << row.path;
      continue;
    }
    EXPECT_EQ(answer.error->message(), row.message) << row.path;
    OpOutcome outcome = std::move(*answer.error).to_outcome();
    EXPECT_EQ(outcome.kind, row.outcome) << row.path;
    EXPECT_EQ(outcome.value, row.value) << row.path;
  }
}

TEST(MemoryClient, HeadersAndBody) {
  auto server = testing::HttpServer::start().value();
  server->route("/v1/x", CannedResponse{.status = 200, .body = "{}"});
  const MemoryClient client(server->url(), loopback_options());
  ASSERT_TRUE(client.call("POST", "/v1/x", "tok-1", "op-7", Json{{"a", 1}}).ok());
  ASSERT_TRUE(client.call("GET", "/v1/x?cursor=a%2Fb", "tok-1", std::nullopt, std::nullopt).ok());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Operation-Id"), "op-7");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[1].target, "/v1/x?cursor=a%2Fb");
  EXPECT_FALSE(requests[1].header("Operation-Id"));
  EXPECT_FALSE(requests[1].header("Content-Type"));
  EXPECT_EQ(requests[1].body, "");
}

TEST(MemoryClient, TransportFailures) {
  auto server = testing::HttpServer::start().value();
  server->route("/drop", CannedResponse{.drop_connection = true});
  const MemoryClient client(server->url(), loopback_options());
  CallAnswer dropped = client.call("GET", "/drop", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error->kind, MemoryError::Kind::kNetwork);
  EXPECT_THAT(dropped.error->message(), ::testing::StartsWith("network: "));
  // A header value with a line break never reaches the wire.
  CallAnswer injected = client.call("GET", "/drop", "t", "op\r\nX-Evil: 1", std::nullopt);
  ASSERT_FALSE(injected.ok());
  EXPECT_THAT(injected.error->message(), ::testing::HasSubstr("Operation-Id"));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(ServiceForm, PercentEncodingPath) {
  EXPECT_EQ(percent_encoding_path("a/b:c d"), "a%2Fb%3Ac%20d");
  EXPECT_EQ(percent_encoding_path("é"), "%C3%A9");
  EXPECT_EQ(percent_encoding_path("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encoding_path(""), "");
}

TEST(ServiceForm, ContentTypes) {
  const struct {
    const char* kind;
    const char* file;
    const char* type;
  } rows[] = {{"audio", "a.M4A", "audio/mp4"},
              {"audio", "a.ogg", "audio/wav"},
              {"audio", "a.mp3", "audio/mpeg"},
              {"image", "p.JPEG", "image/jpeg"},
              {"image", "noext", "application/octet-stream"},
              {"image", "x.webp", "image/webp"},
              {"image", "x.wav", "application/octet-stream"}};
  for (const auto& row : rows)
    EXPECT_EQ(content_type_for(row.kind, row.file), row.type) << row.file;
}

TEST(ServiceForm, PayloadNormalisedRecordAndAttachments) {
  EXPECT_EQ(server_payload(Json{{"id", "inspiration:x"}, {"audio", {{"file", "audio.wav"}}}}),
            (Json{{"id", "inspiration:x"},
                  {"text", ""},
                  {"tags", Json::array()},
                  {"transcript", ""},
                  {"transcriptStatus", "none"},
                  {"sensitivity", "normal"},
                  {"aiContextEnabled", true},
                  {"createdAt", nullptr}}));
  const Json normalised = normalize_inspiration(Json{{"id", "i"},
                                                     {"transcript_status", "done"},
                                                     {"transcriptStatus", "camel"},
                                                     {"ai_context_enabled", false},
                                                     {"created_at", "c"},
                                                     {"updated_at", "u"},
                                                     {"images", Json::array()},
                                                     {"extra", 1}});
  EXPECT_EQ(normalised, (Json{{"id", "i"},
                              {"text", ""},
                              {"tags", Json::array()},
                              {"transcript", ""},
                              {"transcriptStatus", "camel"},
                              {"sensitivity", "normal"},
                              {"aiContextEnabled", false},
                              {"createdAt", "c"},
                              {"updatedAt", "u"},
                              {"version", 0}}));
  EXPECT_EQ(normalize_inspiration(Json(3))["version"], 0);
  const Json note{{"images", {Json::object(), {{"file", "img-2.png"}}}}};
  EXPECT_EQ(attachment_files(note),
            (std::vector<std::pair<std::string, std::string>>{{"image", "img-2.png"}}));
  EXPECT_EQ(checked_note_folder("inspiration:abc"), "abc");
  EXPECT_EQ(checked_note_folder("plain"), "plain");
  for (const char* bad : {"inspiration:", "inspiration:..", "inspiration:a/b", "", "."}) {
    EXPECT_FALSE(checked_note_folder(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavro::notes::cloud
