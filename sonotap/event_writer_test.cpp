// sonotap/event_writer_test.cpp
// Event lines: one compact JSON object per line in the order the members were
// set, whole lines from concurrent writers, floats in their shortest form,
// and no line lost to bytes that are not UTF-8.
#include "sonotap/event_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

std::string emitted(const std::function<void(EventWriter&)>& write) {
  testing::TempDir dir;
  const auto path = dir / "events";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  {
    EventWriter events(fd);
    write(events);
  }
  ::close(fd);
  return testing::read_file(path);
}

TEST(EventWriterTest, CompactLinesInMemberOrder) {
  const std::string text = emitted([](EventWriter& events) {
    OrderedJson levels;
    levels["event"] = "levels";
    levels["mic"] = json_float(0.3f);
    levels["system"] = json_float(0.0f);
    levels["elapsedMs"] = uint64_t{1200};
    events.emit(levels);
    events.emit(error_event("missing --socket or --out"));
    events.emit(OrderedJson::array({1, 2}));  // not an object: dropped
  });
  EXPECT_EQ(text,
            "{\"event\":\"levels\",\"mic\":0.3,\"system\":0.0,\"elapsedMs\":1200}\n"
            "{\"event\":\"error\",\"message\":\"missing --socket or --out\"}\n");
  EXPECT_EQ(static_cast<float>(json_float(0.1f)), 0.1f);
}

TEST(EventWriterTest, BytesThatAreNotUtf8StillGiveTheLine) {
  const std::string text =
      emitted([](EventWriter& events) { events.emit(error_event("cannot use /tmp/\xff.wav")); });
  EXPECT_EQ(text, "{\"event\":\"error\",\"message\":\"cannot use /tmp/\xef\xbf\xbd.wav\"}\n");
}

TEST(EventWriterTest, LinesFromManyThreadsNeverInterleave) {
  const std::string text = emitted([](EventWriter& events) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&events, t] {
        for (int i = 0; i < 200; ++i) {
          events.emit(error_event(std::string(500, static_cast<char>('a' + t))));
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const Json e = Json::parse(line);
    const std::string m = e["message"];
    EXPECT_EQ(m, std::string(500, m[0]));
  }
  EXPECT_EQ(count, 1600);
}

}  // namespace
}  // namespace kavro::sonotap
