// framework/control_socket_test.cpp
// The control socket over a real Unix socket, in front of a headless App whose
// loop runs on a thread of its own.
#include "framework/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "base/json_parse.h"
#include "framework/bridge_script.h"
#include "framework/headless_app.h"
#include "testing/eventually.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

// A line-oriented client of the control socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval tv{20, 0};  // a hang fails the test instead of blocking it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& line) {
    ASSERT_EQ(::write(fd_, line.data(), line.size()), ssize_t(line.size()));
  }
  std::string line() {
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return "<closed>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The answer to request `id`, skipping event lines (kept in events()).
  Json answer(int id) {
    for (;;) {
      std::string text = line();
      if (text == "<closed>") return Json("<closed>");
      Json j = Json::parse(text);
      if (j.contains("event")) {
        events_.push_back(j);
      } else if (j.value("id", -1) == id) {
        return j;
      }
    }
  }
  std::vector<Json>& events() { return events_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::vector<Json> events_;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppCore::Options options;
    WindowConfig main;
    main.label = "main";
    options.windows.push_back(main);
    main.label = "about";
    options.windows.push_back(main);
    options.hooks.command_handler = [](App& app) {
      return [&app](Invocation inv) {
        if (inv.command == "echo") {
          if (auto* raw = std::get_if<RawBody>(&inv.payload)) {
            inv.reply(Json{{"bytes", raw->bytes.size()}, {"window", inv.window}});
          } else {
            inv.reply(Json{{"args", std::get<Json>(inv.payload)}, {"window", inv.window}});
          }
          return true;
        }
        if (inv.command == "ping_event") {
          app.emit("kavro://test-event", Json{{"from", "core"}});
          inv.reply(Json(nullptr));
          return true;
        }
        return false;
      };
    };
    // A seam of the program itself, asked after the framework's.
    options.hooks.seam = [](App&, const Json& request, const ReplyFn& reply) {
      if (request["seam"] != "program_echo") return false;
      reply(Json{{"seen", request.value("n", 0)}});
      return true;
    };
    app_ = std::make_unique<HeadlessApp>(std::move(options));
    auto socket = ControlSocket::start(path_, *app_);
    ASSERT_TRUE(socket.ok()) << socket.error();
    socket_ = std::move(socket).value();
    loop_ = std::thread([this] { app_->run(); });
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    socket_.reset();
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "control.sock";
  std::unique_ptr<HeadlessApp> app_;
  std::unique_ptr<ControlSocket> socket_;
  std::thread loop_;
};

TEST_F(ControlSocketTest, SocketIsPrivateToItsUser) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlSocketTest, RequestsBecomeInvocationsAndAnswersCarryTheirId) {
  Client client(path_);
  ASSERT_TRUE(client.connected());
  client.send(R"({"id":1,"window":"main","cmd":"echo","args":{"b":2,"a":1}})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":1,"ok":{"args":{"a":1,"b":2},"window":"main"}})");
  client.send(R"({"id":"two","cmd":"echo"})"
              "\n");  // window and args default
  EXPECT_EQ(client.line(), R"({"id":"two","ok":{"args":{},"window":"main"}})");
  client.send(R"({"id":3,"window":"about","cmd":"echo","bytes":[1,2,255]})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":3,"ok":{"bytes":3,"window":"about"}})");
}

TEST_F(ControlSocketTest, FailuresAreAnsweredAsText) {
  Client client(path_);
  client.send(R"({"id":1,"cmd":"get_app_info"})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":1,"err":"Command get_app_info not found"})");
  client.send("not json\n");
  EXPECT_EQ(client.line(), R"({"id":null,"err":"request is not a JSON object"})");
  client.send(R"({"id":2,"cmd":7})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":2,"err":"request needs a string `cmd` or `seam`"})");
  client.send(R"({"id":3,"cmd":"echo","bytes":[256]})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":3,"err":"`bytes` must be an array of integers 0..255"})");
  client.send(R"({"id":4,"seam":"nothing"})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":4,"err":"unknown seam: nothing"})");
  // The connection still serves after all that.
  client.send(R"({"id":5,"cmd":"echo"})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":5,"ok":{"args":{},"window":"main"}})");
}

TEST_F(ControlSocketTest, EveryConnectionReceivesEmittedEvents) {
  Client first(path_);
  Client second(path_);
  first.send(R"({"id":1,"cmd":"ping_event"})"
             "\n");
  EXPECT_EQ(first.answer(1)["ok"], Json(nullptr));
  // The event may come before or after the answer; it comes to both.
  while (first.events().empty()) first.events().push_back(Json::parse(first.line()));
  EXPECT_EQ(first.events()[0],
            (Json{{"event", "kavro://test-event"}, {"payload", {{"from", "core"}}}}));
  EXPECT_EQ(second.line(), R"({"event":"kavro://test-event","payload":{"from":"core"}})");
}

TEST_F(ControlSocketTest, SeamsDriveTheWindowsAndReadTheJournal) {
  Client client(path_);
  client.send(R"({"id":1,"seam":"close","window":"about"})"
              "\n");
  EXPECT_EQ(client.answer(1)["ok"], Json(nullptr));
  client.send(R"({"id":2,"seam":"journal","window":"about"})"
              "\n");
  Json journal = client.answer(2)["ok"];
  ASSERT_TRUE(journal.is_array());
  std::vector<std::string> ops;
  for (const Json& e : journal) {
    if (e.contains("op")) ops.push_back(e["op"]);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"create", "close", "destroyed"}));
  client.send(R"({"id":4,"seam":"windows"})"
              "\n");
  EXPECT_EQ(client.answer(4)["ok"].size(), 1u);  // only main is left
  client.send(R"({"id":3,"seam":"emit","event":"kavro://test-event","payload":[1]})"
              "\n");
  EXPECT_EQ(client.answer(3)["ok"], Json(nullptr));
  client.send(R"({"id":5,"seam":"program_echo","n":7})"
              "\n");
  EXPECT_EQ(client.answer(5)["ok"], (Json{{"seen", 7}}));
}

std::string nested(size_t levels, bool objects) { return testing::nested_json(levels, objects); }

TEST_F(ControlSocketTest, DeepRequestsAreRefusedAndTheSocketLives) {
  // Levels count the whole request line: its own object is the first.
  enum class Where { kArgs, kId, kPayload };
  struct Case {
    Where where;
    bool objects;
    size_t levels;
  };
  std::vector<Case> cases;
  for (Where where : {Where::kArgs, Where::kId, Where::kPayload}) {
    for (bool objects : {false, true}) {
      for (size_t levels : {511u, 512u, 513u, 1000000u}) cases.push_back({where, objects, levels});
    }
  }
  Client client(path_);
  ASSERT_TRUE(client.connected());
  int n = 0;
  for (const Case& c : cases) {
    const int id = ++n;
    const std::string inner = nested(c.levels - 1, c.objects);
    const std::string event = "kavro://deep-" + std::to_string(id);
    std::string request;
    switch (c.where) {
      case Where::kArgs:
        request = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"echo\",\"args\":" + inner + "}";
        break;
      case Where::kId:
        request = "{\"cmd\":\"echo\",\"id\":" + inner + "}";
        break;
      case Where::kPayload:
        request = "{\"id\":" + std::to_string(id) + ",\"seam\":\"emit\",\"event\":\"" + event +
                  "\",\"payload\":" + inner + "}";
        break;
    }
    SCOPED_TRACE(std::string(c.where == Where::kArgs ? "args"
                             : c.where == Where::kId ? "id"
                                                     : "payload") +
                 (c.objects ? " objects, " : " arrays, ") + std::to_string(c.levels) + " levels");
    client.send(request + "\n");
    // The answer, after any event lines.
    Json reply;
    Json seen_event;
    for (;;) {
      std::string line = client.line();
      ASSERT_NE(line, "<closed>");
      Json j = Json::parse(line);
      if (!j.contains("event")) {
        reply = std::move(j);
        if (c.where != Where::kPayload || c.levels > kMaxJsonDepth || !seen_event.is_null()) break;
      } else if (j["event"] == event) {
        seen_event = std::move(j);
        if (!reply.is_null()) break;
      }
    }
    if (c.levels > kMaxJsonDepth) {
      // The id is echoed whenever it reads on its own (the line's object is
      // one level more than the id).
      Json echoed = id;
      if (c.where == Where::kId) {
        echoed = c.levels - 1 <= kMaxJsonDepth ? Json::parse(inner) : Json(nullptr);
      }
      EXPECT_EQ(reply, (Json{{"id", echoed}, {"err", "JSON nested deeper than 512 levels"}}));
      continue;
    }
    const Json expected = Json::parse(inner);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 200);
    switch (c.where) {
      case Where::kArgs:
        EXPECT_EQ(reply["ok"]["args"], expected);
        break;
      case Where::kId:
        EXPECT_EQ(reply["id"], expected);
        break;
      case Where::kPayload:
        EXPECT_EQ(seen_event["payload"], expected);
        break;
    }
  }
  // Still serving, on this connection and on a new one.
  client.send(R"({"id":"after","cmd":"echo"})"
              "\n");
  EXPECT_EQ(client.line(), R"({"id":"after","ok":{"args":{},"window":"main"}})");
  Client again(path_);
  again.send(R"({"id":1,"cmd":"echo"})"
             "\n");
  EXPECT_EQ(again.line(), R"({"id":1,"ok":{"args":{},"window":"main"}})");
}

TEST(ControlSocketStart, RefusesToReplaceAFileThatIsNotASocket) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "keep me");
  AppCore::Options options;
  HeadlessApp app(std::move(options));
  auto socket = ControlSocket::start(dir / "file", app);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), "control socket " + (dir / "file").string() +
                                ": a file that is not a socket is in the way");
  EXPECT_EQ(testing::read_file(dir / "file"), "keep me");
}

TEST(ControlSocketStart, ReplacesAStaleSocketAndRemovesItsOwnOnStop) {
  testing::TempDir dir;
  const auto path = dir / "c.sock";
  AppCore::Options options;
  HeadlessApp app(std::move(options));
  {
    auto first = ControlSocket::start(path, app);
    ASSERT_TRUE(first.ok());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  auto second = ControlSocket::start(path, app);
  EXPECT_TRUE(second.ok()) << second.error();
}

}  // namespace
}  // namespace kavro::framework

namespace kavro::framework {
namespace {

TEST_F(ControlSocketTest, ChannelMessagesStreamInOrderUntilTheWindowIsGone) {
  Client client(path_);
  // The windows are made once the loop runs.
  Window* about = nullptr;
  ASSERT_TRUE(testing::eventually([&] { return (about = app_->window("about")) != nullptr; }));
  // Channel lines go to the connections already accepted; one answered request
  // shows this one is.
  client.send(R"({"id":0,"cmd":"echo"})"
              "\n");
  ASSERT_EQ(client.answer(0)["ok"]["window"], "main");
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(about->send_channel(7, OrderedJson{{"n", n}}).ok());
  }
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(client.line(),
              R"({"channel":7,"window":"about","message":{"n":)" + std::to_string(n) + "}}");
  }
  client.send(R"({"id":1,"seam":"destroy","window":"about"})"
              "\n");
  EXPECT_EQ(client.answer(1)["ok"], Json(nullptr));
  EXPECT_EQ(about->send_channel(7, OrderedJson{{"n", 3}}).message(), "window destroyed: about");
  EXPECT_EQ(control_channel_line(2, "main", OrderedJson("\xff")),
            "{\"channel\":2,\"window\":\"main\",\"message\":\"\xef\xbf\xbd\"}\n");
  EXPECT_EQ(channel_delivery_script(9, OrderedJson{{"b", "\u2028"}}),
            R"(window.__KAVRO__&&window.__KAVRO__._channel(9,{"b":"\u2028"});)");
}

}  // namespace
}  // namespace kavro::framework
