// live/capture_client_test.cpp
// The capture client's rules: lines over a real pipe (line feeds, carriage
// returns, a line that is not UTF-8 skipped while reading goes on, a line
// longer than 1 MiB cut there), frame headers, frames read from a real socket
// peer however the stream comes and ends, and the private frame socket with
// its peer check.
#include "live/capture_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_group.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

// The lines read_capture_lines hands on for `bytes` written to a pipe.
std::vector<std::string> lines_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  read_capture_lines(fds[0], "test", [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(CaptureLines, OneRuleForEveryReader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string limit(kCaptureLineLimit, 'x');
  const std::vector<Case> cases = {
      {"feeds, returns, an unended tail dropped",
       "a\nb\r\n\nc\rd\r\r\ne",
       {"a", "b", "", "c\rd\r"}},
      {"not UTF-8 skipped, reading goes on",
       "{\"event\":\"ready\"}\n\xff\xfe bad\n\xe4\xb8\n{\"event\":\"levels\"}\n",
       {R"({"event":"ready"})", R"({"event":"levels"})"}},
      {"a line of 1 MiB is whole", limit + "\nend\n", {limit, "end"}},
      {"cut at 1 MiB, the rest read on", limit + "yy\r\nend\n", {limit, "yy", "end"}},
      {"cut twice", limit + limit + "z\n", {limit, limit, "z"}},
      {"an unended long line is cut too", limit + "tail", {limit}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(c.bytes), c.lines) << c.name;
  }
}

TEST(CaptureLines, PiecesOfAnySizeGiveTheSameLines) {
  const std::string bytes = "{\"event\":\"ready\"}\r\n\xff\n" +
                            std::string(kCaptureLineLimit + 3, 'q') + "\n\xe6\x97\xa5\n";
  const std::vector<std::string> want = {
      R"({"event":"ready"})", std::string(kCaptureLineLimit, 'q'), "qqq", "\xe6\x97\xa5"};
  for (size_t piece : {size_t{1}, size_t{7}, size_t{8192}, kCaptureLineLimit + 1}) {
    CaptureLineSplitter splitter{"test", {}};
    std::vector<std::string> got;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      splitter.feed(std::string_view(bytes).substr(at, piece),
                    [&](std::string_view line) { got.emplace_back(line); });
    }
    EXPECT_EQ(got, want) << piece;
  }
}

std::array<uint8_t, kFrameHeaderBytes> header(uint8_t source, uint64_t start, uint16_t length) {
  std::array<uint8_t, kFrameHeaderBytes> h{};
  h[0] = source;
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<uint8_t>(i);  // sequence, unused
  for (int i = 0; i < 8; ++i) h[9 + i] = static_cast<uint8_t>(start >> (8 * i));
  h[17] = static_cast<uint8_t>(length & 0xFF);
  h[18] = static_cast<uint8_t>(length >> 8);
  return h;
}

TEST(FrameHeader, ChecksTheSourceFirstThenTheLength) {
  struct Case {
    uint8_t source;
    uint16_t length;
    const char* error;  // null: valid
  } cases[] = {
      {0, 640, nullptr},
      {1, 640, nullptr},
      {2, 640, "invalid audio source"},
      {2, 12, "invalid audio source"},
      {0, 639, "invalid PCM frame length: 639"},
      {1, 0, "invalid PCM frame length: 0"},
      {0, 65535, "invalid PCM frame length: 65535"},
  };
  for (const Case& c : cases) {
    Result<FrameHeader> h = parse_frame_header(header(c.source, 1234, c.length));
    if (c.error == nullptr) {
      ASSERT_TRUE(h.ok()) << h.error();
      EXPECT_EQ(h->source, c.source == 0 ? AudioSource::kMic : AudioSource::kSystem);
      EXPECT_EQ(h->start_ms, 1234u);
    } else {
      EXPECT_EQ(h.error(), c.error);
    }
  }
  EXPECT_EQ(parse_frame_header(header(0, UINT64_MAX, 640))->start_ms, UINT64_MAX);
}

std::string frame_bytes(uint8_t source, uint64_t start, uint8_t sample_byte) {
  const std::array<uint8_t, kFrameHeaderBytes> h = header(source, start, kFramePayloadBytes);
  return std::string(h.begin(), h.end()) + std::string(kFramePayloadBytes, char(sample_byte));
}

// What the readers of a child made of one stream on its frame socket.
struct FramesRead {
  std::vector<uint64_t> starts;  // of the frames handed on
  std::optional<std::string> failure;
  std::vector<std::string> log;
};

// Connects to a frame socket as its child (this process), writes `pieces`,
// each once the reader took the one before (so its reads come back short),
// and closes; then the child's output pipes close.
FramesRead read_stream(const std::vector<std::string>& pieces) {
  testing::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  Result<std::shared_ptr<FrameSocket>> socket = FrameSocket::open("l");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(socket.ok()) << socket.error();
  if (!socket.ok()) return {};
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  FramesRead read;
  testing::LogCapture log;
  {
    std::mutex mu;  // guards read: the frame and event readers are threads
    CaptureReaders readers;
    readers.event_line = [](std::string_view) {};
    readers.events_ended = [] {};
    readers.frame = [&](const FrameHeader& h, std::vector<uint8_t> pcm) {
      std::lock_guard lock(mu);
      EXPECT_EQ(pcm, std::vector<uint8_t>(kFramePayloadBytes, uint8_t(h.start_ms)));
      read.starts.push_back(h.start_ms);
    };
    readers.frames_failed = [&](const std::string& why) {
      std::lock_guard lock(mu);
      read.failure = why;
    };
    ThreadGroup threads;
    start_capture_readers(threads, "test", *socket, ::getpid(), UniqueFd(out[0]), UniqueFd(err[0]),
                          std::move(readers));
    const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (*socket)->path().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        // Bytes the reader has not taken yet are still charged to the writer.
        for (int unread = 1; ::ioctl(peer, SIOCOUTQ, &unread) == 0 && unread > 0;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      const std::string& piece = pieces[i];
      EXPECT_EQ(::write(peer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(peer);
    // The frame reader closes the socket as it ends; the end of the event
    // lines closes it too, so they end only after it.
    while (!(*socket)->closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(out[1]);
    ::close(err[1]);
    threads.join_all();
  }
  read.log = log.lines();
  return read;
}

// Cuts `bytes` into pieces of `size`.
std::vector<std::string> pieces_of(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  return out;
}

TEST(CaptureFrames, ShortReadsMakeWholeFramesAndOnlyAnEndInsideAPayloadIsTold) {
  const std::string one = frame_bytes(0, 20, 20);
  const std::string two = frame_bytes(1, 40, 40);
  const std::string cut = "[WARN][test] The capture program's audio stream ended inside a frame (";
  const std::string payload_cut = "read audio IPC payload: failed to fill whole buffer";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<uint64_t> starts;
    std::optional<std::string> failure;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"whole frames in one write", {one + two}, {20, 40}, std::nullopt, {}},
      {"a frame in pieces of 1 byte", pieces_of(one, 1), {20}, std::nullopt, {}},
      {"frames in pieces of 100 bytes", pieces_of(one + two, 100), {20, 40}, std::nullopt, {}},
      {"the end inside a header",
       {one, two.substr(0, 10)},
       {20},
       std::nullopt,
       {cut + "10 of 659 bytes)"}},
      // A capture program killed while its write of many frames waited for
      // the reader leaves a frame cut anywhere: inside a payload, the end is
      // told, as well as logged.
      {"the end inside a payload",
       {one, two.substr(0, 341)},
       {20},
       payload_cut,
       {cut + "341 of 659 bytes)"}},
      {"the end right after a header",
       {one, two.substr(0, 19)},
       {20},
       payload_cut,
       {cut + "19 of 659 bytes)"}},
      {"a bad source byte", {one, frame_bytes(2, 60, 60)}, {20}, "invalid audio source", {}},
  };
  for (const Case& c : cases) {
    const FramesRead read = read_stream(c.pieces);
    EXPECT_EQ(read.starts, c.starts) << c.name;
    EXPECT_EQ(read.failure, c.failure) << c.name;
    EXPECT_EQ(read.log, c.log) << c.name;
  }
}

TEST(FrameSocket, IsPrivateShortAndAcceptsOnlyTheChild) {
  testing::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  Result<std::shared_ptr<FrameSocket>> socket = FrameSocket::open("l");
  ASSERT_TRUE(socket.ok()) << socket.error();
  const auto& s = *socket;
  EXPECT_EQ(s->folder().parent_path(), dir.path());
  EXPECT_LE(s->path().string().size(), 103u);
  EXPECT_EQ(s->path().filename().string().size(), 39u);
  struct stat st {};
  ASSERT_EQ(::stat(s->folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A peer that is not the child (here: this process) is turned away; the
  // accept goes on waiting until the socket is closed.
  std::optional<Result<UniqueFd>> accepted;
  std::thread acceptor([&] { accepted = s->accept_from(::getpid() + 100000); });
  const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, s->path().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char byte;
  EXPECT_EQ(::read(peer, &byte, 1), 0);  // closed by the refusal
  ::close(peer);
  s->close();
  acceptor.join();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(accepted->ok());
  EXPECT_FALSE(std::filesystem::exists(s->path()));
  EXPECT_FALSE(std::filesystem::exists(s->folder()));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kavro::live
