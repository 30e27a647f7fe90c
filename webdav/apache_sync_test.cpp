// webdav/apache_sync_test.cpp
// Two installations (two application-data folders) synchronising through a
// real Apache mod_dav folder: what each deletes, what a damaged store or the
// record of its own deletions does, settings, and the note push into it.
// What the server answers (a damaged record of deletions, locks, a weak
// version, a wrong password): apache_sync_answers_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "agents/todos.h"
#include "base/json.h"
#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "testing/apache_dav.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"
#include "testing/stale_answer_proxy.h"
#include "testing/temp_dir.h"
#include "webdav/apache_sync_test_support.h"
#include "webdav/canonical_json.h"
#include "webdav/merge.h"
#include "webdav/notes_push.h"
#include "webdav/sync.h"

namespace kavro::webdav {
namespace {

TEST_F(ApacheSyncTest, TwoInstallationsStayInStep) {
  Installation a(*apache_, "basic", clock_);
  Installation b(*apache_, "basic", clock_);
  const Json t1 = todo("t1", "Buy milk", "2025-01-02T00:00:00.000Z");
  const Json t2 = todo("t2", "Call Bo", "2025-01-02T00:00:00.000Z");
  a.save(t1);
  a.save(t2);
  const Json bundle1 = {{"theme", "dark"}, {"exportedAt", "2025-01-05T00:00:00.000Z"}};

  // First sync: both records and the settings go up; nothing to apply.
  Result<SyncSummary> first = a.sync(bundle1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(summary_text(*first), "2/0/0/0");
  EXPECT_TRUE(first->settings_to_apply.is_null());
  EXPECT_EQ(remote("basic", "settings.json"), canonical_json(bundle1));
  Json manifest = Json::parse(remote("basic", "manifest.json"));
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_EQ(manifest["stores"]["todos"]["t1"], sha256_hex(canonical_json(t1)));
  EXPECT_EQ(manifest["settingsExportedAt"], "2025-01-05T00:00:00.000Z");
  EXPECT_EQ(a.events.back(),
            R"({"conflicts":0,"deletions":0,"pulled":0,"pushed":2,"type":"done"})");
  EXPECT_EQ(load_webdav_config(a.paths, a.secrets).value().last_sync_at, first->synced_at);

  // A fresh installation pulls both, deletes nothing, and takes the settings.
  Result<SyncSummary> fresh = b.sync(Json());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(summary_text(*fresh), "0/2/0/0");
  EXPECT_EQ(fresh->settings_to_apply, bundle1);
  EXPECT_TRUE(to_json(*fresh)["settingsApplied"].get<bool>());
  EXPECT_EQ(b.todo("t1"), t1);
  EXPECT_EQ(b.task_notes(), 2u);  // pulled to-dos reach the vault mirror
  EXPECT_EQ(Json::parse(remote("basic", "todos.json")).size(), 2u);

  // Both edit t1; the later updatedAt wins on both sides.
  a.save(todo("t1", "Buy oat milk", "2025-01-03T10:00:00.000Z"));
  b.save(todo("t1", "Buy soy milk", "2025-01-03T09:00:00.000Z"));
  EXPECT_EQ(summary_text(a.sync(bundle1).value()), "1/0/0/0");
  EXPECT_EQ(summary_text(b.sync(bundle1).value()), "0/1/0/1");
  EXPECT_EQ(b.todo("t1")["title"], "Buy oat milk");

  // A deletion stays deleted on every side.
  ASSERT_TRUE(a.remove("t2").ok());
  EXPECT_EQ(summary_text(a.sync(bundle1).value()), "0/0/1/0");
  EXPECT_EQ(summary_text(b.sync(bundle1).value()), "0/0/1/0");
  EXPECT_TRUE(b.todo("t2").is_null());
  EXPECT_EQ(b.task_notes(), 1u);
  EXPECT_EQ(summary_text(a.sync(bundle1).value()), "0/0/0/0");
  EXPECT_TRUE(a.todo("t2").is_null());
  EXPECT_EQ(Json::parse(remote("basic", "todos.json")).size(), 1u);

  // A third installation that still has an old copy of t2 and never synced
  // finds that very version recorded as deleted: t2 goes there too, and
  // nothing of the others does. Another copy of t2, edited, it uploads again
  // (it never agreed to the deletion).
  Installation c(*apache_, "basic", clock_);
  c.save(t2);
  EXPECT_EQ(summary_text(c.sync(Json()).value()), "0/1/1/0");
  EXPECT_EQ(Json::parse(remote("basic", "todos.json")).size(), 1u);
  Installation d(*apache_, "basic", clock_);
  d.save(todo("t2", "Call Bo at five", "2025-01-04T00:00:00.000Z"));
  EXPECT_EQ(summary_text(d.sync(Json()).value()), "1/1/0/0");
  EXPECT_EQ(Json::parse(remote("basic", "todos.json")).size(), 2u);
}

// A to-do store the program cannot have written (every kind below) is set
// aside at its first read, which fails; the next sync restores it from the
// server and deletes nothing there or on the other installation, also when
// the user removed the set-aside copy before it. (Rows without a string id
// are no damage: apache_sync_rows_test.cpp.)
TEST_F(ApacheSyncTest, ADamagedStoreDeletesNothingAnywhere) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string("\x01\x02garbage[", 10)},
      {"empty file", ""},
      {"an object", "{}"},
      {"cut short", R"([{"id":"t1","title":"t1"},{"id":"t2")"},
      {"ill-formed UTF-8", "[{\"id\":\"t1\",\"title\":\"\xFF\"}]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool copy_removed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (copy_removed ? ", the copy removed" : ""));
      const std::string folder = "Damaged" + std::to_string(++n);
      Installation a(*apache_, "basic", clock_, folder);
      Installation b(*apache_, "basic", clock_, folder);
      for (const char* id : {"t1", "t2", "t3"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
      EXPECT_EQ(summary_text(a.sync(Json()).value()), "3/0/0/0");
      EXPECT_EQ(summary_text(b.sync(Json()).value()), "0/3/0/0");

      // A's store is damaged: the next read sets it aside and fails that sync.
      const std::filesystem::path store_file =
          store::local_store_path(a.paths, "local-todos").value();
      testing::write_file(store_file, c.bytes);
      Result<SyncSummary> failed = a.sync(Json());
      ASSERT_FALSE(failed.ok());
      EXPECT_NE(failed.error().find("preserved as"), std::string::npos) << failed.error();
      ASSERT_EQ(store::set_aside_copies(store_file).size(), 1u);
      const std::filesystem::path copy =
          store_file.parent_path() / *store::set_aside_copies(store_file).begin();
      EXPECT_EQ(testing::read_file(copy), c.bytes);  // kept as it was
      if (copy_removed) std::filesystem::remove(copy);

      // The now empty store is no source of deletions: A gets its to-dos back,
      // and the server and B keep all three.
      Result<SyncSummary> restored = a.sync(Json());
      ASSERT_TRUE(restored.ok()) << restored.error();
      EXPECT_EQ(summary_text(*restored), "0/3/0/0");
      EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/0/0");
      EXPECT_EQ(a.todos().size(), 3u);
      EXPECT_EQ(Json::parse(remote("basic", "todos.json", folder)).size(), 3u);
      EXPECT_EQ(summary_text(b.sync(Json()).value()), "0/0/0/0");
      EXPECT_EQ(b.todos().size(), 3u);

      // The set-aside, once seen, no longer holds deletions back.
      ASSERT_TRUE(a.remove("t3").ok());
      EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/1/0");
      EXPECT_EQ(summary_text(b.sync(Json()).value()), "0/0/1/0");
      EXPECT_TRUE(b.todo("t3").is_null());
      EXPECT_EQ(b.todos().size(), 2u);
    }
  }
}

// The to-do store damaged again within the same second (the clock stands
// still), with a sync between: both damaged copies stay, and the server keeps
// every to-do. So too when the user removed the copies and the next one takes
// a name the last sync saw, and when the user removed the copy before the
// sync.
TEST_F(ApacheSyncTest, AStoreDamagedTwiceInOneSecondKeepsBothCopiesAndDeletesNothing) {
  const std::string folder = "DamagedTwice";
  Installation a(*apache_, "basic", clock_, folder);
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"}) {
    a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
  }
  EXPECT_EQ(summary_text(a.sync(Json()).value()), "5/0/0/0");
  const std::filesystem::path store_file = store::local_store_path(a.paths, "local-todos").value();
  auto copies = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& name : store::set_aside_copies(store_file)) {
      out[name] = testing::read_file(store_file.parent_path() / name);
    }
    return out;
  };
  // Damages the store with `bytes`; the first read, at the standing clock,
  // sets it aside, and the sync brings every to-do back.
  auto damage_and_sync = [&](const std::string& bytes, bool remove_copies = false) {
    testing::write_file(store_file, bytes);
    Result<std::vector<Json>> failed = store::read_array(store_file, clock_);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("preserved as"), std::string::npos) << failed.error();
    if (remove_copies) {
      for (const auto& [name, kept] : copies())
        std::filesystem::remove(store_file.parent_path() / name);
    }
    Result<SyncSummary> restored = a.sync(Json());
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(summary_text(*restored), "0/5/0/0");
    EXPECT_EQ(a.todos().size(), 5u);
    EXPECT_EQ(Json::parse(remote("basic", "todos.json", folder)).size(), 5u);
  };

  damage_and_sync("{}");
  const std::string first = copies().begin()->first;
  damage_and_sync("[1,2");
  EXPECT_EQ(copies(), (std::map<std::string, std::string>{{first, "{}"}, {first + "-2", "[1,2"}}));

  for (const auto& [name, bytes] : copies())
    std::filesystem::remove(store_file.parent_path() / name);
  damage_and_sync("{\"id\":7}");
  EXPECT_EQ(copies(), (std::map<std::string, std::string>{{first, "{\"id\":7}"}}));
  // Damaged once more, and the copy removed before the sync.
  damage_and_sync("null", /*remove_copies=*/true);
  EXPECT_TRUE(copies().empty());

  // With the copies seen, a deletion is one again.
  ASSERT_TRUE(a.remove("t5").ok());
  EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/1/0");
  EXPECT_EQ(Json::parse(remote("basic", "todos.json", folder)).size(), 4u);
}

// An installation behind a proxy that answers one read of todos.json with
// the file as it was one sync earlier (a cache, a gateway without
// read-after-write): the to-dos missing from that answer are not deleted
// anywhere, the log says why, and everything ends on both installations and
// the server. The stale answer keeps its ETag (the server then refuses the
// write over it) or comes without one (the write goes through, and the
// other installation puts back what it lost).
TEST_F(ApacheSyncTest, AnAnswerOneWriteBehindDeletesNothing) {
  for (const bool keep_etag : {true, false}) {
    SCOPED_TRACE(keep_etag ? "with its ETag" : "without an ETag");
    const std::string folder = keep_etag ? "StaleTagged" : "StaleUntagged";
    Result<std::unique_ptr<testing::StaleAnswerProxy>> proxy =
        testing::StaleAnswerProxy::start(apache_->http_url());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    Installation a((*proxy)->url(), "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    a.save(todo("t1", "t1", "2025-01-02T00:00:00.000Z"));
    a.save(todo("t2", "t2", "2025-01-02T00:00:00.000Z"));
    EXPECT_EQ(summary_text(a.sync(Json()).value()), "2/0/0/0");
    a.save(todo("t3", "t3", "2025-01-02T00:00:00.000Z"));
    a.save(todo("t4", "t4", "2025-01-02T00:00:00.000Z"));
    EXPECT_EQ(summary_text(a.sync(Json()).value()), "2/0/0/0");
    b.save(todo("b1", "b1", "2025-01-02T00:00:00.000Z"));
    EXPECT_EQ(summary_text(b.sync(Json()).value()), "1/4/0/0");

    // The server URL ends in '/', so the folder follows a second slash.
    (*proxy)->serve_stale_once("/basic//" + folder + "/todos.json", keep_etag);
    testing::LogCapture log;
    Result<SyncSummary> behind = a.sync(Json());
    ASSERT_TRUE(behind.ok()) << behind.error();
    EXPECT_EQ((*proxy)->stale_answers(), 1);
    EXPECT_EQ(behind->deletions, 0u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("[WARN]") &&
             line.find("todos.json lacks 2 records") != std::string::npos;
    }));

    const std::set<std::string> all = {"t1", "t2", "t3", "t4", "b1"};
    for (Installation* next : {&b, &a, &b}) ASSERT_TRUE(next->sync(Json()).ok());
    EXPECT_EQ(a.ids(), all);
    EXPECT_EQ(b.ids(), all);
    std::set<std::string> on_server;
    for (const Json& t : Json::parse(remote("basic", "todos.json", folder)))
      on_server.insert(t["id"]);
    EXPECT_EQ(on_server, all);
  }
}

// A recorded deletion of a to-do removes every other device's copy that was
// not changed there since its last sync, whichever version was deleted; an
// edit made there since still wins; and a server copy at the version
// recorded as deleted is no to-do to take back.
TEST_F(ApacheSyncTest, ADeletedToDoStaysDeleted) {
  enum class Then { kEditedThenDeleted, kEditedOnBThenDeletedOnA, kServerTookTheOldFileBack };
  const struct {
    const char* name;
    Then then;
    std::set<std::string> left;  // everywhere at the end
    const char* x_title;         // X's title where it is left
  } cases[] = {
      {"edited then deleted on A, B unchanged", Then::kEditedThenDeleted, {"y"}, ""},
      {"edited on B, then deleted on A: B's edit wins", Then::kEditedOnBThenDeletedOnA,
       {"x", "y"}, "B's edit"},
      {"the server takes back todos.json as it was before the deletion",
       Then::kServerTookTheOldFileBack, {"y"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "StaysDeleted" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    a.save(todo("x", "X original", "2025-01-02T00:00:00.000Z"));
    a.save(todo("y", "Y", "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(b.sync(Json()).ok());
    const std::string before_deletion = remote("basic", "todos.json", folder);
    switch (c.then) {
      case Then::kEditedThenDeleted:
        a.save(todo("x", "X edited", "2025-01-03T00:00:00.000Z"));
        ASSERT_TRUE(a.sync(Json()).ok());
        ASSERT_TRUE(a.remove("x").ok());
        ASSERT_TRUE(a.sync(Json()).ok());
        break;
      case Then::kEditedOnBThenDeletedOnA:
        b.save(todo("x", "B's edit", "2025-01-04T00:00:00.000Z"));
        ASSERT_TRUE(a.remove("x").ok());
        ASSERT_TRUE(a.sync(Json()).ok());
        break;
      case Then::kServerTookTheOldFileBack:
        ASSERT_TRUE(a.remove("x").ok());
        ASSERT_TRUE(a.sync(Json()).ok());
        // Acknowledged, then lost: the file as it was, beside the record of
        // the deletion of X at that very version.
        testing::write_file(apache_->folder("basic") / folder / "todos.json", before_deletion);
        ASSERT_TRUE(a.sync(Json()).ok());
        break;
    }
    for (Installation* next : {&b, &a, &b}) {
      Result<SyncSummary> done = next->sync(Json());
      ASSERT_TRUE(done.ok()) << done.error();
    }
    EXPECT_EQ(a.ids(), c.left);
    EXPECT_EQ(b.ids(), c.left);
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), c.left);
    if (c.left.contains("x")) {
      EXPECT_EQ(a.todo("x")["title"], c.x_title);
      EXPECT_EQ(b.todo("x")["title"], c.x_title);
    }
  }
}

// Whatever becomes of the to-do store, of the copy it was set aside as, or
// of the record of set-asides beside it, the sync deletes on the server only
// what the user deleted on this device (here "t1" before, "t2" after), and
// that stays deleted; everything else comes back to the device.
TEST_F(ApacheSyncTest, OnlyTheUsersDeletionsLeaveTheServer) {
  namespace fs = std::filesystem;
  enum class Target { kStore, kCopy, kRecord, kCopyAndRecord };
  enum class State { kRemoved, kEmptied, kUnreadable, kDirectory, kSymlink, kReadOnly };
  const std::pair<Target, const char*> targets[] = {{Target::kStore, "the store"},
                                                    {Target::kCopy, "the copy"},
                                                    {Target::kRecord, "the record"},
                                                    {Target::kCopyAndRecord, "copy and record"}};
  const std::pair<State, const char*> states[] = {
      {State::kRemoved, "removed"},       {State::kEmptied, "emptied"},
      {State::kUnreadable, "unreadable"}, {State::kDirectory, "a directory"},
      {State::kSymlink, "a symlink"},     {State::kReadOnly, "read-only"}};
  const std::set<std::string> all = {"t1", "t2", "t3", "t4", "t5"};
  int n = 0;
  for (const auto& [target, target_name] : targets) {
    for (const auto& [state, state_name] : states) {
      SCOPED_TRACE(std::string(target_name) + " " + state_name);
      const std::string folder = "Acts" + std::to_string(++n);
      Installation a(*apache_, "basic", clock_, folder);
      for (const std::string& id : all) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
      ASSERT_TRUE(a.sync(Json()).ok());
      const fs::path store_file = store::local_store_path(a.paths, "local-todos").value();
      const fs::path record = store_file.parent_path() / ".index.json.set-asides";

      ASSERT_TRUE(a.remove("t1").ok());
      std::vector<fs::path> hit;
      if (target == Target::kStore) {
        hit = {store_file};
      } else {
        testing::write_file(store_file, "{damaged");
        ASSERT_FALSE(a.sync(Json()).ok());  // set aside
        ASSERT_EQ(store::set_aside_copies(store_file).size(), 1u);
        const fs::path copy = store_file.parent_path() / *store::set_aside_copies(store_file).begin();
        if (target != Target::kRecord) hit.push_back(copy);
        if (target != Target::kCopy) hit.push_back(record);
      }
      for (const fs::path& path : hit) {
        switch (state) {
          case State::kRemoved:
            fs::remove(path);
            break;
          case State::kEmptied:
            testing::write_file(path, path == store_file ? "[]" : "");
            break;
          case State::kUnreadable:
            testing::write_file(path, std::string("\xff\xfe\x00garbage", 10));
            fs::permissions(path, fs::perms::none);
            break;
          case State::kDirectory:
            fs::remove(path);
            fs::create_directory(path);
            break;
          case State::kSymlink:
            fs::remove(path);
            fs::create_symlink(a.dir.path() / "nowhere", path);
            break;
          case State::kReadOnly:
            fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
            break;
        }
      }
      // The user's deletion after: refused, with nothing removed, only
      // where the store itself cannot be read.
      const bool store_unusable =
          target == Target::kStore && (state == State::kDirectory || state == State::kUnreadable);
      std::set<std::string> deleted = {"t1"};
      if (a.remove("t2").ok()) deleted.insert("t2");
      EXPECT_EQ(deleted.contains("t2"), !store_unusable);

      Result<SyncSummary> synced = a.sync(Json());
      if (!synced.ok()) {
        // Only a store that cannot be read stops the sync, before anything
        // is written; once the user clears it away, the sync goes on.
        EXPECT_TRUE(store_unusable) << synced.error();
        EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), all);
        fs::remove_all(store_file);
        synced = a.sync(Json());
      }
      ASSERT_TRUE(synced.ok()) << synced.error();
      std::set<std::string> left = all;
      for (const std::string& id : deleted) left.erase(id);
      EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), left);
      EXPECT_EQ(a.ids(), left);
      // Settled: the next sync moves nothing, and a fresh device agrees.
      EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/0/0");
      Installation b(*apache_, "basic", clock_, folder);
      ASSERT_TRUE(b.sync(Json()).ok());
      EXPECT_EQ(b.ids(), left);
      for (const fs::path& path : hit) {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);  // for the folder's removal
      }
    }
  }
}

// A deletion recorded for a to-do the store still holds (the program was
// killed between the record and the removal) did not happen: it is
// withdrawn when the page lists the to-dos or the sync reads them, so a
// later loss of the store deletes nothing anywhere.
TEST_F(ApacheSyncTest, ADeletionThatDidNotHappenDeletesNothingAfterAStoreLoss) {
  enum class Seen { kListed, kSynced };
  const std::pair<Seen, const char*> cases[] = {{Seen::kListed, "listed by the page"},
                                                {Seen::kSynced, "synced"}};
  int n = 0;
  for (const auto& [seen, name] : cases) {
    SCOPED_TRACE(name);
    const std::string folder = "Unhappened" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    for (const char* id : {"t1", "t2"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    const std::filesystem::path store_file =
        store::local_store_path(a.paths, "local-todos").value();
    // What a kill inside the deletion leaves: the act, and the to-do.
    ASSERT_TRUE(store::record_deletion_acts(store_file, {"t1"}, store::now(clock_), clock_).ok());
    if (seen == Seen::kListed) {
      ASSERT_TRUE(agents::todo_list(a.paths, clock_).ok());
    } else {
      ASSERT_TRUE(a.sync(Json()).ok());
    }
    EXPECT_TRUE(store::read_deletion_acts(store_file, clock_).value().empty());
    std::filesystem::remove(store_file);  // the store is lost
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), (std::set<std::string>{"t1", "t2"}));
    EXPECT_EQ(a.ids(), (std::set<std::string>{"t1", "t2"}));
  }
}

// A record of this device's deletions that does not read (random bytes,
// emptied, a folder in its place) is set aside, never written over, and the
// sync says that those deletions could not be read and the to-dos came back
// from the server; once, and deleting nothing anyone did not delete.
TEST_F(ApacheSyncTest, AnUnreadableRecordOfThisDevicesDeletionsIsSetAsideAndSaid) {
  namespace fs = std::filesystem;
  enum class Damage { kRandomBytes, kEmptied, kFolder };
  const std::pair<Damage, const char*> cases[] = {{Damage::kRandomBytes, "random bytes"},
                                                  {Damage::kEmptied, "emptied"},
                                                  {Damage::kFolder, "a folder"}};
  int n = 0;
  for (const auto& [damage, name] : cases) {
    SCOPED_TRACE(name);
    const std::string folder = "UnreadableActs" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    for (const char* id : {"t0", "t1"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(a.remove("t0").ok());
    const fs::path store_file = store::local_store_path(a.paths, "local-todos").value();
    const fs::path acts = store::deletion_acts_path(store_file);
    const std::string bytes = damage == Damage::kRandomBytes ? std::string("\x93\x00\xc7zz", 5) : "";
    if (damage == Damage::kFolder) {
      fs::remove(acts);
      fs::create_directory(acts);
    } else {
      testing::write_file(acts, bytes);
    }
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
    const std::set<std::string> copies = store::set_aside_copies(acts);
    ASSERT_EQ(copies.size(), 1u);
    const fs::path copy = store_file.parent_path() / *copies.begin();
    if (damage == Damage::kFolder) {
      EXPECT_TRUE(fs::is_directory(copy));
    } else {
      EXPECT_TRUE(testing::read_file(copy) == bytes);
    }
    ASSERT_EQ(done->notices.size(), 1u);
    EXPECT_EQ(done->notices[0],
              "The record of the deletions made on this device (local-todos/.index.json.deleted)"
              " did not read; it was set aside as " +
                  *copies.begin() +
                  "; deletions made on this device since its last sync could not be read, and"
                  " those to-dos were brought back from the server");
    EXPECT_EQ(a.ids(), (std::set<std::string>{"t0", "t1"}));
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), (std::set<std::string>{"t0", "t1"}));
    Result<SyncSummary> again = a.sync(Json());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->notices.empty());
  }
}

// A record of this device's deletions that did not read before the user
// deleted (a folder, or a link to a file elsewhere, in its place) is set
// aside by that deletion, which is recorded anew and holds: the sync
// carries it out and says nothing of to-dos brought back, for none came
// back. The file the link named stays as it was.
TEST_F(ApacheSyncTest, ARecordUnreadableBeforeADeletionSaysNothingOfToDosBroughtBack) {
  namespace fs = std::filesystem;
  enum class Damage { kFolder, kLinkElsewhere };
  const std::pair<Damage, const char*> cases[] = {{Damage::kFolder, "a folder"},
                                                  {Damage::kLinkElsewhere, "a link elsewhere"}};
  int n = 0;
  for (const auto& [damage, name] : cases) {
    SCOPED_TRACE(name);
    const std::string folder = "UnreadableBefore" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    for (const char* id : {"t0", "t1"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(b.sync(Json()).ok());
    const fs::path store_file = store::local_store_path(a.paths, "local-todos").value();
    const fs::path acts = store::deletion_acts_path(store_file);
    testing::TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "notes.txt";
    testing::write_file(outside, "the user's own words");
    fs::remove(acts);
    if (damage == Damage::kFolder) {
      fs::create_directory(acts);
    } else {
      fs::create_symlink(outside, acts);
    }
    ASSERT_TRUE(a.remove("t0").ok());
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->notices.empty()) << done->notices[0];
    EXPECT_EQ(a.ids(), std::set<std::string>{"t1"});
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), std::set<std::string>{"t1"});
    ASSERT_TRUE(b.sync(Json()).ok());
    EXPECT_EQ(b.ids(), std::set<std::string>{"t1"});
    EXPECT_EQ(store::set_aside_copies(acts).size(), 1u);
    EXPECT_EQ(testing::read_file(outside), "the user's own words");
    EXPECT_TRUE(store::read_deletion_acts(store_file, clock_).value().empty());
  }
}

TEST_F(ApacheSyncTest, SettingsMoveOnlyWhenTheirContentChanges) {
  Installation a(*apache_, "digest", clock_);
  Installation b(*apache_, "digest", clock_);
  const Json bundle1 = {{"theme", "dark"}, {"exportedAt", "2025-01-05T00:00:00.000Z"}};
  ASSERT_TRUE(a.sync(bundle1).ok());
  ASSERT_TRUE(b.sync(Json()).ok());  // b applies bundle1

  // A new exportedAt alone uploads nothing.
  const std::string before = remote("digest", "settings.json");
  Json re_exported = bundle1;
  re_exported["exportedAt"] = "2025-02-01T00:00:00.000Z";
  Result<SyncSummary> same = a.sync(re_exported);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->settings_to_apply.is_null());
  EXPECT_EQ(remote("digest", "settings.json"), before);

  // a changes a setting; b, still at bundle1, pulls it.
  const Json bundle2 = {{"theme", "light"}, {"exportedAt", "2025-02-02T00:00:00.000Z"}};
  ASSERT_TRUE(a.sync(bundle2).ok());
  Result<SyncSummary> pulled = b.sync(bundle1);
  ASSERT_TRUE(pulled.ok());
  EXPECT_EQ(pulled->settings_to_apply, bundle2);
  EXPECT_EQ(Json::parse(remote("digest", "manifest.json"))["settingsExportedAt"],
            "2025-02-02T00:00:00.000Z");

  // Both changed: this device's bundle wins and a conflict is counted.
  ASSERT_TRUE(a.sync(Json{{"theme", "blue"}}).ok());
  Result<SyncSummary> both = b.sync(Json{{"theme", "red"}});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->conflicts, 1u);
  EXPECT_EQ(remote("digest", "settings.json"), R"({"theme":"red"})");
}

TEST_F(ApacheSyncTest, NotesArePushedAsMarkdownWithAnIndex) {
  Installation a(*apache_, "digest", clock_);
  const std::filesystem::path notes = apache_->folder("digest") / "Kavro" / "notes";
  auto push = [&a](const std::vector<vault::VaultNote>& list) {
    Result<WebdavBatchSummary> done = put_notes_impl(a.services, list);
    EXPECT_TRUE(done.ok()) << done.error();
    return done.ok() ? to_json(*done).dump() : done.error();
  };
  const vault::VaultNote n1{"note-aaaaaaaa", "Plan: Q1?", "# Plan\n\nfirst"};
  const vault::VaultNote n2{"note-bbbbbbbb", "Diary", "dear diary"};

  EXPECT_EQ(push({n1, n2}), R"({"written":2,"failed":0,"removed":0,"errors":[]})");
  EXPECT_EQ(testing::read_file(notes / "Plan Q1.md"), n1.markdown);
  const std::string stamp = store::now(clock_);
  EXPECT_EQ(testing::read_file(notes / "index.json"),
            R"({"note-aaaaaaaa":{"fileName":"Plan Q1.md","hash":")" + sha256_hex(n1.markdown) +
                R"(","pushedAt":")" + stamp +
                R"(","title":"Plan: Q1?"},"note-bbbbbbbb":{"fileName":"Diary.md","hash":")" +
                sha256_hex(n2.markdown) + R"(","pushedAt":")" + stamp + R"(","title":"Diary"}})");
  EXPECT_EQ(a.events.back(), R"({"failed":0,"removed":0,"type":"notes-done","written":2})");

  // The same list again writes nothing.
  EXPECT_EQ(push({n1, n2}), R"({"written":0,"failed":0,"removed":0,"errors":[]})");

  // A new title renames the file.
  vault::VaultNote renamed = n1;
  renamed.title = "Plan for Q1";
  EXPECT_EQ(push({renamed, n2}), R"({"written":1,"failed":0,"removed":1,"errors":[]})");
  EXPECT_FALSE(std::filesystem::exists(notes / "Plan Q1.md"));
  EXPECT_TRUE(std::filesystem::exists(notes / "Plan for Q1.md"));

  // Two new notes with one title get two files.
  const vault::VaultNote s1{"s1-111111", "Same", "one"};
  const vault::VaultNote s2{"s2-222222", "Same", "two"};
  EXPECT_EQ(push({renamed, n2, s1, s2}), R"({"written":2,"failed":0,"removed":0,"errors":[]})");
  EXPECT_EQ(testing::read_file(notes / "Same.md"), "one");
  EXPECT_EQ(testing::read_file(notes / "Same-s22222.md"), "two");
  EXPECT_EQ(push({renamed, n2, s1, s2}), R"({"written":0,"failed":0,"removed":0,"errors":[]})");

  // An index entry naming ".." (or any name this program never writes)
  // deletes nothing; "%2e%2e.md" is the file of a note of that title, and
  // only that file goes.
  Json index = Json::parse(testing::read_file(notes / "index.json"));
  index["evil"] = {{"fileName", ".."}};
  index["evil2"] = {{"fileName", "../manifest.json"}};
  index["evil3"] = {{"fileName", "%2e%2e.md"}};
  testing::write_file(notes / "index.json", index.dump());
  testing::write_file(notes / "%2e%2e.md", "a note titled %2e%2e");
  testing::write_file(notes.parent_path() / "manifest.json", "{}");
  EXPECT_EQ(push({renamed, n2, s1, s2}), R"({"written":0,"failed":0,"removed":1,"errors":[]})");
  EXPECT_TRUE(std::filesystem::is_directory(notes));
  EXPECT_TRUE(std::filesystem::exists(notes / "Diary.md"));
  EXPECT_TRUE(std::filesystem::exists(notes.parent_path() / "manifest.json"));
  EXPECT_FALSE(std::filesystem::exists(notes / "%2e%2e.md"));

  // An index where both hold one file (as a push that gave them one name
  // leaves it): each gets a file of its own, and the shared file is deleted
  // once for each entry that named it (the second time the server answers
  // 404, which counts as removed too).
  Json shared = Json::parse(testing::read_file(notes / "index.json"));
  shared["s2-222222"]["fileName"] = "Same.md";
  testing::write_file(notes / "index.json", shared.dump());
  EXPECT_EQ(push({renamed, n2, s1, s2}), R"({"written":2,"failed":0,"removed":2,"errors":[]})");
  EXPECT_FALSE(std::filesystem::exists(notes / "Same.md"));
  EXPECT_EQ(testing::read_file(notes / "Same-s11111.md"), "one");
  EXPECT_EQ(testing::read_file(notes / "Same-s22222.md"), "two");

  // An empty list deletes every pushed file and leaves an empty index.
  EXPECT_EQ(push({}), R"({"written":0,"failed":0,"removed":4,"errors":[]})");
  EXPECT_EQ(testing::read_file(notes / "index.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(notes / "Diary.md"));
  EXPECT_FALSE(std::filesystem::exists(notes / "Same-s11111.md"));
}

}  // namespace
}  // namespace kavro::webdav
