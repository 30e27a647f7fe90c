// testing/temp_dir.h
// A fresh folder under $TMPDIR (or /tmp) for one test, removed with the object.
#pragma once

#include <filesystem>
#include <string>

namespace kavro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes, creating parent folders; aborts the test program on failure.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kavro::testing
