// feishu/bot_start_test.cpp
// The bot's start beside a secret store that cannot be reached, on fake time:
// a bot that is off never asks the store; a bot that is on says why in its
// status, asks again with doubling pauses and starts once the store answers;
// a start or stop ends the wait; failures that asking again cannot cure end
// it at once. A bot that is on says "connecting" while the start reads its
// secret. And a save whose reload the store did not answer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "feishu/bot_lifecycle.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/fake_task_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::feishu {
namespace {

using std::chrono::seconds;

const Status kSilentKeyring = secrets::storage_unavailable(
    "the Secret Service did not answer within 25 s");
const Status kSilentBus =
    secrets::storage_unavailable("the session bus did not answer within 25 s");

// The fake store, which notes the bot's state each time it is read.
class WatchedBackend final : public secrets::SecretBackend {
 public:
  explicit WatchedBackend(const FeishuHandle& handle) : handle_(handle) {}
  Result<std::optional<std::string>> read(std::string_view account) override {
    states_.push_back(handle_.status_snapshot().state);
    return fake.read(account);
  }
  Status write(std::string_view account, std::string_view secret) override {
    return fake.write(account, secret);
  }
  Status erase(std::string_view account) override { return fake.erase(account); }
  // The states the reads saw, since the last call.
  std::vector<std::string> take_states() { return std::exchange(states_, {}); }

  testing::FakeSecretBackend fake;

 private:
  const FeishuHandle& handle_;
  std::vector<std::string> states_;  // one test thread
};

// Public: the table rows below act on the fixture.
class BotStartTest : public ::testing::Test {
 public:
  BotStartTest()
      : app_(temp_.path()),
        handle_(clock_),
        env_{handle_, [this] { return secrets_.get(); }, clock_, "http://127.0.0.1:9/", &timers_,
             &blocking_} {
    auto backend = std::make_unique<WatchedBackend>(handle_);
    watched_ = backend.get();
    backend_ = &backend->fake;
    secrets_ = std::make_unique<secrets::SecretStore>(std::move(backend));
    EXPECT_TRUE(secrets_->secret_set(secrets::kFeishuAppSecretAccount, "sec").ok());
  }

  void settings(bool enabled) {
    ASSERT_TRUE(
        save_config_file(app_.paths(), FeishuConfig{.app_id = "cli_a", .enabled = enabled}).ok());
  }
  // Moves time on by `d` and runs the checks that fell due (a loop they
  // start stays parked).
  void pass(seconds d) {
    timers_.advance(d);
    for (size_t n = blocking_.pending(); n > 0; --n) blocking_.run_next();
  }
  FeishuStatus status() const { return handle_.status_snapshot(); }

  testing::TempDir temp_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  FeishuHandle handle_;
  testing::FakeTaskRunner timers_{clock_};
  testing::FakeTaskRunner blocking_{clock_};  // a started loop stays parked here
  WatchedBackend* watched_;
  testing::FakeSecretBackend* backend_;
  std::unique_ptr<secrets::SecretStore> secrets_;
  FeishuEnv env_;
};

TEST_F(BotStartTest, ABotThatIsOffNeverAsksTheStore) {
  settings(false);
  backend_->fail_with(kSilentKeyring);
  testing::LogCapture log;
  spawn(app_, env_);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO][kavro_desk::feishu] [feishu] bot disabled at startup \u2014 "
                             "not starting"}));
  EXPECT_EQ(status().state, "disabled");
  EXPECT_EQ(timers_.delayed(), 0u);
  EXPECT_TRUE(watched_->take_states().empty());
  EXPECT_TRUE(app_.emitted().empty());
}

// The feishu-state events so far, as their states.
std::vector<std::string> states_emitted(const testing::FakeApp& app) {
  std::vector<std::string> states;
  for (const auto& [event, payload] : app.emitted()) {
    if (event == "feishu-state") states.push_back(payload.value("state", ""));
  }
  return states;
}

// A bot that is on is "connecting" from the moment its start reads the
// secret, never "disabled" meanwhile, whatever the read comes to; a start
// that does not go on ends "disabled".
TEST_F(BotStartTest, ABotThatIsOnSaysConnectingWhileItsSecretIsRead) {
  struct Case {
    const char* name;
    Status failure;
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {"read", Status::Ok(), {"connecting", "connecting"}},
      {"a silent keyring", kSilentKeyring, {"connecting", "error"}},
      {"a silent bus", kSilentBus, {"connecting", "error"}},
      {"no secret", FailedPrecondition("none"), {"connecting", "disabled"}},
      {"the program ending",
       Cancelled("the program is ending: the session bus had not answered"),
       {"connecting", "disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app(temp_.path());
    settings(true);
    backend_->fail_with(Status::Ok());
    if (c.failure.code() == StatusCode::kFailedPrecondition) {
      ASSERT_TRUE(secrets_->secret_delete(secrets::kFeishuAppSecretAccount).ok());
    } else {
      backend_->fail_with(c.failure);
    }
    spawn(app, env_);
    EXPECT_EQ(watched_->take_states(), std::vector<std::string>{"connecting"});
    EXPECT_EQ(states_emitted(app), c.states);
    stop_bot(app, env_, std::nullopt);
    backend_->fail_with(Status::Ok());
    ASSERT_TRUE(secrets_->secret_set(secrets::kFeishuAppSecretAccount, "sec").ok());
    pass(seconds(600));
    blocking_.run_all();
  }
}

// The status names what did not answer; the store is asked again after 5,
// 10, 20 s...; one log line for the episode; the bot starts once it answers.
TEST_F(BotStartTest, ABotThatIsOnWaitsForTheStoreAndStartsOnceItAnswers) {
  for (const Status& silent : {kSilentKeyring, kSilentBus}) {
    SCOPED_TRACE(silent.message());
    stop_bot(app_, env_, std::nullopt);
    settings(true);
    backend_->fail_with(silent);
    testing::LogCapture log;
    spawn(app_, env_);
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().error, silent.message());
    EXPECT_EQ(status().reason, std::nullopt);
    pass(seconds(4));
    EXPECT_EQ(blocking_.pending(), 0u);
    pass(seconds(1));  // asked again at 5 s
    EXPECT_EQ(status().error, silent.message());
    pass(seconds(9));
    pass(seconds(1));  // and at 5 + 10 s
    EXPECT_EQ(timers_.delayed(), 1u);
    backend_->fail_with(Status::Ok());
    pass(seconds(19));
    EXPECT_EQ(status().state, "error");
    pass(seconds(1));  // at 5 + 10 + 20 s: the store answers
    EXPECT_EQ(status().state, "connecting");
    EXPECT_EQ(status().error, std::nullopt);
    EXPECT_EQ(timers_.delayed(), 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[WARN][kavro_desk::feishu] [feishu] enabled but not starting yet: " +
                      silent.message() + "; the secret store is asked again until it answers",
                  "[INFO][kavro_desk::feishu] [feishu] the secret store answered \u2014 starting "
                  "WS session"}));
  }
}

TEST_F(BotStartTest, ThePausesDoubleUpToFiveMinutes) {
  settings(true);
  backend_->fail_with(kSilentKeyring);
  spawn(app_, env_);
  int asked = 0;
  for (int pause : {5, 10, 20, 40, 80, 160, 300, 300}) {
    pass(seconds(pause - 1));
    EXPECT_EQ(blocking_.pending(), 0u) << pause;
    timers_.advance(seconds(1));
    EXPECT_EQ(blocking_.run_all(), 1u) << pause;
    ++asked;
  }
  EXPECT_EQ(asked, 8);
}

// A start or stop, a switch turned off, or a failure that asking again
// cannot cure ends the wait.
TEST_F(BotStartTest, TheWaitEnds) {
  struct Case {
    const char* name;
    std::function<void(BotStartTest&)> act;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"stopped", [](BotStartTest& t) { stop_bot(t.app_, t.env_, std::nullopt); }, "disabled"},
      {"switched off in the file", [](BotStartTest& t) { t.settings(false); }, "disabled"},
      {"a keyring left locked",
       [](BotStartTest& t) {
         t.backend_->fail_with(
             Unavailable("The system keyring did not unlock: the keyring prompt was dismissed"));
       },
       "error"},
      {"the program ending",
       [](BotStartTest& t) {
         t.backend_->fail_with(Cancelled("the program is ending: the keyring had not answered"));
       },
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_bot(app_, env_, std::nullopt);
    settings(true);
    backend_->fail_with(kSilentKeyring);
    spawn(app_, env_);
    ASSERT_EQ(status().state, "error");
    c.act(*this);
    pass(seconds(5));
    EXPECT_EQ(status().state, c.state);
    pass(seconds(600));
    EXPECT_EQ(timers_.delayed(), 0u);
    EXPECT_EQ(blocking_.pending(), 0u);
  }
}

// At the start: a missing secret is said and not waited for; the program's
// end is said without naming what did not answer.
TEST_F(BotStartTest, StartFailuresThatAreNotWaitedFor) {
  struct Case {
    Status failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {FailedPrecondition("none"),
       "[WARN][kavro_desk::feishu] [feishu] enabled but not starting: Feishu App Secret is not "
       "configured"},
      {Cancelled("the program is ending: the keyring had not answered"),
       "[INFO][kavro_desk::feishu] [feishu] bot not started: the program is ending: the keyring "
       "had not answered"},
      {Cancelled("the program is ending: the session bus had not answered"),
       "[INFO][kavro_desk::feishu] [feishu] bot not started: the program is ending: the session "
       "bus had not answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    settings(true);
    if (c.failure.code() == StatusCode::kFailedPrecondition) {
      backend_->fail_with(Status::Ok());
      ASSERT_TRUE(secrets_->secret_delete(secrets::kFeishuAppSecretAccount).ok());
    } else {
      backend_->fail_with(c.failure);
    }
    testing::LogCapture log;
    spawn(app_, env_);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(status().state, "disabled");
    EXPECT_EQ(timers_.delayed(), 0u);
  }
}

// A running loop that meets a silent store at a reconnect waits the same way.
TEST_F(BotStartTest, TheLoopWaitsForTheStoreToo) {
  settings(true);
  backend_->fail_with(kSilentBus);
  start_bot(app_, env_);
  blocking_.run_all();  // the loop's attempt
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().error, kSilentBus.message());
  backend_->fail_with(Status::Ok());
  pass(seconds(5));
  EXPECT_EQ(status().state, "connecting");
}

// A save whose reload the store does not answer: the file holds the new
// settings, the answer says so, and the bot follows the saved switch.
TEST_F(BotStartTest, ASaveTheStoreDoesNotAnswerForKeepsTheSettings) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "switched on" : "switched off");
    backend_->fail_with(kSilentKeyring);
    Result<FeishuConfig> saved = feishu_config_save(
        app_, env_, FeishuConfig{.app_id = " cli_new ", .target_chat_id = "oc_1", .enabled = enabled},
        std::nullopt);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "The settings were saved, but whether an App Secret is kept could not be read: " +
                  kSilentKeyring.message());
    Result<FeishuConfig> file = load_config_file(app_.paths());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->app_id, "cli_new");
    EXPECT_EQ(file->target_chat_id, "oc_1");
    EXPECT_EQ(file->enabled, enabled);
    EXPECT_EQ(status().state, enabled ? "error" : "disabled");
    backend_->fail_with(Status::Ok());
    pass(seconds(5));
    EXPECT_EQ(status().state, enabled ? "connecting" : "disabled");
    EXPECT_EQ(secrets_->secret_get(secrets::kFeishuAppSecretAccount).value(), "sec");
    stop_bot(app_, env_, std::nullopt);
  }
}

}  // namespace
}  // namespace kavro::feishu
