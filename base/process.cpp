// base/process.cpp
#include "base/process.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/child_process.h"
#include "base/os_error.h"
#include "base/thread_cancel.h"

namespace kavro {
namespace {

// How often a wait for a child looks whether its runner stops.
constexpr std::chrono::milliseconds kCancelCheckPeriod{100};

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exited with code " + std::to_string(exit_code);
  std::string text = "killed by signal " + std::to_string(signal);
  if (const char* abbrev = sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

Result<ProcessOutput> run_process(const ProcessOptions& options) {
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options));
  // Waited for in short slices, so that a stopping runner (the program
  // quits) ends the wait, and the child with it, instead of waiting out a
  // child that hangs until its time-out.
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  for (;;) {
    std::chrono::milliseconds slice = kCancelCheckPeriod;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) break;
      slice = std::min(slice, left);
    }
    KAVRO_ASSIGN_OR_RETURN(std::optional<ExitStatus> ended, child.wait_for(slice));
    if (ended) break;
    if (thread_cancel_requested()) {
      (void)child.kill();
      (void)child.wait();
      return Cancelled(child.program() + " was stopped: the program is ending");
    }
  }
  KAVRO_ASSIGN_OR_RETURN(ProcessOutput output, child.finish(std::chrono::milliseconds(0)));
  if (output.timed_out) {
    return Status(
        StatusCode::kDeadlineExceeded,
        child.program() + " timed out after " + std::to_string(options.timeout->count()) + " ms");
  }
  return output;
}

Result<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search) {
  int err = ENOENT;
  while (!name.empty() && !search.empty()) {
    const size_t colon = search.find(':');
    const std::string_view folder = search.substr(0, colon);
    search = colon == std::string_view::npos ? std::string_view() : search.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return os_error(err);
}

std::string stderr_tail(const std::string& text, size_t max_lines, size_t max_bytes) {
  static constexpr const char* kBlank = " \t\r\n";
  size_t end = text.find_last_not_of(kBlank);
  if (end == std::string::npos || max_lines == 0 || max_bytes == 0) return "";
  ++end;
  // Back over max_lines line breaks at most.
  size_t start = 0;
  size_t pos = end;
  for (size_t lines = 0; lines < max_lines && pos > 0; ++lines) {
    size_t newline = text.rfind('\n', pos - 1);
    if (newline == std::string::npos) {
      start = 0;
      break;
    }
    start = newline + 1;
    pos = newline;
  }
  if (end - start > max_bytes) {
    start = end - max_bytes;
    // Do not begin inside a UTF-8 sequence.
    while (start < end && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  }
  start = text.find_first_not_of(kBlank, start);
  return text.substr(start, end - start);
}

}  // namespace kavro
