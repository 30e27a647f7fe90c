// shell/dispatcher_test_fixture.h
// A dispatcher over a fake App for tests: the production table with the
// dispatcher's and the bot's bodies (fake permission query, recording opener),
// the program's services on a fake clock, a window "main" and a registered
// card manager. call() sends one
// invocation and, for an asynchronous command, runs its task; call_waiting()
// also waits for an answer that comes from the blocking pool.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "framework/font_coverage_fake.h"
#include "framework/settings_opener_fake.h"
#include "shell/command_permissions_fake.h"
#include "shell/commands_feishu.h"
#include "shell/dispatcher.h"
#include "shell/services.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::shell {

// 2025-01-31T08:15:09.007Z
inline constexpr std::chrono::milliseconds kClockStart{1738311309007};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : clock_(std::chrono::system_clock::time_point(kClockStart)),
        app_(temp_.path()),
        services_(clock_, fonts_) {
    app_.add_window("main");
    states_.register_recording_card(std::make_shared<card::RecordingCardManager>());
    Status installed = install_dispatcher_bodies(
        table_, DispatcherServices{permissions_, opener_, std::chrono::seconds(10)});
    EXPECT_TRUE(installed.ok()) << installed.message();
    installed = install_feishu_bodies(table_, services_);
    EXPECT_TRUE(installed.ok()) << installed.message();
    handler_ = make_command_handler(app_, states_, table_);
  }

  // Every answer a call received (normally exactly one).
  struct Outcome {
    bool handled = false;
    std::vector<Result<Json>> answers;
  };

  // The answers of one call, safe to read while a thread of the blocking
  // pool gives them.
  class AnswerLog {
   public:
    void add(Result<Json> answer) {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(answer));
      came_.notify_all();
    }
    size_t count() const {
      std::lock_guard lock(mu_);
      return answers_.size();
    }
    // Waits until an answer has come.
    void wait_for_one() const {
      std::unique_lock lock(mu_);
      came_.wait(lock, [this] { return !answers_.empty(); });
    }
    // Waits until an answer has come or `slice` has passed; whether one has.
    bool wait_for_one(std::chrono::milliseconds slice) const {
      std::unique_lock lock(mu_);
      return came_.wait_for(lock, slice, [this] { return !answers_.empty(); });
    }

   private:
    mutable std::mutex mu_;  // guards answers_
    mutable std::condition_variable came_;
    std::vector<Result<Json>> answers_;
  };

  // Sends the call without running any queued task; answers land in `out`.
  bool send(const std::string& name, std::variant<Json, framework::RawBody> payload,
            std::shared_ptr<std::vector<Result<Json>>> out, const std::string& window = "main") {
    return send_replying(name, std::move(payload), window,
                         [out](Result<OrderedJson> r) { out->push_back(Result<Json>(r)); });
  }
  // The same, the answers landing in `log` from any thread.
  bool send(const std::string& name, std::variant<Json, framework::RawBody> payload,
            std::shared_ptr<AnswerLog> log) {
    return send_replying(name, std::move(payload), "main",
                         [log](Result<OrderedJson> r) { log->add(Result<Json>(r)); });
  }
  bool send_replying(const std::string& name, std::variant<Json, framework::RawBody> payload,
                     const std::string& window, framework::ReplyFn reply) {
    framework::Invocation invocation;
    invocation.command = name;
    invocation.payload = std::move(payload);
    invocation.window = window;
    invocation.headers = {{"Content-Type", "application/octet-stream"}};
    invocation.reply = std::move(reply);
    return handler_(std::move(invocation));
  }

  // Sends the call and runs the asynchronous runtime's queue to its end.
  Outcome call_all(const std::string& name, std::variant<Json, framework::RawBody> payload,
                   const std::string& window = "main") {
    auto out = std::make_shared<std::vector<Result<Json>>>();
    Outcome outcome;
    outcome.handled = send(name, std::move(payload), out, window);
    app_.async_queue().run_all();
    outcome.answers = *out;
    return outcome;
  }

  // The one answer of a known command.
  Result<Json> call(const std::string& name, std::variant<Json, framework::RawBody> payload,
                    const std::string& window = "main") {
    Outcome outcome = call_all(name, std::move(payload), window);
    EXPECT_TRUE(outcome.handled) << name;
    if (outcome.answers.size() != 1) {
      ADD_FAILURE() << name << " answered " << outcome.answers.size() << " times";
      return Error("no single answer");
    }
    return outcome.answers.front();
  }

  // One answer as the page receives it (members in the body's order), and
  // whether it came from another thread than the caller's.
  struct WaitedAnswer {
    Result<OrderedJson> answer = Error("no answer");
    bool from_other_thread = false;
  };

  // Sends the call, runs the asynchronous runtime's queue and waits for the
  // answer, which a body on the blocking pool gives from there. A call that
  // is not answered within a minute fails the test instead of hanging it.
  WaitedAnswer call_waiting(const std::string& name, Json payload) {
    auto promise = std::make_shared<std::promise<WaitedAnswer>>();
    std::future<WaitedAnswer> future = promise->get_future();
    const std::thread::id caller = std::this_thread::get_id();
    framework::Invocation invocation;
    invocation.command = name;
    invocation.payload = std::move(payload);
    invocation.window = "main";
    invocation.reply = [promise, caller](Result<OrderedJson> r) {
      promise->set_value(WaitedAnswer{std::move(r), std::this_thread::get_id() != caller});
    };
    EXPECT_TRUE(handler_(std::move(invocation))) << name;
    app_.async_queue().run_all();
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return future.get();
  }

  kavro::testing::TempDir temp_;
  kavro::testing::FakeClock clock_;
  framework::FakeFontCoverage fonts_;
  // Before app_, so that they outlive the tasks of its blocking pool.
  FakePermissionService permissions_;
  framework::RecordingSettingsOpener opener_;
  kavro::testing::FakeApp app_;
  Services services_;
  AppStates& states_ = services_.states;
  CommandTable table_;
  framework::CommandHandler handler_;
};

}  // namespace kavro::shell
