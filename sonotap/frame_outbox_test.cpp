// sonotap/frame_outbox_test.cpp
// The outbox against a real Unix socket: both sources' frames arrive whole, in
// the order they were added, as if sent one by one; after the reader is gone
// every frame of a flush gives its own error line.
#include "sonotap/frame_outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/socket_listener.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using namespace std::chrono_literals;

PCMFrame frame_of(uint64_t sequence, int16_t first) {
  PCMFrame f;
  f.sequence = sequence;
  f.elapsed_ms = 20 * sequence + 1000;
  for (size_t i = 0; i < PCMFrameAssembler::kSamplesPerFrame; ++i) {
    f.samples.push_back(static_cast<int16_t>(first + static_cast<int16_t>(i)));
  }
  return f;
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FrameOutboxTest, SendsTheAddedFramesInOrderAndReportsEachFrameThatWasLost) {
  testing::TempDir dir;
  auto listener = std::move(testing::SocketListener::start(dir / "f.sock")).value();
  auto writer = std::move(LocalSocketWriter::connect(listener->path().string())).value();
  int events_pipe[2];
  ASSERT_EQ(::pipe2(events_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  EventWriter events(events_pipe[1]);
  FrameOutbox outbox(*writer, events);

  const std::vector<std::pair<uint8_t, PCMFrame>> added = {
      {0, frame_of(0, -300)}, {1, frame_of(0, 7000)}, {0, frame_of(1, 20)}};
  for (const auto& [source, frame] : added) outbox.add(source, frame);
  EXPECT_EQ(outbox.pending_frames(), 3u);
  outbox.flush();
  EXPECT_EQ(outbox.pending_frames(), 0u);
  outbox.flush();  // nothing left: sends nothing
  ASSERT_TRUE(listener->wait_until([](const auto& f) { return f.size() == 3; }, 10s));
  const auto frames = listener->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(frames[i].source, added[i].first) << i;
    EXPECT_EQ(frames[i].sequence, added[i].second.sequence) << i;
    EXPECT_EQ(frames[i].elapsed_ms, added[i].second.elapsed_ms) << i;
    EXPECT_EQ(frames[i].payload_bytes, 640) << i;
    EXPECT_EQ(frames[i].samples, added[i].second.samples) << i;
  }
  EXPECT_EQ(listener->partial_bytes(), 0u);
  EXPECT_EQ(read_available(events_pipe[0]), "");

  writer->close();
  outbox.add(0, frame_of(2, 0));
  outbox.add(1, frame_of(1, 0));
  outbox.flush();
  const std::string line =
      "{\"event\":\"error\",\"message\":\"audio IPC write failed: Broken pipe (os error 32)\"}";
  EXPECT_EQ(read_available(events_pipe[0]), line + "\n" + line + "\n");
  EXPECT_EQ(outbox.pending_frames(), 0u);
  ::close(events_pipe[0]);
  ::close(events_pipe[1]);
}

}  // namespace
}  // namespace kavro::sonotap
