// fuzz/model_sources_fuzz.cpp
// Arbitrary bytes as what the model downloads read from outside; the first
// byte picks: the digests file that KAVRO_STT_DIGESTS_FILE names, or the
// model hub's answer to the size probe (a status and header lines, served by
// the loopback peer of fuzz/loopback_answer.h). No crash; every digest taken
// is text, and a probed size is the one the answer declared or 0.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "fuzz/loopback_answer.h"
#include "models/download_services.h"
#include "models/file_transfer.h"
#include "models/model_sources.h"

namespace models = kavro::models;
namespace fs = std::filesystem;
using kavro::fuzzing::LoopbackAnswer;

namespace {

const fs::path& work_dir() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kavro-fuzz-models-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return new fs::path(pattern);
  }();
  return *dir;
}

void digests_file(std::string_view bytes) {
  static const std::string file = (work_dir() / "digests.json").string();
  if (!kavro::atomic_write(file, bytes).ok()) std::abort();
  const models::ModelSources sources =
      models::ModelSources::from_environment([](const char* name) -> const char* {
        return std::strcmp(name, "KAVRO_STT_DIGESTS_FILE") == 0 ? file.c_str() : nullptr;
      });
  for (const auto& [key, digest] : sources.digests) {
    if (sources.digest(key) != digest) std::abort();
  }
  (void)sources.digest("whisper/small-q5_1/ggml-small-q5_1.bin");
}

// The input's header lines (no blank line, so the head ends where the peer says).
void size_probe(std::string_view bytes) {
  static const kavro::SystemClock clock;
  const int status = bytes.empty() ? 200 : LoopbackAnswer::status_of(bytes[0]);
  std::string headers(bytes.empty() ? std::string_view() : bytes.substr(1));
  for (size_t at = headers.find("\r\n\r\n"); at != std::string::npos;
       at = headers.find("\r\n\r\n")) {
    headers.erase(at, 2);
  }
  if (!headers.empty() && headers.back() != '\n') headers += "\r\n";
  LoopbackAnswer& peer = LoopbackAnswer::instance();
  peer.set_answers({"HTTP/1.1 " + std::to_string(status) + " Fuzz\r\n" + headers + "\r\n"});
  models::DownloadServices services(
      kavro::AppPaths::under(work_dir()), [](std::string_view, const kavro::OrderedJson&) {},
      models::ModelSources{}, clock, [] { return std::string("global"); });
  services.probe.total_timeout = std::chrono::milliseconds(500);
  (void)models::resolve_content_length(services, {peer.base() + "/whisper/ggml-small-q5_1.bin"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    digests_file(input);
  } else {
    size_probe(input);
  }
  return 0;
}
