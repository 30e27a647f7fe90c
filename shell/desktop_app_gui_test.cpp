// shell/desktop_app_gui_test.cpp
// End to end with a display: the real kavro-desk with GTK and WebKitGTK under
// a private Xvfb. The window loads the embedded page, the page calls
// get_app_info through the bridge and shows the version, and an event emitted
// by the core reaches the page. The page is read back with the control
// socket's "eval" seam. A screenshot of the screen is left for reviewers: its
// path is printed, and it is also copied into $KAVRO_SCREENSHOT_DIR when set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/asset_serving.h"
#include "shell/desktop_gui_test_fixture.h"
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

}  // namespace
}  // namespace kavro::shell
