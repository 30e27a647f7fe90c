// testing/fake_ffmpeg_main.cpp
// A stand-in for ffmpeg and ffprobe in tests, installed (linked or copied) as
// <folder>/ffmpeg or <folder>/ffprobe. It reads its part from files beside it
// named <program path>.<key>, all optional:
//   .stderr   bytes written to standard error (verbatim), .repeat times (default 1)
//   .stdout   bytes written to standard output
//   .exit     exit code as text (default 0)
//   .mode     "run" (default): exit at once; "wait": create <path>.ready and wait
//             for a signal (SIGTERM ends it); "ffmpeg-term": as wait, but SIGTERM
//             makes it say so on stderr and exit 255 as ffmpeg does;
//             "ignore-term": as wait with SIGTERM ignored (only SIGKILL ends it)
//   .no-output  when present, ffmpeg leaves no output file
// As ffmpeg it writes "fake m4a\n" to its last argument (the output path)
// before its error output. Traces: <path>.argv (each argument after argv[0]
// followed by a NUL), <path>.pid, <path>.stdin ("null" when standard input is
// the null device, else "other").
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Beside this file: the stand-ins build without the project's include path.
#include "fake_program_files.h"

namespace {

volatile sig_atomic_t g_terminated = 0;

void on_term(int) { g_terminated = 1; }

namespace fp = kavro::testing::fake_program;
using fp::exists;
using fp::read_text;
using fp::write_text;

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool stdin_is_null() {
  struct stat in {
  }, null{};
  return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const bool is_probe = self.size() >= 7 && self.substr(self.size() - 7) == "ffprobe";

  fp::trace_argv(self, std::vector<std::string>(argv + 1, argv + argc));
  write_text(self + ".pid", std::to_string(::getpid()));
  write_text(self + ".stdin", stdin_is_null() ? "null" : "other");

  if (!is_probe && argc > 1 && !exists(self + ".no-output"))
    write_text(argv[argc - 1], "fake m4a\n");

  const std::string err = read_text(self + ".stderr");
  int repeat = exists(self + ".repeat") ? std::atoi(read_text(self + ".repeat").c_str()) : 1;
  for (int i = 0; i < repeat; ++i) write_all(2, err);
  write_all(1, read_text(self + ".stdout"));

  const std::string mode = exists(self + ".mode") ? read_text(self + ".mode") : "run";
  if (mode != "run") {
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    if (mode == "ffmpeg-term") ::signal(SIGTERM, on_term);
    write_text(self + ".ready", "");
    while (!g_terminated) ::pause();
    write_all(2, "Exiting normally, received signal 15.\n");
    return 255;
  }
  return exists(self + ".exit") ? std::atoi(read_text(self + ".exit").c_str()) : 0;
}
