// shell/commands_zozizizer_test.cpp
// The ZoziZizer agent connections through the real commands and the headless
// App: a loopback HTTPS fake of the service (hosts under .test, a CA made at
// run time) streams events, and the test reads the page channels' messages
// as the framework delivers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "agents/agent_states.h"
#include "shell/headless_dispatch_test_fixture.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/test_ca.h"

namespace kavro::shell {
namespace {

using kavro::testing::CannedResponse;
using kavro::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This is the fake's event stream: a named event, a comment line, a JSON result with escaped
// bytes, and a data line of escaped raw bytes. The page's bytes are compared to it exactly, so
// none may be altered or dropped.
constexpr char kStream[] =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"hello\"}\n\n"
    ": keep-alive\n\n"
    "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\"caf\xc3\xa9\"}}\n\n"
    "data: \xff\xfe raw bytes pass unchanged\n\n";

// Starts the fake and points the program's variables at it; a base of the
// test fixture so that it exists before the program's bodies read them.
class ZoziZizerFakeEnv {
 public:
  // Makes a CA at run time, issues a leaf certificate for the .zz.test names and starts the HTTPS
  // fake with it. Then it sets the three environment variables the program reads.
  ZoziZizerFakeEnv() {
    testing::TestCa ca = testing::TestCa::create().value();
    // The wildcard name covers hosts such as acp.zz.test, which the tests open.
    testing::TestCertificate leaf = ca.issue({"*.zz.test", "www.zz.test"}).value();
    ca_file_ = ca_dir_ / "ca.pem";
    EXPECT_TRUE(ca.write_ca_file(ca_file_).ok());
    // The fake's loopback port goes into KAVRO_ZOZIZIZER_CONNECT_TO below, so connections for the
    // .zz.test names reach this fake.
    server_ = testing::HttpServer::start({leaf.certificate_pem, leaf.private_key_pem}).value();
    ::setenv("KAVRO_ZOZIZIZER_HOSTS", "www.zz.test,zz.test,zz2.test,zz3.test", 1);
    ::setenv("KAVRO_ZOZIZIZER_CONNECT_TO", ("127.0.0.1:" + std::to_string(server_->port())).c_str(),
             1);
    ::setenv("KAVRO_ZOZIZIZER_CA_FILE", ca_file_.c_str(), 1);
  }
  // Removes the variables so that tests run later in the same process do not see this fake's
  // settings.
  ~ZoziZizerFakeEnv() {
    ::unsetenv("KAVRO_ZOZIZIZER_HOSTS");
    ::unsetenv("KAVRO_ZOZIZIZER_CONNECT_TO");
    ::unsetenv("KAVRO_ZOZIZIZER_CA_FILE");
  }

 protected:
  testing::TempDir ca_dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<testing::HttpServer> server_;
};

// One captured channel message: the channel id, the label of the window it went to, and the
// message itself.
struct ChannelMessage {
  uint32_t channel = 0;
  std::string window;
  Json message;
};

// ZoziZizerFakeEnv comes first among the bases, so it is built before HeadlessDispatchTest and
// destroyed after it.
class AcpCommandsTest : public ZoziZizerFakeEnv, public test::HeadlessDispatchTest {
 protected:
  AcpCommandsTest() {
    // The tap records every channel message the framework delivers, with its window. It takes mu_
    // because the test reads messages_ while streams are still delivering.
    app_->add_channel_tap([this](uint32_t id, std::string_view window, const OrderedJson& m) {
      std::lock_guard lock(mu_);
      messages_.push_back({id, std::string(window), Json(m)});
    });
  }
  ~AcpCommandsTest() override {
    // The readers end before the fake goes.
    states_.zozizizer_acp().close_owner("main");
    states_.zozizizer_acp().close_owner("second");
  }

  // Passes the channel as "__CHANNEL__:<id>", the form the open body decodes into a channel id. It
  // always uses the token "secret-token" and the host acp.zz.test.
  Result<Json> open(const std::string& path, uint32_t channel, const std::string& window = "main") {
    return command("zozizizer_acp_open",
                   Json{{"url", "https://acp.zz.test" + path},
                        {"token", "secret-token"},
                        {"onEvent", "__CHANNEL__:" + std::to_string(channel)}},
                   window);
  }
  Result<Json> post(const std::string& handle, const std::string& body,
                    const std::string& window = "main") {
    return command("zozizizer_acp_post", Json{{"handle", handle}, {"body", body}}, window);
  }

  // Copies under the lock, so the caller can inspect the list while the tap keeps appending.
  std::vector<Json> messages_of(uint32_t channel) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const ChannelMessage& m : messages_) {
      if (m.channel == channel) out.push_back(m.message);
    }
    return out;
  }
  // Waits (bounded) until the channel's last message is "closed".
  std::vector<Json> until_closed(uint32_t channel) {
    // Polls every 5 ms for at most 20 s. On timeout it returns what arrived, and the caller's
    // checks then fail on it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<Json> got = messages_of(channel);
      if (!got.empty() && got.back() == Json{{"kind", "closed"}}) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return messages_of(channel);
  }
  // Rebuilds the streamed bytes by joining the "bytes" arrays of chunk messages in arrival order,
  // each element one byte value. Messages of other kinds are skipped.
  static std::string chunk_bytes(const std::vector<Json>& messages) {
    std::string out;
    for (const Json& m : messages) {
      if (m["kind"] != "chunk") continue;
      for (const Json& b : m["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
    }
    return out;
  }
  // Collapses each run of "chunk" into one entry and keeps every other kind. So chunk, chunk,
  // chunk, closed becomes chunk, closed, however the stream was split.
  static std::vector<std::string> kinds(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const Json& m : messages) {
      if (out.empty() || out.back() != m["kind"] || m["kind"] != "chunk") out.push_back(m["kind"]);
    }
    return out;
  }
  // An event stream that stays open, sending nothing after `first`.
  static CannedResponse idle_stream(const std::string& id, std::string first = "") {
    // stall_after_bytes equal to the length of `first` lets the fake send `first` and then hold
    // the connection open. The stream stays live until it is closed from this side.
    return CannedResponse{
        .headers = {{"Content-Type", "text/event-stream"}, {"acp-connection-id", id}},
        .body = first,
        .close_delimited = true,
        .stall_after_bytes = first.size()};
  }

  std::mutex mu_;  // guards messages_
  std::vector<ChannelMessage> messages_;
};

TEST_F(AcpCommandsTest, StreamBytesReachThePageInOrderThenOneClosed) {
  // piece_bytes 9 with a 3 ms gap splits the stream into many writes, so the checks below can tell
  // that the page gets it in pieces.
  server_->route("/acp", CannedResponse{.headers = {{"Content-Type", "text/event-stream"},
                                                    {"Acp-Connection-Id", "conn-1"}},
                                        .body = kStream,
                                        .piece_bytes = 9,
                                        .piece_delay = std::chrono::milliseconds(3)});
  Result<Json> opened = open("/acp?session=1", 7);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["status"], 200);
  EXPECT_EQ((*opened)["connectionId"], "conn-1");
  const std::string handle = (*opened)["handle"];
  // 36 characters with '4' at index 14 is the canonical text form of a version 4 UUID.
  EXPECT_EQ(handle.size(), 36u);
  EXPECT_EQ(handle[14], '4');

  const std::vector<Json> got = until_closed(7);
  // The joined chunks equal kStream byte for byte, including the comment line and the escaped
  // bytes.
  EXPECT_EQ(chunk_bytes(got), std::string(kStream));
  EXPECT_THAT(kinds(got), ElementsAre("chunk", "closed"));
  EXPECT_GT(got.size(), 3u);  // pieces, not one message

  const std::vector<RecordedRequest> seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/acp?session=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  // The Host header keeps the URL's name even though the connection goes to the loopback address.
  EXPECT_EQ(seen[0].header("Host"), "acp.zz.test");

  // The connection ended by itself: posting finds nothing.
  EXPECT_EQ(post(handle, R"({"jsonrpc":"2.0","id":2})").error(), "ZoziZizer connection closed");
  // The reader removed its entry when the stream ended, so no connection is left.
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 0u);
}

// The fake waits before the reset: a reset can discard what the client has not
// read yet, the head included.
TEST_F(AcpCommandsTest, AResetGivesErrorThenClosed) {
  server_->route("/acp", CannedResponse{.headers = {{"acp-connection-id", "c"}},
                                        .body = "data: partial\n\n",
                                        .close_delimited = true,
                                        .reset_after_body = true,
                                        .reset_delay = std::chrono::milliseconds(300)});
  Result<Json> opened = open("/acp", 3);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::vector<Json> got = until_closed(3);
  ASSERT_GE(got.size(), 2u);
  // The error message comes just before the final closed, and closed is sent exactly once even
  // after an error.
  EXPECT_EQ(got[got.size() - 2],
            (Json{{"kind", "error"}, {"message", "ZoziZizer connection interrupted"}}));
  EXPECT_EQ(std::count(got.begin(), got.end(), Json{{"kind", "closed"}}), 1);
  // The bytes sent before the reset still reach the page.
  EXPECT_EQ(chunk_bytes(got), "data: partial\n\n");
}

TEST_F(AcpCommandsTest, RefusedOpensLeaveNothingBehind) {
  // These are three refusals of different kinds: a 401 status, an empty connection id, and an id
  // with a control character.
  server_->route("/denied", CannedResponse{.status = 401, .body = "no"});
  server_->route("/blank-id", CannedResponse{.headers = {{"acp-connection-id", ""}}});
  server_->route("/bad-id", CannedResponse{.headers = {{"acp-connection-id", "a\x01z"}}});

  Result<Json> opened = open("/denied", 1);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // A non-success status is an answer, not an error. The status comes back with a null handle and
  // connection id, and no stream is kept.
  EXPECT_EQ(*opened, Json::parse(R"({"status":401,"handle":null,"connectionId":null})"));
  server_->route("/no-id", CannedResponse{.headers = {{"Content-Type", "text/event-stream"}},
                                          .body = "x",
                                          .close_delimited = true,
                                          .stall_after_bytes = 1});
  for (const char* path : {"/no-id", "/blank-id", "/bad-id"}) {
    // In each case, a stream without a usable connection id is refused as an error.
    EXPECT_EQ(open(path, 2).error(), "ZoziZizer ACP connection ID missing") << path;
  }
  // A host outside the listed .zz.test names is refused as untrusted.
  EXPECT_EQ(command("zozizizer_acp_open", Json{{"url", "https://acp.evil.test/x"},
                                               {"token", "t"},
                                               {"onEvent", "__CHANNEL__:1"}})
                .error(),
            "untrusted ZoziZizer cloud URL");
  // The pause gives any reader that might have started time to send something before the checks
  // that nothing was kept or sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 0u);
  EXPECT_TRUE(messages_of(1).empty());
  EXPECT_TRUE(messages_of(2).empty());
}

TEST_F(AcpCommandsTest, PostsSendThePagesBytesWithTheFourHeaders) {
  // A GET opens the idle stream. A POST whose body contains "reject" gets 406, and every other
  // POST gets 202.
  server_->route("/acp", [](const RecordedRequest& r) {
    if (r.method == "GET") return idle_stream("conn-9", "data: ready\n\n");
    if (r.body.find("reject") != std::string::npos) {
      return CannedResponse{.status = 406, .body = "accept application/json and text/event-stream"};
    }
    return CannedResponse{.status = 202};
  });
  Result<Json> opened = open("/acp", 4);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string handle = (*opened)["handle"];

  const std::string body = "{ \"jsonrpc\" : \"2.0\", \"id\": 1, \"method\": \"prompt\" }";
  Result<Json> posted = post(handle, body);
  ASSERT_TRUE(posted.ok()) << posted.error();
  // A 202 with no body answers status 202 and an empty body string.
  EXPECT_EQ(*posted, Json::parse(R"({"status":202,"body":""})"));

  // The capture starts here, so only the log lines of the 406 post are compared.
  testing::LogCapture log;
  posted = post(handle, R"({"jsonrpc":"2.0","method":"reject"})");
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ((*posted)["status"], 406);
  // A 406 logs the method and status at INFO, then a WARN line about the rejected negotiation.
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO][kavro_desk::zozizizer] [workbuddy-acp-http] method=POST "
                          "status=406",
                          "[WARN][kavro_desk::zozizizer] [workbuddy-acp-http] "
                          "negotiation-rejected requires_json=true requires_sse=true"));

  std::vector<RecordedRequest> seen = server_->requests();
  // The fake saw one GET and two POSTs; seen[1] is the first POST.
  ASSERT_EQ(seen.size(), 3u);
  const RecordedRequest& p = seen[1];
  EXPECT_EQ(p.method, "POST");
  // The body reaches the server byte for byte, spaces included, so the page's text is not
  // re-serialised.
  EXPECT_EQ(p.body, body);
  std::vector<std::string> names;
  // Header names are lowercased and filtered to the four checked, so the order check ignores case
  // and any other headers.
  for (const auto& [name, value] : p.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == "authorization" || lower == "acp-connection-id" || lower == "content-type" ||
        lower == "accept") {
      names.push_back(lower);
    }
  }
  EXPECT_THAT(names, ElementsAre("authorization", "acp-connection-id", "content-type", "accept"));
  EXPECT_EQ(p.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(p.header("Acp-Connection-Id"), "conn-9");
  // Posts ask for both JSON and event-stream answers.
  EXPECT_EQ(p.header("Accept"), "application/json, text/event-stream");
  // The stream is untouched by posts.
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 1u);
  // Only the GET stream's first data line reached the page; post answers are not sent on the
  // channel.
  EXPECT_EQ(chunk_bytes(messages_of(4)), "data: ready\n\n");
}

TEST_F(AcpCommandsTest, MessageChecksComeBeforeTheHandleLookup) {
  // A well-formed id that was never opened, so any body that passes the checks ends at the lookup
  // with "connection closed".
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  std::string exact = R"({"jsonrpc":"2.0","pad":")";
  // The prefix is 24 characters, so 1,999,974 'p's plus the closing two characters make exactly
  // 2,000,000 bytes. That is the largest size the checks let through.
  exact += std::string(2'000'000 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 2'000'000u);
  // One byte over the limit fails on size alone. The others fail on parsing, or on the version
  // check for an array, a number, or a wrong or missing "jsonrpc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(2'000'001, ' '), "ZoziZizer RPC request too large"},
      {"not json", "invalid ZoziZizer RPC request"},
      {"", "invalid ZoziZizer RPC request"},
      {R"([{"jsonrpc":"2.0"}])", "invalid ZoziZizer RPC version"},
      {R"({"jsonrpc":2})", "invalid ZoziZizer RPC version"},
      {R"({"jsonrpc":"1.0"})", "invalid ZoziZizer RPC version"},
      {R"({"id":1})", "invalid ZoziZizer RPC version"},
      {"7", "invalid ZoziZizer RPC version"},
      {exact, "ZoziZizer connection closed"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(post(unknown, body).error(), message) << body.substr(0, 40);
  }
  // None of these posts, including the one that reached the lookup, sent anything to the fake.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AcpCommandsTest, ConnectionsBelongToTheirWindow) {
  // A second window gives connections with a different owner.
  ASSERT_TRUE(app_->create_window({.label = "second"}).ok());
  server_->route("/acp", [](const RecordedRequest& r) {
    return r.method == "GET" ? idle_stream("c") : CannedResponse{.status = 202};
  });
  std::vector<std::string> mine;
  for (uint32_t channel : {11, 12, 13}) {
    Result<Json> opened = open("/acp", channel);
    ASSERT_TRUE(opened.ok()) << opened.error();
    mine.push_back((*opened)["handle"]);
  }
  Result<Json> theirs = open("/acp", 21, "second");
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  const std::string other = (*theirs)["handle"];

  // A window can neither post to nor close a connection opened by another window. Both are
  // refused, and the connection stays.
  EXPECT_EQ(post(mine[0], R"({"jsonrpc":"2.0"})", "second").error(),
            "ZoziZizer connection owner mismatch");
  EXPECT_EQ(command("zozizizer_acp_close", Json{{"handle", mine[0]}}, "second").error(),
            "ZoziZizer connection owner mismatch");
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 4u);

  // The window "main" goes: its three connections end without a message.
  server_->route("/acp", [](const RecordedRequest& r) {
    return r.method == "GET" ? idle_stream("c") : CannedResponse{.status = 202};
  });
  states_.zozizizer_acp().close_owner("main");
  // close_owner removes the three "main" connections from the state at once, leaving the one owned
  // by "second".
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 1u);
  // The pause lets the closed readers finish. No message, not even closed, may reach their
  // channels.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (uint32_t channel : {11, 12, 13}) EXPECT_TRUE(messages_of(channel).empty()) << channel;
  for (const std::string& h : mine) {
    EXPECT_EQ(post(h, R"({"jsonrpc":"2.0"})").error(), "ZoziZizer connection closed");
  }
  Result<Json> posted = post(other, R"({"jsonrpc":"2.0"})", "second");
  ASSERT_TRUE(posted.ok()) << posted.error();

  // Closing: null, then null again; nothing reaches the page afterwards.
  Result<Json> closed = command("zozizizer_acp_close", Json{{"handle", other}}, "second");
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(*closed, Json());
  // A second close of the same handle also succeeds.
  closed = command("zozizizer_acp_close", Json{{"handle", other}}, "second");
  ASSERT_TRUE(closed.ok()) << closed.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After an explicit close, nothing reaches the page, not even a closed message.
  EXPECT_TRUE(messages_of(21).empty());
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 0u);
}

TEST_F(AcpCommandsTest, AGonePageEndsItsStreams) {
  ASSERT_TRUE(app_->create_window({.label = "second"}).ok());
  // 66 bytes in 8-byte pieces every 40 ms keep the stream running for about 360 ms, so the window
  // is destroyed while the stream is still running.
  server_->route("/acp", CannedResponse{.headers = {{"acp-connection-id", "c"}},
                                        .body = std::string(64, 'x') + "\n\n",
                                        .piece_bytes = 8,
                                        .piece_delay = std::chrono::milliseconds(40)});
  Result<Json> opened = open("/acp", 5, "second");
  ASSERT_TRUE(opened.ok()) << opened.error();
  framework::Window* second = app_->window("second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->destroy().ok());
  // The reader stops at its next chunk and removes its entry.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s rather than assuming when the next piece arrives.
  while (states_.zozizizer_acp().connection_count() != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(states_.zozizizer_acp().connection_count(), 0u);
}

// Uses ZoziZizerAcpState directly, with a Config built in code, so the head timeout can be set to
// 300 ms.
TEST(ZoziZizerAcpState, NoHeadWithinTheLimitTimesOut) {
  testing::TempDir dir;
  testing::TestCa ca = testing::TestCa::create().value();
  testing::TestCertificate leaf = ca.issue({"*.zz.test"}).value();
  ASSERT_TRUE(ca.write_ca_file(dir / "ca.pem").ok());
  auto server = testing::HttpServer::start({leaf.certificate_pem, leaf.private_key_pem}).value();
  // The fake accepts the connection but never sends the response head.
  server->route("/slow", CannedResponse{.stall_before_head = true});
  agents::zozizizer::Config config;
  config.hosts = {"www.zz.test", {"zz.test", "zz2.test", "zz3.test"}};
  config.connect_to = "127.0.0.1:" + std::to_string(server->port());
  config.ca_file = dir / "ca.pem";
  config.limits.stream_head = std::chrono::milliseconds(300);
  agents::ZoziZizerAcpState state;
  int sent = 0;
  Result<agents::CloudOpenResponse> opened =
      state.open(config, "https://a.zz.test/slow", "t", "main", [&sent](const OrderedJson&) {
        ++sent;
        return Status::Ok();
      });
  // No head within stream_head gives the timeout error.
  EXPECT_EQ(opened.error(), "ZoziZizer connection timed out");
  // Port 1 on the loopback address is used where the test expects nothing to listen, so the
  // connect itself fails.
  config.connect_to = "127.0.0.1:1";
  opened = state.open(config, "https://a.zz.test/slow", "t", "main",
                      [](const OrderedJson&) { return Status::Ok(); });
  EXPECT_EQ(opened.error(), "ZoziZizer connection failed");
  EXPECT_EQ(state.connection_count(), 0u);
  // Neither failed open leaves a connection behind or calls the send function.
  EXPECT_EQ(sent, 0);
  // Results keep their declared order.
  EXPECT_EQ(agents::to_json(agents::CloudOpenResponse{401, std::nullopt, std::nullopt}).dump(),
            R"({"status":401,"handle":null,"connectionId":null})");
}

}  // namespace
}  // namespace kavro::shell
