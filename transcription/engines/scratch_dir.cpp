// transcription/engines/scratch_dir.cpp
#include "transcription/engines/scratch_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/path_text.h"
#include "base/uuid.h"

namespace kavro::stt {
namespace fs = std::filesystem;
namespace {

// TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
// /tmp.
fs::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return fs::path(tmp);
  return fs::path("/tmp");
}

// The hyphens of the UUID text are dropped, leaving the 32 hex digits the header names.
std::string simple_uuid() {
  std::string id = new_uuid_v4();
  std::string out;
  for (char c : id) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace

Result<ScratchDir> ScratchDir::create() {
  fs::path path = temp_root() / ("kavro-stt-" + simple_uuid());
  // mkdir fails on an existing name, so the folder is ours alone (as mkdtemp).
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    return Error("无法创建转写临时目录（\"" + path_to_text(path) + "\"）：" +
                 std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
  }
  ::chmod(path.c_str(), 0700);
  return ScratchDir(std::move(path));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

// The folder held so far is removed before taking the other's, and the source is cleared so its
// destructor removes nothing.
ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  // An empty path marks a moved-from object, which owns no folder.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace kavro::stt
