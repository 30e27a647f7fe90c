// shell/stopped_keyring_desk_test.cpp
// The real kavro-desk (--headless) beside a real GNOME Keyring on a private
// session bus, with the keyring daemon or the bus daemon stopped (SIGSTOP):
// a keyring, or a bus, that takes every call and never answers. The commands
// that need the keyring wait for it off the event loop and then fail with
// the storage's own words while every other command answers; the start does
// not wait for it; a quit ends the desk with code 0; a silent keyring is
// never taken for a machine without one, so no file store is made and the
// next run reads the keyring's secrets again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "shell/desktop_app_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/require_tools.h"
#include "testing/secret_service_bus.h"
#include "testing/stopped_process.h"
#include "testing/websocket_server.h"

namespace kavro::shell::test {
namespace {

constexpr char kSilentKeyring[] =
    "Couldn't access platform secure storage: the Secret Service did not answer within 25 s";
constexpr char kKeyringEnding[] = "the program is ending: the keyring had not answered";
constexpr char kKeyringGone[] =
    "Couldn't access platform secure storage: the Secret Service is not running";

// A private bus with a GNOME Keyring on it, and desks run one after the
// other beside it, their secrets in "auto" mode.
class StoppedKeyringDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send", "dbus-monitor");
    auto bus = testing::PrivateSessionBus::start(dir_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
    auto keyring = testing::start_gnome_keyring(*bus_, dir_ / "keyring");
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    keyring_ = std::make_unique<ChildProcess>(std::move(keyring).value());
  }

  // A new desk (the earlier one, if any, ended first) whose socket answers.
  void start_desk(const std::string& name, const Env& extra = {}) {
    desk_.reset();
    Env env{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"KAVRO_SECRET_STORE", "auto"},
            {"GSETTINGS_BACKEND", "memory"}};
    for (const auto& [key, value] : extra) env[key] = value;
    desk_ = std::make_unique<LiveDesk>(desk_binary(), dir_, env, name);
    ASSERT_TRUE(desk_->connect());
  }

  void stop_keyring() {
    stopped_.push_back(std::make_unique<testing::StoppedProcess>(keyring_->pid()));
  }
  void stop_bus() { stopped_.push_back(std::make_unique<testing::StoppedProcess>(bus_->pid())); }
  // Ends the keyring daemon (SIGTERM) and waits until the bus saw it go.
  void end_keyring() {
    ASSERT_TRUE(keyring_->signal(SIGTERM).ok());
    ASSERT_TRUE(keyring_->wait().ok());
    ASSERT_TRUE(
        testing::eventually([&] { return !bus_->name_has_owner("org.freedesktop.secrets"); }));
  }
  // Starts it again on the same keyring.
  void restart_keyring() {
    auto keyring = testing::start_gnome_keyring(*bus_, dir_ / "keyring");
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    *keyring_ = std::move(keyring).value();
  }
  void let_go() { stopped_.clear(); }

  // Watches the bus (it must answer) for the calls the desk sends.
  void watch_bus() {
    auto monitor = testing::BusMonitor::start(bus_->address());
    ASSERT_TRUE(monitor.ok()) << monitor.error();
    monitor_ = std::move(monitor).value();
  }

  RawControlClient& client() { return desk_->client(); }
  std::string bot_state_now() {
    return client().ok("bot_state", {{"channel", "feishu"}}).value("state", "");
  }
  Child& child() { return desk_->child(); }
  fs::path file_store() const {
    return dir_.path() / "home" / "data" / "com.kavro.tolvimark" / "secrets";
  }
  // The lines of the desks' logs that hold `text`.
  size_t log_lines_with(const std::string& text) const {
    size_t count = 0;
    std::error_code ec;
    const fs::path logs = dir_.path() / "home" / "data" / "com.kavro.tolvimark" / "logs";
    for (const auto& file : fs::directory_iterator(logs, ec)) {
      std::istringstream in(testing::read_file(file.path()));
      for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    }
    return count;
  }

  // The desk ended of itself with code 0 while what was stopped still is.
  void expect_ended() {
    EXPECT_EQ(child().wait_exit(), std::optional<int>(0)) << child().err_text();
    for (const auto& stopped : stopped_) EXPECT_TRUE(stopped->still_stopped());
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  // Let go (SIGCONT) after the desk ends and before the daemons go.
  std::vector<std::unique_ptr<testing::StoppedProcess>> stopped_;
  std::unique_ptr<LiveDesk> desk_;
  std::unique_ptr<testing::BusMonitor> monitor_;

  void TearDown() override {
    desk_.reset();
    let_go();
  }
};

struct KeyringCall {
  const char* cmd;
  Json args;
};
void PrintTo(const KeyringCall& call, std::ostream* out) { *out << call.cmd; }

// Settings and secrets saved while the keyring answers.
void save_old_values(RawControlClient& client) {
  EXPECT_EQ(client.ok("webdav_set_password", {{"password", "old-pw"}}), Json());
  client.ok("feishu_config_save", {{"config", {{"appId", "cli_old"}}}, {"secret", "old-secret"}});
  EXPECT_EQ(client.ok("secure_set_secret", {{"account", "kavro_token"}, {"value", "old"}}), Json());
}

// Four calls at once (the blocking pool's threads): each waits on the
// stopped keyring, and meanwhile the desk answers another command at once.
// Each then fails with the storage's words; after the keyring goes on, every
// secret holds its old value or its new one.
class KeyringCommandsTest : public StoppedKeyringDeskTest,
                            public ::testing::WithParamInterface<std::vector<KeyringCall>> {};

TEST_P(KeyringCommandsTest, EachWaitsOffTheEventLoopAndFailsWithTheStoragesWords) {
  start_desk("desk");
  save_old_values(client());
  watch_bus();
  stop_keyring();
  for (const KeyringCall& call : GetParam()) client().post(call.cmd, call.args);
  ASSERT_TRUE(monitor_->wait_for_text("interface=org.freedesktop.Secret").ok());
  // Answered while all four wait: a held event loop answered it after them.
  EXPECT_TRUE(client().ok("get_app_info").contains("version"));
  EXPECT_TRUE(client().answers_to_others().empty()) << client().answers_to_others()[0].raw;
  for (size_t i = 0; i < GetParam().size(); ++i) {
    std::optional<Line> answer = client().next_posted_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->json.value("err", "").find(kSilentKeyring), std::string::npos) << answer->raw;
  }
  EXPECT_FALSE(fs::exists(file_store()));
  let_go();
  // Whole: the old value, or the new one where a change reached the keyring.
  const Json token = client().ok("secure_get_secret", {{"account", "kavro_token"}});
  EXPECT_TRUE(token == Json("old") || token == Json("new")) << token.dump();
  EXPECT_EQ(client().ok("webdav_config_get").value("hasPassword", false), true);
  EXPECT_EQ(client().ok("feishu_config_get").value("hasSecret", false), true);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KeyringCommandsTest,
    ::testing::Values(
        std::vector<KeyringCall>{
            {"webdav_config_get", Json::object()},
            {"webdav_config_save",
             {{"config", {{"enabled", true}, {"url", "https://dav.example.org/dav"}}}}},
            {"webdav_set_password", {{"password", "new-pw"}}},
            {"feishu_config_get", Json::object()}},
        std::vector<KeyringCall>{
            {"feishu_config_save", {{"config", {{"appId", "cli_new"}}}, {"secret", "new-secret"}}},
            {"feishu_config_reset", Json::object()},
            {"bot_config_get", {{"channel", "feishu"}}},
            {"bot_start", {{"channel", "feishu"}}}},
        std::vector<KeyringCall>{
            {"secure_set_secret", {{"account", "kavro_token"}, {"value", "new"}}},
            {"secure_update_vault_entry", {{"account", "kavro_a"}, {"value", "1"}}},
            {"feishu_bot_start", Json::object()},
            {"bot_reset", {{"channel", "feishu"}}}}),
    [](const ::testing::TestParamInfo<std::vector<KeyringCall>>& info) {
      return "Batch" + std::to_string(info.index);
    });

// A saved setting whose password the keyring did not take is said as such.
TEST_F(StoppedKeyringDeskTest, SavedSettingsAreSaidSavedWhenTheKeyringDoesNotAnswer) {
  start_desk("desk");
  stop_keyring();
  const std::string err =
      client().err("webdav_config_save",
                   {{"config", {{"enabled", true}, {"url", "https://dav.example.org/dav"}}}});
  EXPECT_EQ(err, std::string("The settings were saved, but whether a password is kept could not "
                             "be read: ") +
                     kSilentKeyring);
  let_go();
  const Json settings = client().ok("webdav_config_get");
  EXPECT_EQ(settings.value("url", ""), "https://dav.example.org/dav");
  EXPECT_EQ(settings.value("enabled", false), true);
}

enum class KeyringQuit { kQuitApp, kSigterm };

class QuitDuringAKeyringCallTest : public StoppedKeyringDeskTest,
                                   public ::testing::WithParamInterface<KeyringQuit> {};

// A quit while a keyring call waits ends the desk with code 0, not at the
// call's limit.
TEST_P(QuitDuringAKeyringCallTest, EndsTheDesk) {
  start_desk("desk");
  save_old_values(client());
  watch_bus();
  stop_keyring();
  client().post("webdav_config_get");
  ASSERT_TRUE(monitor_->wait_for_text("interface=org.freedesktop.Secret").ok());
  if (GetParam() == KeyringQuit::kQuitApp) {
    EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
  } else {
    child().signal(SIGTERM);
  }
  expect_ended();
  // Answered, if at all before the socket closed, as cut off by the end.
  for (const Line& answer : client().answers_to_others()) {
    EXPECT_EQ(answer.json.value("err", ""), kKeyringEnding) << answer.raw;
  }
}

INSTANTIATE_TEST_SUITE_P(Quits, QuitDuringAKeyringCallTest,
                         ::testing::Values(KeyringQuit::kQuitApp, KeyringQuit::kSigterm),
                         [](const ::testing::TestParamInfo<KeyringQuit>& info) {
                           return info.param == KeyringQuit::kQuitApp ? "QuitApp" : "Sigterm";
                         });

// The keyring stopped before the start: the desk answers its first command
// before any keyring call answers, a keyring-held secret reads as a failure
// (not as absent), no file store is made, and the next run, with the keyring
// back, reads it.
TEST_F(StoppedKeyringDeskTest, ASilentKeyringAtTheStartIsNotNoKeyring) {
  start_desk("first");
  save_old_values(client());
  stop_keyring();
  start_desk("second");
  client().post("secure_get_secret", {{"account", "kavro_token"}});
  EXPECT_TRUE(client().ok("get_app_info").contains("version"));
  EXPECT_TRUE(client().answers_to_others().empty()) << client().answers_to_others()[0].raw;
  std::optional<Line> secret = client().next_posted_answer();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->json.value("err", ""), kSilentKeyring) << secret->raw;
  EXPECT_FALSE(fs::exists(file_store()));
  let_go();
  start_desk("third");
  EXPECT_EQ(client().ok("secure_get_secret", {{"account", "kavro_token"}}), Json("old"));
  EXPECT_FALSE(fs::exists(file_store()));
}

// The keyring daemon ended and started again on the same keyring, as when a
// password manager that serves the Secret Service is closed and opened
// again: while it is gone every secret call says the Secret Service is not
// running (thirty at once log one line), nothing goes to the file store, and
// the first call once it is back reads its secrets, also with no call in
// between. The quit after it says nothing on the terminal.
TEST_F(StoppedKeyringDeskTest, AKeyringThatEndsAndStartsAgainIsUsedAgain) {
  start_desk("desk");
  save_old_values(client());
  end_keyring();
  for (int i = 0; i < 30; ++i) client().post("secure_get_secret", {{"account", "kavro_token"}});
  for (int i = 0; i < 30; ++i) {
    std::optional<Line> answer = client().next_posted_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->json.value("err", ""), kKeyringGone) << answer->raw;
  }
  EXPECT_EQ(client().err("secure_set_secret", {{"account", "kavro_token"}, {"value", "new"}}),
            kKeyringGone);
  restart_keyring();
  EXPECT_EQ(client().ok("secure_get_secret", {{"account", "kavro_token"}}), Json("old"));
  end_keyring();
  restart_keyring();
  EXPECT_EQ(client().ok("secure_set_secret", {{"account", "kavro_token"}, {"value", "new"}}),
            Json());
  EXPECT_EQ(client().ok("secure_get_secret", {{"account", "kavro_token"}}), Json("new"));
  EXPECT_FALSE(fs::exists(file_store()));
  EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
  expect_ended();
  EXPECT_EQ(child().err_text(), "");
  EXPECT_EQ(log_lines_with("The Secret Service could not be reached"), 1u);
}

// SIGTERM during the start with the keyring or the whole bus stopped ends
// the desk, and a command is answered first.
TEST_F(StoppedKeyringDeskTest, ASigtermDuringTheStartWithTheKeyringOrTheBusStoppedEndsTheDesk) {
  for (const bool whole_bus : {false, true}) {
    SCOPED_TRACE(whole_bus ? "the bus stopped" : "the keyring stopped");
    if (whole_bus) {
      stop_bus();
    } else {
      stop_keyring();
    }
    start_desk(whole_bus ? "bus" : "keyring");
    client().post("secure_get_secret", {{"account", "kavro_token"}});
    EXPECT_TRUE(client().ok("get_app_info").contains("version"));
    EXPECT_TRUE(client().answers_to_others().empty()) << client().answers_to_others()[0].raw;
    child().signal(SIGTERM);
    expect_ended();
    EXPECT_FALSE(fs::exists(file_store()));
    let_go();
  }
}

// The desk's log so far (every run in the test's folder writes to it).
std::string log_text(const testing::TempDir& dir) {
  return desk_log_text(dir.path() / "home" / "data" / "com.kavro.tolvimark");
}
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A bot that is off does not ask the stopped keyring at the start: it says
// so at once, and a quit right after logs no error.
TEST_F(StoppedKeyringDeskTest, ABotThatIsOffDoesNotAskTheKeyringAtTheStart) {
  start_desk("first");
  save_old_values(client());  // the bot's settings: an App ID, switched off
  stop_keyring();
  start_desk("second");
  constexpr char kOff[] = "[feishu] bot disabled at startup";
  ASSERT_TRUE(poll_until([&] { return count_of(log_text(dir_), kOff) == 2; },
                         std::chrono::seconds(20)))
      << log_text(dir_);
  EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
  expect_ended();
  const std::string log = log_text(dir_);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[feishu] failed to load config"), std::string::npos) << log;
}

// The bot's platform on loopback: tenant token, bot info and the endpoint.
struct LoopbackFeishu {
  LoopbackFeishu()
      : rest(std::move(testing::HttpServer::start().value())),
        ws(std::move(testing::WebSocketServer::start().value())) {
    rest->route("/open-apis/auth/v3/tenant_access_token/internal",
                testing::CannedResponse{
                    .body = R"({"code":0,"tenant_access_token":"t-1","expire":7200})"});
    rest->route("/open-apis/bot/v3/info",
                testing::CannedResponse{.body = R"({"code":0,"bot":{"open_id":"ou_bot"}})"});
    rest->route("/callback/ws/endpoint",
                testing::CannedResponse{
                    .body = R"({"code":0,"data":{"URL":")" + ws->url("/ws?service_id=7") +
                            R"(","ClientConfig":{"PingInterval":120}}})"});
  }
  std::unique_ptr<testing::HttpServer> rest;
  std::unique_ptr<testing::WebSocketServer> ws;
};

// A bot that is on and starts beside a stopped keyring, or a stopped bus,
// says so in its state with the store's words (naming what did not answer),
// logs it once, and comes online once the keyring answers again.
TEST_F(StoppedKeyringDeskTest, ABotThatIsOnSaysWhyAndStartsOnceTheKeyringAnswers) {
  LoopbackFeishu feishu;
  const Env platform{{"KAVRO_FEISHU_BASE_URL", feishu.rest->url("")}};
  struct Case {
    bool whole_bus;
    const char* words;
  };
  for (const Case& c :
       {Case{false, kSilentKeyring},
        Case{true, "Couldn't access platform secure storage: the session bus did not answer "
                   "within 25 s"}}) {
    SCOPED_TRACE(c.whole_bus ? "the bus stopped" : "the keyring stopped");
    const std::string name = c.whole_bus ? "bus" : "keyring";
    start_desk(name + "-setup", platform);
    EXPECT_TRUE(client()
                    .ok("feishu_config_save",
                        {{"config", {{"appId", "cli_a"}, {"enabled", true}}}, {"secret", "sec"}})
                    .value("hasSecret", false));
    if (c.whole_bus) {
      stop_bus();
    } else {
      stop_keyring();
    }
    start_desk(name, platform);
    // While the start's read waits the bot is starting, never "disabled".
    ASSERT_TRUE(poll_until([&] { return bot_state_now() == "connecting"; })) << bot_state_now();
    std::optional<Line> failed = client().wait_event(
        "feishu-state", [](const Json& p) { return p.value("state", "") == "error"; },
        std::chrono::seconds(60));
    ASSERT_TRUE(failed.has_value()) << child().err_text();
    for (const Line& event : client().events()) {
      if (event.json.value("event", "") != "feishu-state") continue;
      EXPECT_NE(event.json["payload"].value("state", ""), "disabled") << event.raw;
    }
    EXPECT_EQ(failed->json["payload"].value("error", ""), c.words);
    const Json state = client().ok("bot_state", {{"channel", "feishu"}});
    EXPECT_EQ(state.value("state", ""), "error");
    EXPECT_EQ(state.value("error", ""), c.words);
    let_go();
    std::optional<Line> online = client().wait_event(
        "feishu-state", [](const Json& p) { return p.value("state", "") == "online"; },
        std::chrono::seconds(60));
    ASSERT_TRUE(online.has_value()) << child().err_text();
    const std::string log = log_text(dir_);
    EXPECT_EQ(count_of(log, std::string("[feishu] enabled but not starting yet: ") + c.words), 1u)
        << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }
}

constexpr char kSilentBus[] =
    "Couldn't access platform secure storage: the session bus did not answer within 25 s";

// What was stopped: the keyring daemon or the whole bus, with the words of a
// call it left unanswered and of a quit during one.
struct Stopped {
  bool whole_bus;
  const char* words;
  const char* ending;
};
const Stopped kStoppedKeyring{false, kSilentKeyring, kKeyringEnding};
const Stopped kStoppedBus{true, kSilentBus,
                          "the program is ending: the session bus had not answered"};

// A bot that runs, then the keyring or the bus stops: a save that switches
// it on again cannot read whether a secret is kept, and the answer and the
// bot's state name what did not answer; once it answers, the bot is online.
TEST_F(StoppedKeyringDeskTest, TheBotNamesTheBusOrTheKeyringThatStoppedDuringTheRun) {
  LoopbackFeishu feishu;
  const Env platform{{"KAVRO_FEISHU_BASE_URL", feishu.rest->url("")}};
  for (const Stopped& c : {kStoppedKeyring, kStoppedBus}) {
    SCOPED_TRACE(c.whole_bus ? "the bus stopped" : "the keyring stopped");
    start_desk(c.whole_bus ? "bus" : "keyring", platform);
    client().ok("feishu_config_save",
                {{"config", {{"appId", "cli_a"}, {"enabled", true}}}, {"secret", "sec"}});
    ASSERT_TRUE(client().wait_event(
        "feishu-state", [](const Json& p) { return p.value("state", "") == "online"; },
        std::chrono::seconds(60)));
    if (c.whole_bus) {
      stop_bus();
    } else {
      stop_keyring();
    }
    client().post("feishu_config_save",
                  {{"config", {{"appId", "cli_a"}, {"targetChatId", "oc_1"}, {"enabled", true}}}});
    std::optional<Line> saved = client().next_posted_answer();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->json.value("err", ""),
              std::string("The settings were saved, but whether an App Secret is kept could not "
                          "be read: ") +
                  c.words);
    std::optional<Line> failed = client().wait_event(
        "feishu-state", [](const Json& p) { return p.value("state", "") == "error"; },
        std::chrono::seconds(60));
    ASSERT_TRUE(failed.has_value()) << child().err_text();
    EXPECT_EQ(failed->json["payload"].value("error", ""), c.words);
    let_go();
    ASSERT_TRUE(client().wait_event(
        "feishu-state",
        [&](const Json& p) {
          return p.value("state", "") == "online" &&
                 p.value("updatedAt", "") > failed->json["payload"].value("updatedAt", "");
        },
        std::chrono::seconds(60)))
        << child().err_text();
  }
}

// A quit while the start reads the secret of a bot that is on, beside a
// stopped keyring or bus: the bot was "connecting", the desk ends, and the
// log names what had not answered.
TEST_F(StoppedKeyringDeskTest, AQuitDuringTheBotsStartNamesWhatHadNotAnswered) {
  start_desk("setup");
  client().ok("feishu_config_save",
              {{"config", {{"appId", "cli_a"}, {"enabled", false}}}, {"secret", "sec"}});
  // Switched on in the file alone: the setup's bot stays off.
  testing::write_file(desk_data_dir(dir_.path()) / "feishu" / "config.json",
                      R"({"appId": "cli_a", "enabled": true})");
  for (const Stopped& c : {kStoppedKeyring, kStoppedBus}) {
    SCOPED_TRACE(c.whole_bus ? "the bus stopped" : "the keyring stopped");
    desk_.reset();
    if (c.whole_bus) {
      stop_bus();
    } else {
      watch_bus();
      stop_keyring();
    }
    start_desk(c.whole_bus ? "bus" : "keyring");
    ASSERT_TRUE(poll_until([&] { return bot_state_now() == "connecting"; })) << bot_state_now();
    // The start's read has reached the keyring (a stopped bus shows nothing).
    if (!c.whole_bus) {
      ASSERT_TRUE(monitor_
                      ->wait_for_text("path=/org/freedesktop/secrets; "
                                      "interface=org.freedesktop.DBus.Properties; member=GetAll")
                      .ok());
    }
    EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
    expect_ended();
    const std::string log = log_text(dir_);
    EXPECT_EQ(count_of(log, std::string("[feishu] bot not started: ") + c.ending), 1u) << log;
    let_go();
  }
}

// The bot online, then its settings saved while the keyring is silent: the
// save moves the bot on, so the connection of before closes then rather than
// at its next ping; and a quit, with the keyring still silent or after it
// answered again and the bot came back online on a new connection, ends the
// desk with nothing said of threads left running.
struct SilentSaveCase {
  KeyringQuit quit;
  bool keyring_back;
};
void PrintTo(const SilentSaveCase& c, std::ostream* out) {
  *out << (c.quit == KeyringQuit::kQuitApp ? "quit_app" : "SIGTERM")
       << (c.keyring_back ? " after the keyring answered again" : " with the keyring silent");
}

class QuitAfterASilentSaveTest : public StoppedKeyringDeskTest,
                                 public ::testing::WithParamInterface<SilentSaveCase> {};

TEST_P(QuitAfterASilentSaveTest, LeavesNoThreadRunning) {
  LoopbackFeishu feishu;
  const auto closed = [&feishu](size_t connection) {
    return feishu.ws->wait_until(
        [connection](const std::vector<testing::WsReceived>& received) {
          return std::any_of(received.begin(), received.end(), [&](const auto& r) {
            return r.connection == connection && r.kind == testing::WsReceived::Kind::kClose;
          });
        },
        std::chrono::seconds(60));
  };
  const auto online = [this] {
    return client().ok("bot_state", {{"channel", "feishu"}}).value("state", "") == "online";
  };
  start_desk("desk", {{"KAVRO_FEISHU_BASE_URL", feishu.rest->url("")}});
  client().ok("feishu_config_save",
              {{"config", {{"appId", "cli_a"}, {"enabled", true}}}, {"secret", "sec"}});
  ASSERT_TRUE(poll_until(online)) << child().err_text();
  stop_keyring();
  EXPECT_NE(client()
                .err("bot_config_save",
                     {{"channel", "feishu"}, {"config", {{"appId", "cli_a"}, {"enabled", true}}}})
                .find(kSilentKeyring),
            std::string::npos);
  // Pinged every 120 s: a close before then is the save's.
  EXPECT_TRUE(closed(0));
  if (GetParam().keyring_back) {
    let_go();
    ASSERT_TRUE(feishu.ws->wait_for_connections(2, std::chrono::seconds(60)));
    ASSERT_TRUE(poll_until(online)) << child().err_text();
  }
  if (GetParam().quit == KeyringQuit::kQuitApp) {
    EXPECT_EQ(client().command("quit_app").json.value("ok", Json("<no answer>")), Json());
  } else {
    child().signal(SIGTERM);
  }
  expect_ended();
  EXPECT_EQ(child().err_text().find("threads still running"), std::string::npos)
      << child().err_text();
}

INSTANTIATE_TEST_SUITE_P(
    Quits, QuitAfterASilentSaveTest,
    ::testing::Values(SilentSaveCase{KeyringQuit::kQuitApp, false},
                      SilentSaveCase{KeyringQuit::kSigterm, false},
                      SilentSaveCase{KeyringQuit::kQuitApp, true},
                      SilentSaveCase{KeyringQuit::kSigterm, true}),
    [](const ::testing::TestParamInfo<SilentSaveCase>& info) {
      return std::string(info.param.quit == KeyringQuit::kQuitApp ? "QuitApp" : "Sigterm") +
             (info.param.keyring_back ? "AfterTheKeyringAnswers" : "WithTheKeyringSilent");
    });

}  // namespace
}  // namespace kavro::shell::test
