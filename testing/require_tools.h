// testing/require_tools.h
// Tests that run a program of the machine (dbus-daemon, ffmpeg, Xvfb, ...):
// finding it on PATH, and the one rule for when it is missing: the test fails
// when the environment variable CI is "true" (there the packages of
// scripts/packages.txt are installed) and is skipped otherwise. Reads the
// environment only; safe from any thread.
//
//   TEST(Editor, TrimsARecording) {
//     KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
//     ...
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::testing {

// True when the environment variable CI is "true".
bool running_under_ci();

// The executable regular file `name` in the first absolute folder of $PATH
// that has one; empty when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The first of `names` that find_program does not find.
std::optional<std::string> first_missing_program(std::initializer_list<std::string_view> names);

}  // namespace kavro::testing

// In a test body or SetUp(): without one of the programs, fails when CI=true
// and skips otherwise, naming the missing program.
#define KAVRO_REQUIRE_PROGRAMS(...)                                             \
  do {                                                                          \
    if (const std::optional<std::string> kavro_missing_program =                \
            ::kavro::testing::first_missing_program({__VA_ARGS__})) {           \
      if (::kavro::testing::running_under_ci()) {                               \
        FAIL() << *kavro_missing_program                                        \
               << " is missing (install the packages in scripts/packages.txt)"; \
      }                                                                         \
      GTEST_SKIP() << *kavro_missing_program << " is not installed";            \
    }                                                                           \
  } while (0)
