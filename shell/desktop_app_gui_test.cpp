// shell/desktop_app_gui_test.cpp
// End to end with a display: the real kavro-desk with GTK and WebKitGTK under
// a private Xvfb. The window loads the embedded page, the page calls
// get_app_info through the bridge and shows the version, and an event emitted
// by the core reaches the page. The page is read back with the control
// socket's "eval" seam. A screenshot of the screen is left for reviewers: its
// path is printed, and it is also copied into $KAVRO_SCREENSHOT_DIR when set.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "framework/asset_serving.h"
#include "shell/desktop_gui_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "shell/x_window_test_support.h"
#include "testing/process_table.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;
using test::eval;
using test::page_shows;

TEST(DesktopWindow, ThePageTalksToTheCoreThroughTheBridge) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();

  // The page asked get_app_info over the bridge and shows the version.
  ASSERT_TRUE(page_shows(client, "document.getElementById('version').textContent", "1.1.13"))
      << desk.err_text();
  EXPECT_EQ(eval(client, "document.getElementById('platform').textContent"), "linux");
  EXPECT_EQ(eval(client, "location.href"), "kavro://app/index.html");

  // An event the core emits reaches the page's listener.
  ASSERT_EQ(client.seam("emit", {{"event", "kavro://test-event"}, {"payload", {{"n", 7}}}})["ok"],
            Json(nullptr));
  EXPECT_TRUE(page_shows(client, "document.body.dataset.lastEvent || null", "kavro://test-event"));
  EXPECT_EQ(eval(client, "document.querySelector('#events li').textContent"),
            "kavro://test-event {\"n\":7}");

  // A failing command rejects the page's promise with the error text.
  eval(client,
       "window.__KAVRO__.invoke('no_such_command').catch((e) => { window.__rejected = e; }); null");
  EXPECT_TRUE(page_shows(client, "window.__rejected || null", "Command no_such_command not found"));

  // A framework command that the capability does not grant is refused.
  eval(client,
       "window.__KAVRO__.invoke('plugin:window|set_position', {x: 1, y: 1}).catch((e) => { "
       "window.__acl = e; }); null");
  EXPECT_TRUE(page_shows(client, "window.__acl || null",
                         "Command plugin:window|set_position not allowed by ACL"));

  // The pages' policy runs the program's own scripts only: no inline script,
  // no eval.
  EXPECT_EQ(eval(client,
                 "(() => { const s = document.createElement('script'); s.textContent = "
                 "'window.__inline = 1'; document.head.appendChild(s); "
                 "return typeof window.__inline; })()"),
            "undefined");
  EXPECT_EQ(
      eval(client, "(() => { try { return eval('1 + 1'); } catch (e) { return e.name; } })()"),
      "EvalError");
  // Markup that reaches the page as HTML runs no script of its own: its inline
  // handler stays inert, while a handler of the page's own sees the event.
  eval(client,
       "(() => { const box = document.createElement('div'); "
       "box.innerHTML = '<img src=\"data:,\" onerror=\"window.__injected = 1\">'; "
       "box.firstChild.addEventListener('error', () => { window.__failed = 'image'; }); "
       "document.body.appendChild(box); return null; })()");
  ASSERT_TRUE(page_shows(client, "window.__failed || null", "image"));
  EXPECT_EQ(eval(client, "typeof window.__injected"), "undefined");
  eval(
      client,
      "fetch('/index.html').then((r) => { window.__csp = r.headers.get('Content-Security-Policy'); "
      "}); null");
  EXPECT_TRUE(
      page_shows(client, "window.__csp || null", framework::built_in_content_security_policy()));
  // The page's own inline start-up scripts run under that policy: the saved
  // theme colours apply before the first paint, and the window material is
  // not assumed off macOS.
  eval(client,
       "localStorage.setItem('kavro.themeColours', JSON.stringify({'--kavro-accent': 'rgb(1, 2, "
       "3)'})); location.reload(); null");
  EXPECT_TRUE(page_shows(client,
                         "document.readyState === 'complete' ? getComputedStyle("
                         "document.documentElement).getPropertyValue('--kavro-accent').trim() : "
                         "null",
                         "rgb(1, 2, 3)"));
  EXPECT_EQ(eval(client, "document.documentElement.dataset.windowEffects || null"), Json(nullptr));
  ASSERT_TRUE(page_shows(client, "document.getElementById('version').textContent", "1.1.13"));

  // The app scheme falls back to the page for routes; local-media answers 404
  // for a record that does not exist.
  eval(client,
       "fetch('/recordings/42').then((r) => r.text()).then((t) => { window.__route = "
       "t.includes('<title>Kavro</title>'); }); null");
  EXPECT_TRUE(page_shows(client, "window.__route === undefined ? null : window.__route", true));
  eval(client,
       "fetch('local-media://localhost/recording/1').then((r) => { window.__media = r.status; }, "
       "(e) => { window.__media = String(e); }); null");
  EXPECT_TRUE(page_shows(client, "window.__media || null", 404));

  // The page cannot navigate the window away from the program's pages.
  eval(client, "location.href = 'https://example.org/'; null");
  EXPECT_TRUE(page_shows(client, "document.readyState", "complete"));
  EXPECT_EQ(eval(client, "location.protocol"), "kavro:");

  // Normal mode resizes the real window.
  EXPECT_EQ(client.command("set_compact_window_mode", {{"active", false}})["ok"], Json(nullptr));
  EXPECT_TRUE(test::poll_until([&] {
    Json main = client.seam("windows")["ok"]["main"];
    return main["width"] == 960 && main["height"] == 600;
  }));

  // For reviewers: what the screen shows now.
  test::take_screenshot(windowed.display(), dir / "kavro-desk.png", dir);

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

// The processes that render `desk`'s pages: its descendants named
// WebKitWebProcess (the name cut to the kernel's 15 characters).
std::vector<pid_t> web_processes(pid_t desk) {
  const auto table = testing::process_table();
  std::vector<pid_t> found;
  auto descends = [&](pid_t pid) {
    for (int hops = 0; pid > 1 && hops < 16; ++hops) {
      auto it = table.find(pid);
      if (it == table.end()) return false;
      if (it->second.ppid == desk) return true;
      pid = it->second.ppid;
    }
    return false;
  };
  for (const auto& [pid, entry] : table) {
    if (entry.comm.rfind("WebKitWebProces", 0) == 0 && descends(pid)) found.push_back(pid);
  }
  return found;
}

// A page whose web process dies is loaded again and talks to the core; one
// that dies again at once is left (no loop) until the user turns to the
// window: a click into it, or the desktop's "Show main window".
TEST(DesktopWindow, APageWhoseProcessDiesComesBackWithoutALoop) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "xdotool");
  testing::TempDir dir;
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start());
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  const std::string& display = windowed.display();
  // The page's answer to a bridge call, once it is a new page (one without
  // the mark this test leaves in each page it has seen).
  const std::string new_page_answer =
      "window.__seen ? null : document.getElementById('version').textContent || null";
  ASSERT_TRUE(page_shows(client, "document.getElementById('version').textContent", "1.1.13"))
      << desk.err_text();

  // Kills the page processes there are now, once there are some that were
  // not killed before.
  std::vector<pid_t> killed;
  auto kill_pages = [&] {
    std::vector<pid_t> pages;
    ASSERT_TRUE(test::poll_until([&] {
      pages.clear();
      for (pid_t pid : web_processes(desk.pid())) {
        if (std::find(killed.begin(), killed.end(), pid) == killed.end()) pages.push_back(pid);
      }
      return !pages.empty();
    })) << "no web process under kavro-desk";
    for (pid_t pid : pages) ::kill(pid, SIGKILL);
    killed.insert(killed.end(), pages.begin(), pages.end());
  };
  auto count = [&](const std::string& text) {
    const std::string out = desk.out_text();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  const std::string reloaded =
      "[window:main] the page's web process ended (it crashed); reloading the page";
  const std::string left =
      "[window:main] the page's web process ended (it crashed) again within 30 s of the last "
      "reload; the page is reloaded when the window is next shown, focused or clicked";
  // Kills the page until its end is left as it is once more than before.
  // (Where this machine took longer than 30 s since the last reload, the
  // page is reloaded instead, and the process of that page is killed at
  // once.)
  auto kill_until_left = [&] {
    const size_t before = count(left);
    for (int tries = 0; tries < 3 && count(left) == before; ++tries) {
      const size_t reloads = count(reloaded);
      eval(client, "window.__seen = true; null");
      ASSERT_NO_FATAL_FAILURE(kill_pages());
      ASSERT_TRUE(test::poll_until([&] {
        return count(left) > before || count(reloaded) > reloads;
      })) << desk.out_text();
    }
    ASSERT_EQ(count(left), before + 1) << desk.out_text();
    EXPECT_EQ(eval(client, new_page_answer), Json(nullptr));
  };

  eval(client, "window.__seen = true; null");
  ASSERT_NO_FATAL_FAILURE(kill_pages());
  EXPECT_TRUE(test::poll_until([&] { return count(reloaded) == 1; })) << desk.out_text();
  EXPECT_TRUE(page_shows(client, new_page_answer, "1.1.13")) << desk.err_text();

  // Once more: an end within 30 s of the reload is logged and left as it is,
  // until a click into the window loads it again.
  ASSERT_NO_FATAL_FAILURE(kill_until_left());
  std::vector<std::string> main;
  ASSERT_TRUE(test::poll_until([&] {
    main = test::windows_titled(display, "Kavro");
    return main.size() == 1;
  }));
  test::x_tool(display, {"xdotool", "mousemove", "--window", main[0], "200", "200", "click", "1"});
  EXPECT_TRUE(page_shows(client, new_page_answer, "1.1.13")) << desk.out_text();

  // Left again: "Show main window" (the desktop's reopen) loads it again.
  ASSERT_NO_FATAL_FAILURE(kill_until_left());
  ASSERT_EQ(client.seam("reopen")["ok"], Json(nullptr));
  EXPECT_TRUE(page_shows(client, new_page_answer, "1.1.13")) << desk.err_text();

  desk.signal(SIGTERM);
  EXPECT_EQ(desk.wait_exit(30s), std::optional<int>(0)) << desk.err_text();
}

// A press of Record shows "Starting…" at once, also while the start waits
// for an audio server that takes connections and never answers (stopped
// with SIGSTOP); the start's refusal then names the audio server, and the
// card is Ready again.
TEST(DesktopWindow, RecordSaysStartingAtThePressWhileTheAudioServerHangs) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb");
  KAVRO_REQUIRE_PULSE();
  testing::TempDir dir;
  auto pulse = test::start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const std::vector<pid_t> servers = test::children_named(::getpid(), "pulseaudio");
  ASSERT_EQ(servers.size(), 1u);
  test::StoppedProcess stopped(servers[0]);
  test::WindowedDesk windowed(dir);
  ASSERT_TRUE(windowed.start(test::with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, **pulse)));
  Child& desk = windowed.desk();
  ControlClient& client = windowed.client();
  ASSERT_TRUE(page_shows(client, "document.body.dataset.liveState || null", "idle"))
      << desk.err_text();

  // The click's own turn of the page already shows it.
  EXPECT_EQ(eval(client,
                 "document.getElementById('record').click(); "
                 "[document.body.dataset.liveState, "
                 "document.getElementById('live-state-label').textContent]"),
            Json::array({"connecting", "Starting…"}));
  EXPECT_TRUE(page_shows(client,
                         "(() => { const e = document.getElementById('live-error'); "
                         "return e.hidden ? null : e.textContent; })()",
                         "The audio server (PulseAudio or PipeWire) did not answer within 10 s, "
                         "so the recording did not start. Check the system's sound service and "
                         "try again."))
      << desk.out_text();
  EXPECT_TRUE(page_shows(client, "document.body.dataset.liveState", "idle"));
}

}  // namespace
}  // namespace kavro::shell
