// testing/fake_program_files.h
// What the stand-in programs of the tests (fake ffmpeg, the fake speech
// sidecars and interpreters) share: their behaviour files beside them
// (<program path>.<key>), and the traces they leave of a run (arguments,
// pid, the model-cache environment). Header only: each stand-in is a
// program of its own source file that links no library. Plain functions.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavro::testing::fake_program {

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file ("" when there is none).
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The argument after `flag`, or "".
inline std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// <self>.argv: each argument after argv[0] followed by a NUL.
inline void trace_argv(const std::string& self, const std::vector<std::string>& args) {
  std::string trace;
  for (const std::string& a : args) trace += a + '\0';
  write_text(self + ".argv", trace);
}

// <self>.pid, <self>.argv, and <self>.env with the MODELSCOPE_CACHE= and
// HF_HOME= lines of the environment.
inline void trace_engine_run(const std::string& self, const std::vector<std::string>& args) {
  write_text(self + ".pid", std::to_string(::getpid()));
  trace_argv(self, args);
  std::string env;
  for (const char* name : {"MODELSCOPE_CACHE", "HF_HOME"}) {
    if (const char* v = std::getenv(name)) env += std::string(name) + "=" + v + "\n";
  }
  write_text(self + ".env", env);
}

}  // namespace kavro::testing::fake_program
