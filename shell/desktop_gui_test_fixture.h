// shell/desktop_gui_test_fixture.h
// Test helpers for running the real kavro-desk with a display: a private
// Xvfb on a free display number, and evaluating scripts in the main window's
// page through the control socket's "eval" seam. Test code only; builds on
// desktop_app_test_fixture.h.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop_app_test_fixture.h"
#include "testing/require_tools.h"

namespace kavro::shell::test {

// A private X server on a free display number (Xvfb picks it: -displayfd),
// with one screen of `screen` ("<width>x<height>x<depth>").
class Xvfb {
 public:
  Xvfb(const std::filesystem::path& program, const testing::TempDir& dir,
       const std::string& screen = "1280x800x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    server_ = std::make_unique<Child>(
        program,
        std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                 "-nolisten", "tcp"},
        Env{}, dir / "xvfb", std::vector<int>{fds[1]});
    ::close(fds[1]);
    std::string number;
    char c;
    timeval tv{30, 0};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    while (::select(fds[0] + 1, &set, nullptr, nullptr, &tv) > 0 && ::read(fds[0], &c, 1) == 1 &&
           c != '\n') {
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

// kavro-desk with its windows on a private Xvfb (of `screen`), its files in
// `dir`, its control socket ("control.sock" there) connected once start()
// went.
class WindowedDesk {
 public:
  explicit WindowedDesk(const testing::TempDir& dir, std::string screen = "1280x800x24")
      : dir_(dir), screen_(std::move(screen)) {}

  // Starts the display, then the program in a private environment with
  // `extra` on top, and connects; the reason when one of them failed.
  ::testing::AssertionResult start(const Env& extra = {}) {
    const std::optional<fs::path> program = testing::find_program("Xvfb");
    if (!program) return ::testing::AssertionFailure() << "no Xvfb";
    server_ = std::make_unique<Xvfb>(*program, dir_, screen_);
    if (server_->display().empty()) {
      return ::testing::AssertionFailure() << testing::read_file(dir_ / "xvfb.err");
    }
    Env env = private_env(dir_);
    env["DISPLAY"] = server_->display();
    for (const auto& [k, v] : extra) env[k] = v;
    const fs::path socket = dir_ / "control.sock";
    desk_ = std::make_unique<Child>(desk_binary(),
                                    std::vector<std::string>{"--control-socket", socket.string()},
                                    env, dir_ / "desk");
    if (!client_.connect(socket)) return ::testing::AssertionFailure() << desk_->err_text();
    return ::testing::AssertionSuccess();
  }

  const std::string& display() const { return server_->display(); }
  Child& desk() { return *desk_; }
  ControlClient& client() { return client_; }

 private:
  const testing::TempDir& dir_;
  const std::string screen_;
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Child> desk_;
  ControlClient client_;
};

// For reviewers: a picture of the whole `display` in `shot` (named on
// stdout), and a copy in KAVRO_SCREENSHOT_DIR when that is set. Without
// ImageMagick's import the test fails under CI=true and goes on otherwise.
inline void take_screenshot(const std::string& display, const fs::path& shot,
                            const testing::TempDir& dir) {
  const std::optional<fs::path> import = testing::find_program("import");
  if (!import) {
    if (testing::running_under_ci()) {
      ADD_FAILURE() << "ImageMagick's import is missing (install the imagemagick package)";
    }
    return;
  }
  Child capture(*import, {"-window", "root", shot.string()}, {{"DISPLAY", display}},
                dir / "import");
  EXPECT_EQ(capture.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
      << capture.err_text();
  std::error_code ec;
  EXPECT_GT(fs::file_size(shot, ec), 0u) << ec.message();
  std::cout << "screenshot: " << shot.string() << std::endl;
  if (const char* keep = std::getenv("KAVRO_SCREENSHOT_DIR")) {
    fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing, ec);
  }
}

// Evaluates `script` in the page of `window` and answers its result (null
// when it could not be evaluated).
inline Json eval_in(ControlClient& client, const std::string& window, const std::string& script) {
  return client.seam("eval", {{"window", window}, {"script", script}})["ok"];
}

// The same in the main window.
inline Json eval(ControlClient& client, const std::string& script) {
  return eval_in(client, "main", script);
}

// True once the page of `window` has drawn what it shows now: a second
// animation frame has begun after this call (the first one's paint is done).
inline bool painted(ControlClient& client, const std::string& window) {
  const Json asked = eval_in(client, window,
                             "window.__kavroPainted = false; requestAnimationFrame(() => "
                             "requestAnimationFrame(() => { window.__kavroPainted = true; })); true");
  if (asked != Json(true)) return false;
  return poll_until([&] { return eval_in(client, window, "window.__kavroPainted") == Json(true); });
}

// True once `script` answers `expected` (bounded).
inline bool page_shows(ControlClient& client, const std::string& script, const Json& expected) {
  return poll_until([&] { return eval(client, script) == expected; });
}

// The first answer of `script` that is not null (bounded); null when none came.
inline Json page_value(ControlClient& client, const std::string& script) {
  Json value;
  poll_until([&] {
    value = eval(client, script);
    return !value.is_null();
  });
  return value;
}

}  // namespace kavro::shell::test
