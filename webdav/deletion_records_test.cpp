// webdav/deletion_records_test.cpp
#include "webdav/deletion_records.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"

namespace kavro::webdav {
namespace {

std::chrono::system_clock::time_point at(const char* text) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      parse_rfc3339(text).value().instant);
}

TEST(DeletionRecords, ReadsWhatItWritesAndKeepsWhatItDoesNotKnow) {
  DeletionRecords records;
  EXPECT_EQ(records.text(), R"({"schemaVersion":1,"stores":{}})");
  records.add("todos", "t1", "h1", "2025-01-01T00:00:00.000Z");
  records.add("todos", "t2", "h2", "2025-06-01T00:00:00.000Z");
  records.add("todos", "t1", "h1b", "2025-02-01T00:00:00.000Z");  // deleted again, later version
  EXPECT_EQ(records.deleted("todos"), (HashMap{{"t1", "h1b"}, {"t2", "h2"}}));
  EXPECT_TRUE(records.deleted("notes").empty());
  Result<DeletionRecords> again = DeletionRecords::parse(records.text());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, records);

  // Members a later version may add stay as they are through a rewrite.
  Result<DeletionRecords> newer = DeletionRecords::parse(
      R"({"schemaVersion":2,"by":"x","stores":{"todos":{"t1":{"hash":"h1","deletedAt":)"
      R"("2025-01-01T00:00:00.000Z","device":"d"},"t9":{"deletedAt":"2025-01-01T00:00:00Z"}}}})");
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->deleted("todos"), (HashMap{{"t1", "h1"}}));  // t9 names no version
  newer->add("todos", "t2", "h2", "2025-03-01T00:00:00.000Z");
  const std::string text = newer->text();
  for (const char* kept : {R"("by":"x")", R"("device":"d")", R"("schemaVersion":2)", R"("t9")"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
}

TEST(DeletionRecords, OnlyAnObjectOfStoresOfObjectsReads) {
  for (const char* bad : {"", "[]", "not json", R"({"stores":[]})", R"({"stores":{"todos":[]}})",
                          R"({"stores":{"todos":"t1"}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DeletionRecords::parse(bad).ok());
  }
  Result<DeletionRecords> bare = DeletionRecords::parse("{}");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->deleted("todos").empty());
}

TEST(DeletionRecords, OldRecordsAreDroppedAndUnreadableTimesKept) {
  Result<DeletionRecords> records = DeletionRecords::parse(
      R"({"stores":{"todos":{"old":{"hash":"a","deletedAt":"2024-01-01T00:00:00.000Z"},)"
      R"("new":{"hash":"b","deletedAt":"2025-01-01T00:00:00.000Z"},)"
      R"("odd":{"hash":"c","deletedAt":"last week"},"bare":{"hash":"d"}}}})");
  ASSERT_TRUE(records.ok());
  records->drop_before(at("2024-06-01T00:00:00Z"));
  EXPECT_EQ(records->deleted("todos"), (HashMap{{"new", "b"}, {"odd", "c"}, {"bare", "d"}}));
}

}  // namespace
}  // namespace kavro::webdav
