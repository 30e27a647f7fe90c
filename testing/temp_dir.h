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

// A fresh folder under /dev/shm when that is another file system than the
// folder `near` (for moves across file systems), removed with the object;
// path() is empty when there is no such file system here.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::filesystem::path& near);
  ~OtherFileSystemDir();
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes, creating parent folders; aborts the test program on failure.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kavro::testing
