// shell/headless_dispatch_test_fixture.h
// The headless App with a main window and the program's dispatcher (every
// body of this build; fake permission query and opener), for tests that
// drive commands and read back what the framework did: the journal, the tray
// icons, and every event sent to the pages. The test thread is the main
// thread; command() runs the loop until the call is answered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/font_coverage_fake.h"
#include "framework/headless_app.h"
#include "framework/tray_headless.h"
#include "shell/command_bodies.h"
#include "framework/settings_opener_fake.h"
#include "shell/command_permissions_fake.h"
#include "shell/dispatcher.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::shell::test {

class HeadlessDispatchTest : public ::testing::Test {
 protected:
  HeadlessDispatchTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1741338303))),
        services_(clock_, fonts_) {
    framework::AppCore::Options options;
    options.paths = AppPaths::under(temp_.path());
    framework::WindowConfig main;
    main.label = "main";
    main.width = 690;
    main.height = 450;
    options.windows = {main};
    options.hooks.command_handler = [this](framework::App& app) {
      Status installed =
          install_command_bodies(table_, app, services_, DispatcherServices{permissions_, opener_});
      EXPECT_TRUE(installed.ok()) << installed.message();
      return make_command_handler(app, states_, table_);
    };
    app_ = std::make_unique<framework::HeadlessApp>(std::move(options));
    app_->add_event_tap([this](std::string_view event, const OrderedJson& payload) {
      events_.emplace_back(std::string(event), Json(payload));
    });
    EXPECT_TRUE(app_->start().ok());
    app_->run_until_idle();
  }

  // Sends one call as the page of `window` would and answers its answer
  // (asynchronous commands answer from the runtime's threads).
  Result<Json> command(const std::string& name, Json args = Json::object(),
                       const std::string& window = "main") {
    struct Answers {
      std::mutex mu;  // guards list
      std::vector<Result<Json>> list;
    };
    auto answers = std::make_shared<Answers>();
    auto count = [answers] {
      std::lock_guard lock(answers->mu);
      return answers->list.size();
    };
    framework::Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.window = window;
    inv.reply = [answers](Result<OrderedJson> r) {
      std::lock_guard lock(answers->mu);
      answers->list.push_back(Result<Json>(r));
    };
    app_->invoke(std::move(inv));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count() == 0 && std::chrono::steady_clock::now() < end) {
      app_->run_until_idle();
      if (count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app_->run_until_idle();
    std::lock_guard lock(answers->mu);
    if (answers->list.size() != 1) return Error("no single answer");
    return answers->list.front();
  }

  framework::HeadlessTray* tray(const std::string& id = "main-tray") {
    return dynamic_cast<framework::HeadlessTray*>(app_->tray(id));
  }

  // Events sent to every page, or to one, in order.
  std::vector<std::pair<std::string, Json>> events_named(const std::string& name) const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  testing::TempDir temp_;
  testing::FakeClock clock_;
  framework::FakeFontCoverage fonts_;  // every sign covered until a test says otherwise
  FakePermissionService permissions_;
  framework::RecordingSettingsOpener opener_;
  Services services_;
  AppStates& states_ = services_.states;
  CommandTable table_;
  std::vector<std::pair<std::string, Json>> events_;  // main thread and taps
  std::unique_ptr<framework::HeadlessApp> app_;       // last: goes first
};

}  // namespace kavro::shell::test
