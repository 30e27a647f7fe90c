// shell/deep_json_gui_test.cpp
// Deeply nested JSON from outside never ends the real kavro-desk: a table of
// depths (511, 512, 513 and 1,000,000 levels of arrays and of objects) in
// command arguments, request ids and event payloads, through the control
// socket of the headless program and through the page's bridge in a window
// under Xvfb. What nests up to 512 levels is served; deeper is answered
// "JSON nested deeper than 512 levels", and the program answers on.
#include <gtest/gtest.h>

#include "base/json_parse.h"
#include "shell/desktop_gui_test_fixture.h"
#include "testing/nested_json.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;
using test::eval;
using test::page_shows;

constexpr size_t kDepths[] = {511, 512, 513, 1000000};
constexpr char kTooDeep[] = "JSON nested deeper than 512 levels";

std::string nested(size_t levels, bool objects) { return testing::nested_json(levels, objects); }

std::string describe(const char* where, bool objects, size_t levels) {
  return std::string(where) + (objects ? " objects, " : " arrays, ") + std::to_string(levels) +
         " levels";
}

// The next line of the control socket that is not an event; "<closed>"
// when the program went.
std::string answer(test::ControlSocket& socket) {
  while (std::optional<std::string> line = socket.read_line()) {
    if (line->rfind("{\"event\":", 0) != 0) return *line;
  }
  return "<closed>";
}

TEST(DeepJson, ControlSocketOfTheHeadlessProgram) {
  testing::TempDir dir;
  const auto socket = dir / "control.sock";
  Child desk(test::desk_binary(), {"--headless", "--control-socket", socket.string()},
             test::private_env(dir), dir / "desk");
  test::ControlSocket client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();
  client.set_receive_timeout(30s);  // a silent program fails the test instead of hanging it

  int id = 0;
  for (bool objects : {false, true}) {
    for (size_t levels : kDepths) {
      // Levels count the whole request line: its own object is the first.
      const std::string value = nested(levels - 2, objects);
      const int args_id = ++id;
      const int payload_id = ++id;
      struct Request {
        const char* where;
        std::string line;
        Json deep_answer_id;  // when the line is too deep
      } requests[] = {
          {"args",
           "{\"id\":" + std::to_string(args_id) +
               ",\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"deep\",\"payload\":" + value +
               "}}",
           Json(args_id)},
          {"event payload",
           "{\"id\":" + std::to_string(payload_id) +
               ",\"seam\":\"emit\",\"event\":\"deep\",\"payload\":[" + value + "]}",
           Json(payload_id)},
          // The id itself is the deep part: echoed only while it reads on its own.
          {"id", "{\"cmd\":\"get_app_info\",\"id\":[" + value + "]}",
           levels - 1 <= kMaxJsonDepth ? Json::array({Json::parse(value)}) : Json()},
      };
      for (const Request& r : requests) {
        SCOPED_TRACE(describe(r.where, objects, levels));
        ASSERT_TRUE(client.write_line(r.line)) << desk.err_text();
        const std::string line = answer(client);
        ASSERT_NE(line, "<closed>") << desk.err_text();
        const Json answer = Json::parse(line);
        if (levels > kMaxJsonDepth) {
          EXPECT_EQ(answer, (Json{{"id", r.deep_answer_id}, {"err", kTooDeep}}));
        } else {
          EXPECT_TRUE(answer.contains("ok")) << line.substr(0, 300);
          if (std::string(r.where) == "id") {
            EXPECT_EQ(answer["id"][0], Json::parse(value));
          }
        }
      }
    }
  }
  ASSERT_TRUE(client.write_line(R"({"id":"after","cmd":"get_app_info"})"));
  EXPECT_EQ(Json::parse(answer(client))["id"], "after");
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

TEST(DeepJson, PageBridgeOfTheWindowedProgram) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  // The program's own page, loaded (not the blank one before it).
  ASSERT_TRUE(page_shows(client, "location.protocol + document.readyState", "kavro:complete"))
      << desk.err_text();

  // The page sends what the bridge's invoke() sends: the arguments as JSON
  // text, here built as text so that any depth can be sent.
  eval(client, R"JS(
    window.__nested = (levels, objects) => objects
        ? '{"a":'.repeat(levels - 1) + '{}' + '}'.repeat(levels - 1)
        : '['.repeat(levels) + ']'.repeat(levels);
    window.__answers = {};
    window.__send = (name, command, args) => window.webkit.messageHandlers.kavro
        .postMessage({ cmd: command, args })
        .then((answer) => {
          const reply = JSON.parse(answer);
          window.__answers[name] = 'err' in reply ? reply.err : 'ok';
        }, (e) => { window.__answers[name] = 'rejected: ' + e; });
    null)JS");
  ASSERT_EQ(eval(client, "typeof window.__send"), "function");
  for (bool objects : {false, true}) {
    for (size_t levels : kDepths) {
      // Levels count the arguments: their object is the first.
      const std::string o = objects ? "true" : "false";
      const std::string n = std::to_string(levels - 1);
      const std::string args_name = describe("args", objects, levels);
      const std::string payload_name = describe("event payload", objects, levels);
      eval(client, "window.__send('" + args_name + "', 'get_app_info', '{\"x\":' + __nested(" + n +
                       ", " + o + ") + '}'); null");
      eval(client, "window.__send('" + payload_name +
                       "', 'plugin:event|emit', '{\"event\":\"deep\",\"payload\":' + __nested(" +
                       std::to_string(levels - 1) + ", " + o + ") + '}'); null");
      const Json expected = levels > kMaxJsonDepth ? Json(kTooDeep) : Json("ok");
      for (const std::string& name : {args_name, payload_name}) {
        const std::string read = "window.__answers['" + name + "'] || null";
        EXPECT_TRUE(test::poll_until([&] { return eval(client, read) == expected; }, 20s))
            << name << ": " << eval(client, "window.__answers['" + name + "'] || null") << "\n"
            << desk.err_text();
      }
    }
  }
  // The program and its page live on.
  EXPECT_TRUE(client.command("get_app_info").contains("ok")) << desk.err_text();
  EXPECT_EQ(eval(client, "location.protocol"), "kavro:");
  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

}  // namespace
}  // namespace kavro::shell
