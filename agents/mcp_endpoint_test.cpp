// agents/mcp_endpoint_test.cpp
// The agent endpoint over real TCP on loopback: a table of raw requests with
// their exact answers, tool calls answered by a fake page (at once, late,
// never, at the size limit), the connection limits (a flood from another
// program, a trickling body), the port already taken,
// token rotation, and the mended faults (entries of dropped calls, calls whose
// client hung up or cancelled them, also at capacity and from several client
// sessions of one program, a finished accept loop).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agents/mcp_dispatch.h"
#include "agents/mcp_load_test_support.h"
#include "agents/mcp_state.h"
#include "agents/mcp_test_support.h"
#include "base/child_process.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/nested_json.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::agents::desktop_mcp {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::good_request;
using test::RawClient;
using test::RawRequest;
using test::RawResponse;
using test::set_header;

std::string ping(const char* id = "1") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
}

std::string call_body(const std::string& name, const std::string& arguments_member = "") {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name + "\"" +
         arguments_member + "}}";
}

std::string call_with_id(const Json& id) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "get_cloud_user"}}}}
      .dump();
}

std::string cancellation(const Json& id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "the user pressed stop"}}}}
      .dump();
}

// `request` sent in the client session `session`, or in none.
RawRequest in_session(RawRequest request, const std::optional<std::string>& session) {
  if (session) set_header(request, "Mcp-Session-Id", *session);
  return request;
}

// The official MCP client's folder; nothing when it is not installed, which
// fails the test under CI.
std::optional<fs::path> official_client() {
  const fs::path dir = fs::path(KAVRO_SOURCE_DIR) / "testing" / "mcp_client";
  if (fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk")) return dir;
  if (testing::running_under_ci()) ADD_FAILURE() << "the MCP client is not installed";
  return std::nullopt;
}

class McpEndpointTest : public ::testing::Test {
 protected:
  static Limits short_limits() {
    Limits l;
    l.call_wait = 1500ms;
    return l;
  }

  void start(Limits limits = short_limits()) {
    state_ = std::make_unique<DesktopMcpState>(limits);
    port_ = test::free_port();
    Result<Config> on = state_->configure(paths_, sink(), true, port_, false);
    ASSERT_TRUE(on.ok()) << on.error();
    token_ = on->token;
  }

  RequestSink sink() {
    return [this](const Json& payload) {
      std::function<void(const Json&)> answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(payload);
        answer = answer_;
      }
      cv_.notify_all();
      if (answer) answer(payload);
      return emit_ok_.load();
    };
  }

  // The `index`-th request the page received (waits for it).
  Json page_request(size_t index) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return requests_.size() > index; });
    return requests_.size() > index ? requests_[index] : Json();
  }

  RawResponse exchange(const RawRequest& request) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request.bytes());
    return client.read_response();
  }
  RawResponse post(const std::string& body) { return exchange(good_request(port_, token_, body)); }

  // `count` clients that each announce a ping's body and send its first
  // byte only.
  std::vector<std::unique_ptr<RawClient>> start_trickling(int count) {
    RawRequest announced = good_request(port_, token_, ping());
    set_header(announced, "Content-Length", std::to_string(ping().size()));
    announced.body.clear();
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < count; ++i) {
      trickling.push_back(std::make_unique<RawClient>(port_));
      EXPECT_TRUE(trickling.back()->send(announced.bytes() + "{"));
    }
    return trickling;
  }

  // Node running the official client's `script` against the endpoint at
  // `port` with this token; its output captured.
  ProcessOptions official_client_run(const fs::path& script, uint16_t port) const {
    ProcessOptions options;
    options.argv = {testing::find_program("node")->string(), script.string(),
                    "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
    options.set_env["MCP_TOKEN"] = token_;
    options.stdout_mode = Stdio::kCapture;
    options.stderr_mode = Stdio::kCapture;
    return options;
  }

  // The page answers each call with `make`'s value; with nullptr, it leaves
  // the calls waiting.
  void answer_with(std::function<Json(const Json&)> make) {
    std::lock_guard lock(mu_);
    if (!make) {
      answer_ = nullptr;
      return;
    }
    answer_ = [this, make](const Json& payload) {
      ASSERT_TRUE(state_->desktop_mcp_complete("main", payload["requestId"], make(payload)).ok());
    };
  }

  fs::path settings_file() const { return tmp_.path() / "data" / "desktop-mcp.json"; }

  testing::TempDir tmp_;
  AppPaths paths_ = AppPaths::under(tmp_.path());
  std::unique_ptr<DesktopMcpState> state_;
  uint16_t port_ = 0;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> requests_;               // guarded by mu_
  std::function<void(const Json&)> answer_;  // guarded by mu_
  std::atomic<bool> emit_ok_{true};
};

TEST_F(McpEndpointTest, RawRequestsGetTheirExactAnswers) {
  start();
  const std::string auth_required = R"({"error":"MCP authentication required"})";
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Row {
    const char* name;
    std::function<void(RawRequest&)> change;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"host without port", [&](RawRequest& r) { set_header(r, "Host", "127.0.0.1"); }, 401,
       auth_required},
      {"host in capitals",
       [&](RawRequest& r) { set_header(r, "Host", "LOCALHOST:" + std::to_string(port_)); }, 401,
       auth_required},
      {"localhost",
       [&](RawRequest& r) { set_header(r, "Host", "localhost:" + std::to_string(port_)); }, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"two hosts", [&](RawRequest& r) { r.headers.emplace_back("Host", host); }, 401,
       auth_required},
      {"an origin", [&](RawRequest& r) { set_header(r, "Origin", "http://127.0.0.1"); }, 401,
       auth_required},
      {"an empty origin", [&](RawRequest& r) { set_header(r, "Origin", ""); }, 401, auth_required},
      {"a wrong token",
       [&](RawRequest& r) { set_header(r, "Authorization", "Bearer " + std::string(64, 'a')); },
       401, auth_required},
      {"bearer in lowercase",
       [&](RawRequest& r) { set_header(r, "Authorization", "bearer " + token_); }, 401,
       auth_required},
      {"no token", [&](RawRequest& r) { set_header(r, "Authorization", std::nullopt); }, 401,
       auth_required},
      {"GET", [](RawRequest& r) { r.method = "GET", r.body.clear(); }, 405,
       R"({"error":"Use POST; this MCP has no notification stream"})"},
      {"/mcp/", [](RawRequest& r) { r.target = "/mcp/"; }, 404, R"({"error":"Not found"})"},
      {"a query is ignored", [](RawRequest& r) { r.target = "/mcp?x=1"; }, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"charset parameter",
       [](RawRequest& r) { set_header(r, "Content-Type", " application/json ; charset=utf-8"); },
       200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"Application/JSON", [](RawRequest& r) { set_header(r, "Content-Type", "Application/JSON"); },
       415, R"({"error":"Use application/json"})"},
      {"no content type", [](RawRequest& r) { set_header(r, "Content-Type", std::nullopt); }, 415,
       R"({"error":"Use application/json"})"},
      {"65,536 bytes",
       [](RawRequest& r) { r.body = ping() + std::string(65536 - ping().size(), ' '); }, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"65,537 bytes",
       [](RawRequest& r) { r.body = ping() + std::string(65537 - ping().size(), ' '); }, 413,
       R"({"error":"Request body too large"})"},
      {"parse error", [](RawRequest& r) { r.body = "{\"jsonrpc\":"; }, 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      // Refused for its depth, a body still names its request when the top
      // level reads without the deep part.
      {"deep params",
       [](RawRequest& r) {
         r.body = R"({"jsonrpc":"2.0","id":100000,"method":"tools/call","params":)" +
                  testing::nested_json(30'000, false) + "}";
       },
       400, R"({"error":{"code":-32700,"message":"Parse error"},"id":100000,"jsonrpc":"2.0"})"},
      {"deep id",
       [](RawRequest& r) {
         r.body =
             R"({"jsonrpc":"2.0","method":"ping","id":)" + testing::nested_json(513, true) + "}";
       },
       400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"wrong jsonrpc",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"1.0","id":3,"method":"ping"})"; }, 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {"wrong jsonrpc notification",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"1.0","method":"ping"})"; }, 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"a batch", [](RawRequest& r) { r.body = "[" + ping() + "]"; }, 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"a notification",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"2.0","method":"tools/call"})"; }, 202, ""},
      {"a cancellation of no waiting call",
       [](RawRequest& r) {
         r.body =
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
       },
       202, ""},
      {"ping with id null", [](RawRequest& r) { r.body = ping("null"); }, 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"initialize",
       [](RawRequest& r) {
         r.body =
             R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
       },
       200,
       R"({"id":"i","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Read local and signed-in cloud Kavro data. Tools are read-only. The desktop app must remain running. Local notes excluded from AI context are not shared.","protocolVersion":"2025-06-18","serverInfo":{"name":"kavro-desktop","version":"1.1.13"}}})"},
      {"tools/list",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"; }, 200,
       rpc_result(2, tool_list()).dump()},
      {"unknown method",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"2.0","id":4,"method":"x/y"})"; }, 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
      {"tools/call without params",
       [](RawRequest& r) { r.body = R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})"; }, 200,
       R"({"error":{"code":-32602,"message":"Unknown tool"},"id":5,"jsonrpc":"2.0"})"},
      {"tools/call of an unlisted tool", [](RawRequest& r) { r.body = call_body("rm_rf"); }, 200,
       R"({"error":{"code":-32602,"message":"Unknown tool"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const Row& row : rows) {
    RawRequest request = good_request(port_, token_, ping());
    row.change(request);
    RawResponse answer = exchange(request);
    EXPECT_EQ(answer.status, row.status) << row.name;
    EXPECT_EQ(answer.body, row.body) << row.name;
    EXPECT_EQ(answer.header("www-authenticate"),
              row.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt)
        << row.name;
    // Only the answer to initialize names a session.
    EXPECT_EQ(answer.header("mcp-session-id").has_value(), std::string(row.name) == "initialize")
        << row.name;
    if (row.status == 202) {
      EXPECT_FALSE(answer.header("content-type")) << row.name;
      EXPECT_FALSE(answer.header("cache-control")) << row.name;
    } else {
      EXPECT_EQ(answer.header("content-type"), "application/json") << row.name;
      EXPECT_EQ(answer.header("cache-control"), "no-store") << row.name;
    }
  }
  // The header names go out in lowercase.
  RawResponse answer = post(ping());
  ASSERT_GE(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0].first, "content-type");
  EXPECT_EQ(answer.headers[1].first, "cache-control");
  // Ten tools, in their order; nothing reached the page.
  Json list = Json::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").body);
  std::vector<std::string> names;
  for (const Json& tool : list["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"list_local_meetings", "get_local_meeting",
                                      "list_local_notes", "get_local_note", "list_local_todos",
                                      "list_cloud_meetings", "get_cloud_meeting",
                                      "list_cloud_todos", "list_cloud_folders", "get_cloud_user"}));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(McpEndpointTest, ToolCallsAreAnsweredByThePage) {
  start();
  // At once.
  answer_with([](const Json& p) {
    return Json{{"content", {{{"type", "text"}, {"text", p["name"]}}}}, {"zeta", 1}, {"alpha", 2}};
  });
  RawResponse now = post(call_body("get_cloud_user", R"(,"arguments":{"b":1,"a":[2]})"));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(
      now.body,
      R"({"id":7,"jsonrpc":"2.0","result":{"alpha":2,"content":[{"text":"get_cloud_user","type":"text"}],"zeta":1}})");
  Json sent = page_request(0);
  EXPECT_EQ(sent["name"], "get_cloud_user");
  EXPECT_EQ(sent["arguments"], (Json{{"a", {2}}, {"b", 1}}));
  EXPECT_EQ(sent["requestId"].get<std::string>().size(), 36u);

  // Null arguments go as null, absent ones as an empty object.
  post(call_body("list_cloud_folders", R"(,"arguments":null)"));
  EXPECT_TRUE(page_request(1)["arguments"].is_null());
  post(call_body("list_cloud_folders"));
  EXPECT_EQ(page_request(2)["arguments"], Json::object());

  // Late: the answer comes from another thread while the call waits.
  answer_with(nullptr);
  std::thread late([&] {
    Json request = page_request(3);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(
        state_->desktop_mcp_complete("main", request["requestId"], Json{{"late", true}}).ok());
  });
  EXPECT_EQ(post(call_body("list_local_todos")).body,
            R"({"id":7,"jsonrpc":"2.0","result":{"late":true}})");
  late.join();

  // Never: after the wait, the tool error.
  const auto before = std::chrono::steady_clock::now();
  RawResponse never = post(call_body("list_local_notes"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1400ms);
  EXPECT_EQ(
      never.body,
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"Kavro is unavailable. Open the desktop app and retry.","type":"text"}],"isError":true}})");
  EXPECT_EQ(state_->pending_count(), 0u);

  // A page that cannot be reached: the tool error at once.
  emit_ok_ = false;
  EXPECT_EQ(post(call_body("list_local_notes")).body, never.body);
}

TEST_F(McpEndpointTest, ResultsUpToTwoMillionBytesAreDelivered) {
  start();
  const Json empty{{"content", {{{"text", ""}, {"type", "text"}}}}};
  const size_t overhead = empty.dump().size();
  for (size_t size : {size_t{2'000'000}, size_t{2'000'001}}) {
    answer_with([&](const Json&) {
      Json result = empty;
      result["content"][0]["text"] = std::string(size - overhead, 'x');
      EXPECT_EQ(result.dump().size(), size);
      return result;
    });
    Json got = Json::parse(post(call_body("get_local_note")).body);
    if (size == 2'000'000) {
      EXPECT_EQ(got["result"]["content"][0]["text"].get<std::string>().size(), size - overhead);
    } else {
      EXPECT_EQ(got["result"], tool_error("Result too large; narrow your query."));
    }
  }
  // An answer for an id that is not waiting changes nothing.
  EXPECT_TRUE(state_->desktop_mcp_complete("main", "no-such-id", Json(1)).ok());
  EXPECT_EQ(state_->desktop_mcp_complete("settings", "x", Json(1)).message(),
            "MCP settings belong to the main window");
}

TEST_F(McpEndpointTest, WhenEverySlotIsBusyTheNextRequestGets503WithRetryAfter) {
  Limits limits = short_limits();
  limits.call_wait = 20s;
  start(limits);
  // Sixteen tool calls that wait for the page hold every request slot.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(
        held.back()->send(good_request(port_, token_, call_body("list_local_todos")).bytes()));
  }
  ASSERT_EQ(page_request(15)["name"], "list_local_todos");

  RawClient seventeenth(port_);
  ASSERT_TRUE(seventeenth.send(good_request(port_, token_, ping()).bytes()));
  const RawResponse refused = seventeenth.read_response(3000ms);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_EQ(refused.body, R"({"error":"MCP endpoint busy; retry shortly"})");
  EXPECT_TRUE(seventeenth.sees_close(3000ms));

  // A request refused by its head takes no slot and is still answered; a
  // 401 names the scheme it wants.
  RawRequest no_token = good_request(port_, token_, ping());
  set_header(no_token, "Authorization", std::nullopt);
  const RawResponse unauthorized = exchange(no_token);
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.header("www-authenticate"), "Bearer");

  // A slot freed by the page's answer is taken by the next request.
  ASSERT_TRUE(state_->desktop_mcp_complete("main", page_request(0)["requestId"], Json(1)).ok());
  EXPECT_TRUE(testing::eventually([&] { return post(ping()).status == 200; }, 10s));
}

TEST_F(McpEndpointTest, OfficialClientGivenA503FailsAtOnce) {
  KAVRO_REQUIRE_PROGRAMS("node");
  const std::optional<fs::path> client_dir = official_client();
  if (!client_dir) GTEST_SKIP() << "run testing/mcp_client/install.sh to install the MCP client";
  Limits limits = short_limits();
  limits.call_wait = 30s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(
        held.back()->send(good_request(port_, token_, call_body("list_local_todos")).bytes()));
  }
  ASSERT_EQ(page_request(15)["name"], "list_local_todos");

  // The client run to its end: its time and what it printed on failure.
  const auto run_client = [&](uint16_t port) -> std::pair<std::chrono::milliseconds, std::string> {
    ProcessOptions options = official_client_run(*client_dir / "client.mjs", port);
    options.timeout = 50s;
    const auto begun = std::chrono::steady_clock::now();
    Result<ProcessOutput> ran = run_process(options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    EXPECT_TRUE(ran.ok()) << ran.error();
    if (!ran.ok()) return {took, ""};
    EXPECT_FALSE(ran->status.success());
    return {took, ran->stderr_text};
  };
  // It fails on the answer instead of waiting out its own 60 s time-out (the
  // 50 s limit above would end it first, before it said why). The baseline
  // is the same client refused by a port where nothing listens (Node's own
  // start-up).
  const auto [busy_took, busy_text] = run_client(port_);
  EXPECT_THAT(busy_text, ::testing::HasSubstr("MCP endpoint busy; retry shortly"));
  const auto [refused_took, refused_text] = run_client(test::free_port());
  std::printf("official client: failed on the 503 after %lld ms; refused at once after %lld ms\n",
              static_cast<long long>(busy_took.count()),
              static_cast<long long>(refused_took.count()));
}

TEST_F(McpEndpointTest, ConnectionsThatWaitedLongestGiveWayToNewOnes) {
  Limits limits = short_limits();
  limits.head_wait = 20s;
  limits.max_waiting = 8;
  start(limits);
  // More silent connections than may wait (sixteen alone starved the
  // endpoint once): a real request is answered at once, the oldest silent
  // ones are closed for it and the newest stay.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_EQ(post(ping()).status, 200);
  EXPECT_TRUE(idle.front()->sees_close(3000ms));
  EXPECT_FALSE(idle.back()->sees_close(300ms));
}

TEST_F(McpEndpointTest, NoHeadIsAwaitedLongerThanTheHeadWait) {
  Limits limits = short_limits();
  limits.head_wait = 1000ms;
  start(limits);
  RawClient silent(port_);
  // However slowly a head trickles in, it has the head wait in all.
  RawClient slow(port_);
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\n"));
  // A wait that began again with each line would never end: the lines keep
  // coming, each well within the head wait, until the endpoint closes.
  bool closed = false;
  for (int line = 0; line < 100 && !closed; ++line) {
    closed = slow.sees_close(300ms) || !slow.send("X-Line: " + std::to_string(line) + "\r\n");
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(silent.sees_close(3000ms));
  // Between kept-alive requests too; the client is told so.
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(good_request(port_, token_, ping()).bytes()));
  EXPECT_EQ(kept.read_response().header("keep-alive"), "timeout=1");
  EXPECT_TRUE(kept.sees_close(3000ms));
}

TEST_F(McpEndpointTest, UnderAThousandIdleOrFortySlowClientsEachRequestIsAnswered) {
  test::raise_open_file_limit();
  start();  // the real limits: 5 s for a head, 64 waiting, 16 serving
  // A real request each second while the load goes on, each answered; how
  // fast is the benchmark's to measure (bench/agents_endpoint_bench.cpp), as
  // the load shares the machine's cores with it.
  const auto four_requests = [&](const char* load) {
    std::string figures;
    for (int i = 0; i < 4; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      const RawResponse answer = post(ping());
      const auto took = std::chrono::steady_clock::now() - begun;
      EXPECT_EQ(answer.status, 200) << load << ", request " << i;
      figures += " " + std::to_string(std::chrono::duration<double, std::milli>(took).count());
      std::this_thread::sleep_for(1s - std::min<std::chrono::nanoseconds>(took, 1s));
    }
    std::printf("%s: answered in ms:%s\n", load, figures.c_str());
  };
  {
    test::HostileClients idle({.port = port_, .idle = 1000});
    ASSERT_TRUE(testing::eventually([&] { return idle.closed_by_peer() >= 900; }, 20s));
    four_requests("1,000 idle connections");
  }
  {
    // Each sends a header line every 5 s: its head is never complete.
    test::HostileClients slow({.port = port_, .slow = 40});
    ASSERT_TRUE(testing::eventually([&] { return slow.lines_sent() >= 40; }, 20s));
    four_requests("40 slow clients");
    EXPECT_GT(slow.closed_by_peer(), 0u);
  }
}

TEST_F(McpEndpointTest, AnotherProgramsReconnectingFloodPushesOutNoRequestSentWithinTheHeadWait) {
  start();  // the real limits: 5 s for a head, 64 waiting
  // 200 silent sockets in another program, each opened again the moment it
  // is closed (thousands of connections a second).
  test::FloodProcess flood({.port = port_, .idle = 200}, 60s);
  ASSERT_TRUE(flood.running());
  ASSERT_TRUE(testing::eventually([&] { return flood.closed_by_peer() >= 1000; }, 20s));
  // A client that connects and thinks before it sends is still served, as
  // long as it sends within the head wait.
  for (const auto delay : {100ms, 1000ms, 4000ms}) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(client.send(good_request(port_, token_, ping()).bytes()));
    EXPECT_EQ(client.read_response(5s).status, 200) << "sent " << delay.count() << " ms in";
  }
  const uint64_t closed = flood.closed_by_peer();
  EXPECT_TRUE(testing::eventually([&] { return flood.closed_by_peer() > closed; }))
      << "the flood went on";
}

TEST_F(McpEndpointTest, ATricklingBodyIsCutOffAtTheBodyWait) {
  Limits limits = short_limits();
  limits.body_wait = 1000ms;
  start(limits);
  // Sixteen token holders announce a body and send it a byte at a time:
  // together they hold every request slot.
  std::vector<std::unique_ptr<RawClient>> trickling = start_trickling(16);
  ASSERT_TRUE(testing::eventually([&] { return post(ping()).status == 503; }, 3s));
  // They keep trickling past the body wait: each is cut off with the answer
  // to a body that cannot be read, and the slots serve real requests again.
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(200ms);
    for (const auto& client : trickling) (void)client->send(" ");
  }
  // The bodies are never finished, so only the cut-off answers them; the
  // waits are long for a loaded machine, where the endpoint's timers run late.
  for (size_t i = 0; i < trickling.size(); ++i) {
    EXPECT_EQ(trickling[i]->read_response(15s).status, 413) << "client " << i;
    EXPECT_TRUE(trickling[i]->sees_close(15s)) << "client " << i;
  }
  EXPECT_EQ(post(ping()).status, 200);
}

TEST_F(McpEndpointTest, ConnectionsEndAtTheirLifetime) {
  Limits limits = short_limits();
  limits.connection_lifetime = 1500ms;
  limits.call_wait = 10s;
  start(limits);
  RawClient idle(port_);
  RawClient calling(port_);
  ASSERT_TRUE(calling.send(good_request(port_, token_, call_body("get_cloud_user")).bytes()));
  page_request(0);
  // Idle or waiting for the page, each connection ends at its lifetime.
  EXPECT_TRUE(idle.sees_close(3000ms));
  EXPECT_EQ(calling.read_response(3000ms).status, 0);
  EXPECT_EQ(post(ping()).status, 200);
}

TEST_F(McpEndpointTest, KeepAliveIsOfferedOnlyWhileALaterCallCanFinish) {
  Limits limits = short_limits();
  limits.keep_alive_window = 2500ms;
  start(limits);
  RawClient client(port_);
  client.send(good_request(port_, token_, ping()).bytes());
  RawResponse first = client.read_response();
  EXPECT_EQ(first.header("keep-alive"), "timeout=2");
  EXPECT_FALSE(first.header("connection"));
  std::this_thread::sleep_for(1600ms);
  client.send(good_request(port_, token_, ping()).bytes());
  RawResponse second = client.read_response();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("connection"), "close");
  EXPECT_FALSE(second.header("keep-alive"));
  EXPECT_TRUE(client.sees_close(3000ms));
}

TEST_F(McpEndpointTest, DroppedCallsLeaveNoEntryBehind) {
  Limits limits = short_limits();
  limits.connection_lifetime = 500ms;
  limits.call_wait = 10s;
  limits.max_pending = 2;
  start(limits);
  for (int round = 0; round < 3; ++round) {
    RawClient client(port_);
    client.send(good_request(port_, token_, call_body("get_cloud_user")).bytes());
    EXPECT_TRUE(client.sees_close(3000ms));
  }
  EXPECT_TRUE(testing::eventually([&] { return state_->pending_count() == 0; }))
      << state_->pending_count();
  // Not "Too many pending requests": a real call still gets through.
  answer_with([](const Json&) { return Json{{"ok", true}}; });
  EXPECT_EQ(post(call_body("get_cloud_user")).body,
            R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})");
}

TEST_F(McpEndpointTest, CallsWhoseClientHangsUpOrCancelsFreeTheirSlotsAtOnce) {
  Limits limits = short_limits();
  limits.call_wait = 600s;  // only the client's leaving can end these calls
  start(limits);
  struct Way {
    const char* name;
    // Ends the call `id` that `caller` waits for.
    std::function<void(std::unique_ptr<RawClient>& caller, int id)> leave;
  };
  const std::vector<Way> ways = {
      {"hangs up", [](std::unique_ptr<RawClient>& caller, int) { caller.reset(); }},
      {"cancels",
       [&](std::unique_ptr<RawClient>& caller, int id) {
         const RawResponse accepted = post(cancellation(id));
         EXPECT_EQ(accepted.status, 202);
         EXPECT_EQ(accepted.body, "");
         // The cancelled call gets no JSON-RPC response.
         const RawResponse ended = caller->read_response();
         EXPECT_EQ(ended.status, 202);
         EXPECT_EQ(ended.body, "");
         EXPECT_FALSE(ended.header("content-type"));
       }},
  };
  // More calls than there are request slots and pending entries.
  size_t seen = 0;
  std::vector<std::string> ended_ids;
  for (const Way& way : ways) {
    for (int id = 1; id <= 20; ++id) {
      auto caller = std::make_unique<RawClient>(port_);
      ASSERT_TRUE(caller->send(good_request(port_, token_, call_with_id(id)).bytes()));
      const Json request = page_request(seen++);
      ASSERT_EQ(request["name"], "get_cloud_user") << way.name << ", call " << id;
      ended_ids.push_back(request["requestId"]);
      way.leave(caller, id);
      ASSERT_TRUE(testing::eventually([&] { return state_->pending_count() == 0; }))
          << way.name << ", call " << id;
    }
  }
  // The page's late answers find nothing waiting and are dropped.
  for (const std::string& id : ended_ids) {
    EXPECT_TRUE(state_->desktop_mcp_complete("main", id, Json{{"late", true}}).ok());
  }
  EXPECT_EQ(state_->pending_count(), 0u);
  // A normal call gets its answer.
  answer_with([](const Json&) { return Json{{"ok", true}}; });
  const RawResponse answered = post(call_with_id(21));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, R"({"id":21,"jsonrpc":"2.0","result":{"ok":true}})");
}

// Every request slot is held by a call the page never answers: a request is
// still turned away, but a notification is taken, and a cancellation frees
// its call's slot before it is answered, so the next call gets it at once.
TEST_F(McpEndpointTest, NotificationsAreTakenWhenEveryRequestSlotIsBusy) {
  Limits limits = short_limits();
  limits.call_wait = 600s;  // only a cancellation ends these calls
  limits.body_wait = 600s;  // the trickling bodies below never end by themselves
  start(limits);
  std::vector<std::unique_ptr<RawClient>> callers;
  const auto call = [&](int id) {
    callers.push_back(std::make_unique<RawClient>(port_));
    EXPECT_TRUE(callers.back()->send(good_request(port_, token_, call_with_id(id)).bytes()));
  };
  for (int id = 1; id <= 16; ++id) call(id);
  ASSERT_EQ(page_request(15)["name"], "get_cloud_user");
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  EXPECT_EQ(post(ping()).status, 503);
  EXPECT_EQ(post(initialized).status, 202);

  // Bodies are read meanwhile only as many at a time as there are slots:
  // sixteen that trickle take those places, and a notification is then
  // turned away too. Once they hang up, it is taken again.
  std::vector<std::unique_ptr<RawClient>> trickling = start_trickling(16);
  EXPECT_TRUE(testing::eventually([&] { return post(initialized).status == 503; }));
  trickling.clear();
  ASSERT_TRUE(testing::eventually([&] { return post(initialized).status == 202; }));

  // Each cancellation, sent while every slot is taken, ends its call (which
  // gets no JSON-RPC response), and a new call takes the slot at once.
  size_t seen = 16;
  for (int id = 1; id <= 16; ++id) {
    const RawResponse accepted = post(cancellation(id));
    EXPECT_EQ(accepted.status, 202) << "call " << id;
    EXPECT_EQ(callers[static_cast<size_t>(id - 1)]->read_response().status, 202) << "call " << id;
    EXPECT_EQ(state_->pending_count(), 15u) << "call " << id;
    call(100 + id);
    ASSERT_EQ(page_request(seen++)["name"], "get_cloud_user") << "after call " << id;
  }
  EXPECT_EQ(state_->pending_count(), 16u);
}

// The official client as an agent whose user stops calls the page never
// answers: sixteen at once in one session (every request slot), or three in
// each of four sessions of one program, whose request ids are the same in
// every session. Each stopped call frees its slot and pending entry before
// the client learns that its cancellation was taken, and the agent's next
// call, and another program's, are answered.
TEST_F(McpEndpointTest, AnAgentThatStopsItsParallelCallsFreesTheirSlots) {
  KAVRO_REQUIRE_PROGRAMS("node");
  const std::optional<fs::path> client_dir = official_client();
  if (!client_dir) GTEST_SKIP() << "run testing/mcp_client/install.sh to install the MCP client";
  Limits limits = short_limits();
  limits.call_wait = 600s;  // only a cancellation ends the stopped calls
  start(limits);
  struct Row {
    const char* name;
    int sessions;
    int parallel;
  };
  const std::vector<Row> rows = {
      {"sixteen calls in one session", 1, 16},
      {"three calls in each of four sessions", 4, 3},
  };
  const Json answer{{"content", Json::array({Json{{"type", "text"}, {"text", "Ada"}}})},
                    {"isError", false}};
  size_t seen = 0;
  for (const Row& row : rows) {
    ProcessOptions options = official_client_run(*client_dir / "cancel_then_call.mjs", port_);
    options.set_env["MCP_SESSIONS"] = std::to_string(row.sessions);
    options.set_env["MCP_PARALLEL"] = std::to_string(row.parallel);
    Result<ChildProcess> agent = ChildProcess::spawn(options);
    ASSERT_TRUE(agent.ok()) << agent.error();
    const size_t calls = static_cast<size_t>(row.sessions * row.parallel);
    std::vector<std::string> stopped;
    for (size_t i = 0; i < calls; ++i) {
      Json request = page_request(seen++);
      ASSERT_EQ(request["name"], "get_cloud_user") << row.name << ", call " << i;
      stopped.push_back(request["requestId"]);
    }
    ASSERT_TRUE(agent->signal(SIGUSR2).ok());
    // The agent calls again once every cancellation is answered.
    Json last = page_request(seen++);
    ASSERT_EQ(last["name"], "get_cloud_user") << row.name;
    EXPECT_EQ(state_->pending_count(), 1u) << row.name;
    // Another program's call is answered meanwhile.
    answer_with([&](const Json&) { return answer; });
    ProcessOptions other = official_client_run(*client_dir / "client.mjs", port_);
    other.timeout = 50s;
    Result<ProcessOutput> served = run_process(other);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_TRUE(served->status.success()) << row.name << ": " << served->stderr_text;
    answer_with(nullptr);
    ++seen;
    ASSERT_TRUE(state_->desktop_mcp_complete("main", last["requestId"], answer).ok());

    Result<ProcessOutput> ran = agent->finish(50s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << row.name << ": " << ran->stderr_text;
    const Json out = Json::parse(ran->stdout_text);
    EXPECT_EQ(out["aborted"].size(), calls) << row.name;
    EXPECT_EQ(out["result"], answer) << row.name;
    EXPECT_EQ(out["errors"], Json::array()) << row.name;
    // Each session has an id of its own from the endpoint.
    std::set<std::string> sessions;
    for (const Json& session : out["sessions"]) {
      if (session.is_string()) sessions.insert(session.get<std::string>());
    }
    EXPECT_EQ(sessions.size(), static_cast<size_t>(row.sessions)) << out["sessions"].dump();
    // The page's late answers to the stopped calls are dropped.
    for (const std::string& id : stopped) {
      EXPECT_TRUE(state_->desktop_mcp_complete("main", id, Json{{"late", true}}).ok());
    }
    EXPECT_EQ(state_->pending_count(), 0u) << row.name;
  }
}

TEST_F(McpEndpointTest, ACancellationEndsOnlyTheCallOfItsOwnProgramAndSessionWithThatId) {
  KAVRO_REQUIRE_PROGRAMS("curl");
  Limits limits = short_limits();
  limits.call_wait = 600s;
  start(limits);
  // Two sessions, as the endpoint names them in its answers to initialize.
  const auto new_session = [&] {
    return post(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})")
        .header("mcp-session-id")
        .value_or("");
  };
  const std::string one = new_session();
  const std::string two = new_session();
  ASSERT_EQ(one.size(), 36u);
  ASSERT_NE(one, two);
  // Waiting calls: "a" without a session, "b" twice without one (its
  // program has it twice in flight) and once in each session.
  struct Call {
    std::optional<std::string> session;
    const char* id;
  };
  const std::vector<Call> calls = {
      {std::nullopt, "a"}, {std::nullopt, "b"}, {std::nullopt, "b"}, {one, "b"}, {two, "b"}};
  std::vector<std::unique_ptr<RawClient>> callers;
  for (size_t i = 0; i < calls.size(); ++i) {
    callers.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(callers.back()->send(
        in_session(good_request(port_, token_, call_with_id(calls[i].id)), calls[i].session)
            .bytes()));
    page_request(i);
  }
  const auto cancel = [&](const char* id, const std::optional<std::string>& session) {
    return exchange(in_session(good_request(port_, token_, cancellation(id)), session)).status;
  };
  // Each cancellation is answered 202; none of these ends a call.
  const auto from_curl = [&](const Json& id, const std::string& session_header) {
    ProcessOptions options;
    options.argv = {"curl",
                    "-sS",
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{http_code}",
                    "-H",
                    "@-",
                    "--data-binary",
                    cancellation(id),
                    "http://127.0.0.1:" + std::to_string(port_) + "/mcp"};
    // The token goes in on standard input, not on the command line.
    options.stdin_bytes =
        "Authorization: Bearer " + token_ + "\nContent-Type: application/json\n" + session_header;
    Result<ProcessOutput> ran = run_process(options);
    return ran.ok() ? ran->stdout_text : ran.error();
  };
  EXPECT_EQ(from_curl("a", ""), "202") << "another program's, with the id of a waiting call";
  EXPECT_EQ(from_curl("b", "Mcp-Session-Id: " + one + "\n"), "202")
      << "another program's, that knows the session";
  EXPECT_EQ(cancel("c", std::nullopt), 202) << "an id that is not waiting";
  EXPECT_EQ(cancel("b", std::nullopt), 202) << "an id waiting twice without a session";
  EXPECT_EQ(cancel("a", one), 202) << "an id waiting only without a session";
  EXPECT_EQ(cancel("b", new_session()), 202) << "a session without that call";
  EXPECT_EQ(state_->pending_count(), calls.size());
  // Its own program's cancellations end the call they name: "b" of the first
  // session, then "a".
  EXPECT_EQ(cancel("b", one), 202);
  EXPECT_EQ(callers[3]->read_response().status, 202);
  EXPECT_EQ(cancel("a", std::nullopt), 202);
  EXPECT_EQ(callers[0]->read_response().status, 202);
  EXPECT_EQ(state_->pending_count(), calls.size() - 2);
  // The others still get the page's answers.
  for (const size_t i : {1u, 2u, 4u}) {
    ASSERT_TRUE(state_->desktop_mcp_complete("main", page_request(i)["requestId"], Json(1)).ok());
    EXPECT_EQ(callers[i]->read_response().body, R"({"id":"b","jsonrpc":"2.0","result":1})")
        << "call " << i;
  }
}

TEST_F(McpEndpointTest, ARequestSentWhileACallWaitsIsAnsweredAfterIt) {
  Limits limits = short_limits();
  limits.call_wait = 600s;
  start(limits);
  RawClient client(port_);
  ASSERT_TRUE(client.send(good_request(port_, token_, call_with_id(1)).bytes()));
  const Json request = page_request(0);
  // Sent ahead on the same connection while the call waits for the page.
  ASSERT_TRUE(client.send(good_request(port_, token_, ping("2")).bytes()));
  ASSERT_TRUE(state_->desktop_mcp_complete("main", request["requestId"], Json(1)).ok());
  EXPECT_EQ(client.read_response().body, R"({"id":1,"jsonrpc":"2.0","result":1})");
  EXPECT_EQ(client.read_response().body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpEndpointTest, PendingCallsAreLimited) {
  Limits limits = short_limits();
  limits.max_pending = 1;
  limits.call_wait = 3000ms;
  start(limits);
  RawClient waiting(port_);
  waiting.send(good_request(port_, token_, call_body("get_cloud_user")).bytes());
  page_request(0);
  EXPECT_EQ(post(call_body("get_cloud_user")).body, R"({"error":"Too many pending requests"})");
  EXPECT_EQ(post(call_body("get_cloud_user")).status, 429);
}

// The listening descriptor of 127.0.0.1:`port` in this process.
int listening_fd(uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t opt_len = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST_F(McpEndpointTest, AFinishedAcceptLoopIsBoundAgainBySameSettings) {
  start();
  const int fd = listening_fd(port_);
  ASSERT_GE(fd, 0);
  // Makes the pending accept fail: the loop ends on an error.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(testing::eventually([&] { return !state_->listening(); }));
  Result<Config> again = state_->configure(paths_, sink(), true, port_, false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(state_->listening());
  EXPECT_EQ(post(ping()).status, 200);
}

TEST_F(McpEndpointTest, PortHeldElsewhereFailsAndTheOldEndpointKeepsServing) {
  start();
  const uint16_t held = test::free_port();
  UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(held);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);
  const std::string file_before = testing::read_file(settings_file());

  Result<Config> moved = state_->configure(paths_, sink(), true, held, false);
  EXPECT_EQ(moved.error(), "MCP port is already in use");
  EXPECT_EQ(state_->config().port, port_);
  EXPECT_EQ(testing::read_file(settings_file()), file_before);
  EXPECT_EQ(post(ping()).status, 200);
  EXPECT_EQ(state_->configure(paths_, sink(), true, 0, false).error(),
            "MCP port must be between 1 and 65535");
}

TEST_F(McpEndpointTest, RotateKeepsTheListenerAndRefusesTheOldToken) {
  start();
  const std::string old_token = token_;
  Result<Config> rotated = state_->configure(paths_, sink(), true, port_, true);
  ASSERT_TRUE(rotated.ok());
  EXPECT_NE(rotated->token, old_token);
  EXPECT_EQ(post(ping()).status, 401);
  token_ = rotated->token;
  EXPECT_EQ(post(ping()).status, 200);
}

TEST_F(McpEndpointTest, ConfigureEndsWaitingCalls) {
  start();
  // Unchanged settings: same listener and token, the waiting call ends.
  RawClient waiting(port_);
  waiting.send(good_request(port_, token_, call_body("get_cloud_user")).bytes());
  page_request(0);
  Result<Config> same = state_->configure(paths_, sink(), true, port_, false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->token, token_);
  EXPECT_EQ(Json::parse(waiting.read_response().body)["result"],
            tool_error("Kavro is unavailable. Open the desktop app and retry."));

  // Switching off: the waiting call's connection is dropped; the file keeps
  // the port of the call and the token.
  RawClient cut(port_);
  cut.send(good_request(port_, token_, call_body("get_cloud_user")).bytes());
  page_request(1);
  const uint16_t other_port = test::free_port();
  ASSERT_TRUE(state_->configure(paths_, sink(), false, other_port, false).ok());
  RawResponse answer = cut.read_response(3000ms);
  EXPECT_TRUE(answer.status == 0 || answer.body.find("Kavro is unavailable") != std::string::npos);
  EXPECT_EQ(testing::read_file(settings_file()), R"({"enabled":false,"port":)" +
                                                     std::to_string(other_port) + R"(,"token":")" +
                                                     token_ + "\"}");
  EXPECT_FALSE(state_->listening());
  EXPECT_FALSE(RawClient(port_).connected());
}

}  // namespace
}  // namespace kavro::agents::desktop_mcp
