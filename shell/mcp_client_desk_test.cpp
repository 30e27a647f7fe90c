// shell/mcp_client_desk_test.cpp
// The official MCP client (the locked npm SDK, run by Node) against the real
// kavro-desk: the endpoint is switched on through the control socket, the
// client lists the tools and calls one, or stops calls (in a row, all at once,
// from several sessions of one program) and then calls again, and the test
// plays the page that answers "kavro-mcp-request" with desktop_mcp_complete.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include "shell/desktop_app_test_fixture.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {
using test::Child;
using test::ControlClient;
namespace fs = std::filesystem;

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The real desk with its endpoint switched on, and the official client's
// folder; a test runs one of the client's scripts against it.
class McpClientDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("node");
    if (!fs::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      if (testing::running_under_ci()) FAIL() << "the MCP client is not installed";
      GTEST_SKIP() << "run testing/mcp_client/install.sh to install the MCP client";
    }
    const fs::path control_path = dir / "control.sock";
    desk = std::make_unique<Child>(test::desk_binary(),
                                   std::vector<std::string>{"--headless", "--control-socket",
                                                            control_path.string()},
                                   env, dir / "desk");
    ASSERT_TRUE(control.connect(control_path));
    port = free_loopback_port();
    Json on = control.command("desktop_mcp_configure",
                              Json{{"enabled", true}, {"port", port}, {"rotate", false}});
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    token = on["ok"]["token"].get<std::string>();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

  const fs::path client_dir = fs::path(KAVRO_SOURCE_DIR) / "testing" / "mcp_client";
  testing::TempDir dir;
  test::Env env = test::private_env(dir);
  std::unique_ptr<Child> desk;
  ControlClient control;
  uint16_t port = 0;
  std::string token;
};

TEST_F(McpClientDesk, OfficialClientListsTheToolsAndCallsOneThroughThePage) {
  test::Env client_env = env;
  client_env["MCP_TOKEN"] = token;  // not on the command line
  Child client(*testing::find_program("node"), {(client_dir / "client.mjs").string(), endpoint()},
               client_env, dir / "client");

  // The page's part: answer the tool call with what the test chose.
  const Json answer{
      {"content", Json::array({Json{{"type", "text"}, {"text", R"({"nickname":"Ada"})"}}})},
      {"isError", false}};
  std::optional<Json> request;
  while (!request) {
    std::optional<Json> event = control.next_event();
    ASSERT_TRUE(event) << client.err_text();
    if ((*event)["event"] == "kavro-mcp-request") request = (*event)["payload"];
  }
  EXPECT_EQ((*request)["name"], "get_cloud_user");
  EXPECT_EQ((*request)["arguments"], Json::object());
  Json completed = control.command(
      "desktop_mcp_complete", Json{{"requestId", (*request)["requestId"]}, {"result", answer}});
  EXPECT_EQ(completed["ok"], nullptr) << completed.dump();

  ASSERT_EQ(client.wait_exit(std::chrono::seconds(30)), 0) << client.err_text();
  const Json out = Json::parse(client.out_text());
  EXPECT_EQ(out["tools"],
            (Json{"list_local_meetings", "get_local_meeting", "list_local_notes", "get_local_note",
                  "list_local_todos", "list_cloud_meetings", "get_cloud_meeting",
                  "list_cloud_todos", "list_cloud_folders", "get_cloud_user"}));
  EXPECT_EQ(out["user"], answer);
  EXPECT_EQ(out["server"], (Json{{"name", "kavro-desktop"}, {"version", "1.1.13"}}));
  EXPECT_EQ(out["protocol"], "2025-06-18");
}

// An agent whose user stops calls the page never answers, and then calls
// again: seventeen in a row (more than the endpoint has request slots),
// sixteen at once in one session (every slot), and three at once in each of
// four client sessions of one program (whose request ids are the same in
// every session). Each stopped call ends at once: the agent's next call and
// then another program's are answered, the page's late answers to stopped
// calls are dropped, and the client reports nothing amiss (no response to a
// request it has forgotten, no refused cancellation).
TEST_F(McpClientDesk, OfficialClientStopsCallsAndCallsAgain) {
  struct Row {
    const char* name;
    int rounds;
    int sessions;
    int parallel;
  };
  const std::vector<Row> rows = {
      {"seventeen in a row", 17, 1, 1},
      {"sixteen at once", 1, 1, 16},
      {"three at once in each of four sessions", 1, 4, 3},
  };
  const auto next_call = [&]() -> std::optional<Json> {
    for (;;) {
      std::optional<Json> event = control.next_event();
      if (!event) return std::nullopt;
      if ((*event)["event"] == "kavro-mcp-request") return (*event)["payload"];
    }
  };
  const auto complete = [&](const Json& request_id, const Json& result) {
    Json completed = control.command("desktop_mcp_complete",
                                     Json{{"requestId", request_id}, {"result", result}});
    EXPECT_EQ(completed["ok"], nullptr) << completed.dump();
  };
  const Json answer{
      {"content", Json::array({Json{{"type", "text"}, {"text", R"({"nickname":"Ada"})"}}})},
      {"isError", false}};
  for (const Row& row : rows) {
    test::Env client_env = env;
    client_env["MCP_TOKEN"] = token;
    client_env["MCP_ROUNDS"] = std::to_string(row.rounds);
    client_env["MCP_SESSIONS"] = std::to_string(row.sessions);
    client_env["MCP_PARALLEL"] = std::to_string(row.parallel);
    Child client(*testing::find_program("node"),
                 {(client_dir / "cancel_then_call.mjs").string(), endpoint()}, client_env,
                 dir / "client");

    // The user stops each round's calls once the page has them all.
    std::vector<std::string> stopped;
    for (int round = 0; round < row.rounds; ++round) {
      for (int i = 0; i < row.sessions * row.parallel; ++i) {
        std::optional<Json> call = next_call();
        ASSERT_TRUE(call) << row.name << ", round " << round << ": " << client.err_text();
        stopped.push_back((*call)["requestId"]);
      }
      client.signal(SIGUSR2);
    }
    const std::optional<Json> last = next_call();
    ASSERT_TRUE(last) << row.name << ": " << client.err_text();
    complete((*last)["requestId"], answer);

    // Another program's call is answered, though the page has not answered
    // the stopped calls.
    test::Env other_env = env;
    other_env["MCP_TOKEN"] = token;
    Child other(*testing::find_program("node"), {(client_dir / "client.mjs").string(), endpoint()},
                other_env, dir / "other");
    const std::optional<Json> others = next_call();
    ASSERT_TRUE(others) << row.name << ": " << other.err_text();
    complete((*others)["requestId"], answer);
    ASSERT_EQ(other.wait_exit(std::chrono::seconds(30)), 0) << row.name << ": " << other.err_text();
    EXPECT_EQ(Json::parse(other.out_text())["user"], answer) << row.name;

    // The page answers the stopped calls late.
    for (const std::string& id : stopped) complete(id, Json{{"late", true}});

    ASSERT_EQ(client.wait_exit(std::chrono::seconds(30)), 0)
        << row.name << ": " << client.err_text();
    const Json out = Json::parse(client.out_text());
    EXPECT_EQ(out["aborted"].size(), stopped.size()) << row.name;
    EXPECT_EQ(out["result"], answer) << row.name;
    EXPECT_EQ(out["errors"], Json::array()) << row.name;
  }
}

}  // namespace
}  // namespace kavro::shell
