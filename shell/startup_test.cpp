// shell/startup_test.cpp
#include "shell/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/font_coverage_fake.h"
#include "framework/headless_app.h"
#include "live/session_folder.h"
#include "live/session_recovery.h"
#include "shell/app_state.h"
#include "shell/services.h"
#include "store/record_store.h"
#include "store/recording_record.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {
namespace fs = std::filesystem;

struct OptionsCase {
  std::vector<std::string> args;
  bool headless;
  std::optional<std::string> socket;
};

TEST(ParseStartupOptions, EachSeamIsOffUnlessItsFlagIsGiven) {
  const std::vector<OptionsCase> cases = {
      {{}, false, std::nullopt},
      {{"--headless"}, true, std::nullopt},
      {{"--control-socket", "/tmp/s"}, false, "/tmp/s"},
      {{"--control-socket=/tmp/s", "--headless"}, true, "/tmp/s"},
  };
  for (const auto& c : cases) {
    Result<StartupOptions> options = parse_startup_options(c.args);
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(options->headless, c.headless);
    EXPECT_FALSE(options->automation);
    EXPECT_EQ(options->control_socket
                  ? std::optional<std::string>(options->control_socket->string())
                  : std::nullopt,
              c.socket);
  }
}

TEST(ParseStartupOptions, AutomationIsItsOwnSwitch) {
  Result<StartupOptions> options = parse_startup_options({"--automation", "--headless"});
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_TRUE(options->automation);
  EXPECT_TRUE(options->headless);
}

TEST(ParseStartupOptions, RefusesWhatItDoesNotKnow) {
  EXPECT_EQ(parse_startup_options({"--control-socket"}).error(), "--control-socket needs a path");
  EXPECT_EQ(parse_startup_options({"--control-socket", ""}).error(),
            "--control-socket needs a path");
  EXPECT_EQ(parse_startup_options({"--Headless"}).error(), "unknown argument: --Headless");
  EXPECT_EQ(parse_startup_options({"--automation=1"}).error(), "unknown argument: --automation=1");
  EXPECT_EQ(parse_startup_options({"file.txt"}).error(), "unknown argument: file.txt");
}

// The threads that libraries keep for the process (GLib's main and D-Bus
// workers, its thread pool's, which libsecret's calls start, dconf's
// GSettings backend's, which the calendar's source registry starts, and
// libecal's D-Bus thread) are not reported at exit; a thread of the
// program's own still running is, named or not (an unnamed one carries the
// program's name).
TEST(ReportThreadsLeft, NamesTheProgramsOwnThreadsAndNotTheLibraries) {
  std::ifstream own_comm("/proc/self/comm");
  std::string program;
  std::getline(own_comm, program);
  const std::vector<std::string> library = {
      "gmain", "gdbus", "pool", "pool-kavro-desk", "pool-spawner", "dconf worker", "libecal-dbus"};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int named = 0;
  std::vector<std::thread> threads;
  // nullptr: a thread that keeps the name it inherited.
  std::vector<const char*> names;
  for (const std::string& name : library) names.push_back(name.c_str());
  names.push_back("kavro-call");
  names.push_back(nullptr);
  for (const char* name : names) {
    threads.emplace_back([&, name] {
      if (name != nullptr) pthread_setname_np(pthread_self(), name);
      std::unique_lock lock(mu);
      ++named;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return named == static_cast<int>(names.size()); });
  }
  ::testing::internal::CaptureStderr();
  report_threads_left();
  const std::string said = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  const std::string head = "kavro-desk: 2 threads still running at exit: ";
  ASSERT_EQ(said.rfind(head, 0), 0u) << said;
  std::vector<std::string> reported;
  std::istringstream listed(said.substr(head.size(), said.size() - head.size() - 1));
  for (std::string name; std::getline(listed, name, ',');) {
    reported.push_back(name.substr(name.find_first_not_of(' ')));
  }
  std::sort(reported.begin(), reported.end());
  std::vector<std::string> own = {"kavro-call", program};
  std::sort(own.begin(), own.end());
  EXPECT_EQ(reported, own) << said;
}

// Two reads of the calendar's access left waiting on a silent calendar
// service are one name in the quit's log line, with their count.
TEST(LeftBehindLine, NamesEachCallOnceWithHowManyInTheOrderFirstLeft) {
  const std::string start = "The program ends without waiting for ";
  const std::string end = ", which had not answered";
  const struct {
    std::vector<std::string> calls;
    std::string named;
  } cases[] = {
      {{"the calendar's access"}, "the calendar's access"},
      {{"the calendar's access", "the calendar's access"}, "the calendar's access (2 calls)"},
      {{"the calendar's save", "the calendar's access", "the calendar's save", "the keyring's read",
        "the calendar's save"},
       "the calendar's save (3 calls), the calendar's access, the keyring's read"},
  };
  for (const auto& c : cases) EXPECT_EQ(left_behind_line(c.calls), start + c.named + end);
}

TEST(BuildContext, RunsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  manifest::AppContext context = build_context_on_own_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
    other_thread = !pthread_equal(caller, pthread_self());
    return manifest::build_app_context();
  });
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-context");
  EXPECT_TRUE(other_thread);
}

TEST(BuildContextDeathTest, AFailedBuildWritesOneLineAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_own_thread(
                  []() -> manifest::AppContext { throw std::runtime_error("invalid version: x"); }),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation: invalid version: x");
}

struct LaterState {
  int value = 5;
};

TEST(ProgramServices, AppStateStartsIdle) {
  const SystemClock clock;
  const framework::FakeFontCoverage fonts;
  Services services(clock, fonts);
  AppState* state = &services.states.app_state();
  EXPECT_EQ(state->tray_ui(), (TrayUiState{0, false, false}));
  EXPECT_FALSE(state->model_download_running());
  EXPECT_FALSE(state->webdav_sync_running());
  EXPECT_EQ(services.store.secret_store(), nullptr);  // until the setup hook opens it
  EXPECT_FALSE(services.window_effects.get().has_value());
  EXPECT_FALSE(services.audio_editor.busy());
}

// Deleting a live record takes its session folder along, but not while the
// session is being saved or re-processed: then the record and folder stay.
TEST(ProgramServices, ARecordsSessionFolderInUseIsNotDeleted) {
  const SystemClock clock;
  const framework::FakeFontCoverage fonts;
  Services services(clock, fonts);
  testing::TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  Result<fs::path> folder = live::session_folder(app, "s1");
  ASSERT_TRUE(folder.ok()) << folder.error();
  testing::write_file(*folder / "master.wav", "wav");
  ASSERT_TRUE(store::save_store_value(app, store::kRecordingStore,
                                      Json{{"id", "local:live:s1"}, {"liveSessionId", "s1"}})
                  .ok());
  live::LiveTranslationManager& live = services.states.live_translation();
  ASSERT_TRUE(live.begin_saving("s1"));
  EXPECT_EQ(services.transcription.remove(app, "local:live:s1").message(),
            live::kDiscardActiveMessage);
  EXPECT_TRUE(fs::exists(*folder / "master.wav"));
  EXPECT_TRUE(store::get_store_value(app, store::kRecordingStore, "local:live:s1")->has_value());
  live.end_saving("s1");
  ASSERT_TRUE(live.begin_reprocessing("s1"));
  EXPECT_EQ(services.transcription.remove(app, "local:live:s1").message(),
            live::kDeleteWhileReprocessingMessage);
  EXPECT_TRUE(fs::exists(*folder / "master.wav"));

  live.end_saving("s1");
  ASSERT_TRUE(services.transcription.remove(app, "local:live:s1").ok());
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(store::get_store_value(app, store::kRecordingStore, "local:live:s1")->has_value());
}

TEST(FrameworkState, OneObjectPerTypeRegisteredOnce) {
  framework::HeadlessApp app({});
  ASSERT_TRUE(app.manage(std::make_shared<LaterState>()));
  LaterState* later = app.state<LaterState>();
  ASSERT_NE(later, nullptr);
  // A second registration of a type changes nothing.
  EXPECT_FALSE(app.manage(std::make_shared<LaterState>()));
  EXPECT_EQ(app.state<LaterState>(), later);
  EXPECT_EQ(app.state<int>(), nullptr);
}

TEST(AppStateFlags, ASecondBeginIsRefusedUntilTheFirstEnds) {
  AppState state;
  EXPECT_TRUE(state.try_begin_webdav_sync());
  EXPECT_FALSE(state.try_begin_webdav_sync());
  EXPECT_FALSE(state.model_download_running());  // the flags are separate
  state.end_webdav_sync();
  EXPECT_TRUE(state.try_begin_webdav_sync());
}

}  // namespace
}  // namespace kavro::shell
