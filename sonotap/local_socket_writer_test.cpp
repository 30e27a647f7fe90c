// sonotap/local_socket_writer_test.cpp
// The frame socket's client end against real Unix sockets: the path limit,
// the bounded retries, the frame layout, and a reader that went away.
#include "sonotap/local_socket_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/socket_listener.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using namespace std::chrono_literals;

std::string path_of_length(const testing::TempDir& dir, size_t length) {
  std::string p = (dir / "").string();
  p.append(length - p.size(), 's');
  return p;
}

TEST(LocalSocketWriterTest, PathOf103BytesConnectsAnd104FailsAtOnce) {
  testing::TempDir dir;
  const std::string ok_path = path_of_length(dir, 103);
  auto listener = testing::SocketListener::start(ok_path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto writer = LocalSocketWriter::connect(ok_path);
  EXPECT_TRUE(writer.ok()) << writer.error();

  int sleeps = 0;
  auto long_path = LocalSocketWriter::connect(path_of_length(dir, 104),
                                              [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_FALSE(long_path.ok());
  EXPECT_EQ(long_path.error(), "File name too long (os error 36)");
  EXPECT_EQ(sleeps, 0);
}

TEST(LocalSocketWriterTest, WithoutListenerGivesUpAfterFiftyAttempts) {
  testing::TempDir dir;
  std::vector<std::chrono::milliseconds> sleeps;
  auto writer = LocalSocketWriter::connect(
      (dir / "none.sock").string(), [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), "No such file or directory (os error 2)");
  ASSERT_EQ(sleeps.size(), 50u);
  EXPECT_EQ(sleeps.front(), 100ms);
}

TEST(LocalSocketWriterTest, WaitsForAListenerThatComesLate) {
  testing::TempDir dir;
  const auto path = dir / "late.sock";
  std::unique_ptr<testing::SocketListener> listener;
  int attempts = 0;
  auto writer = LocalSocketWriter::connect(path.string(), [&](std::chrono::milliseconds) {
    if (++attempts == 3) listener = std::move(testing::SocketListener::start(path)).value();
  });
  ASSERT_TRUE(writer.ok()) << writer.error();
  EXPECT_EQ(attempts, 3);
}

TEST(LocalSocketWriterTest, SendsWholeFramesAndFailsWithBrokenPipeAfterTheReaderLeft) {
  testing::TempDir dir;
  auto listener = std::move(testing::SocketListener::start(dir / "f.sock")).value();
  auto writer = std::move(LocalSocketWriter::connect(listener->path().string())).value();
  std::vector<int16_t> pcm(320);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 100 - 16000);
  ASSERT_TRUE(writer->send(1, 7, 1234567890123ull, pcm).ok());
  ASSERT_TRUE(writer->send(0, 0, 20, pcm).ok());
  ASSERT_TRUE(listener->wait_until([](const auto& f) { return f.size() == 2; }, 10s));
  auto frames = listener->frames();
  EXPECT_EQ(frames[0].source, 1);
  EXPECT_EQ(frames[0].sequence, 7u);
  EXPECT_EQ(frames[0].elapsed_ms, 1234567890123ull);
  EXPECT_EQ(frames[0].payload_bytes, 640);
  EXPECT_EQ(frames[0].samples, pcm);
  EXPECT_EQ(listener->partial_bytes(), 0u);

  listener->close_connection();
  // The first sends after the close may still land in the socket buffer.
  Status sent;
  for (int i = 0; i < 1000 && sent.ok(); ++i) {
    sent = writer->send(0, 1, 40, pcm);
    if (sent.ok()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sent.message(), "Broken pipe (os error 32)");

  writer->close();
  writer->close();
  EXPECT_EQ(writer->send(0, 2, 60, pcm).message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kavro::sonotap
