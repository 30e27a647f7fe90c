// shell/window_events_test.cpp
// The exit policy on the headless realisation, row by row: each window event
// and run event, with and without a live session; and a close of the main
// window whose tray answers later, with what may come before the answer.
#include "shell/window_events.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "framework/headless_app.h"
#include "shell/main_window.h"

namespace kavro::shell {
namespace {

using framework::HeadlessApp;
using framework::ShowingAnswer;

// The asks of a tray that answers only when the test says so.
using HeldAsks = std::vector<ShowingAnswer>;

// Holds every ask for the tray's showing answer in the shared list instead of answering it, so the
// test decides when each close's answer comes and in what order.
class HeldTray final : public framework::TrayIcon {
 public:
  HeldTray(std::string id, std::shared_ptr<HeldAsks> asks)
      : id_(std::move(id)), asks_(std::move(asks)) {}
  std::string id() const override { return id_; }
  Status set_menu(framework::TrayMenu) override { return Status::Ok(); }
  Status set_tooltip(std::string) override { return Status::Ok(); }
  // The answer is only stored here; the test calls it later through `answer` in the close test.
  void ask_showing(ShowingAnswer answer) override { asks_->push_back(std::move(answer)); }

 private:
  const std::string id_;
  // Shared with TestApp and the test body, so asks made after the tray was created are still
  // reachable by the test.
  const std::shared_ptr<HeldAsks> asks_;
};

// The headless App, with a tray whose answers the test holds when it asks.
class TestApp final : public HeadlessApp {
 public:
  TestApp(Options options, std::shared_ptr<HeldAsks> held)
      : HeadlessApp(std::move(options)), held_(std::move(held)) {}

 protected:
  // With no held list, the tray is HeadlessApp's own, so tests that pass no list get the
  // framework's tray unchanged.
  Result<std::unique_ptr<framework::TrayIcon>> make_tray(
      framework::TrayIconOptions options) override {
    if (!held_) return HeadlessApp::make_tray(std::move(options));
    return std::unique_ptr<framework::TrayIcon>(std::make_unique<HeldTray>(options.id, held_));
  }

 private:
  const std::shared_ptr<HeldAsks> held_;
};

// The bool parameter is whether a live session runs, so every TEST_P below runs once with a
// session and once without.
class ExitPolicy : public ::testing::TestWithParam<bool> {
 protected:
  // Builds an App whose hooks are the exit policy with recording doubles; its
  // tray (when made) holds its answers in `held` when given.
  void start(std::vector<std::string> labels = {"main", "about"},
             std::shared_ptr<HeldAsks> held = nullptr) {
    session_ = GetParam();
    ExitPolicyDeps deps;
    // Reads session_ at each call, so the handlers see the value start() set from GetParam().
    deps.has_active_session = [this] { return session_; };
    // Guarded by mu_ like closed_owners_, since island() may read it while another thread writes.
    deps.set_recording_island_visible = [this](framework::App&, bool visible) {
      std::lock_guard lock(mu_);
      island_.push_back(visible);
    };
    // close_owner runs on the asynchronous runtime, not the main thread, so it locks and wakes
    // closed_owners_after_wait.
    deps.close_owner = [this](const std::string& label) {
      std::lock_guard lock(mu_);
      closed_owners_.push_back(label);
      owner_closed_.notify_all();
    };
    // Holds the focus-lost check instead of running it kFocusCheckDelay later, so a test runs it
    // exactly when it calls run_delayed_checks.
    deps.after_focus_delay = [this](std::function<void()> check) {
      delayed_.push_back(std::move(check));
    };
    deps.log = [this](LogLevel level, const std::string& text) {
      // A warning "window destroyed: about" is kept as "WARN window destroyed: about"; any level
      // other than info or warn is kept as ERROR.
      logs_.push_back((level == LogLevel::kInfo   ? "INFO "
                       : level == LogLevel::kWarn ? "WARN "
                                                  : "ERROR ") +
                      text);
    };
    framework::AppCore::Options options;
    // deps is copied into each hook, and its members reach this fixture through the captured this.
    options.hooks.window_event = [deps](framework::App& app, framework::Window& w,
                                        framework::WindowEvent& e) {
      handle_window_event(app, w, e, deps);
    };
    options.hooks.run_event = [deps](framework::App& app, framework::RunEvent& e) {
      handle_run_event(app, e, deps);
    };
    for (auto& label : labels) {
      framework::WindowConfig config;
      config.label = label;
      // Only main starts focused, so focusing another window later is main's loss of focus and
      // queues a delayed check.
      config.focused = label == "main";
      options.windows.push_back(config);
    }
    // An App from an earlier case of the same test is destroyed before the next one is built.
    app_.reset();
    app_ = std::make_unique<TestApp>(std::move(options), std::move(held));
    ASSERT_TRUE(app_->start().ok());
    // Start-up may already call the island or log, so both records are cleared and each test sees
    // only what its own steps cause.
    app_->run_until_idle();
    island_.clear();
    logs_.clear();
  }

  // Runs the focus-lost checks that the delay runner holds, as their thread would.
  void run_delayed_checks() {
    // The moved-from vector is in a valid but unspecified state, so it is cleared explicitly
    // before the held checks run.
    auto checks = std::move(delayed_);
    delayed_.clear();
    for (auto& check : checks) check();
  }

  // close_owner may run after run_until_idle returns, so this waits up to 30 seconds for `count`
  // labels; on timeout it returns what has come and the caller's comparison fails instead of
  // hanging.
  std::vector<std::string> closed_owners_after_wait(size_t count) {
    std::unique_lock lock(mu_);
    owner_closed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return closed_owners_.size() >= count; });
    return closed_owners_;
  }

  std::vector<bool> island() {
    std::lock_guard lock(mu_);
    return island_;
  }

  bool session_ = false;
  std::mutex mu_;  // guards island_, closed_owners_
  std::condition_variable owner_closed_;
  std::vector<bool> island_;
  std::vector<std::string> closed_owners_;
  // The checks handed to after_focus_delay, kept until run_delayed_checks runs or a test clears
  // them.
  std::vector<std::function<void()>> delayed_;
  std::vector<std::string> logs_;
  std::unique_ptr<HeadlessApp> app_;  // last: its threads stop before the doubles go
};

// With a tray created, closing main hides it without minimising it, whether or not a session runs.
TEST_P(ExitPolicy, ClosingMainHidesItAndNeverQuits) {
  start();
  framework::TrayIconOptions tray;
  tray.id = "main-tray";
  ASSERT_TRUE(app_->create_tray(tray).ok());
  ASSERT_TRUE(app_->window("main")->close().ok());
  app_->run_until_idle();
  ASSERT_NE(app_->window("main"), nullptr);  // refused close: still there
  EXPECT_FALSE(app_->window_state("main")->visible);
  EXPECT_FALSE(app_->exited());
  // Only during a session is the island shown, once; without one set_recording_island_visible is
  // never called.
  EXPECT_EQ(island(), session_ ? std::vector<bool>{true} : std::vector<bool>{});
  EXPECT_TRUE(logs_.empty());
}

// With no tray made, the close ends with main still visible but minimised.
TEST_P(ExitPolicy, ClosingMainWithoutATrayMinimisesIt) {
  start();  // no tray icon: nothing could bring a hidden window back
  ASSERT_TRUE(app_->window("main")->close().ok());
  app_->run_until_idle();
  ASSERT_NE(app_->window("main"), nullptr);
  EXPECT_TRUE(app_->window_state("main")->visible);
  EXPECT_TRUE(app_->window_state("main")->minimized);
  EXPECT_FALSE(app_->exited());
  EXPECT_EQ(island(), session_ ? std::vector<bool>{true} : std::vector<bool>{});
}

// The tray's answer comes after the close, on the main loop. The latest
// close's answer decides; one that comes after `main` was asked back, or
// after it went, changes nothing.
TEST_P(ExitPolicy, AClosesOutcomeWaitsForTheTraysAnswerAndStandsOnlyIfStillWanted) {
  // kFirstShown and kFirstNotShown answer the oldest held ask; kLastShown answers the newest.
  enum class Step { kClose, kShowMain, kDestroyMain, kFirstShown, kFirstNotShown, kLastShown };
  enum class Main { kShown, kHidden, kMinimised, kGone };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Main main;
  };
  // In "closed again, the later answer first", two closes make two asks: the newer one's shown
  // answer hides main, and the older one's not-shown answer, arriving after it, no longer stands,
  // so main stays hidden instead of being minimised.
  const std::vector<Case> cases = {
      {"a host shows the icon", {Step::kClose, Step::kLastShown}, Main::kHidden},
      {"no host shows it", {Step::kClose, Step::kFirstNotShown}, Main::kMinimised},
      {"shown again before the answer",
       {Step::kClose, Step::kShowMain, Step::kLastShown},
       Main::kShown},
      {"closed again, the answers in order",
       {Step::kClose, Step::kClose, Step::kFirstNotShown, Step::kLastShown},
       Main::kHidden},
      {"closed again, the later answer first",
       {Step::kClose, Step::kClose, Step::kLastShown, Step::kFirstNotShown},
       Main::kHidden},
      {"closed, shown and closed again",
       {Step::kClose, Step::kShowMain, Step::kClose, Step::kFirstShown, Step::kLastShown},
       Main::kHidden},
      {"gone before the answer", {Step::kClose, Step::kDestroyMain, Step::kLastShown}, Main::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own held list and its own App, so asks from one case never reach the
    // next.
    auto held = std::make_shared<HeldAsks>();
    start({"main", "about"}, held);
    framework::TrayIconOptions tray;
    tray.id = "main-tray";
    ASSERT_TRUE(app_->create_tray(tray).ok());
    // The chosen ask is erased before it is called, so the final held->empty() shows that every
    // close's ask was answered.
    const auto answer = [&](bool first, Status shown) {
      ASSERT_FALSE(held->empty());
      // end() - 1 is the newest ask; the assertion above guarantees it exists.
      auto it = first ? held->begin() : held->end() - 1;
      ShowingAnswer give = std::move(*it);
      held->erase(it);
      give(std::move(shown));
    };
    for (Step step : c.steps) {
      switch (step) {
        case Step::kClose:
          // The close is refused at once: until an answer comes, main stays visible, unminimised,
          // and the island is untouched.
          ASSERT_TRUE(app_->window("main")->close().ok());
          app_->run_until_idle();
          // Refused at once; nothing more until the answer comes.
          ASSERT_NE(app_->window("main"), nullptr);
          EXPECT_TRUE(app_->window_state("main")->visible);
          EXPECT_FALSE(app_->window_state("main")->minimized);
          EXPECT_TRUE(island().empty());
          break;
        case Step::kShowMain:
          show_main_window(*app_);
          break;
        case Step::kDestroyMain:
          ASSERT_TRUE(app_->window("main")->destroy().ok());
          break;
        case Step::kFirstShown:
          answer(true, Status::Ok());
          break;
        case Step::kFirstNotShown:
          // An Unavailable status is the not-shown answer, which leads to minimising when it still
          // stands.
          answer(true, Unavailable("the StatusNotifierWatcher has no host registered"));
          break;
        case Step::kLastShown:
          answer(false, Status::Ok());
          break;
      }
      app_->run_until_idle();
    }
    EXPECT_TRUE(held->empty());
    // Asserted even in the kGone case, so the headless state of main is expected to outlive its
    // destroy.
    const std::optional<framework::HeadlessWindowState> main = app_->window_state("main");
    ASSERT_TRUE(main.has_value());
    switch (c.main) {
      case Main::kShown:
        EXPECT_TRUE(main->visible && !main->minimized);
        break;
      case Main::kHidden:
        EXPECT_FALSE(main->visible);
        break;
      case Main::kMinimised:
        EXPECT_TRUE(main->visible && main->minimized);
        break;
      case Main::kGone:
        EXPECT_EQ(app_->window("main"), nullptr);
        break;
    }
    // The island is shown only when an answer stood, leaving main hidden or minimised, and only
    // during a session; a late answer shows nothing.
    const bool outcome = c.main == Main::kHidden || c.main == Main::kMinimised;
    EXPECT_EQ(island(), session_ && outcome ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_FALSE(app_->exited());
  }
}

// Any window other than main is destroyed when closed, and close_owner gets its label.
TEST_P(ExitPolicy, ClosingAnotherWindowDestroysItAndClosesItsConnections) {
  start();
  ASSERT_TRUE(app_->window("about")->close().ok());
  app_->run_until_idle();
  EXPECT_EQ(app_->window("about"), nullptr);
  EXPECT_EQ(closed_owners_after_wait(1), std::vector<std::string>{"about"});
  // Closed or destroyed, every window's end is a warning.
  EXPECT_EQ(logs_, std::vector<std::string>{"WARN window destroyed: about"});
  EXPECT_TRUE(island().empty());
  EXPECT_FALSE(app_->exited());  // main is still there
}

// Focusing about makes main lose focus and queues a check that finds main not minimised;
// refocusing main then hides the island in both parameter cases.
TEST_P(ExitPolicy, MainGainingFocusHidesTheIsland) {
  start();
  ASSERT_TRUE(app_->window("about")->set_focus().ok());
  app_->run_until_idle();
  // Drops whatever the focus change to about recorded, so only the delayed check and main's
  // refocus are judged.
  island_.clear();
  run_delayed_checks();  // main lost focus but is not minimised: no island
  EXPECT_TRUE(island().empty());
  ASSERT_TRUE(app_->window("main")->set_focus().ok());
  app_->run_until_idle();
  EXPECT_EQ(island(), std::vector<bool>{false});  // with or without a session
}

// Minimising main queues exactly one delayed check, and the island is shown only once that check
// runs, during a session.
TEST_P(ExitPolicy, MinimisingMainShowsTheIslandAfterTheDelayDuringASession) {
  start();
  ASSERT_TRUE(app_->window("main")->minimize().ok());
  app_->run_until_idle();
  EXPECT_TRUE(island().empty());  // not before the delay
  ASSERT_EQ(delayed_.size(), 1u);
  run_delayed_checks();
  EXPECT_EQ(island(), session_ ? std::vector<bool>{true} : std::vector<bool>{});
}

// The check queued by the minimise runs only after main was destroyed, and shows nothing.
TEST_P(ExitPolicy, TheDelayedCheckStopsWhenMainIsGone) {
  start();
  ASSERT_TRUE(app_->window("main")->minimize().ok());
  app_->run_until_idle();
  ASSERT_TRUE(app_->window("main")->destroy().ok());
  island_.clear();
  run_delayed_checks();
  EXPECT_TRUE(island().empty());
}

TEST_P(ExitPolicy, FocusOfOtherWindowsChangesNothing) {
  start({"main", "about", "feedback"});
  ASSERT_TRUE(app_->window("about")->set_focus().ok());
  app_->run_until_idle();
  // main already lost focus to about, so the feedback window's focus and minimise must queue
  // nothing of their own.
  delayed_.clear();  // main's own loss of focus
  island_.clear();
  ASSERT_TRUE(app_->window("feedback")->set_focus().ok());
  ASSERT_TRUE(app_->window("feedback")->minimize().ok());
  app_->run_until_idle();
  EXPECT_TRUE(delayed_.empty());
  EXPECT_TRUE(island().empty());
}

// With about still open, destroying main makes no exit request, so the program keeps running.
TEST_P(ExitPolicy, DestroyingMainClosesItsConnectionsAndLogs) {
  start();
  ASSERT_TRUE(app_->window("main")->destroy().ok());
  app_->run_until_idle();
  EXPECT_EQ(closed_owners_after_wait(1), std::vector<std::string>{"main"});
  EXPECT_EQ(logs_, std::vector<std::string>{"WARN window destroyed: main"});
  EXPECT_FALSE(app_->exited());  // "about" is left
}

// An exit with a code proceeds even during a session and shows no island.
TEST_P(ExitPolicy, AnExplicitQuitAlwaysEndsTheProgram) {
  start();
  app_->exit(0);
  app_->run_until_idle();
  EXPECT_TRUE(app_->exited());
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(logs_, (std::vector<std::string>{"INFO Exit requested (explicit code: 0)",
                                             "INFO App exiting"}));
  EXPECT_TRUE(island().empty());
}

// Destroying both windows makes an exit request without a code: during a session it is refused, an
// error is logged and the island is shown; otherwise the program exits with code 0.
TEST_P(ExitPolicy, AllWindowsGoneEndsTheProgramUnlessASessionRuns) {
  start();
  ASSERT_TRUE(app_->window("about")->destroy().ok());
  ASSERT_TRUE(app_->window("main")->destroy().ok());
  app_->run_until_idle();
  std::vector<std::string> expected = {"WARN window destroyed: about",
                                       "WARN window destroyed: main",
                                       "INFO Exit requested (explicit code: none)"};
  if (session_) {
    expected.push_back(
        "ERROR Blocking app exit: all windows were destroyed while a recording session is active "
        "\xE2\x80\x94 keeping the capture alive (webview crash recovery)");
    EXPECT_FALSE(app_->exited());
    EXPECT_EQ(island(), std::vector<bool>{true});
  } else {
    expected.push_back("INFO App exiting");
    EXPECT_TRUE(app_->exited());
    EXPECT_EQ(app_->exit_code(), 0);
  }
  EXPECT_EQ(logs_, expected);
}

// A refused exit leaves no lasting refusal: the later exit(3) proceeds. Without a session the
// program already exited with 0, so the code stays 0.
TEST_P(ExitPolicy, ARefusedExitIsJudgedAfreshNextTime) {
  start({"main"});
  ASSERT_TRUE(app_->window("main")->destroy().ok());
  app_->run_until_idle();
  EXPECT_EQ(app_->exited(), !session_);
  app_->exit(3);  // the tray's quit, during the session too
  app_->run_until_idle();
  EXPECT_TRUE(app_->exited());
  EXPECT_EQ(app_->exit_code(), session_ ? 3 : 0);
}

// Reopen brings main back visible, unminimised and focused, though it was minimised, hidden and
// another window had focus.
TEST_P(ExitPolicy, ReopenShowsUnminimisesAndFocusesMain) {
  start();
  ASSERT_TRUE(app_->window("main")->minimize().ok());
  ASSERT_TRUE(app_->window("main")->hide().ok());
  ASSERT_TRUE(app_->window("about")->set_focus().ok());
  app_->run_until_idle();
  island_.clear();
  app_->reopen();
  app_->run_until_idle();
  auto main = app_->window_state("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
}

INSTANTIATE_TEST_SUITE_P(LiveSession, ExitPolicy, ::testing::Bool(), [](const auto& info) {
  return info.param ? "DuringASession" : "WithoutASession";
});

// with_defaults supplies the real set_recording_island_visible, which is judged here by the
// "recording-island" window's visibility.
TEST(ExitPolicyDefaults, TheIslandWindowStandsInForMain) {
  framework::AppCore::Options options;
  ExitPolicyDeps deps = with_defaults({});
  deps.has_active_session = [] { return true; };
  // The delayed focus checks run here, before the App goes away, instead of
  // on detached threads that could outlive it.
  auto delayed = std::make_shared<std::vector<std::function<void()>>>();
  deps.after_focus_delay = [delayed](std::function<void()> check) {
    delayed->push_back(std::move(check));
  };
  options.hooks.window_event = [deps](framework::App& app, framework::Window& w,
                                      framework::WindowEvent& e) {
    handle_window_event(app, w, e, deps);
  };
  for (const char* label : {"main", "recording-island"}) {
    framework::WindowConfig config;
    config.label = label;
    // Only main starts visible; the island window starts hidden.
    config.visible = std::string(label) == "main";
    options.windows.push_back(config);
  }
  HeadlessApp app(std::move(options));
  ASSERT_TRUE(app.start().ok());
  // No tray exists, so the close minimises main, and with a session the island window becomes
  // visible.
  ASSERT_TRUE(app.window("main")->close().ok());
  app.run_until_idle();
  EXPECT_TRUE(app.window_state("recording-island")->visible);
  ASSERT_TRUE(app.window("main")->set_focus().ok());
  app.run_until_idle();
  EXPECT_FALSE(app.window_state("recording-island")->visible);
  // The remaining checks run while the App still exists, and their work is drained from the main
  // loop.
  for (auto& check : *delayed) check();
  app.run_until_idle();
}

}  // namespace
}  // namespace kavro::shell
