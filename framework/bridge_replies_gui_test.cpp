// framework/bridge_replies_gui_test.cpp
// Late answers through the real window: the GTK module loaded into this test
// program under a private Xvfb, a small page of its own, and test commands
// that answer 1 to 60 s later from the blocking pool and from the
// asynchronous runtime. Hundreds of calls are in flight at once, with quiet
// stretches longer than WebKit keeps its script context for answers, while
// another window reloads its page and a third is closed with calls pending.
// Every call of the living page must get its own answer, and nothing may
// crash. The test thread runs the main loop; a driver thread runs the story.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "framework/gtk_module.h"
#include "testing/eventually.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

using namespace std::chrono_literals;

// A private X server on a display number it picks itself (-displayfd).
class BridgeTestDisplay {
 public:
  explicit BridgeTestDisplay(const std::filesystem::path& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{program.string(), "-displayfd", fd_text, "-screen", "0",
                                  "1024x768x24",    "-nolisten",  "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // keeps it open across exec
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    timeval tv{30, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    while (pid_ > 0 && ::select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 &&
           ::read(fds[0], &c, 1) == 1 && c != '\n') {
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~BridgeTestDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The page: fire(cmd, delay, n) makes one call and checks that its answer is
// its own; tally counts them. The script is a file of its own: the page's
// policy runs no inline script.
constexpr char kBridgeTestPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script src="/page.js"></script></head>
<body><p>calls</p></body></html>)HTML";

constexpr char kBridgeTestScript[] = R"JS(
window.tally = { sent: 0, right: 0, wrong: [] };
window.fire = (cmd, delay, n) => {
  tally.sent++;
  return invoke(cmd, { delay, n }).then((v) => {
    if (v && v.n === n && v.text === 'answer ' + n + ' \u00e9\u4e2d') tally.right++;
    else tally.wrong.push(JSON.stringify(v));
  }, (e) => { tally.wrong.push('rejected: ' + String(e)); });
};
)JS";

class BridgeTestAssets : public AssetSource {
 public:
  std::optional<Asset> get(std::string_view key) const override {
    if (key == "/index.html") return Asset{kBridgeTestPage, "text/html"};
    if (key == "/page.js") return Asset{kBridgeTestScript, "text/javascript"};
    return std::nullopt;
  }
};

// Test commands: "slow_blocking" and "slow_async" answer {"n", "text"} after
// args.delay ms from the blocking pool or the asynchronous runtime.
struct SlowCommands {
  std::atomic<int> answered{0};

  CommandHandler handler(App& app) {
    return [this, &app](Invocation inv) {
      const bool blocking = inv.command == "slow_blocking";
      if (!blocking && inv.command != "slow_async") return false;
      const Json args = std::get<Json>(inv.payload);
      const auto delay = std::chrono::milliseconds(args.value("delay", 0));
      const int n = args.value("n", -1);
      TaskRunner& runner = blocking ? app.blocking_pool() : app.async_runtime();
      runner.post_after(delay, [this, n, reply = std::move(inv.reply)] {
        reply(OrderedJson{{"n", n}, {"text", "answer " + std::to_string(n) + " \u00e9\u4e2d"}});
        answered.fetch_add(1);
      });
      return true;
    };
  }
};

// Runs `script` in the page of `label` from a thread other than the main
// one and answers its result (an error text as {"error": ...}).
Json eval_page(AppCore& app, const std::string& label, const std::string& script) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto answer = promise->get_future();
  app.main_loop().post([&app, label, script, promise] {
    app.handle_seam(Json{{"seam", "eval"}, {"window", label}, {"script", script}},
                    [promise](Result<OrderedJson> r) {
                      promise->set_value(r.ok() ? Json(*r) : Json{{"error", r.error()}});
                    });
  });
  if (answer.wait_for(30s) != std::future_status::ready) return Json{{"error", "no answer"}};
  return answer.get();
}

bool page_ready(AppCore& app, const std::string& label) {
  return testing::eventually(
      [&] { return eval_page(app, label, "typeof fire === 'function'") == Json(true); }, 30s);
}

TEST(BridgeRepliesGui, LateAnswersReachTheirCallsAndOutliveReloadsAndClosedWindows) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  BridgeTestDisplay display(*testing::find_program("Xvfb"));
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  BridgeTestAssets assets;
  SlowCommands slow;
  AppCore::Options options;
  options.blocking_threads = 4;
  options.async_threads = 2;
  options.hooks.command_handler = [&slow](App& app) { return slow.handler(app); };
  for (const char* label : {"main", "reloading", "closing"}) {
    WindowConfig window;
    window.label = label;
    window.width = 320;
    window.height = 240;
    options.windows.push_back(window);
  }
  Result<std::unique_ptr<AppCore>> made = load_gtk_app(KAVRO_GTK_MODULE, options, assets);
  ASSERT_TRUE(made.ok()) << made.status().message();
  AppCore& app = **made;

  constexpr int kMainCalls = 200;
  constexpr int kReloadCalls = 20;
  constexpr int kClosingCalls = 10;
  Json tally;
  std::string failure;
  std::thread driver([&] {
    for (const char* label : {"main", "reloading", "closing"}) {
      if (!page_ready(app, label)) {
        failure = std::string("the page of ") + label + " did not load";
        app.exit(1);
        return;
      }
    }
    // Every call leaves at once; half answer from each runner.
    std::string burst = "for (let i = 0; i < " + std::to_string(kMainCalls) + "; i++) {";
    burst += " const delays = [1000, 20000, 38000, 56000];";
    burst += " fire(i % 2 ? 'slow_async' : 'slow_blocking', delays[i % 4] + (i * 37) % 4000, i); }";
    burst += " true";
    eval_page(app, "main", burst);
    eval_page(app, "reloading",
              "for (let i = 0; i < " + std::to_string(kReloadCalls) +
                  "; i++) fire(i % 2 ? 'slow_async' : 'slow_blocking', 1500 + i * 1000, i); true");
    eval_page(app, "closing",
              "for (let i = 0; i < " + std::to_string(kClosingCalls) +
                  "; i++) fire(i % 2 ? 'slow_async' : 'slow_blocking', 2000 + i * 500, i); true");
    // The reload and the close come while their calls are pending.
    eval_page(app, "reloading",
              "window.beforeReload = true; setTimeout(() => location.reload(), 500); true");
    app.main_loop().post([&app] {
      if (Window* w = app.window("closing")) (void)w->destroy();
    });
    // A reloaded page calls on as before.
    if (!testing::eventually(
            [&] {
              return eval_page(app, "reloading",
                               "typeof fire === 'function' && !window.beforeReload") == Json(true);
            },
            30s)) {
      failure = "the reloaded page did not load";
    }
    eval_page(app, "reloading", "fire('slow_async', 1000, 7); true");
    // Wait without touching any page: only the answers pass.
    const int total = kMainCalls + kReloadCalls + kClosingCalls + 1;
    if (!testing::eventually([&] { return slow.answered.load() == total; }, 120s)) {
      failure = "only " + std::to_string(slow.answered.load()) + " of " + std::to_string(total) +
                " answers were made";
    }
    testing::eventually(
        [&] {
          tally = eval_page(app, "main", "tally");
          return tally.is_object() &&
                 tally.value("right", 0) + tally["wrong"].size() >= static_cast<size_t>(kMainCalls);
        },
        30s);
    Json reloaded;
    testing::eventually(
        [&] {
          reloaded = eval_page(app, "reloading", "tally");
          return reloaded.is_object() && reloaded.value("right", 0) == 1;
        },
        30s);
    if (reloaded.value("right", 0) != 1) failure += " the reloaded page got " + reloaded.dump();
    app.exit(0);
  });
  const int code = app.run();
  driver.join();
  made->reset();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(tally.is_object()) << tally.dump();
  EXPECT_EQ(tally.value("sent", 0), kMainCalls);
  EXPECT_EQ(tally.value("right", 0), kMainCalls) << tally["wrong"].dump();
  EXPECT_EQ(tally["wrong"], Json::array());
}

}  // namespace
}  // namespace kavro::framework
