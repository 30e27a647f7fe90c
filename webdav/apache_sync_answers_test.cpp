// webdav/apache_sync_answers_test.cpp
// Syncs through a real Apache mod_dav folder that meet what a server answers
// besides the files: a damaged or empty record of deletions, a file another
// program holds locked, a version marked weak, a wrong password.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "store/set_aside.h"
#include "testing/apache_dav.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "webdav/apache_sync_test_support.h"
#include "webdav/dav_lock_test_support.h"
#include "webdav/deletion_records.h"
#include "webdav/sync.h"

namespace kavro::webdav {
namespace {

// A deletions.json that does not read (random bytes, another shape, more
// than the sync reads) is set aside on the server under a name of its own,
// the sync goes on as if there were no record (deleting nothing for it),
// writes a new one, and says so in its answer and the log.
TEST_F(ApacheSyncTest, ADamagedRecordOfDeletionsIsSetAsideAndTheSyncGoesOn) {
  std::string huge = R"({"schemaVersion":1,"stores":{"todos":{)";
  for (int i = 0; huge.size() <= kMaxDeletionsFileBytes; ++i) {
    huge += (i ? "," : "") + std::string("\"todo:") + std::to_string(i) +
            R"(":{"deletedAt":"2025-01-01T00:00:00.000Z","hash":")" + std::string(64, 'a') +
            "\"}";
  }
  huge += "}}}";
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"random bytes", std::string("\x93\x1f\x00\xc7garbage\x01", 12),
       "Remote deletions.json is not valid JSON"},
      {"another shape", R"({"stores": []})", "Remote deletions.json is not valid JSON"},
      {"too large", huge, "Remote deletions.json is larger than 16 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "BadDeletions" + std::to_string(++n);
    const std::filesystem::path served = apache_->folder("basic") / folder;
    Installation a(*apache_, "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    for (const char* id : {"t1", "t2"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(b.sync(Json()).ok());
    testing::write_file(served / "deletions.json", c.bytes);

    a.save(todo("t3", "t3", "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.remove("t1").ok());
    testing::LogCapture log;
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
    // The damaged file, as it was, under a new name beside the new one.
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(served)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("deletions.json.corrupt-")) copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(testing::read_file(served / copies[0]) == c.bytes);
    ASSERT_EQ(done->notices.size(), 1u);
    EXPECT_EQ(done->notices[0], std::string(c.reason) + "; it was set aside on the server as " +
                                    copies[0] +
                                    ", and this sync went on without its record of deletions");
    EXPECT_EQ(to_json(*done)["notices"], Json::array({done->notices[0]}));
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(done->notices[0]) != std::string::npos;
    }));
    Result<DeletionRecords> fresh = DeletionRecords::parse(remote("basic", "deletions.json", folder));
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->deleted("todos").size(), 1u);
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), (std::set<std::string>{"t2", "t3"}));
    // The other device: nothing of it deleted for the damage, the deletion
    // the new record keeps taken.
    Result<SyncSummary> other = b.sync(Json());
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_TRUE(other->notices.empty());
    EXPECT_EQ(b.ids(), (std::set<std::string>{"t2", "t3"}));
  }
}

// A client on the side (the other program of the tests below).
WebdavClient side_client(Installation& a) {
  WebdavConfig config = load_webdav_config(a.paths, a.secrets).value();
  return WebdavClient::create(config, ApacheDav::kPassword, ClientOptions{}).value();
}

// Waits until Apache no longer marks `name`'s version weak (a second after
// its last write): it refuses a LOCK's holder nothing, but the tests lock
// only once the sync's own writes are settled.
void settled(const WebdavClient& client, const std::string& name) {
  ASSERT_TRUE(testing::eventually(
      [&] {
        Result<RemoteFile> read = client.read_file({name});
        return read.ok() && (!read->version.etag || !read->version.etag->starts_with("W/"));
      },
      std::chrono::seconds(20)));
}

// A damaged record of deletions that another program holds locked cannot be
// set aside, so no record of a deletion can be written: the sync that would
// delete X stops, deleting nothing, with X still deleted on this device.
// Another device syncing meanwhile keeps X; once the lock goes, the next
// sync records the deletion and X is gone everywhere.
TEST_F(ApacheSyncTest, ADeletionWhoseRecordCannotBeWrittenIsKeptUntilItCanBe) {
  Installation a(*apache_, "basic", clock_, "LockedRecord");
  Installation b(*apache_, "basic", clock_, "LockedRecord");
  a.services.sleep = [](std::chrono::milliseconds) {};
  b.services.sleep = [](std::chrono::milliseconds) {};
  for (const char* id : {"x", "y"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  ASSERT_TRUE(b.sync(Json()).ok());
  const std::filesystem::path served = apache_->folder("basic") / "LockedRecord";
  testing::write_file(served / "deletions.json", "{damaged");
  WebdavClient other = side_client(a);
  settled(other, "deletions.json");
  auto lock = std::make_unique<DavLock>(other, other.url_for({"deletions.json"}).value());

  ASSERT_TRUE(a.remove("x").ok());
  Result<SyncSummary> stopped = a.sync(Json());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(),
            "Remote deletions.json is not valid JSON; it was copied aside on the server but could"
            " not be replaced (it is locked on the server by another program); this sync stopped"
            " without deleting"
            " anything, and the deletions made on this device wait for a sync that can record"
            " them. Sync again once it is released or removed");
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "LockedRecord")),
            (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(a.ids(), std::set<std::string>{"y"});
  Result<SyncSummary> other_device = b.sync(Json());
  ASSERT_TRUE(other_device.ok()) << other_device.error();
  EXPECT_EQ(b.ids(), (std::set<std::string>{"x", "y"}));

  lock.reset();
  Result<SyncSummary> done = a.sync(Json());
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(b.sync(Json()).ok());
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "LockedRecord")), std::set<std::string>{"y"});
  EXPECT_EQ(a.ids(), std::set<std::string>{"y"});
  EXPECT_EQ(b.ids(), std::set<std::string>{"y"});
  // Settled: nothing comes back on either.
  ASSERT_TRUE(a.sync(Json()).ok());
  EXPECT_EQ(a.ids(), std::set<std::string>{"y"});
}

// A damaged record of deletions that another program holds locked is
// copied aside once by each device, however often each syncs meanwhile:
// every sync made one more copy (of up to 16 MiB), and a desk that syncs by
// itself filled the user's folder. Once the lock goes, the successor is
// written over it with the deletion made meanwhile, and nothing more is
// copied.
TEST_F(ApacheSyncTest, ALockedDamagedRecordOfDeletionsIsCopiedAsideOnceByEachDevice) {
  Installation a(*apache_, "basic", clock_, "LockedCopies");
  Installation b(*apache_, "basic", clock_, "LockedCopies");
  a.services.sleep = [](std::chrono::milliseconds) {};
  b.services.sleep = [](std::chrono::milliseconds) {};
  for (const char* id : {"x", "y"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  ASSERT_TRUE(b.sync(Json()).ok());
  const std::filesystem::path served = apache_->folder("basic") / "LockedCopies";
  // The server's folder is a local one: its copies are named as a local
  // store's set-aside copies are.
  auto copies = [&served] { return store::set_aside_copies(served / "deletions.json").size(); };
  testing::write_file(served / "deletions.json", "{damaged");
  WebdavClient other = side_client(a);
  settled(other, "deletions.json");
  auto lock = std::make_unique<DavLock>(other, other.url_for({"deletions.json"}).value());

  for (int n = 0; n < 2; ++n) {
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
  }
  EXPECT_EQ(copies(), 1u);
  ASSERT_TRUE(a.remove("x").ok());
  ASSERT_FALSE(a.sync(Json()).ok());  // no record can be written
  EXPECT_EQ(copies(), 1u);
  for (int n = 0; n < 2; ++n) {
    Result<SyncSummary> done = b.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
  }
  EXPECT_EQ(copies(), 2u);

  lock.reset();
  for (Installation* device : {&a, &b, &a}) {
    Result<SyncSummary> done = device->sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
  }
  EXPECT_EQ(copies(), 2u);
  EXPECT_TRUE(DeletionRecords::parse(remote("basic", "deletions.json", "LockedCopies"))
                  .value()
                  .deleted("todos")
                  .contains("x"));
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "LockedCopies")), std::set<std::string>{"y"});
  EXPECT_EQ(b.ids(), std::set<std::string>{"y"});
}

// While a damaged record of deletions stays locked, each sync says where an
// earlier one set it aside, and once another program removed that copy,
// that it is no longer there: the copy was named as where the file was set
// aside after it was gone.
TEST_F(ApacheSyncTest, ACopyRemovedSinceIsSaidToBeGone) {
  Installation a(*apache_, "basic", clock_, "RemovedCopy");
  a.services.sleep = [](std::chrono::milliseconds) {};
  a.save(todo("x", "x", "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  const std::filesystem::path served = apache_->folder("basic") / "RemovedCopy";
  testing::write_file(served / "deletions.json", "{damaged");
  WebdavClient other = side_client(a);
  settled(other, "deletions.json");
  DavLock lock(other, other.url_for({"deletions.json"}).value());

  Result<SyncSummary> first = a.sync(Json());
  ASSERT_TRUE(first.ok()) << first.error();
  const std::set<std::string> copies = store::set_aside_copies(served / "deletions.json");
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = std::filesystem::path(*copies.begin()).filename().string();
  const std::string before = "Remote deletions.json is not valid JSON; an earlier sync set it aside"
                             " on the server as " + copy;
  const std::string after = ", and this sync went on without its record of deletions";
  Result<SyncSummary> again = a.sync(Json());
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_FALSE(again->notices.empty());
  EXPECT_EQ(again->notices.front(), before + after);

  std::filesystem::remove(served / copy);
  Result<SyncSummary> removed = a.sync(Json());
  ASSERT_TRUE(removed.ok()) << removed.error();
  ASSERT_FALSE(removed->notices.empty());
  EXPECT_EQ(removed->notices.front(), before + ", which is no longer on the server" + after);
}

// A file another program holds locked is named as such when the sync gives
// up on it (no device was writing); nothing is lost, and the message says
// what the sync did with the deletion made here by then: on record (the
// lock on todos.json), nothing (on deletions.json), or on record and
// carried out on the server (on manifest.json).
TEST_F(ApacheSyncTest, ALockedFileIsNamedWhenTheSyncGivesUp) {
  const struct {
    const char* name;
    const char* did;
    bool recorded;
    bool carried_out;
  } cases[] = {
      {"todos.json",
       "once the deletion of 1 to-do made on this device was on record on the server (it reaches"
       " the other devices when they sync)",
       true, false},
      {"deletions.json", "without deleting anything", false, false},
      {"manifest.json",
       "once the deletion of 1 to-do made on this device was on record on the server and carried"
       " out there (it reaches the other devices when they sync)",
       true, true},
  };
  int n = 0;
  for (const auto& [name, did, recorded, carried_out] : cases) {
    SCOPED_TRACE(name);
    const std::string folder = "LockedFile" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    int pauses = 0;
    a.services.sleep = [&pauses](std::chrono::milliseconds) { ++pauses; };
    for (const char* id : {"t1", "t2"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    ASSERT_TRUE(a.remove("t1").ok());  // for a record of deletions to write
    a.save(todo("t3", "t3", "2025-01-02T00:00:00.000Z"));  // for todos.json to write
    WebdavClient other = side_client(a);
    if (std::string(name) == "deletions.json") {
      ASSERT_TRUE(other.put_text({name}, R"({"schemaVersion":1,"stores":{}})").ok());
    }
    settled(other, name);
    DavLock lock(other, other.url_for({name}).value());
    Result<SyncSummary> stopped = a.sync(Json());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Remote " + std::string(name) +
                                   " is locked on the server by another program; this sync"
                                   " stopped " +
                                   did + ". Sync again once it is released");
    EXPECT_GT(pauses, 0);
    EXPECT_EQ(a.ids(), (std::set<std::string>{"t2", "t3"}));
    const std::set<std::string> on_server = ids_of(remote("basic", "todos.json", folder));
    EXPECT_TRUE(on_server.contains("t2"));
    EXPECT_EQ(!on_server.contains("t1"), carried_out);
    EXPECT_EQ(DeletionRecords::parse(remote("basic", "deletions.json", folder))
                  .value_or(DeletionRecords())
                  .deleted("todos")
                  .contains("t1"),
              recorded);
    lock.release();
    Result<SyncSummary> done = a.sync(Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), (std::set<std::string>{"t2", "t3"}));
  }
}

// A wrong password is tried once a request, and the sync ends at the first
// read it refuses: read again, each file was asked four times, and each
// time counted as a failed login against the account.
TEST_F(ApacheSyncTest, AWrongPasswordEndsTheSyncAtTheFirstRefusedRead) {
  // Over http a Basic server is first asked without credentials; Digest is
  // answered again with each new challenge.
  const std::pair<const char*, size_t> cases[] = {{"basic", 1}, {"digest", 2}};
  for (const auto& [location, asked] : cases) {
    SCOPED_TRACE(location);
    Installation a(*apache_, location, clock_, "WrongPassword");
    ASSERT_TRUE(webdav_set_password(a.secrets, "not the password").ok());
    int pauses = 0;
    a.services.sleep = [&pauses](std::chrono::milliseconds) { ++pauses; };
    EXPECT_EQ(a.sync(Json()).error(),
              "Download failed with status 401; this sync stopped without deleting anything");
    EXPECT_EQ(pauses, 0);
    // Apache logs a request once it has answered it, and one after
    // another: a request of the right password afterwards, once logged,
    // follows every request of the sync in the log.
    WebdavClient marker = side_client(a);
    ASSERT_TRUE(marker.probe().ok());
    const std::string marked = std::string(" PROPFIND /") + location + "/";
    ASSERT_TRUE(
        testing::eventually([&] { return apache_->access_log().find(marked) != std::string::npos; },
                            std::chrono::seconds(20)));
    size_t gets = 0;
    std::string line;
    std::istringstream log(apache_->access_log());
    while (std::getline(log, line)) {
      gets += line.find(std::string(" GET /") + location + "/") != std::string::npos &&
                      line.find("/WrongPassword/manifest.json 401 ") != std::string::npos
                  ? 1
                  : 0;
    }
    EXPECT_EQ(gets, asked) << apache_->access_log();
  }
}

// An empty remote file (a touch through a mount; nginx makes one when a
// client locks a name not there yet) reads as absent: the sync goes on,
// deletes nothing for it, and writes the file anew.
TEST_F(ApacheSyncTest, AnEmptyRemoteFileStopsNothing) {
  int n = 0;
  for (const char* name : {"settings.json", "deletions.json", "manifest.json", "todos.json"}) {
    SCOPED_TRACE(name);
    const std::string folder = "EmptyFile" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    for (const char* id : {"t1", "t2"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(Json()).ok());
    testing::write_file(apache_->folder("basic") / folder / name, "");
    ASSERT_TRUE(a.remove("t1").ok());
    const Json bundle = {{"theme", "dark"}};
    Result<SyncSummary> done = a.sync(bundle);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->notices.empty());
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), std::set<std::string>{"t2"});
    EXPECT_EQ(Json::parse(remote("basic", "settings.json", folder)), bundle);
    EXPECT_TRUE(parse_manifest(remote("basic", "manifest.json", folder)).ok());
    EXPECT_EQ(DeletionRecords::parse(remote("basic", "deletions.json", folder))
                  .value()
                  .deleted("todos")
                  .count("t1"),
              1u);
    Installation b(*apache_, "basic", clock_, folder);
    ASSERT_TRUE(b.sync(Json()).ok());
    EXPECT_EQ(b.ids(), std::set<std::string>{"t2"});
  }
}

// Apache marks a file's version weak while its last write is less than a
// second old, and refuses every If-Match then. A device that read such a
// version, unchanged since, writes over it in its first pass, with no pause;
// one that another device wrote over meanwhile is still refused. The file's
// time is set an hour ahead, so its version stays weak for the whole test
// however slow the machine.
TEST_F(ApacheSyncTest, AVersionMarkedWeakIsWrittenOverInOnePassWhileUnchanged) {
  Installation a(*apache_, "basic", clock_, "Weak");
  Installation b(*apache_, "basic", clock_, "Weak");
  a.save(todo("t1", "t1", "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  ASSERT_TRUE(b.sync(Json()).ok());
  const std::filesystem::path todos_file = apache_->folder("basic") / "Weak" / "todos.json";
  auto keep_weak = [&] {
    std::filesystem::last_write_time(todos_file, std::filesystem::file_time_type::clock::now() +
                                                     std::chrono::hours(1));
  };
  keep_weak();
  int pauses = 0;
  b.services.sleep = [&](std::chrono::milliseconds) { ++pauses; };
  b.save(todo("t2", "t2", "2025-01-02T00:00:00.000Z"));
  Result<SyncSummary> done = b.sync(Json());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(summary_text(*done), "1/0/0/0");
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "Weak")), (std::set<std::string>{"t1", "t2"}));

  // A write over a version that another device has since written over is
  // still refused, weak or not.
  WebdavConfig config = load_webdav_config(a.paths, a.secrets).value();
  Result<WebdavClient> other = WebdavClient::create(config, ApacheDav::kPassword, ClientOptions{});
  ASSERT_TRUE(other.ok()) << other.error();
  Result<RemoteFile> before = other->read_file({"todos.json"});
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(before->version.etag && before->version.etag->starts_with("W/"));
  a.save(todo("t3", "t3", "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  keep_weak();
  Result<WriteOutcome> stale = other->put_text_over({"todos.json"}, "[]", &before->version);
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(*stale, WriteOutcome::kRefused);
  ASSERT_TRUE(b.sync(Json()).ok());
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "Weak")),
            (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(b.ids(), (std::set<std::string>{"t1", "t2", "t3"}));
}

// A write the server refuses because another client holds a lock on the
// file (423) is read, merged and written again after a pause.
TEST_F(ApacheSyncTest, AWriteToALockedFileIsWrittenAgainOnceTheLockIsGone) {
  Installation a(*apache_, "basic", clock_, "Locked");
  a.save(todo("t1", "t1", "2025-01-02T00:00:00.000Z"));
  ASSERT_TRUE(a.sync(Json()).ok());
  a.save(todo("t2", "t2", "2025-01-02T00:00:00.000Z"));
  WebdavConfig config = load_webdav_config(a.paths, a.secrets).value();
  Result<WebdavClient> other = WebdavClient::create(config, ApacheDav::kPassword, ClientOptions{});
  ASSERT_TRUE(other.ok()) << other.error();
  // Apache marks a file's version weak for a second after a write and
  // refuses a write over it (412): the lock is taken once it no longer is.
  ASSERT_TRUE(testing::eventually(
      [&] {
        Result<RemoteFile> read = other->read_file({"todos.json"});
        return read.ok() && read->version.etag && !read->version.etag->starts_with("W/");
      },
      std::chrono::seconds(20)));
  DavLock lock(*other, other->url_for({"todos.json"}).value());
  int pauses = 0;
  a.services.sleep = [&](std::chrono::milliseconds delay) {
    ++pauses;
    lock.release();
    std::this_thread::sleep_for(delay);
  };
  Result<SyncSummary> done = a.sync(Json());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(ids_of(remote("basic", "todos.json", "Locked")), (std::set<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace kavro::webdav
