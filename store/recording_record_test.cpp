// store/recording_record_test.cpp
#include "store/recording_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/json_text.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Stores written by the live session save, the transcription jobs and the
// audio editor before their records were built here.
const char* const kFixtures[] = {"live-session.json",        "live-dual.json",
                                 "audio-export.json",        "audio-overwrite.json",
                                 "transcription-whole.json", "transcription-dual.json"};

// Fixtures are read from the source tree under `KAVRO_SOURCE_DIR`, in store/testdata/recordings.
fs::path fixture(const char* name) {
  return fs::path(KAVRO_SOURCE_DIR) / "store" / "testdata" / "recordings" / name;
}

// Each writer's store must survive a typed round trip byte for byte, with every record having a
// status.
TEST(RecordingRecord, StoresOfEveryWriterReadAndWriteBackUnchanged) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture(name));
    Result<Json> parsed = parse_json_text(bytes);
    ASSERT_TRUE(parsed.ok() && parsed->is_array() && !parsed->empty());
    std::vector<Json> again;
    for (const Json& r : *parsed) {
      std::optional<RecordingRecord> typed = RecordingRecord::from_json(r);
      ASSERT_TRUE(typed.has_value());
      EXPECT_TRUE(typed->status.has_value());
      again.push_back(typed->to_json());
    }
    // Compares bytes, not values, so the formatting from `pretty_json_array` must also match the
    // stored file.
    EXPECT_EQ(pretty_json_array(again), bytes);

    // Through the store: an update that changes nothing leaves the bytes.
    TempDir tmp;
    const AppPaths app = AppPaths::under(tmp.path());
    // Seeds the store by writing the fixture bytes directly at the store's path.
    write_file(*local_store_path(app, kRecordingStore), bytes);
    const std::string id = (*parsed)[0]["id"];
    Result<std::optional<Json>> updated =
        update_recording(app, SystemClock(), id, [](Json& record) -> Result<bool> {
          record = RecordingRecord::from_json(record)->to_json();
          return true;
        });
    ASSERT_TRUE(updated.ok() && updated->has_value());
    EXPECT_EQ(read_file(*local_store_path(app, kRecordingStore)), bytes);
  }
}

// A number as `title`, a null `durationMs` and an object as `segments` all stay in `others` and
// come back exactly. A numeric `id` and a non-object are rejected.
TEST(RecordingRecord, MembersOfAnotherTypeStayAsStored) {
  const Json odd = Json::parse(
      R"({"id":"r","title":7,"durationMs":null,"segments":{},"status":"queued","x":[1]})");
  std::optional<RecordingRecord> r = RecordingRecord::from_json(odd);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->title.has_value());
  EXPECT_FALSE(r->duration_ms.has_value());
  EXPECT_FALSE(r->segments.has_value());
  EXPECT_EQ(r->status, "queued");
  EXPECT_EQ(r->to_json(), odd);
  EXPECT_FALSE(RecordingRecord::from_json(Json::parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(RecordingRecord::from_json(Json::array()).has_value());
}

// Updating an id that no record has must succeed with an empty result, never call `change`, and
// leave the file's bytes as they were.
TEST(RecordingRecord, UpdateOfAnUnknownIdWritesNothing) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  RecordingRecord r;
  r.id = "a";
  ASSERT_TRUE(add_recording(app, SystemClock(), r).ok());
  const std::string before = read_file(*local_store_path(app, kRecordingStore));
  bool called = false;
  Result<std::optional<Json>> none =
      update_recording(app, SystemClock(), "b", [&](Json&) -> Result<bool> {
        called = true;
        return true;
      });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(*local_store_path(app, kRecordingStore)), before);
}

// The string start "5" sorts as 0 and -3 sorts first. At start 100, m1 and m2 keep their input
// order ahead of s2.
TEST(RecordingRecord, SegmentOrderAndTranscriptBlocks) {
  std::vector<Json> segments = Json::parse(R"([
    {"id":"s2","startMs":100,"source":"system"},
    {"id":"m1","startMs":100,"source":"mic"},
    {"id":"x","startMs":"5"},
    {"id":"s1","startMs":-3,"source":"system"},
    {"id":"m2","startMs":100,"source":"mic"}])")
                                   .get<std::vector<Json>>();
  sort_record_segments(segments);
  std::vector<std::string> ids;
  for (const Json& s : segments) ids.push_back(s["id"]);
  // A start that is not an integer counts as 0; equal starts keep their order, mic first.
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "x", "m1", "m2", "s2"}));

  std::string text;
  // The first block has no separator, and its empty translation adds no line. The second block
  // puts its translation, then a line break, before the text.
  append_transcript_block(text, "本机", "", "hello");
  append_transcript_block(text, "远端", "你好", "hi");
  EXPECT_EQ(text, "本机：hello\n\n远端：你好\nhi");
}

}  // namespace
}  // namespace kavro::store
