// fuzz/provider_frames_fuzz.cpp
// Arbitrary text as frames of the DashScope, Tencent and direct clients,
// each against a scratch session: no crash, no segment from a frame that is
// not JSON, and the segment list sorted whenever the whole list goes out.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "live/providers/dashscope_protocol.h"
#include "live/providers/direct_protocol.h"
#include "live/providers/tencent_protocol.h"

namespace live = kavro::live;

namespace {

class NullRunner final : public kavro::TaskRunner {
 public:
  void post(std::function<void()>) override {}
  void post_after(std::chrono::milliseconds, std::function<void()>) override {}
};

// Keeps the type of the last event; shows nothing.
class NullApp final : public kavro::framework::App {
 public:
  NullApp() : paths_(std::nullopt, std::nullopt, std::nullopt) {}
  const kavro::AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const kavro::OrderedJson& payload) override {
    last_type = payload.value("type", "");
  }
  kavro::framework::Window* window(std::string_view) override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {}; }
  kavro::TaskRunner& main_loop() override { return runner_; }
  kavro::TaskRunner& async_runtime() override { return runner_; }
  kavro::TaskRunner& blocking_pool() override { return runner_; }
  void exit(int) override {}
  void restart() override {}
  std::string last_type;

 private:
  kavro::AppPaths paths_;
  NullRunner runner_;
};

// A folder for the session's segment file, removed when the fuzzer exits.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char name[] = "/tmp/kavro-provider-frames-XXXXXX";
    const char* made = mkdtemp(name);
    if (made == nullptr) std::abort();
    path = made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const kavro::SystemClock clock;
  static NullApp app;
  const uint8_t which = data[0] % 3;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  live::SessionInit init;
  init.session_id = "fuzz";
  init.session_dir = scratch_dir();
  init.source_language = "zh";
  init.target_language = (data[0] & 4) ? "none" : "en";
  auto session = std::make_shared<live::LiveSession>(std::move(init));
  session->raise_elapsed_ms(1000);
  std::unique_ptr<live::LiveProtocol> client;
  if (which == 0) {
    client = std::make_unique<live::DashScopeProtocol>("k", std::map<std::string, std::string>{},
                                                       (data[0] & 4) != 0, [] { return "id"; });
  } else if (which == 1) {
    client = std::move(*live::TencentProtocol::create(
        "wss://h/asr/v2/1", {{"secretId", "i"}, {"secretKey", "k"}}, clock, [] { return "id"; }));
  } else {
    client = std::make_unique<live::DirectProtocol>();
  }
  const live::ProtocolContext context{session, 500, 1, live::AudioSource::kMic, &clock};
  // The text as one frame, then cut at each newline into several.
  std::vector<std::string> frames = {text};
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    frames.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& frame : frames) {
    const size_t before = session->segments().size();
    app.last_type.clear();
    (void)client->handle_text(app, context, frame);
    const std::vector<live::LiveSegment> after = session->segments();
    const kavro::Json parsed = kavro::Json::parse(frame, nullptr, false);
    if ((parsed.is_discarded() || !parsed.is_object()) && after.size() != before) std::abort();
    if (app.last_type == "segments") {
      for (size_t i = 1; i < after.size(); ++i) {
        if (after[i - 1].start_ms > after[i].start_ms) std::abort();
      }
    }
  }
  return 0;
}
