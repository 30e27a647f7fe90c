// webdav/deletion_records_test.cpp
#include "webdav/deletion_records.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace kavro::webdav {
namespace {

TEST(DeletionRecords, ReadsWhatItWritesAndKeepsWhatItDoesNotKnow) {
  DeletionRecords records;
  EXPECT_EQ(records.text(), R"({"schemaVersion":1,"stores":{}})");
  EXPECT_TRUE(records.add("todos", "t1", "h1", "2025-01-01T00:00:00.000Z"));
  EXPECT_TRUE(records.add("todos", "t2", "h2", "2025-06-01T00:00:00.000Z"));
  // Deleted again, a later version: changed; the same version again: not.
  EXPECT_TRUE(records.add("todos", "t1", "h1b", "2025-02-01T00:00:00.000Z"));
  EXPECT_FALSE(records.add("todos", "t1", "h1b", "2025-03-01T00:00:00.000Z"));
  EXPECT_EQ(records.deleted("todos"), (HashMap{{"t1", "h1b"}, {"t2", "h2"}}));
  EXPECT_EQ(records.deleted("todos", {"t2", "t7"}), (HashMap{{"t2", "h2"}}));
  EXPECT_TRUE(records.deleted("todos", {}).empty());
  EXPECT_TRUE(records.deleted("notes").empty());
  EXPECT_TRUE(records.deleted("notes", {"t2"}).empty());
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

// However far a record's time is from this device's clock (200 days behind,
// 200 days ahead, or far in the past), it stays while the store holds no
// more than the bound; beyond it the oldest by their own times go first.
TEST(DeletionRecords, KeptByCountNeverByThisDevicesClock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;  // id, deletedAt
    size_t most;
    HashMap kept;
  };
  const Case cases[] = {
      {"written by a clock 200 days behind",
       {{"a", "2024-06-15T00:00:00.000Z"}, {"b", "2024-06-16T00:00:00.000Z"}},
       kMaxDeletionRecords,
       {{"a", "h"}, {"b", "h"}}},
      {"written by a clock 200 days ahead, years ago",
       {{"a", "2031-01-01T00:00:00.000Z"}, {"b", "2001-01-01T00:00:00.000Z"}},
       kMaxDeletionRecords,
       {{"a", "h"}, {"b", "h"}}},
      {"over the bound: the oldest go, a time that does not read first",
       {{"old", "2024-01-01T00:00:00.000Z"},
        {"new", "2025-01-01T00:00:00.000Z"},
        {"odd", "last week"},
        {"bare", ""}},
       2,
       {{"new", "h"}, {"odd", "h"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionRecords records;
    for (const auto& [id, at] : c.records) records.add("todos", id, "h", at);
    records.add("notes", "n", "h", "2000-01-01T00:00:00.000Z");  // each store on its own
    EXPECT_EQ(records.keep_newest(c.most), c.kept.size() < c.records.size());
    EXPECT_EQ(records.deleted("todos"), c.kept);
    EXPECT_EQ(records.deleted("notes").size(), 1u);
  }
}

}  // namespace
}  // namespace kavro::webdav
