// shell/desktop_gui_test_fixture.h
// Test helpers for running the real kavro-desk with a display: a private
// Xvfb on a free display number, and evaluating scripts in the main window's
// page through the control socket's "eval" seam. Test code only; builds on
// desktop_app_test_fixture.h.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop_app_test_fixture.h"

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

// Evaluates `script` in the page of `window` and answers its result (null
// when it could not be evaluated).
inline Json eval_in(ControlClient& client, const std::string& window, const std::string& script) {
  return client.seam("eval", {{"window", window}, {"script", script}})["ok"];
}

// The same in the main window.
inline Json eval(ControlClient& client, const std::string& script) {
  return eval_in(client, "main", script);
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
