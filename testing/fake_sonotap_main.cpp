// testing/fake_sonotap_main.cpp
// A stand-in for the capture program, for the few misbehaviours the real one
// never shows. FAKE_SONOTAP_MODE chooses:
//   ignore-term         runs on through SIGTERM (only SIGKILL ends it)
//   invalid-utf8        writes an "error" line holding invalid UTF-8, then the
//                       error "after a bad line", then goes on
//   bad-header          sends one frame whose source byte is 2
//   resumed-after-term  answers SIGTERM with a late "resumed" line, then exits
//   exit-at-once        exits (code 3) without ever connecting
//   bad-length          sends one frame announcing 320 payload bytes
//   killed-mid-frame    sends one frame and 300 payload bytes of the next in
//                       one write, then kills itself (SIGKILL): what a
//                       capture program killed while its write waits leaves
//   error-no-message    prints an "error" event line without a message
//   connect-late        waits a second before it connects
//   hang-permission     never answers --permission-status or
//                       --request-system-audio (only a signal ends it)
//   slow-permission     answers them after 6 s (a machine so busy that each
//                       answer is late)
// With FAKE_SONOTAP_TRACK set, a file of that name is written into --out
// before anything else (as the real program's first track).
// Every mode connects to --socket, prints "ready" and "levels" every 200 ms
// (system 0.5) until it ends. With FAKE_SONOTAP_SAMPLE set it also sends one
// microphone frame every 200 ms (start times 0, 200, ...) whose 320 samples
// all hold that value. With --permission-status or
// --request-system-audio it prints FAKE_SONOTAP_OUTPUT as it is and exits 0.
// Single-threaded; the signal handlers only set flags.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

void line(const std::string& text) {
  std::string l = text + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

int connect_to(const char* path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("FAKE_SONOTAP_MODE");
  const std::string mode = mode_env ? mode_env : "";
  const char* socket_path = nullptr;
  const char* out_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--permission-status" || arg == "--request-system-audio") {
      while (mode == "hang-permission") ::pause();
      if (mode == "slow-permission") std::this_thread::sleep_for(std::chrono::seconds(6));
      const char* out = std::getenv("FAKE_SONOTAP_OUTPUT");
      if (out) (void)!::write(STDOUT_FILENO, out, std::strlen(out));
      return 0;
    }
    if (arg == "--socket" && i + 1 < argc) socket_path = argv[++i];
    if (arg == "--out" && i + 1 < argc) out_dir = argv[++i];
  }
  if (const char* track = std::getenv("FAKE_SONOTAP_TRACK"); track && out_dir) {
    const std::string path = std::string(out_dir) + "/" + track;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fputs("RIFF", f);
      std::fclose(f);
    }
  }
  if (mode == "exit-at-once") {
    line(R"({"event":"error","message":"audio IPC connect failed: gone"})");
    return 3;
  }
  struct sigaction sa {};
  sa.sa_handler = mode == "ignore-term" ? SIG_IGN : on_term;
  sigaction(SIGTERM, &sa, nullptr);
  if (mode == "connect-late") std::this_thread::sleep_for(std::chrono::seconds(1));
  const int fd = socket_path ? connect_to(socket_path) : -1;
  if (fd < 0) {
    line(R"({"event":"error","message":"audio IPC connect failed"})");
    return 3;
  }
  line(R"({"event":"ready"})");
  if (mode == "invalid-utf8") {
    line("{\"event\":\"error\",\"message\":\"\xff\xfe bad\"}");
    line(R"({"event":"error","message":"after a bad line"})");
  }
  if (mode == "bad-header") {
    unsigned char frame[659] = {};
    frame[0] = 2;
    frame[17] = 0x80;
    frame[18] = 0x02;
    (void)!::write(fd, frame, sizeof frame);
  }
  if (mode == "bad-length") {
    unsigned char frame[19 + 320] = {};
    frame[17] = 0x40;
    frame[18] = 0x01;
    (void)!::write(fd, frame, sizeof frame);
  }
  if (mode == "killed-mid-frame") {
    unsigned char frames[659 + 19 + 300] = {};
    for (int at : {0, 659}) {
      frames[at + 17] = 0x80;
      frames[at + 18] = 0x02;
    }
    (void)!::write(fd, frames, sizeof frames);
    ::raise(SIGKILL);
  }
  if (mode == "error-no-message") line(R"({"event":"error"})");
  const char* sample_env = std::getenv("FAKE_SONOTAP_SAMPLE");
  for (long ms = 0;; ms += 200) {
    if (sample_env != nullptr && !g_term) {
      const auto sample = static_cast<unsigned short>(std::atoi(sample_env));
      unsigned char frame[19 + 640] = {};
      for (int i = 0; i < 8; ++i) frame[9 + i] = static_cast<unsigned char>((ms >> (8 * i)) & 0xFF);
      frame[17] = 0x80;
      frame[18] = 0x02;
      for (int i = 0; i < 320; ++i) {
        frame[19 + 2 * i] = static_cast<unsigned char>(sample & 0xFF);
        frame[20 + 2 * i] = static_cast<unsigned char>(sample >> 8);
      }
      (void)!::write(fd, frame, sizeof frame);
    }
    if (g_term) {
      if (mode == "resumed-after-term") line(R"({"event":"resumed"})");
      line(R"({"event":"stopped","elapsedMs":)" + std::to_string(ms) + "}");
      ::close(fd);
      return 0;
    }
    line(R"({"event":"levels","mic":0,"system":0.5,"elapsedMs":)" + std::to_string(ms) + "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
