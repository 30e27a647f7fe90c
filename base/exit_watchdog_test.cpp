// base/exit_watchdog_test.cpp
#include "base/exit_watchdog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/fake_task_runner.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kBound{3000};

// A watchdog on fake time that writes down what it does, in order.
struct Watched {
  testing::FakeTaskRunner timer;
  std::vector<std::string> done;
  ExitWatchdog watchdog{timer, kBound, [this] { done.push_back("end process"); }};

  ExitWatchdog::Actions actions() {
    return {[this] { done.push_back("ask"); }, [this] { done.push_back("end without loop"); }};
  }
};

struct BoundCase {
  std::string name;
  std::optional<milliseconds> began_after_signal;  // none: never
  std::vector<std::string> expected;               // once well past the bound
};

TEST(ExitWatchdog, TheEndWithoutTheLoopRunsOnlyWhenTheLoopHasNotBegunTheEndInTime) {
  const std::vector<BoundCase> cases = {
      {"never begun", std::nullopt, {"ask", "end without loop", "end process"}},
      {"begun just before the bound", kBound - milliseconds(1), {"ask"}},
      {"begun at once", milliseconds(0), {"ask"}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    w.watchdog.attach(w.actions());
    w.watchdog.on_signal();
    if (c.began_after_signal) {
      w.timer.advance(*c.began_after_signal);
      w.watchdog.orderly_end_began();
    } else {
      w.timer.advance(kBound - milliseconds(1));
      EXPECT_EQ(w.done, std::vector<std::string>{"ask"}) << "ended before the bound";
    }
    w.timer.advance(kBound * 10);
    EXPECT_EQ(w.done, c.expected);
  }
}

// A quit under way when the signal comes (its close may save a recording for
// longer than the bound) is neither asked again nor cut short.
TEST(ExitWatchdog, AnOrderlyEndUnderWayIsLeftToFinish) {
  Watched w;
  w.watchdog.attach(w.actions());
  w.watchdog.orderly_end_began();
  w.watchdog.on_signal();
  w.timer.advance(kBound * 10);
  EXPECT_TRUE(w.done.empty());
  EXPECT_EQ(w.timer.delayed(), 0u);
}

// A signal before the event loop exists: the loop is asked once it is there,
// and the bound still counts from the signal.
TEST(ExitWatchdog, ASignalBeforeTheLoopExistsIsAskedOnAttachAndBoundFromTheSignal) {
  Watched w;
  w.watchdog.on_signal();
  w.timer.advance(milliseconds(2000));
  EXPECT_TRUE(w.done.empty());
  w.watchdog.attach(w.actions());
  EXPECT_EQ(w.done, std::vector<std::string>{"ask"});
  w.timer.advance(milliseconds(1000));
  EXPECT_EQ(w.done, (std::vector<std::string>{"ask", "end without loop", "end process"}));
}

// Without a loop at all (before one is made, or after it is gone) the bound
// ends the process by itself.
TEST(ExitWatchdog, WithoutALoopTheBoundEndsTheProcess) {
  for (const bool was_attached : {false, true}) {
    SCOPED_TRACE(was_attached ? "detached" : "never attached");
    Watched w;
    if (was_attached) {
      w.watchdog.attach(w.actions());
      w.watchdog.detach();
    }
    w.watchdog.on_signal();
    w.timer.advance(kBound);
    EXPECT_EQ(w.done, std::vector<std::string>{"end process"});
  }
}

// Each signal asks again (a second Ctrl+C), but the bound runs once from the
// first; once the end runs, later signals do nothing.
TEST(ExitWatchdog, RepeatedSignalsAskAgainAndKeepTheFirstBound) {
  Watched w;
  w.watchdog.attach(w.actions());
  w.watchdog.on_signal();
  w.timer.advance(milliseconds(2000));
  w.watchdog.on_signal();
  EXPECT_EQ(w.done, (std::vector<std::string>{"ask", "ask"}));
  w.timer.advance(milliseconds(1000));
  EXPECT_EQ(w.done, (std::vector<std::string>{"ask", "ask", "end without loop", "end process"}));
  w.watchdog.on_signal();
  w.timer.advance(kBound * 10);
  EXPECT_EQ(w.done.size(), 4u);
}

}  // namespace
}  // namespace kavro
