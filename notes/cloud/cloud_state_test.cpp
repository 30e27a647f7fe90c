// notes/cloud/cloud_state_test.cpp
#include "notes/cloud/cloud_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.h"
#include "base/process.h"
#include "testing/fake_clock.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own temporary folder, app paths under it and a fake clock, so no test sees
// another's files and every stamp written is fixed.
class CloudStateTest : public ::testing::Test {
 protected:
  CloudStateTest() : app_(AppPaths::under(dir_.path())) {
    // The wall clock starts at midnight UTC, which is why the binding written by a bind carries
    // verifiedAt "2026-01-01T00:00:00.000Z".
    clock_.set_wall(std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01
  }
  // Spelled out by hand rather than taken from cloud_root, so the tests also pin where the folder
  // lies under the app paths.
  fs::path root() const { return dir_.path() / "data" / "inspiration-cloud"; }
  fs::path account(const std::string& user) const {
    return root() / "accounts" / account_key(user);
  }
  // value() fails the test on a read error, while "<missing>" lets an absent file compare unequal
  // to any expected text instead of throwing.
  static std::string read(const fs::path& path) {
    return read_whole_file(path).value().value_or("<missing>");
  }
  // Writes the given bytes exactly, with no final newline; the ASSERT inside this helper ends only
  // the helper, not the calling test.
  static void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(atomic_write(path, text).ok());
  }

  testing::TempDir dir_;
  AppPaths app_;
  testing::FakeClock clock_;
};

TEST_F(CloudStateTest, BindTrimsAndAnswersAFreshView) {
  Result<Json> view = inspiration_cloud_bind(app_, clock_, " user-1 ", "https://notes.example//");
  ASSERT_TRUE(view.ok()) << view.status().message();
  EXPECT_EQ(*view, (Json{{"bound", true},
                         {"userId", "user-1"},
                         {"apiBase", "https://notes.example"},
                         {"cursor", ""},
                         {"pendingOps", 0},
                         {"conflicts", 0},
                         {"lastSyncAt", nullptr},
                         {"lastError", nullptr},
                         {"paused", false},
                         {"recordStates", Json::object()}}));
  // The account folder exists right after the bind, before any of its state files is written.
  EXPECT_TRUE(fs::is_directory(account("user-1")));
  // The exact bytes: sorted keys, two-space indentation, no final newline.
  EXPECT_EQ(read(root() / "active-account.json"),
            "{\n  \"apiBase\": \"https://notes.example\",\n  \"userId\": \"user-1\",\n"
            "  \"verifiedAt\": \"2026-01-01T00:00:00.000Z\"\n}");
}

// Blank fields are refused before the scheme is looked at; any plain http host other than a
// loopback one is refused, as are other schemes and text with no scheme.
TEST_F(CloudStateTest, BindRefusals) {
  const struct {
    const char* user;
    const char* base;
    const char* message;
  } cases[] = {
      {"   ", "https://x", "userId and apiBase are required"},
      {"u", " \t", "userId and apiBase are required"},
      {"u", "http://notes.example",
       "apiBase must use https (plain http only on a loopback address)"},
      {"u", "http://10.0.0.1:80", "apiBase must use https (plain http only on a loopback address)"},
      {"u", "ftp://notes.example",
       "apiBase must use https (plain http only on a loopback address)"},
      {"u", "notes.example", "apiBase must use https (plain http only on a loopback address)"},
      {"u", "///", "apiBase must use https (plain http only on a loopback address)"},
  };
  for (const auto& c : cases) {
    Result<Json> view = inspiration_cloud_bind(app_, clock_, c.user, c.base);
    ASSERT_FALSE(view.ok()) << c.base;
    EXPECT_EQ(view.status().message(), c.message) << c.base;
  }
  // No refused bind wrote a binding.
  EXPECT_FALSE(fs::exists(root() / "active-account.json"));
  // Plain http passes for IPv4 loopback, bracketed IPv6 loopback (with a trailing slash) and
  // localhost; each of these binds replaces the last.
  for (const char* loopback : {"http://127.0.0.1:9", "http://[::1]:9/", "http://localhost:9"}) {
    EXPECT_TRUE(inspiration_cloud_bind(app_, clock_, "u", loopback).ok()) << loopback;
  }
}

TEST_F(CloudStateTest, AccountKeyMatchesSha256sum) {
  KAVRO_REQUIRE_PROGRAMS("sha256sum");
  // The file holds the id's bytes with no newline, so sha256sum hashes exactly what account_key
  // hashes, UTF-8 bytes included; its first 16 hex digits are the first 8 bytes.
  for (const std::string user : {"user-1", "用户", "a b"}) {
    const fs::path file = dir_.path() / "id.txt";
    write(file, user);
    ProcessOptions options;
    options.argv = {"sha256sum", file.string()};
    Result<ProcessOutput> out = run_process(options);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(account_key(user), out->stdout_text.substr(0, 16)) << user;
  }
  EXPECT_EQ(account_key("user-1").size(), 16u);
}

// Unbinding removes only the binding: the account folder and its ops.json stay, so binding the
// same user again reaches the same folder and sees the queued operation.
TEST_F(CloudStateTest, UnbindKeepsTheAccountAndRebindFindsItsQueue) {
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", "https://n.example").ok());
  ASSERT_TRUE(save_ops(account("u"), {Json{{"entityId", "inspiration:a"}}}).ok());
  ASSERT_TRUE(inspiration_cloud_unbind(app_).ok());
  EXPECT_EQ(status_view(app_).value(), (Json{{"bound", false}, {"paused", false}}));
  EXPECT_TRUE(fs::exists(account("u") / "ops.json"));
  // A second unbind with nothing bound is not an error.
  EXPECT_TRUE(inspiration_cloud_unbind(app_).ok());  // nothing bound: still fine
  Result<Json> view = inspiration_cloud_bind(app_, clock_, "u", "https://n.example");
  EXPECT_EQ(view.value()["pendingOps"], 1);
}

TEST_F(CloudStateTest, DamagedFilesReadAsDefaultsAndAreKeptAside) {
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", "https://n.example").ok());
  const fs::path acc = account("u");
  write(acc / "cache.json", "{not json");
  write(acc / "ops.json", "{\"a\": 1}");
  write(acc / "conflicts.json", "[1, 2]");
  write(acc / "status.json", "{\"paused\": \"maybe\", \"lastSyncAt\": 5}");
  Result<Json> view = status_view(app_);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["cursor"], "");
  EXPECT_EQ((*view)["pendingOps"], 0);
  EXPECT_EQ((*view)["conflicts"], 2);
  EXPECT_EQ((*view)["paused"], "maybe");
  EXPECT_EQ((*view)["lastSyncAt"], 5);

  // Replacing the unparsable cache keeps the old bytes beside it.
  ASSERT_TRUE(save_cache(acc, AccountCache{}).ok());
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(acc)) {
    // Only the prefix is matched, because the copy's name ends in a stamp.
    if (entry.path().filename().string().rfind("cache.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
  // An empty cache is written with schemaVersion 1 and without its members that are empty
  // (fetchFailures, localDeletes, unsentDeletes and the like).
  EXPECT_EQ(read(acc / "cache.json"),
            "{\n  \"cursor\": \"\",\n  \"records\": [],\n  \"schemaVersion\": 1,\n"
            "  \"tombstones\": []\n}");
  // A parsable file of the wrong shape is simply replaced.
  ASSERT_TRUE(save_ops(acc, {}).ok());
  // ops.json held an object, which parses, so it is overwritten with no .corrupt copy.
  for (const auto& entry : fs::directory_iterator(acc)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("ops.json.corrupt")));
  }

  // An unparsable binding is no binding.
  write(root() / "active-account.json", "[");
  EXPECT_EQ(status_view(app_).value(), (Json{{"bound", false}, {"paused", false}}));
}

// Each member of the cache is read on its own: records as an object and a numeric cursor read
// empty, while a sound tombstones array is still kept.
TEST_F(CloudStateTest, CacheFieldsOfTheWrongTypeReadAsEmpty) {
  const fs::path acc = account("u");
  write(acc / "cache.json",
        R"({"records": {"id": "x"}, "tombstones": [{"entityId": "t"}], "cursor": 7})");
  AccountCache cache = load_cache(acc);
  EXPECT_TRUE(cache.records.empty());
  EXPECT_EQ(cache.tombstones.size(), 1u);
  EXPECT_EQ(cache.cursor, "");
}

// A cache.json holding more remembered deletes than the bound (made up, or
// damaged) reads with the first ones in id order, and the next write keeps
// those; a delete remembered at the bound is kept, another one goes.
TEST_F(CloudStateTest, AtMostTheBoundOfUnsentDeletesIsKept) {
  const fs::path acc = account("u");
  // Zero-padding to six digits makes id order follow the numbers: 42 gives "inspiration:n000042",
  // and all 10500 ids fit.
  const auto id_of = [](size_t i) {
    std::string digits = std::to_string(i);
    return "inspiration:n" + std::string(6 - digits.size(), '0') + digits;
  };
  Json unsent = Json::object();
  for (size_t i = 0; i < kMaxUnsentDeletes + 500; ++i) unsent[id_of(i)] = 3;
  write(acc / "cache.json",
        Json{{"cursor", "c"}, {"records", Json::array()}, {"unsentDeletes", unsent}}.dump());
  AccountCache cache = load_cache(acc);
  // The load keeps n000000 through n009999, the first 10000 in id order, and drops n010000
  // onwards.
  ASSERT_EQ(cache.unsent_deletes.size(), kMaxUnsentDeletes);
  EXPECT_TRUE(cache.unsent_deletes.contains(id_of(0)));
  EXPECT_TRUE(cache.unsent_deletes.contains(id_of(kMaxUnsentDeletes - 1)));
  EXPECT_FALSE(cache.unsent_deletes.contains(id_of(kMaxUnsentDeletes)));
  EXPECT_EQ(cache.cursor, "c");

  // At the bound the new id stays and the last other one in id order, n009999, goes; the version 4
  // is taken from the copy's "version".
  remember_unsent_delete(cache, "inspiration:a-new-one", Json{{"version", 4}});
  ASSERT_EQ(cache.unsent_deletes.size(), kMaxUnsentDeletes);
  EXPECT_EQ(cache.unsent_deletes["inspiration:a-new-one"], 4);
  ASSERT_TRUE(save_cache(acc, cache).ok());
  const Json written = Json::parse(read(acc / "cache.json"));
  EXPECT_EQ(written["unsentDeletes"].size(), kMaxUnsentDeletes);
  EXPECT_EQ(written["unsentDeletes"]["inspiration:a-new-one"], 4);
}

// recordStates maps each string id to its syncState: none reads as "local", an explicit null stays
// null, and the record with a numeric id is left out; conflicts counts the one "conflict".
TEST_F(CloudStateTest, RecordStatesAndConflictsCountTheCache) {
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", "https://n.example").ok());
  AccountCache cache;
  cache.records = {Json{{"id", "inspiration:a"}},
                   Json{{"id", "inspiration:b"}, {"syncState", nullptr}},
                   Json{{"id", "inspiration:c"}, {"syncState", "conflict"}},
                   Json{{"id", 5}, {"syncState", "synced"}}};
  cache.cursor = "c/1";
  ASSERT_TRUE(save_cache(account("u"), cache).ok());
  Result<Json> view = status_view(app_);
  EXPECT_EQ((*view)["recordStates"], (Json{{"inspiration:a", "local"},
                                           {"inspiration:b", nullptr},
                                           {"inspiration:c", "conflict"}}));
  EXPECT_EQ((*view)["conflicts"], 1);
  EXPECT_EQ((*view)["cursor"], "c/1");
}

TEST_F(CloudStateTest, SaveStatusMergesAndUpsertReplacesInPlace) {
  const fs::path acc = account("u");
  // The second save merges into the first, so all three keys end up in status.json, written in
  // sorted order.
  ASSERT_TRUE(save_status(acc, Json{{"lastSyncAt", "t1"}, {"lastError", "e"}}).ok());
  ASSERT_TRUE(save_status(acc, Json{{"paused", true}}).ok());
  EXPECT_EQ(read(acc / "status.json"),
            "{\n  \"lastError\": \"e\",\n  \"lastSyncAt\": \"t1\",\n  \"paused\": true\n}");

  AccountCache cache;
  // Traced: "a" is replaced in place at index 0; "no id" is appended, since no record then had id
  // ""; the record with id "" is appended at 3; the last one, lacking an id, matches that id ""
  // record rather than the one that also lacks an id, leaving four records.
  upsert_record(cache, Json{{"id", "a"}, {"v", 1}});
  upsert_record(cache, Json{{"id", "b"}});
  upsert_record(cache, Json{{"id", "a"}, {"v", 2}});
  upsert_record(cache, Json{{"text", "no id"}});
  upsert_record(cache, Json{{"id", ""}, {"v", 3}});
  upsert_record(cache, Json{{"v", 4}});  // no id: matches the record whose id is ""
  ASSERT_EQ(cache.records.size(), 4u);
  EXPECT_EQ(cache.records[0], (Json{{"id", "a"}, {"v", 2}}));
  EXPECT_EQ(cache.records[2], (Json{{"text", "no id"}}));
  EXPECT_EQ(cache.records[3], (Json{{"v", 4}}));
}

}  // namespace
}  // namespace kavro::notes::cloud
