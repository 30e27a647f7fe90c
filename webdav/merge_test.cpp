// webdav/merge_test.cpp
#include "webdav/merge.h"

#include <gtest/gtest.h>

#include <set>

#include "webdav/canonical_json.h"

namespace kavro::webdav {
namespace {

TEST(CanonicalJson, GoldenTexts) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({ "b": 1, "a": [true, null, {"z": "x", "Z": "y"}] })",
       R"({"a":[true,null,{"Z":"y","z":"x"}],"b":1})"},
      {R"({"n": [1.0, 0.00001, 1e21, -2.5, 12345678901234567890, -7, 0.1]})",
       R"({"n":[1.0,1e-05,1e+21,-2.5,12345678901234567890,-7,0.1]})"},
      {R"(["q\"b\\s\/", "\b\t\n\f\r", "\u0001\u001f\u007f", "é😀"])",
       "[\"q\\\"b\\\\s/\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\x7f\",\"é😀\"]"},
      {R"({"é": 1, "z": 2, "a": 3})", "{\"a\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(canonical_json(Json::parse(c.json)), c.canonical);
  }
  // Pins sha256_hex to a known digest written as 64 lowercase hex digits, so later tests can
  // compare record hashes with it as plain text.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The second argument of record_hash lists fields left out of the hash; a's "local" only matches b
// once it is named there.
TEST(RecordHash, IgnoresMemberOrderWhiteSpaceAndLocalOnlyFields) {
  const Json a = Json::parse(R"({"id":"1","title":"x","local":5})");
  const Json b = Json::parse("{ \"title\" : \"x\",\n \"id\" : \"1\" }");
  EXPECT_EQ(record_hash(a, {"local"}), record_hash(b, {}));
  EXPECT_NE(record_hash(a, {}), record_hash(b, {}));
  // The hash is sha256_hex of the canonical text, so member order and whitespace in the input
  // cannot change it.
  EXPECT_EQ(record_hash(b, {}), sha256_hex(R"({"id":"1","title":"x"})"));
}

// An empty `updated` leaves updatedAt out entirely, so the record has no stamp of its own.
Json rec(const std::string& id, const std::string& title, const std::string& updated = "") {
  Json r = {{"id", id}, {"title", title}};
  if (!updated.empty()) r["updatedAt"] = updated;
  return r;
}

// Hash with no local-only fields, the form the base and the recorded deletions hold in these
// tables.
std::string h(const Json& record) { return record_hash(record, {}); }

TEST(MergeStore, OneRowPerDecision) {
  const Json l = rec("1", "local", "2025-01-02T00:00:00.000Z");
  const Json r = rec("1", "remote", "2025-01-03T00:00:00.000Z");
  const Json b = rec("1", "base", "2025-01-01T00:00:00.000Z");
  // Older than l but newer than b, so the stamp order alone would favour local when there is no
  // base.
  const Json r_older = rec("1", "remote", "2025-01-01T12:00:00.000Z");
  // Ties with l's stamp, for the row where equal stamps must resolve to local.
  const Json r_same_stamp = rec("1", "remote", "2025-01-02T00:00:00.000Z");
  struct Case {
    const char* name;
    std::vector<Json> local, remote;
    // Id to hash as of the last finished sync; an empty map means no sync has seen the id.
    HashMap base;
    std::vector<Json> merged;  // ids and content that must result
    // Expected counters from MergeOutcome; a conflict is counted whenever both sides changed,
    // whichever one wins.
    int pushed, pulled, deletions, conflicts;
    bool local_changed, remote_changed;
    HashMap recorded = {};  // deletions some device recorded
    int restored = 0;
    HashMap deleted_remote = {};
    std::set<std::string> deleted_here = {};  // the user's deletions on this device
    int taken_back = 0;
  };
  // Rows fill the fields positionally, so a row that needs deleted_here or taken_back must also
  // spell out every defaulted field before it. A deletion wins over an unchanged copy whatever
  // version was recorded, while any edit since the base wins over a deletion.
  const std::vector<Case> cases = {
      {"local only, unchanged since base, its deletion recorded: deleted there",
       {l},
       {},
       {{"1", h(l)}},
       {},
       0,
       0,
       1,
       0,
       true,
       false,
       {{"1", h(l)}}},
      // Lost from the server by another device's write or a stale answer.
      {"local only, unchanged since base, no deletion recorded: uploaded again",
       {l},
       {},
       {{"1", h(l)}},
       {l},
       1,
       0,
       0,
       0,
       false,
       true,
       {},
       1},
      // Ids are never used again: whichever version was deleted, the record
      // is gone unless this device changed it.
      {"local only, unchanged since base, another version's deletion recorded: deleted here",
       {l},
       {},
       {{"1", h(l)}},
       {},
       0,
       0,
       1,
       0,
       true,
       false,
       {{"1", h(b)}}},
      {"local only, new", {l}, {}, {}, {l}, 1, 0, 0, 0, false, true},
      {"local only, changed since base: kept",
       {l},
       {},
       {{"1", h(b)}},
       {l},
       1,
       0,
       0,
       0,
       false,
       true},
      {"remote only, unchanged since base, deleted here by the user: deleted there",
       {},
       {r},
       {{"1", h(r)}},
       {},
       0,
       0,
       1,
       0,
       false,
       true,
       {},
       0,
       {{"1", h(r)}},
       {"1"}},
      // The store was set aside, removed or replaced: nobody deleted it.
      {"remote only, unchanged since base, not deleted here: taken back",
       {},
       {r},
       {{"1", h(r)}},
       {r},
       0,
       1,
       0,
       0,
       true,
       false,
       {},
       0,
       {},
       {},
       1},
      {"remote only, changed since base, deleted here: the edit comes back",
       {},
       {r},
       {{"1", h(b)}},
       {r},
       0,
       1,
       0,
       0,
       true,
       false,
       {},
       0,
       {},
       {"1"}},
      {"local only, edited here since base, another version's deletion recorded: the edit wins",
       {l},
       {},
       {{"1", h(b)}},
       {l},
       1,
       0,
       0,
       0,
       false,
       true,
       {{"1", h(r)}}},
      {"local only, no base, this very version's deletion recorded: deleted here",
       {l},
       {},
       {},
       {},
       0,
       0,
       1,
       0,
       true,
       false,
       {{"1", h(l)}}},
      // The server took a write that still held it (it ignored the
      // condition, or acknowledged the write without applying it).
      {"remote at a version recorded as deleted, none here: removed from the server",
       {},
       {r},
       {},
       {},
       0,
       0,
       0,
       0,
       false,
       true,
       {{"1", h(r)}}},
      {"both at a version recorded as deleted, unchanged here: deleted on both",
       {b},
       {b},
       {{"1", h(b)}},
       {},
       0,
       0,
       1,
       0,
       true,
       true,
       {{"1", h(b)}}},
      {"remote at another version than the one recorded as deleted: taken",
       {},
       {r},
       {},
       {r},
       0,
       1,
       0,
       0,
       true,
       false,
       {{"1", h(b)}}},
      {"remote only, new", {}, {r}, {}, {r}, 0, 1, 0, 0, true, false},
      {"remote only, changed since base: comes back",
       {},
       {r},
       {{"1", h(b)}},
       {r},
       0,
       1,
       0,
       0,
       true,
       false},
      {"both equal", {l}, {l}, {{"1", h(b)}}, {l}, 0, 0, 0, 0, false, false},
      {"both equal, no base", {l}, {l}, {}, {l}, 0, 0, 0, 0, false, false},
      {"both, no base, remote newer", {l}, {r}, {}, {r}, 0, 1, 0, 1, true, false},
      {"both, no base, local newer", {l}, {r_older}, {}, {l}, 1, 0, 0, 1, false, true},
      {"remote at base: push", {l}, {b}, {{"1", h(b)}}, {l}, 1, 0, 0, 0, false, true},
      {"local at base: pull", {b}, {r}, {{"1", h(b)}}, {r}, 0, 1, 0, 0, true, false},
      {"both changed, remote newer", {l}, {r}, {{"1", h(b)}}, {r}, 0, 1, 0, 1, true, false},
      {"both changed, equal stamps: local wins",
       {l},
       {r_same_stamp},
       {{"1", h(b)}},
       {l},
       1,
       0,
       0,
       1,
       false,
       true},
  };
  // Every row runs the same merge_store call and checks every outcome field, so a row's defaults
  // are checked too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth member is the list of local-only fields, left empty here, followed by the
    // recorded deletions and this device's own deletions.
    MergeOutcome out = merge_store({c.local, c.remote, c.base, {}, c.recorded, c.deleted_here});
    EXPECT_EQ(out.merged, c.merged);
    // With no local-only fields the copy sent to the server equals the merged one.
    EXPECT_EQ(out.stripped, c.merged);
    // The outcome's hashes are the next base, so they must match the expected result hashed the
    // same way.
    EXPECT_EQ(out.hashes, ids_and_hashes(c.merged, {}));
    EXPECT_EQ(out.pushed, static_cast<uint64_t>(c.pushed));
    EXPECT_EQ(out.pulled, static_cast<uint64_t>(c.pulled));
    EXPECT_EQ(out.deletions, static_cast<uint64_t>(c.deletions));
    EXPECT_EQ(out.conflicts, static_cast<uint64_t>(c.conflicts));
    EXPECT_EQ(out.local_changed, c.local_changed);
    EXPECT_EQ(out.remote_changed, c.remote_changed);
    EXPECT_EQ(out.restored, static_cast<uint64_t>(c.restored));
    EXPECT_EQ(out.deleted_remote, c.deleted_remote);
    EXPECT_EQ(out.taken_back, static_cast<uint64_t>(c.taken_back));
  }
}

// A write of this device's own copies that the server may have taken
// without the answer coming back: where the server holds what was written,
// that is the base; elsewhere the saved base stands, and nothing counts as
// deleted for the write.
TEST(MergeStore, WhatThisDeviceWroteIsTheBaseWhereTheServerHoldsIt) {
  // Stamps rise in this order, old < mine < again < theirs, so whichever version is later wins any
  // stamp comparison.
  const Json old = rec("1", "old", "2025-01-01T00:00:00.000Z");
  const Json mine = rec("1", "mine", "2025-01-02T00:00:00.000Z");
  const Json again = rec("1", "mine again", "2025-01-03T00:00:00.000Z");
  const Json theirs = rec("1", "theirs", "2025-01-04T00:00:00.000Z");
  const struct {
    const char* name;
    std::vector<Json> local, remote;
    HashMap base;
    std::set<std::string> deleted_here;
    std::vector<Json> merged;
    int pushed, pulled, deletions, conflicts;
  } cases[] = {
      {"new, written, then deleted here: deleted there", {}, {mine}, {}, {"1"}, {}, 0, 0, 1, 0},
      {"edited, written, then deleted here: deleted there",
       {},
       {mine},
       {{"1", h(old)}},
       {"1"},
       {},
       0,
       0,
       1,
       0},
      {"written, then edited again here: pushed, no conflict",
       {again},
       {mine},
       {{"1", h(old)}},
       {},
       {again},
       1,
       0,
       0,
       0},
      {"written, then edited on another device and deleted here: the edit comes back",
       {},
       {theirs},
       {{"1", h(old)}},
       {"1"},
       {theirs},
       0,
       1,
       0,
       0},
      {"written, never taken: uploaded again, nothing deleted",
       {mine},
       {},
       {},
       {},
       {mine},
       1,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeInput input{c.local, c.remote, c.base, {}, {}, c.deleted_here};
    // Every row wrote `mine`. Where the server holds that version it serves as the base, so
    // deleting it here counts as a deletion, not a change.
    input.written = {{"1", h(mine)}};
    const MergeOutcome out = merge_store(input);
    EXPECT_EQ(out.merged, c.merged);
    EXPECT_EQ(out.pushed, static_cast<uint64_t>(c.pushed));
    EXPECT_EQ(out.pulled, static_cast<uint64_t>(c.pulled));
    EXPECT_EQ(out.deletions, static_cast<uint64_t>(c.deletions));
    EXPECT_EQ(out.conflicts, static_cast<uint64_t>(c.conflicts));
    // A deletion records the version this device wrote, not the saved base.
    if (c.deletions > 0) {
      EXPECT_EQ(out.deleted_remote, (HashMap{{"1", h(mine)}}));
    }
  }
}

// With no base both sides differ, so the later stamp wins. Here createdAt supplies the stamp
// because updatedAt is absent, and l's 2025-01-02 beats r's 2025-01-01.
TEST(MergeStore, StampsFallBackToCreatedAtButNotPastABadUpdatedAt) {
  Json l = {{"id", "1"}, {"v", 1}, {"createdAt", "2025-01-02"}};
  Json r = {{"id", "1"}, {"v", 2}, {"createdAt", "2025-01-01"}};
  EXPECT_EQ(merge_store({{l}, {r}, {}, {}}).merged, std::vector<Json>{l});
  l["updatedAt"] = 7;  // a present non-string stamp is empty
  // l's non-string updatedAt gives an empty stamp with no createdAt fallback, and empty sorts
  // below r's "2025-01-01", so remote wins.
  EXPECT_EQ(merge_store({{l}, {r}, {}, {}}).merged, std::vector<Json>{r});
  // A proper prefix is smaller.
  Json lp = {{"id", "1"}, {"v", 1}, {"updatedAt", "2025"}};
  Json rp = {{"id", "1"}, {"v", 2}, {"updatedAt", "2025-01"}};
  // The stamps compare as text: "2025" is a prefix of "2025-01", so rp is newer.
  EXPECT_EQ(merge_store({{lp}, {rp}, {}, {}}).merged, std::vector<Json>{rp});
}

// The local list repeats id "1" and holds a record with no id. Only the later duplicate survives,
// and the idless record is dropped from the merge.
TEST(MergeStore, DuplicatesIdlessRecordsAndLocalOnlyFields) {
  const Json first = rec("1", "old");
  const Json second = rec("1", "new");
  const Json idless = {{"title", "no id"}};
  MergeOutcome out = merge_store({{first, idless, second}, {second}, {}, {}});
  EXPECT_EQ(out.merged, std::vector<Json>{second});
  EXPECT_FALSE(out.local_changed);  // compared against the later duplicate
  // The later duplicate equals the remote copy, so nothing moves and nothing conflicts.
  EXPECT_EQ(out.pushed + out.pulled + out.conflicts, 0u);

  // A pulled record keeps the local value of a local-only field; the field
  // never reaches the server.
  Json local = {{"id", "2"}, {"title", "a"}, {"pinned", true}};
  Json remote = {{"id", "2"}, {"title", "b"}};
  // The base is local's hash without "pinned", so local counts as unchanged and the remote title
  // is pulled.
  MergeOutcome kept =
      merge_store({{local}, {remote}, {{"2", record_hash(local, {"pinned"})}}, {"pinned"}});
  ASSERT_EQ(kept.merged.size(), 1u);
  // The pulled title arrives with the local "pinned" value merged back in.
  EXPECT_EQ(kept.merged[0], (Json{{"id", "2"}, {"title", "b"}, {"pinned", true}}));
  // The copy meant for the server lacks "pinned" and equals the remote record.
  EXPECT_EQ(kept.stripped[0], remote);
  EXPECT_EQ(kept.pulled_records, kept.merged);
}

// exportedAt leaves the hash unchanged. An empty object, null or an array gives no hash at all,
// rather than the hash of its text.
TEST(SettingsHash, IgnoresExportedAtAndEmptyBundles) {
  const Json a = {{"theme", "dark"}, {"exportedAt", "2025-01-01T00:00:00.000Z"}};
  const Json b = {{"theme", "dark"}, {"exportedAt", "2025-02-01T00:00:00.000Z"}};
  EXPECT_EQ(settings_hash(a), settings_hash(b));
  EXPECT_EQ(settings_hash(a), sha256_hex(R"({"theme":"dark"})"));
  EXPECT_FALSE(settings_hash(Json::object()).has_value());
  EXPECT_FALSE(settings_hash(Json()).has_value());
  EXPECT_FALSE(settings_hash(Json::array({1})).has_value());
}

// decide_settings takes local, base and remote hashes in that order. Its flag is true only in rows
// where both sides moved from a known base, and in each of them the local side is pushed, even
// when local is absent.
TEST(DecideSettings, OneRowPerCase) {
  using A = SettingsAction;
  // An empty optional stands for a side that has no settings.
  const std::optional<std::string> none;
  const std::optional<std::string> x = "x", y = "y", z = "z";
  struct Case {
    const char* name;
    std::optional<std::string> local, base, remote;
    SettingsDecision expected;
  };
  const Case cases[] = {
      {"R, no B", x, none, y, {A::kPull, false}},
      {"R, no B, no L", none, none, y, {A::kPull, false}},
      {"R changed, L = B", x, x, y, {A::kPull, false}},
      {"R changed, L changed", z, x, y, {A::kPush, true}},
      {"R changed, L gone", none, x, y, {A::kPush, true}},
      {"all equal", x, x, x, {A::kNothing, false}},
      {"all absent", none, none, none, {A::kNothing, false}},
      {"L = B, R gone", x, x, none, {A::kPull, false}},
      {"L new, no B, no R", x, none, none, {A::kPush, false}},
      {"L changed, R = B", y, x, x, {A::kPush, false}},
      {"L changed, R gone", y, x, none, {A::kPush, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_settings(c.local, c.base, c.remote), c.expected);
  }
}

// Unknown members such as "x" and a null updatedAt are accepted. Missing or negative
// schemaVersion, missing stores, non-string hashes and a non-string settingsHash are refused.
TEST(Manifest, ReadsStrictlyAndWritesInItsOrder) {
  Result<SyncManifest> m =
      parse_manifest(R"({"stores":{"todos":{"1":"aa"}},"schemaVersion":7,"updatedAt":null,"x":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->schema_version, 7u);
  EXPECT_EQ(m->stores["todos"]["1"], "aa");
  EXPECT_FALSE(m->settings_hash.has_value());
  // The empty text and a top-level array must fail like the malformed objects.
  for (const char* bad :
       {"", "[]", R"({"stores":{}})", R"({"schemaVersion":1})",
        R"({"schemaVersion":-1,"stores":{}})", R"({"schemaVersion":1,"stores":{"todos":{"1":2}}})",
        R"({"schemaVersion":1,"stores":{},"settingsHash":3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_manifest(bad).ok());
  }
  SyncManifest out;
  out.schema_version = 1;
  // Inserted as b before a; the written text must sort them.
  out.stores["todos"] = {{"b", "2"}, {"a", "1"}};
  out.settings_exported_at = "";
  out.updated_at = "2025-01-01T00:00:00.000Z";
  // Members come out in a fixed order, not sorted. An absent settings hash is written as null, and
  // an empty settingsExportedAt stays an empty string.
  EXPECT_EQ(manifest_text(out),
            R"({"schemaVersion":1,"stores":{"todos":{"a":"1","b":"2"}},"settingsHash":null,)"
            R"("settingsExportedAt":"","updatedAt":"2025-01-01T00:00:00.000Z"})");
}

}  // namespace
}  // namespace kavro::webdav
