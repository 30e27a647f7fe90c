// transcription/engines/scratch_dir.h
// ScratchDir: one call's private temporary folder, "kavro-stt-<32 hex>" in
// $TMPDIR (else /tmp), made with mkdtemp-like exclusivity and mode 0700 so
// other users cannot read the meeting audio in it. The folder and all it holds
// are removed when the object is destroyed (failures ignored). Move-only;
// owned by the call that made it.
#pragma once

#include <filesystem>

#include "base/status.h"

namespace kavro::stt {

class ScratchDir {
 public:
  // Fails with "无法创建转写临时目录（"<path>"）：<system error>".
  static Result<ScratchDir> create();

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kavro::stt
