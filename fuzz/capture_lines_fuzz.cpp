// fuzz/capture_lines_fuzz.cpp
// Arbitrary text as the capture program's standard output: its event lines
// (ready, paused, levels, error, ...), cut by the capture client's line
// rules, for a live session's line handler, and the whole text as a
// permission report. No crash; a report read turns into the page's form.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "live/capture_bridge.h"
#include "live/live_session.h"
#include "live/permissions.h"

namespace live = kavro::live;

namespace {

class InlineRunner final : public kavro::TaskRunner {
 public:
  void post(std::function<void()>) override {}
  void post_after(std::chrono::milliseconds, std::function<void()>) override {}
};

// Shows nothing; keeps no event.
class QuietApp final : public kavro::framework::App {
 public:
  QuietApp() : paths_(std::nullopt, std::nullopt, std::nullopt) {}
  const kavro::AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const kavro::OrderedJson& payload) override {
    (void)payload.dump(-1, ' ', false, kavro::OrderedJson::error_handler_t::replace);
  }
  kavro::framework::Window* window(std::string_view) override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {}; }
  kavro::TaskRunner& main_loop() override { return runner_; }
  kavro::TaskRunner& async_runtime() override { return runner_; }
  kavro::TaskRunner& blocking_pool() override { return runner_; }
  void exit(int) override {}
  void restart() override {}

 private:
  kavro::AppPaths paths_;
  InlineRunner runner_;
};

const std::filesystem::path& session_dir() {
  static const std::filesystem::path* dir = [] {
    char name[] = "/tmp/kavro-capture-lines-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(session_dir(), ec);
    });
    return new std::filesystem::path(name);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kavro::SystemClock clock;
  static QuietApp app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  live::SessionInit init;
  init.session_id = "fuzz";
  init.session_dir = session_dir();
  init.source_language = "zh";
  init.target_language = "en";
  live::ControlLineHandler handler(app, clock,
                                   std::make_shared<live::LiveSession>(std::move(init)));
  live::CaptureLineSplitter lines{"fuzz", {}};
  const auto on_line = [&](std::string_view line) { handler.handle(line); };
  lines.feed(text, on_line);
  lines.feed("\n", on_line);  // the last line, unended
  handler.finish();

  kavro::Result<live::PermissionStatus> report = live::parse_permission_report(text, "granted");
  if (report.ok())
    (void)report->to_json().dump(-1, ' ', false, kavro::OrderedJson::error_handler_t::replace);
  return 0;
}
