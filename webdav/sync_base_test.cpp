// webdav/sync_base_test.cpp
// The guard that keeps a store set aside as damaged from deleting records:
// it sees each set-aside by its count, also when its copy was removed, and
// each new copy, also under a name a removed copy had; not the set-asides it
// saw before, nor the removal of their copies. The base file: what it keeps
// and what an earlier version reads of it.
#include "webdav/sync_base.h"

#include <gtest/gtest.h>

#include "store/set_aside.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "webdav/config.h"

namespace kavro::webdav {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::TempDir;
using kavro::testing::write_file;

TEST(SetAsideSince, NewCopiesByNameOrIdentity) {
  const struct {
    const char* what;
    std::optional<SetAsideCopies> seen;  // none: the base kept nothing for the store
    SetAsideCopies now;
    bool since;
  } cases[] = {
      {"no copies ever", SetAsideCopies{}, {}, false},
      {"a base that kept nothing, no copies", std::nullopt, {}, false},
      {"a base that kept nothing, a copy", std::nullopt, {{"a", "1"}}, true},
      {"the copy seen", SetAsideCopies{{"a", "1"}}, {{"a", "1"}}, false},
      {"a second copy", SetAsideCopies{{"a", "1"}}, {{"a", "1"}, {"a-2", "2"}}, true},
      {"the copy seen was removed",
       SetAsideCopies{{"a", "1"}, {"a-2", "2"}},
       {{"a-2", "2"}},
       false},
      {"all removed", SetAsideCopies{{"a", "1"}, {"a-2", "2"}}, {}, false},
      {"removed, and a new copy took its name", SetAsideCopies{{"a", "1"}}, {{"a", "3"}}, true},
      {"fewer copies, one of them new",
       SetAsideCopies{{"a", "1"}, {"a-2", "2"}},
       {{"a-3", "3"}},
       true},
      {"a name an older base kept", SetAsideCopies{{"a", ""}}, {{"a", "1"}}, false},
      {"a new name beside it", SetAsideCopies{{"a", ""}}, {{"a", "1"}, {"b", "2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncBase base;
    if (c.seen) base.set_aside["todos"] = *c.seen;
    base.set_aside["other"] = {{"x", "9"}};
    // Copies an older version made: they counted nothing.
    EXPECT_EQ(set_aside_since(base, "todos", {c.now, std::uint64_t{0}}), c.since);
    base.set_aside_counts["todos"] = 3;
    EXPECT_EQ(set_aside_since(base, "todos", {c.now, std::uint64_t{3}}), c.since);
  }
}

// The count tells a set-aside whose copy is gone; in doubt the store was
// set aside.
TEST(SetAsideSince, TheCountTellsASetAsideWhoseCopyIsGone) {
  const struct {
    const char* what;
    std::optional<std::uint64_t> seen;  // none: a base written before counts were kept
    Result<std::uint64_t> now;
    bool since;
  } cases[] = {
      {"never set aside", 0u, 0u, false},
      {"the count seen", 2u, 2u, false},
      {"set aside since, the copy removed", 0u, 1u, true},
      {"twice since", 1u, 3u, true},
      {"the record removed", 2u, 0u, true},
      {"an older base, never set aside", std::nullopt, 0u, false},
      {"an older base, set aside since", std::nullopt, 1u, true},
      {"the count does not read", 2u, Result<std::uint64_t>(Corruption("Permission denied")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncBase base;
    base.set_aside["todos"] = {};
    if (c.seen) base.set_aside_counts["todos"] = *c.seen;
    base.set_aside_counts["other"] = 9;
    EXPECT_EQ(set_aside_since(base, "todos", {{}, c.now}), c.since);
    SyncBase next;
    remember_set_aside(next, "todos", {{}, c.now});
    EXPECT_EQ(set_aside_since(next, "todos", {{}, c.now}), !c.now.ok());
  }
}

// A copy removed by the user, and the store set aside again within the same
// second: the new copy has the old one's name, and is still seen; so is a
// set-aside whose copy is removed before the next look.
TEST(SetAsideSince, ACopyUnderTheNameOfARemovedOne) {
  TempDir tmp;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  const fs::path store = tmp.path() / "index.json";
  write_file(store, "damaged once");
  ASSERT_TRUE(store::set_aside(store, clock).ok());
  SyncBase base;
  remember_set_aside(base, "todos", store_set_aside(store));
  ASSERT_EQ(base.set_aside["todos"].size(), 1u);
  EXPECT_FALSE(set_aside_since(base, "todos", store_set_aside(store)));

  const fs::path first = tmp.path() / base.set_aside["todos"].begin()->first;
  fs::remove(first);
  EXPECT_FALSE(set_aside_since(base, "todos", store_set_aside(store)));
  write_file(store, "damaged again, and longer");
  Result<fs::path> again = store::set_aside(store, clock);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, first);
  EXPECT_TRUE(set_aside_since(base, "todos", store_set_aside(store)));
  fs::remove(first);
  EXPECT_TRUE(set_aside_since(base, "todos", store_set_aside(store)));
}

TEST(SyncBaseFile, CopiesAreKeptWithTheirIdentityAndCountAndOlderBasesStillRead) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const FolderIdentity folder{"https://dav.example/", "me", "/Kavro"};
  SyncBase base;
  base.set_aside["todos"] = {{"index.json.corrupt-20250101-000000", "12:5:1.2"},
                             {"index.json.corrupt-20250101-000000-2", "13:6:1.3"}};
  base.set_aside_counts["todos"] = 2;
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  EXPECT_EQ(load_sync_base(app, folder).set_aside, base.set_aside);
  EXPECT_EQ(load_sync_base(app, folder).set_aside_counts, base.set_aside_counts);

  const fs::path file = webdav_config_path(app).value().parent_path() / "sync-base.json";
  write_file(file, R"({"url":"https://dav.example/","username":"me","remotePath":"/Kavro",
    "stores":{},"setAside":{"todos":["index.json.corrupt-20250101-000000"]}})");
  const SyncBase older = load_sync_base(app, folder);
  EXPECT_EQ(older.set_aside.at("todos"),
            (SetAsideCopies{{"index.json.corrupt-20250101-000000", ""}}));
  EXPECT_TRUE(older.set_aside_counts.empty());
}

// What this device writes is kept beside what it agreed on, never in its
// place: an earlier version of the program reads "stores" only, so it sees
// the last agreement and nothing that is not one.
TEST(SyncBaseFile, WhatIsBeingWrittenIsKeptApartFromWhatWasAgreed) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const FolderIdentity folder{"https://dav.example/", "me", "/Kavro"};
  SyncBase base;
  base.stores["todos"] = {{"t1", "h1"}};
  base.settings_hash = "s1";
  base.written["todos"] = {{"t1", "h1"}, {"x", "hx"}};
  base.written_settings_hash = "s2";
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  const SyncBase loaded = load_sync_base(app, folder);
  EXPECT_EQ(loaded.stores, base.stores);
  EXPECT_EQ(loaded.written, base.written);
  EXPECT_EQ(loaded.settings_hash, "s1");
  EXPECT_EQ(loaded.written_settings_hash, "s2");
  const fs::path file = webdav_config_path(app).value().parent_path() / "sync-base.json";
  const Json saved = Json::parse(kavro::testing::read_file(file));
  EXPECT_EQ(saved["stores"], (Json{{"todos", {{"t1", "h1"}}}}));
  EXPECT_EQ(saved["settingsHash"], "s1");

  // Nothing being written: no such members at all.
  base.written.clear();
  base.written_settings_hash.reset();
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  const Json plain = Json::parse(kavro::testing::read_file(file));
  EXPECT_FALSE(plain.contains("written"));
  EXPECT_FALSE(plain.contains("writtenSettingsHash"));
}

// The damaged versions of the remote record of deletions this device
// copied aside: the newest last, one entry a version (the latest copy), at
// most kMaxCopiedAside, kept apart from every member an earlier version of
// the program reads; none at all when there are none. Entries that do not
// read are skipped.
TEST(SyncBaseFile, CopiedVersionsAreKeptNewestLastAndBounded) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const FolderIdentity folder{"https://dav.example/", "me", "/Kavro"};
  SyncBase base;
  base.stores["todos"] = {{"t1", "h1"}};
  for (size_t i = 0; i < kMaxCopiedAside + 2; ++i) {
    remember_copied_aside(base, {"\"v" + std::to_string(i) + "\"",
                                 "deletions.json.corrupt-" + std::to_string(i), i % 2 == 0});
  }
  // The newest version copied again (its copy removed): the new copy only.
  remember_copied_aside(base, {"\"v3\"", "deletions.json.corrupt-again", true});
  ASSERT_EQ(base.copied_aside.size(), kMaxCopiedAside);
  EXPECT_EQ(base.copied_aside.front().version, "\"v2\"");
  EXPECT_EQ(base.copied_aside.back(),
            (CopiedAside{"\"v3\"", "deletions.json.corrupt-again", true}));
  EXPECT_EQ(find_copied_aside(base, "\"v3\"")->copy, "deletions.json.corrupt-again");
  EXPECT_EQ(find_copied_aside(base, "\"v1\""), nullptr);

  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  const SyncBase loaded = load_sync_base(app, folder);
  EXPECT_EQ(loaded.copied_aside, base.copied_aside);
  EXPECT_EQ(loaded.stores, base.stores);
  const fs::path file = webdav_config_path(app).value().parent_path() / "sync-base.json";
  const Json saved = Json::parse(kavro::testing::read_file(file));
  EXPECT_EQ(saved["deletionsCopiedAside"].back(),
            (Json{{"version", "\"v3\""}, {"copy", "deletions.json.corrupt-again"}, {"parsed", true}}));

  write_file(file, R"({"url":"https://dav.example/","username":"me","remotePath":"/Kavro",
    "stores":{},"deletionsCopiedAside":[{"version":"a","copy":"c"},{"copy":"d"},7,
    {"version":"b","copy":"e","parsed":true}]})");
  EXPECT_EQ(load_sync_base(app, folder).copied_aside,
            (std::vector<CopiedAside>{{"a", "c", false}, {"b", "e", true}}));

  base.copied_aside.clear();
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  EXPECT_FALSE(Json::parse(kavro::testing::read_file(file)).contains("deletionsCopiedAside"));
}

// The names a damaged record of deletions is being moved to are kept apart
// from every member an earlier version of the program reads, and only while
// there are any.
TEST(SyncBaseFile, NamesBeingMovedToAreKeptWhileThereAreAny) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const FolderIdentity folder{"https://dav.example/", "me", "/Kavro"};
  const fs::path file = webdav_config_path(app).value().parent_path() / "sync-base.json";
  SyncBase base;
  base.moving_aside = {"deletions.json.corrupt-20250101-000000",
                       "deletions.json.corrupt-20250101-000000-2"};
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  EXPECT_EQ(load_sync_base(app, folder).moving_aside, base.moving_aside);
  EXPECT_EQ(Json::parse(kavro::testing::read_file(file))["deletionsMovingAside"],
            Json(base.moving_aside));

  write_file(file, R"({"url":"https://dav.example/","username":"me","remotePath":"/Kavro",
    "stores":{},"deletionsMovingAside":["c",7,{"copy":"d"},"e"]})");
  EXPECT_EQ(load_sync_base(app, folder).moving_aside, (std::vector<std::string>{"c", "e"}));

  base.moving_aside.clear();
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  EXPECT_FALSE(Json::parse(kavro::testing::read_file(file)).contains("deletionsMovingAside"));
}

TEST(AgreedSettingsHash, TheOneWrittenWhereTheServerHoldsIt) {
  const struct {
    const char* name;
    std::optional<std::string> saved, written, remote, agreed;
  } cases[] = {
      {"nothing written", "s1", std::nullopt, "s2", "s1"},
      {"written and held", "s1", "s2", "s2", "s2"},
      {"written, another on the server", "s1", "s2", "s3", "s1"},
      {"written, none on the server", "s1", "s2", std::nullopt, "s1"},
      {"written over none", std::nullopt, "s2", "s2", "s2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncBase base;
    base.settings_hash = c.saved;
    base.written_settings_hash = c.written;
    EXPECT_EQ(agreed_settings_hash(base, c.remote), c.agreed);
  }
}

}  // namespace
}  // namespace kavro::webdav
