// webdav/sync_base_test.cpp
// The guard that keeps a store set aside as damaged from deleting records:
// it sees each new copy, also under a name a removed copy had, and not the
// copies it saw before or their removal.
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
    EXPECT_EQ(set_aside_since(base, "todos", c.now), c.since);
  }
}

// A copy removed by the user, and the store set aside again within the same
// second: the new copy has the old one's name, and is still seen.
TEST(SetAsideSince, ACopyUnderTheNameOfARemovedOne) {
  TempDir tmp;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  const fs::path store = tmp.path() / "index.json";
  write_file(store, "damaged once");
  ASSERT_TRUE(store::set_aside(store, clock).ok());
  SyncBase base;
  base.set_aside["todos"] = set_aside_copies_of(store);
  ASSERT_EQ(base.set_aside["todos"].size(), 1u);
  EXPECT_FALSE(set_aside_since(base, "todos", set_aside_copies_of(store)));

  const fs::path first = tmp.path() / base.set_aside["todos"].begin()->first;
  fs::remove(first);
  EXPECT_FALSE(set_aside_since(base, "todos", set_aside_copies_of(store)));
  write_file(store, "damaged again, and longer");
  Result<fs::path> again = store::set_aside(store, clock);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, first);
  EXPECT_TRUE(set_aside_since(base, "todos", set_aside_copies_of(store)));
}

TEST(SyncBaseFile, CopiesAreKeptWithTheirIdentityAndOlderNameListsStillRead) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const FolderIdentity folder{"https://dav.example/", "me", "/Kavro"};
  SyncBase base;
  base.set_aside["todos"] = {{"index.json.corrupt-20250101-000000", "12:5:1.2"},
                             {"index.json.corrupt-20250101-000000-2", "13:6:1.3"}};
  ASSERT_TRUE(save_sync_base(app, folder, base).ok());
  EXPECT_EQ(load_sync_base(app, folder).set_aside, base.set_aside);

  const fs::path file = webdav_config_path(app).value().parent_path() / "sync-base.json";
  write_file(file, R"({"url":"https://dav.example/","username":"me","remotePath":"/Kavro",
    "stores":{},"setAside":{"todos":["index.json.corrupt-20250101-000000"]}})");
  const SyncBase older = load_sync_base(app, folder);
  EXPECT_EQ(older.set_aside.at("todos"),
            (SetAsideCopies{{"index.json.corrupt-20250101-000000", ""}}));
}

}  // namespace
}  // namespace kavro::webdav
