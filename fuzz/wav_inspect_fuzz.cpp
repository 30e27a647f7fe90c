// fuzz/wav_inspect_fuzz.cpp
// Feeds arbitrary bytes to the WAV header inspection through a temporary file
// and checks what callers rely on: the samples it reports lie inside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/wav_inspect.h"

namespace {

std::string make_temp_path() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wav-inspect-fuzz-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) std::abort();
  close(fd);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = make_temp_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  auto info = kavro::audio_contract::wav::inspect(path);
  if (info.ok()) {
    if (info->channels == 0 || info->sample_rate == 0) std::abort();
    if (info->data_offset > size && info->data_len != 0) std::abort();
    if (info->data_offset <= size && info->data_len > size - info->data_offset) std::abort();
  } else if (info.error().empty()) {
    std::abort();
  }
  return 0;
}
