// notes/cloud/local_changes_test.cpp
#include "notes/cloud/local_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "notes/cloud/cloud_state.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
// Fixed time passed to every enqueue call; the fold table expects each queue entry that was added
// or rewritten to carry it as queuedAt.
constexpr char kNow[] = "2026-02-02T10:00:00.000Z";

// Builds a queue entry in the shape the tests compare against: queuedAt is the placeholder "then",
// which the fold table erases before comparing, and payload is set only when one is given.
Json op(const char* kind, const char* id, Json base, const char* operation_id,
        std::optional<Json> payload = std::nullopt, int attempts = 0) {
  Json out{{"operationId", operation_id}, {"kind", kind},       {"entityId", id},
           {"baseVersion", base},         {"queuedAt", "then"}, {"attempts", attempts}};
  if (payload) out["payload"] = *payload;
  return out;
}

// incoming change x existing operation -> the queue afterwards. "NEW" stands
// for a fresh "op-<uuid>".
TEST(EnqueueLocalChange, FoldTable) {
  // The saved note every row feeds in; its version 7 is the baseVersion expected on fresh entries
  // and on a delete that replaces an update.
  const Json note{{"id", "inspiration:a"}, {"text", "t2"}, {"version", 7}};
  // The payload expected on the queue for note: its id and text, plus a default for each field the
  // note lacks (empty tags, empty transcript, "none" status, "normal" sensitivity, AI context on,
  // null createdAt).
  const Json payload = Json{{"id", "inspiration:a"},      {"text", "t2"},
                            {"tags", Json::array()},      {"transcript", ""},
                            {"transcriptStatus", "none"}, {"sensitivity", "normal"},
                            {"aiContextEnabled", true},   {"createdAt", nullptr}};
  const Json old_payload{{"text", "t1"}};
  // An entry for another note, queued after the existing one: folding must leave it as it is, a
  // merged entry keeps its place before it, and a fresh entry lands after it.
  const Json other = op("update", "inspiration:z", 1, "op-other", old_payload);
  // One case: the incoming kind, the entry already queued for inspiration:a (if any), and the
  // whole queue expected afterwards; e.g. a delete over a pending create leaves only other, since
  // the create never reached the service.
  const struct Row {
    const char* incoming;
    std::optional<Json> existing;
    std::vector<Json> expected;
  } rows[] = {
      {"delete", std::nullopt, {other, op("delete", "inspiration:a", 7, "NEW")}},
      {"delete", op("create", "inspiration:a", nullptr, "op-1", old_payload), {other}},
      {"delete",
       op("update", "inspiration:a", 3, "op-1", old_payload, 2),
       {op("delete", "inspiration:a", 7, "op-1"), other}},
      {"create", std::nullopt, {other, op("create", "inspiration:a", 7, "NEW", payload)}},
      {"update", std::nullopt, {other, op("update", "inspiration:a", 7, "NEW", payload)}},
      {"create",
       op("create", "inspiration:a", nullptr, "op-1", old_payload, 1),
       {op("create", "inspiration:a", nullptr, "op-1", payload, 1), other}},
      {"update",
       op("create", "inspiration:a", nullptr, "op-1", old_payload),
       {op("create", "inspiration:a", nullptr, "op-1", payload), other}},
      {"update",
       op("update", "inspiration:a", 3, "op-1", old_payload, 2),
       {op("update", "inspiration:a", 3, "op-1", payload, 2), other}},
      {"update",
       op("delete", "inspiration:a", 3, "op-1"),
       {op("delete", "inspiration:a", 3, "op-1", payload), other}},
      // A create after an update or a delete is a request of its own.
      {"create",
       op("update", "inspiration:a", 3, "op-1", old_payload),
       {op("update", "inspiration:a", 3, "op-1", old_payload), other,
        op("create", "inspiration:a", 7, "NEW", payload)}},
      {"create",
       op("delete", "inspiration:a", 3, "op-1"),
       {op("delete", "inspiration:a", 3, "op-1"), other,
        op("create", "inspiration:a", 7, "NEW", payload)}},
  };
  // "op-" followed by a version 4 UUID: the version digit is 4 and the variant digit one of 8, 9,
  // a or b.
  const std::regex fresh(
      "^op-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const Row& row : rows) {
    std::vector<Json> queue;
    if (row.existing) queue.push_back(*row.existing);
    queue.push_back(other);
    enqueue_local_change(queue, row.incoming, note, kNow);
    ASSERT_EQ(queue.size(), row.expected.size()) << row.incoming << " " << row.existing->dump();
    for (size_t i = 0; i < queue.size(); ++i) {
      Json expected = row.expected[i];
      Json actual = queue[i];
      // An entry counts as touched unless it is other or the existing entry left exactly as it
      // was; e.g. in the create-after-update row the update stays unchanged with "then", while the
      // appended create must carry kNow.
      const bool touched =
          expected["operationId"] != "op-other" && !(row.existing && expected == *row.existing);
      if (touched) {
        EXPECT_EQ(actual["queuedAt"], kNow);
      }
      // Erased from both sides after the check, since expected still holds the placeholder.
      actual.erase("queuedAt");
      expected.erase("queuedAt");
      // A fresh id is random, so it is checked against the pattern and against the existing
      // entry's id, then left out of the comparison.
      if (expected["operationId"] == "NEW") {
        EXPECT_TRUE(std::regex_match(actual["operationId"].get<std::string>(), fresh))
            << actual["operationId"];
        if (row.existing) {
          EXPECT_NE(actual["operationId"], (*row.existing)["operationId"]);
        }
        actual.erase("operationId");
        expected.erase("operationId");
      }
      EXPECT_EQ(actual, expected) << row.incoming << " row item " << i;
    }
  }
}

// A create whose note has no string id queues nothing; a version that is a fraction, a string,
// null or 18446744073709551615 yields a null baseVersion.
TEST(EnqueueLocalChange, BaseVersionAndIds) {
  std::vector<Json> queue;
  enqueue_local_change(queue, "create", Json{{"text", "no id"}}, kNow);
  enqueue_local_change(queue, "create", Json{{"id", 5}}, kNow);
  EXPECT_TRUE(queue.empty());
  for (const Json& version : {Json(1.5), Json("3"), Json(nullptr), Json(18446744073709551615ull)}) {
    queue.clear();
    enqueue_local_change(queue, "update", Json{{"id", "i"}, {"version", version}}, kNow);
    EXPECT_TRUE(queue[0]["baseVersion"].is_null()) << version;
  }
}

// Each test gets its own temporary app directory; account_ is set only by bind(), and ops() and
// records() read the queue and cache back from disk.
class RecordLocalChangeTest : public ::testing::Test {
 protected:
  RecordLocalChangeTest() : app_(AppPaths::under(dir_.path())) {}
  void bind() {
    ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", "https://n.example").ok());
    account_ = account_dir(app_, "u").value();
  }
  std::vector<Json> ops() const { return load_ops(account_); }
  std::vector<Json> records() const { return load_cache(account_).records; }

  testing::TempDir dir_;
  AppPaths app_;
  testing::FakeClock clock_;
  fs::path account_;
};

// Without a bound account both calls report success yet create no accounts directory.
TEST_F(RecordLocalChangeTest, UnboundTouchesNothing) {
  ASSERT_TRUE(record_local_change(app_, clock_, Json{{"id", "inspiration:a"}}).ok());
  ASSERT_TRUE(record_local_delete(app_, clock_, "inspiration:a").ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "inspiration-cloud" / "accounts"));
}

// Three saves of a note never synced fold into one create holding the last text; with one second
// added before each save, queuedAt is the third, three seconds after the epoch, and the id is
// "op-" (3) plus a 36-character UUID.
TEST_F(RecordLocalChangeTest, NewNoteSavedThriceIsOneCreate) {
  bind();
  for (const char* text : {"one", "two", "three"}) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(
        record_local_change(app_, clock_, Json{{"id", "inspiration:a"}, {"text", text}}).ok());
  }
  const std::vector<Json> queue = ops();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["kind"], "create");
  EXPECT_TRUE(queue[0]["baseVersion"].is_null());
  EXPECT_EQ(queue[0]["attempts"], 0);
  EXPECT_EQ(queue[0]["payload"]["text"], "three");
  EXPECT_EQ(queue[0]["queuedAt"], "1970-01-01T00:00:03.000Z");
  EXPECT_EQ(queue[0]["operationId"].get<std::string>().size(), 3u + 36u);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(
      records()[0],
      (Json{{"id", "inspiration:a"}, {"text", "three"}, {"version", 0}, {"syncState", "local"}}));
}

// A note with version 7 queues an update with base 7; saving it again at version 8 keeps base 7,
// and the later delete reuses the same operation id but takes base 8 from the cached copy and
// drops the payload.
TEST_F(RecordLocalChangeTest, SyncedNoteEditsAndDeletes) {
  bind();
  ASSERT_TRUE(
      record_local_change(app_, clock_, Json{{"id", "inspiration:s"}, {"version", 7}}).ok());
  ASSERT_TRUE(
      record_local_change(app_, clock_, Json{{"id", "inspiration:s"}, {"version", 8}}).ok());
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_EQ(ops()[0]["kind"], "update");
  EXPECT_EQ(ops()[0]["baseVersion"], 7);
  const Json update_id = ops()[0]["operationId"];

  ASSERT_TRUE(record_local_delete(app_, clock_, "inspiration:s").ok());
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_EQ(ops()[0]["kind"], "delete");
  EXPECT_EQ(ops()[0]["operationId"], update_id);
  EXPECT_EQ(ops()[0]["baseVersion"], 8);  // from the cached copy
  EXPECT_FALSE(ops()[0].contains("payload"));
  EXPECT_TRUE(records().empty());

  // Never cached: a delete with no base version.
  ASSERT_TRUE(record_local_delete(app_, clock_, "inspiration:never").ok());
  // The new delete is appended after the first one, at index 1.
  EXPECT_TRUE(ops()[1]["baseVersion"].is_null());

  // Created and deleted between two passes: the service never hears of it.
  ASSERT_TRUE(record_local_change(app_, clock_, Json{{"id", "inspiration:n"}}).ok());
  ASSERT_TRUE(record_local_delete(app_, clock_, "inspiration:n").ok());
  EXPECT_EQ(ops().size(), 2u);
}

// A cached "conflict" state survives a save, while "synced" is reset to "local"; version 0 is
// queued as a create, version 2 as an update.
TEST_F(RecordLocalChangeTest, ConflictStateIsKept) {
  bind();
  ASSERT_TRUE(
      record_local_change(app_, clock_,
                          Json{{"id", "inspiration:c"}, {"version", 2}, {"syncState", "conflict"}})
          .ok());
  ASSERT_TRUE(
      record_local_change(app_, clock_,
                          Json{{"id", "inspiration:d"}, {"version", 0}, {"syncState", "synced"}})
          .ok());
  EXPECT_EQ(records()[0]["syncState"], "conflict");
  EXPECT_EQ(records()[1]["syncState"], "local");
  EXPECT_EQ(ops()[0]["kind"], "update");
  EXPECT_EQ(ops()[1]["kind"], "create");
}

}  // namespace
}  // namespace kavro::notes::cloud
