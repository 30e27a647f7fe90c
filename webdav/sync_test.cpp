// webdav/sync_test.cpp
// Sync runs against a scripted responder: writes that the server refuses
// because another device wrote first, a record of deletions that cannot be
// written or copied aside, remote files that do not read, a failed upload
// in the middle of a run, two runs at once. Reads and a run's time:
// sync_reads_test.cpp.
#include "webdav/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "agents/todos.h"
#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "base/time_format.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/nested_json.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/notes_push.h"
#include "webdav/sync_base.h"
#include "webdav/sync_test_support.h"

namespace kavro::webdav {
namespace {

using testing::CannedResponse;
using testing::RecordedRequest;

// What another device writes over todos.json: what it holds plus `id`.
std::function<std::string(const std::string&)> adding(const std::string& id) {
  return [id](const std::string& text) {
    Json todos = text.empty() ? Json::array() : Json::parse(text);
    todos.push_back(Json{{"id", id}, {"title", id}});
    return todos.dump();
  };
}

TEST_F(SyncTest, AWriteOverAnotherDevicesChangeIsRefusedThenMergedWithIt) {
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", Json{{"id", "mine"}}).ok());
  folder_.put("todos.json", R"([{"id":"old"}])");
  folder_.written_first_by_another_device("todos.json", 1, adding("theirs"));
  Result<SyncSummary> done = sync();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"old", "theirs", "mine"}));
  const std::vector<Json> local = store::list_store(paths_, "local-todos").value();
  EXPECT_EQ(ids_in(Json(local).dump()), (std::set<std::string>{"old", "theirs", "mine"}));
  EXPECT_EQ(done->pushed, 1u);
  EXPECT_EQ(done->pulled, 2u);
  EXPECT_EQ(sleeps_.size(), 1u);
  // The refused upload named the version read; the next one the version
  // the other device wrote.
  std::vector<std::string> conditions;
  for (const RecordedRequest& req : server_->requests()) {
    if (req.method == "PUT" && req.path == "/Kavro/todos.json")
      conditions.push_back(req.header("If-Match").value_or("none"));
  }
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_NE(conditions[0], conditions[1]);

  // A file that did not exist is written only while it still does not.
  folder_.written_first_by_another_device("settings.json", 1,
                                          [](const std::string&) { return R"({"theme":"red"})"; });
  done = sync(Json{{"theme", "blue"}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->settings_to_apply, (Json{{"theme", "red"}}));
  EXPECT_EQ(folder_.get("settings.json"), R"({"theme":"red"})");
}

TEST_F(SyncTest, AFolderAnotherDeviceKeepsWritingEndsTheSyncWithNothingDeleted) {
  const Json mine = {{"id", "mine"}};
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", mine).ok());
  ASSERT_TRUE(sync().ok());
  folder_.put("todos.json", "[]");  // "mine" lost, no deletion recorded
  int n = 0;
  folder_.written_first_by_another_device("todos.json", 100, [&n](const std::string&) {
    return "[{\"id\":\"other" + std::to_string(++n) + "\"}]";
  });
  sleeps_.clear();
  EXPECT_EQ(sync().error(),
            "Another device kept writing to the WebDAV folder; this sync stopped without deleting"
            " anything. Sync again");
  EXPECT_EQ(store::list_store(paths_, "local-todos").value(), std::vector<Json>{mine});
  // Fifteen pauses, each drawn from a range twice as long as the one
  // before, up to 3.2 s: bounded in all.
  ASSERT_EQ(sleeps_.size(), 15u);
  std::chrono::milliseconds total{0};
  for (size_t i = 0; i < sleeps_.size(); ++i) {
    const auto longest = std::chrono::milliseconds(std::min(100 << i, 3200));
    EXPECT_GE(sleeps_[i], longest / 2);
    EXPECT_LE(sleeps_[i], longest);
    total += sleeps_[i];
  }
  EXPECT_LE(total, std::chrono::milliseconds(35100));
  EXPECT_FALSE(running());
}

// A server that refuses a version it answers again after the pause (it
// cannot compare versions) gets the write without the check; a refused
// version marked weak is first given the second Apache marks it for.
TEST_F(SyncTest, AServerThatRefusesItsOwnCurrentVersionIsWrittenWithoutTheCheck) {
  for (const bool weak : {false, true}) {
    SCOPED_TRACE(weak ? "weak" : "strong");
    folder_.clear();
    sleeps_.clear();
    ASSERT_TRUE(store::save_store_value(paths_, "local-todos", Json{{"id", "mine"}}).ok());
    folder_.put("todos.json", R"([{"id":"old"}])");
    folder_.refuse_every_condition(weak);
    testing::LogCapture log;
    Result<SyncSummary> done = sync();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"old", "mine"}));
    ASSERT_EQ(sleeps_.size(), 1u);
    EXPECT_EQ(sleeps_[0] >= std::chrono::milliseconds(1100), weak);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find(
                                         "refused todos.json over the version it had just "
                                         "answered") != std::string::npos;
                            }),
              1);
  }
}

// A sync that gives up after refused writes says what happened: another
// device writing only where one was seen (a refused file read again at
// another version: AFolderAnotherDeviceKeepsWritingEndsTheSyncWithNothingDeleted),
// else that the server refused the write over the version it had answered.
// Here the server refuses every conditional write and answers each request
// 10 s late: one refusal is tried again however long the pass before it
// took, and the sync finishes; a second refusal, once 45 s have gone by,
// ends it.
TEST_F(SyncTest, ASyncThatGivesUpAfterRefusedWritesSaysWhatHappened) {
  const struct {
    const char* name;
    bool more;  // a deletion and settings to write besides a new to-do
    std::string error;  // empty: the sync finishes
  } cases[] = {
      {"one file refused", false, ""},
      {"three files refused", true,
       "The WebDAV server refused to write remote todos.json over the version this sync had"
       " read, and no other device was seen writing to the folder; this sync stopped once the"
       " deletion of 1 to-do made on this device was on record on the server (it reaches the"
       " other devices when they sync). Sync again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    folder_.before_each_answer(nullptr);
    testing::FakeClock clock;
    auto here = installation(clock);
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"kept", "gone"}));
    if (c.more) {
      ASSERT_TRUE(agents::todo_delete(here->paths, clock, "gone").ok());
    }
    ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "new"}}).ok());
    folder_.refuse_every_condition(false);
    folder_.before_each_answer(
        [&clock](const RecordedRequest&) { clock.advance(std::chrono::seconds(10)); });
    const Result<SyncSummary> done =
        webdav_sync_now(here->services, busy_, c.more ? Json{{"theme", "dark"}} : Json());
    folder_.before_each_answer(nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_TRUE(ids_in(*folder_.get("todos.json")).contains("new"));
    } else {
      EXPECT_EQ(done.error(), c.error);
    }
  }
}

// A record of deletions the server took while its answer never reached the
// sync (held past the request's limit, or the connection cut once the
// server had it) is said as what it is, not as nothing deleted: it may be
// on record. Nothing counts it as written: the deletion's act stays, and
// so does the to-do in this device's base; the next sync finds the record
// on the server and finishes the deletion. The failed sync is logged. In
// the last case an earlier pass of the same sync had the first deletion on
// record (a write of todos.json was refused), and the user deleted another
// to-do before the second pass sent its record.
TEST_F(SyncTest, ARecordOfDeletionsSentWithoutAnAnswerMayBeOnRecord) {
  const std::string timed_out =
      "WebDAV request timed out: the server did not answer PUT /Kavro/deletions.json within the"
      " 1.5 s a request may take (15 s to connect); ";
  const std::string maybe =
      "this sync stopped without an answer to the record it sent of the deletion of 1 to-do made"
      " on this device (it may be on record on the server; if so, it reaches the other devices"
      " when they sync)";
  const CannedResponse late{.status = 201, .head_delay = std::chrono::seconds(60)};
  const CannedResponse cut{.drop_connection = true};
  const std::string reset = "Recv failure: Connection reset by peer; ";
  const struct {
    const char* name;
    CannedResponse answer;
    bool between_passes;
    std::string error;
  } cases[] = {
      {"answered late", late, false, timed_out + maybe + ". Sync again"},
      {"cut off", cut, false, reset + maybe},
      {"cut off in a second pass", cut, true,
       reset + "this sync stopped once the deletion of 1 to-do made on this device was on record on"
               " the server (it reaches the other devices when they sync), and without an answer to"
               " the record it sent of the deletion of 1 more to-do (it may be on record there too;"
               " if so, it reaches the other devices when they sync)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    testing::FakeClock clock;
    auto here = installation(clock);
    const AppPaths& paths = here->paths;
    here->services.client.total_timeout = std::chrono::milliseconds(1500);
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"kept", "gone", "later"}));
    ASSERT_TRUE(agents::todo_delete(paths, clock, "gone").ok());
    std::set<std::string> deleted = {"gone"};
    if (c.between_passes) {
      folder_.written_first_by_another_device("todos.json", 1, adding("theirs"));
      here->services.sleep = [&](std::chrono::milliseconds) {
        ASSERT_TRUE(agents::todo_delete(paths, clock, "later").ok());
        folder_.carry_out_then_answer("PUT", "deletions.json", c.answer);
      };
      deleted.insert("later");
    } else {
      folder_.carry_out_then_answer("PUT", "deletions.json", c.answer);
    }
    EXPECT_EQ(failed_sync(here->services), c.error);

    // The server took the record, and the sync carried out nothing.
    auto recorded = [this] {
      std::set<std::string> ids;
      for (const auto& [id, hash] :
           DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos"))
        ids.insert(id);
      return ids;
    };
    EXPECT_EQ(recorded(), deleted);
    std::set<std::string> on_server = {"kept", "gone", "later"};
    if (c.between_passes) on_server.insert("theirs");
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), on_server);
    // Kept as not written: the acts, and the base's to-dos.
    const std::filesystem::path store_file = store::local_store_path(paths, "local-todos").value();
    store::DeletionActs acts = store::read_deletion_acts(store_file, clock).value();
    std::set<std::string> waiting;
    for (const auto& [id, at] : acts) waiting.insert(id);
    EXPECT_EQ(waiting, deleted);
    const FolderIdentity folder = folder_identity(load_webdav_config(paths, secrets_).value());
    const HashMap base = load_sync_base(paths, folder).stores["todos"];
    for (const std::string& id : deleted) EXPECT_TRUE(base.contains(id)) << id;

    here->services.sleep = [](std::chrono::milliseconds) {};
    const Result<SyncSummary> next = webdav_sync_now(here->services, busy_, Json());
    ASSERT_TRUE(next.ok()) << next.error();
    std::set<std::string> left = {"kept", c.between_passes ? "theirs" : "later"};
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), left);
    EXPECT_EQ(local_ids(paths), left);
    EXPECT_EQ(recorded(), deleted);
    EXPECT_TRUE(store::read_deletion_acts(store_file, clock).value().empty());
  }
}

// A file another program keeps locked ends the sync within the 45 s of
// trying again, however slow its passes (here each answer takes 1 s and
// each pause its own length of the sync's clock): no pass starts that
// would end later if it took as long as the one before, and none is cut.
TEST_F(SyncTest, ALockedFileEndsTheSyncWithinItsTime) {
  testing::FakeClock clock;
  auto here = installation(clock);
  here->services.sleep = [&clock](std::chrono::milliseconds d) { clock.advance(d); };
  ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "mine"}}).ok());
  ASSERT_TRUE(webdav_sync_now(here->services, busy_, Json()).ok());
  ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "new"}}).ok());
  folder_.lock_uploads_of("todos.json", true);
  folder_.before_each_answer(
      [&clock](const RecordedRequest&) { clock.advance(std::chrono::seconds(1)); });
  const auto began = clock.steady_now();
  const Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
  folder_.before_each_answer(nullptr);
  EXPECT_EQ(done.error(),
            "Remote todos.json is locked on the server by another program; this sync stopped"
            " without deleting anything. Sync again once it is released");
  const auto took = clock.steady_now() - began;
  EXPECT_LE(took, std::chrono::seconds(45));
  EXPECT_GT(took, std::chrono::seconds(35));
}

// Another device's record of a deletion stays through this device's write
// of the record, however far either clock is off: 200 days ahead here, or
// the other device's 200 days behind.
TEST_F(SyncTest, NoClockDropsAnotherDevicesDeletion) {
  using std::chrono::days;
  const auto real = std::chrono::sys_days{std::chrono::year(2025) / 6 / 1};
  const struct {
    const char* name;
    std::chrono::system_clock::time_point here;  // this device's clock
    std::chrono::system_clock::time_point there;  // the other device's
  } cases[] = {
      {"this clock 200 days ahead", real + days(200), real},
      {"this clock 200 days behind", real - days(200), real},
      {"the other clock 200 days behind", real, real - days(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    testing::FakeClock clock{c.here};
    auto here = installation(clock);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    const std::filesystem::path store_file = store::local_store_path(paths, "local-todos").value();
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"mine", "theirs"}));
    // The other device deleted "theirs", by its clock.
    folder_.put("todos.json", R"([{"id":"mine"}])");
    folder_.put("deletions.json",
                record_of_deletion("theirs", store::now(testing::FakeClock{c.there})));
    // This device deletes "mine" and writes the record.
    ASSERT_TRUE(store::record_deletion_acts(store_file, {"mine"}, store::now(clock), clock).ok());
    ASSERT_TRUE(store::remove_store_value(paths, "local-todos", "mine").ok());
    Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->deletions, 2u);
    const HashMap recorded =
        DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos");
    EXPECT_EQ(recorded.count("theirs"), 1u);
    EXPECT_EQ(recorded.count("mine"), 1u);
    EXPECT_TRUE(store::list_store(paths, "local-todos").value().empty());
  }
}
// A deletion whose record the sync cannot write (the damaged record of
// deletions cannot be set aside: the server refuses the COPY, and where it
// has no COPY, the MOVE) is not carried out, and stays on this device: the
// to-do stays deleted here, stays on the server, and the first sync that can
// write the record deletes it there. The answer says why the file could not
// be set aside, and when to sync again for that reason.
TEST_F(SyncTest, ADeletionWhoseRecordCannotBeWrittenWaitsForASyncThatCan) {
  const struct {
    int copy, move;  // the answers to COPY and to MOVE
    const char* why;
    const char* again;
  } cases[] = {
      {403, 0, "the server forbids it: COPY answered 403",
       "Sync again once the server allows it, or once the file is removed"},
      {507, 0, "the server has no room for it: COPY answered 507",
       "Sync again once the server has room, or once the file is removed"},
      {500, 0, "the server answered COPY with status 500",
       "Sync again once it can be set aside, or once it is removed"},
      {405, 405, "the server supports neither COPY nor MOVE: MOVE answered 405",
       "Sync again once the file is removed or repaired on the server"},
      {501, 403, "the server forbids it: MOVE answered 403",
       "Sync again once the server allows it, or once the file is removed"},
      {405, 423, "it is locked on the server by another program",
       "Sync again once it is released or removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.copy) + "/" + std::to_string(c.move));
    folder_.clear();
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"x", "y"}));
    folder_.put("deletions.json", "{damaged");
    folder_.answer_set_aside_with(c.copy, c.move);
    ASSERT_TRUE(agents::todo_delete(paths, clock_, "x").ok());
    Result<SyncSummary> refused = webdav_sync_now(services, busy_, Json());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Remote deletions.json is not valid JSON; it could not be set aside on the server"
              " (" + std::string(c.why) +
                  "); this sync stopped without deleting anything, and the deletions made on this"
                  " device wait for a sync that can record them. " + c.again);
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(folder_.get("deletions.json"), "{damaged");
    EXPECT_EQ(local_ids(paths), std::set<std::string>{"y"});
    const std::filesystem::path store_file = store::local_store_path(paths, "local-todos").value();
    EXPECT_EQ(store::read_deletion_acts(store_file, clock_).value().count("x"), 1u);
    // A refused MOVE leaves no name behind to look for.
    EXPECT_TRUE(moving_aside(paths).empty());

    folder_.answer_set_aside_with(0, 0);
    Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), std::set<std::string>{"y"});
    EXPECT_EQ(DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos").count("x"),
              1u);
    EXPECT_TRUE(store::read_deletion_acts(store_file, clock_).value().empty());
    EXPECT_EQ(local_ids(paths), std::set<std::string>{"y"});
  }
}

// On a server without COPY (405, 501: nginx as its documentation sets a
// share up), a damaged record of deletions is moved aside, only while it is
// the version read (If-Match, where the server names versions), never over
// another file, and the deletion is synced. A file that reads there (it read
// torn) keeps its records in the successor; one another device replaced
// before the move is read again, not moved.
TEST_F(SyncTest, ADamagedRecordOfDeletionsIsMovedAsideWhereTheServerHasNoCopy) {
  const std::string valid = record_of_deletion("gone");
  const struct {
    const char* name;
    int copy;         // the answer to COPY
    std::string text;
    bool torn;        // every read of it answers its first half
    bool etags;
    bool replaced;    // another device writes a record over it before the move
    bool name_taken;  // the first name for it is taken
  } cases[] = {
      {"damaged", 405, "{damaged", false, true, false, false},
      {"damaged, 501, no ETags", 501, "{damaged", false, false, false, false},
      {"damaged, its name taken", 405, "{damaged", false, true, false, true},
      {"read torn", 405, valid, true, true, false, false},
      {"read torn, no ETags", 405, valid, true, false, false, false},
      {"replaced before the move", 405, "{damaged", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"x", "y"}));
    folder_.put("deletions.json", c.text);
    folder_.without_etags(!c.etags);
    if (c.torn) folder_.serve_cut("deletions.json", 1000);
    if (c.replaced) folder_.written_before_set_aside("deletions.json", valid);
    const std::string first_name =
        "deletions.json.corrupt-" + format_utc(clock_.wall_now(), "%Y%m%d-%H%M%S");
    if (c.name_taken) folder_.put(first_name, "the user's own");
    folder_.answer_set_aside_with(c.copy, 0);
    const size_t moves = requests_of("MOVE", "deletions.json");
    ASSERT_TRUE(agents::todo_delete(paths, clock_, "x").ok());
    Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();

    EXPECT_EQ(ids_in(*folder_.get("todos.json")), std::set<std::string>{"y"});
    Result<DeletionRecords> successor = DeletionRecords::parse(*folder_.get("deletions.json"));
    ASSERT_TRUE(successor.ok()) << *folder_.get("deletions.json");
    EXPECT_EQ(successor->deleted("todos").count("x"), 1u);
    EXPECT_EQ(successor->deleted("todos").count("gone"), c.torn || c.replaced ? 1u : 0u);
    std::vector<std::string> copies = folder_.names_starting("deletions.json.corrupt-");
    if (c.name_taken) {
      EXPECT_EQ(folder_.get(first_name), "the user's own");
      std::erase(copies, first_name);
    }
    if (c.replaced) {
      EXPECT_TRUE(copies.empty());
      EXPECT_TRUE(done->notices.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(folder_.get(copies[0]), c.text);
    if (c.torn) {
      EXPECT_TRUE(done->notices.empty());
    } else {
      EXPECT_EQ(done->notices,
                std::vector<std::string>{"Remote deletions.json is not valid JSON; it was set aside"
                                         " on the server as " +
                                         copies[0] +
                                         ", and this sync went on without its record of"
                                         " deletions"});
    }
    std::vector<RecordedRequest> sent;
    for (const RecordedRequest& req : server_->requests()) {
      if (req.method == "MOVE" && req.path == "/Kavro/deletions.json") sent.push_back(req);
    }
    ASSERT_EQ(sent.size() - moves, c.name_taken ? 2u : 1u);
    EXPECT_EQ(sent.back().header("Overwrite"), "F");
    EXPECT_EQ(sent.back().header("If-Match").has_value(), c.etags);
    EXPECT_TRUE(moving_aside(paths).empty());

    // Settled: nothing more set aside.
    folder_.serve_cut("deletions.json", 0);
    ASSERT_TRUE(webdav_sync_now(here->services, busy_, Json()).ok());
    EXPECT_EQ(requests_of("MOVE", "deletions.json") - moves, c.name_taken ? 2u : 1u);
  }
}

// A sync that stops between moving a damaged record of deletions aside and
// writing its successor (killed, a failed upload, an answer lost) loses no
// record: the name it moves to is in the base before the MOVE is sent, and
// the next sync reads the records there into the successor. A name that is
// not there (the sync stopped before its MOVE, or another program removed
// the copy) is let go, and a file still in its place is set aside again.
TEST_F(SyncTest, AStopBetweenAMoveAsideAndItsSuccessorLosesNoRecord) {
  const std::string valid = record_of_deletion("gone");
  const std::string moved_to = "deletions.json.corrupt-20250101-000000";
  enum class Stop {
    kUploadFails,       // the successor's upload is answered 507
    kMoveAnswerLost,    // the MOVE is made, its answer cut short
    kKilledAfterMove,   // the file moved, the program killed
    kKilledBeforeMove,  // the name saved, the program killed
    kCopyRemoved,       // killed after the move, the copy removed since
  };
  const struct {
    const char* name;
    Stop stop;
    std::string text;  // what deletions.json holds
    bool torn;         // reads of it answer its first half
    bool gone_kept;    // its record of "gone" reaches the successor
  } cases[] = {
      {"the successor's upload fails", Stop::kUploadFails, valid, true, true},
      {"the successor's upload fails, damaged", Stop::kUploadFails, "{damaged", false, false},
      {"the MOVE's answer lost", Stop::kMoveAnswerLost, valid, true, true},
      {"killed after the move", Stop::kKilledAfterMove, valid, false, true},
      {"killed after the move, damaged", Stop::kKilledAfterMove, "{damaged", false, false},
      {"killed before the move", Stop::kKilledBeforeMove, valid, true, true},
      {"killed after the move, the copy removed", Stop::kCopyRemoved, valid, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"x", "y"}));
    folder_.answer_set_aside_with(405, 0);
    ASSERT_TRUE(agents::todo_delete(paths, clock_, "x").ok());
    const FolderIdentity identity =
        folder_identity(load_webdav_config(paths, secrets_).value());
    auto name_in_base = [&](const std::string& copy) {
      SyncBase base = load_sync_base(paths, identity);
      base.moving_aside = {copy};
      ASSERT_TRUE(save_sync_base(paths, identity, base).ok());
    };
    switch (c.stop) {
      case Stop::kUploadFails:
      case Stop::kMoveAnswerLost:
        folder_.put("deletions.json", c.text);
        if (c.torn) folder_.serve_cut("deletions.json", 1000);
        folder_.fail_uploads_of("deletions.json", c.stop == Stop::kUploadFails);
        folder_.cut_answers_to_moves(c.stop == Stop::kMoveAnswerLost);
        {
          Result<SyncSummary> first = webdav_sync_now(services, busy_, Json());
          if (c.stop == Stop::kUploadFails) {
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(moving_aside(paths).size(), 1u);
            EXPECT_FALSE(folder_.get("deletions.json").has_value());
          } else {
            ASSERT_TRUE(first.ok()) << first.error();
          }
        }
        folder_.fail_uploads_of("deletions.json", false);
        folder_.cut_answers_to_moves(false);
        folder_.serve_cut("deletions.json", 0);
        break;
      case Stop::kKilledAfterMove:
        folder_.put(moved_to, c.text);
        name_in_base(moved_to);
        break;
      case Stop::kKilledBeforeMove:
        folder_.put("deletions.json", c.text);
        if (c.torn) folder_.serve_cut("deletions.json", 1000);
        name_in_base(moved_to);
        break;
      case Stop::kCopyRemoved:
        name_in_base(moved_to);
        break;
    }
    Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    folder_.serve_cut("deletions.json", 0);
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), std::set<std::string>{"y"});
    Result<DeletionRecords> successor = DeletionRecords::parse(*folder_.get("deletions.json"));
    ASSERT_TRUE(successor.ok()) << *folder_.get("deletions.json");
    EXPECT_EQ(successor->deleted("todos").count("x"), 1u);
    EXPECT_EQ(successor->deleted("todos").count("gone"), c.gone_kept ? 1u : 0u);
    EXPECT_TRUE(moving_aside(paths).empty());
    if (c.stop == Stop::kKilledAfterMove && !c.gone_kept) {
      EXPECT_EQ(done->notices,
                std::vector<std::string>{"Remote deletions.json did not read; a sync that stopped"
                                         " before writing its successor set it aside on the server"
                                         " as " + moved_to +
                                         ", and this sync went on without its record of"
                                         " deletions"});
    }
    const std::vector<std::string> copies = folder_.names_starting("deletions.json.corrupt-");
    EXPECT_EQ(copies.size(), c.stop == Stop::kCopyRemoved ? 0u : 1u);
    for (const std::string& copy : copies) EXPECT_EQ(folder_.get(copy), c.text);
  }
}

// A damaged deletions.json that cannot be written over (another program
// holds it locked: its upload is answered 423) is copied aside once by this
// device, not once a sync: later syncs meeting the same version (by its
// ETag, else by the bytes read) copy it no more, and say where the copy
// is. The records of a copy that reads (the file read torn every time)
// still reach the successor once the lock goes: read again by the copy's
// name, or where the user removed that copy, from a fresh one. A copy that
// did not read and was removed is not made again: the successor replaces
// the damaged file as it would have with the copy there.
TEST_F(SyncTest, ADamagedRecordOfDeletionsIsCopiedAsideOnceAcrossSyncs) {
  const std::string valid = record_of_deletion("gone");
  const struct {
    const char* name;
    std::string text;
    bool torn;          // every read of it answers its first half: the copy reads
    bool etags;         // the server names versions
    bool copy_removed;  // the user removes the copy before the lock goes
    size_t copies;      // COPY requests in all
  } cases[] = {
      {"damaged", "{damaged", false, true, false, 1},
      {"damaged, no ETags", "{damaged", false, false, false, 1},
      {"damaged, the copy removed", "{damaged", false, true, true, 1},
      {"read torn", valid, true, true, false, 1},
      {"read torn, no ETags", valid, true, false, false, 1},
      {"read torn, the copy removed", valid, true, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    auto here = installation(clock_);
    ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "mine"}}).ok());
    ASSERT_TRUE(webdav_sync_now(here->services, busy_, Json()).ok());
    folder_.put("deletions.json", c.text);
    folder_.without_etags(!c.etags);
    if (c.torn) folder_.serve_cut("deletions.json", 1000);
    folder_.lock_uploads_of("deletions.json", true);
    const size_t before = requests_of("COPY", "deletions.json");
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE("sync " + std::to_string(n) + " while locked");
      Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
      ASSERT_TRUE(done.ok()) << done.error();
      const std::vector<std::string> copies = folder_.names_starting("deletions.json.corrupt-");
      ASSERT_EQ(copies.size(), 1u);
      if (n > 1 && !c.torn) {
        EXPECT_NE(std::find(done->notices.begin(), done->notices.end(),
                            "Remote deletions.json is not valid JSON; an earlier sync set it aside"
                            " on the server as " +
                                copies[0] + ", and this sync went on without its record of"
                                            " deletions"),
                  done->notices.end());
      }
    }
    EXPECT_EQ(requests_of("COPY", "deletions.json") - before, 1u);
    EXPECT_EQ(folder_.get("deletions.json"), c.text);
    if (c.copy_removed) folder_.remove(folder_.names_starting("deletions.json.corrupt-")[0]);

    folder_.lock_uploads_of("deletions.json", false);
    Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(requests_of("COPY", "deletions.json") - before, c.copies);
    Result<DeletionRecords> successor = DeletionRecords::parse(*folder_.get("deletions.json"));
    ASSERT_TRUE(successor.ok()) << *folder_.get("deletions.json");
    EXPECT_EQ(successor->deleted("todos").count("gone"), c.torn ? 1u : 0u);
  }
}

// A row of the server's to-dos without a string id (added by hand through a
// mount) is no record the sync can take, and stays on the server as it was.
TEST_F(SyncTest, ARowWithoutAnIdStaysOnTheServer) {
  const Json unkeyed[] = {Json{{"title", "by hand"}}, Json{{"id", 7}, {"title", "numbered"}},
                          Json("a line")};
  Json remote = Json::array({Json{{"id", "theirs"}}});
  for (const Json& row : unkeyed) remote.push_back(row);
  folder_.put("todos.json", remote.dump());
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", Json{{"id", "mine"}}).ok());
  Result<SyncSummary> done = sync();
  ASSERT_TRUE(done.ok()) << done.error();
  const Json after = Json::parse(*folder_.get("todos.json"));
  for (const Json& row : unkeyed) {
    EXPECT_EQ(std::count(after.begin(), after.end(), row), 1) << row.dump();
  }
  EXPECT_EQ(std::count(after.begin(), after.end(), Json{{"id", "mine"}}), 1);
  EXPECT_EQ(local_ids(paths_), (std::set<std::string>{"mine", "theirs"}));
}

TEST_F(SyncTest, RemoteFilesThatDoNotReadStopTheRunBeforeAnythingIsWritten) {
  const Json todo = {{"id", "t1"}, {"title", "x"}};
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", todo).ok());
  struct Case {
    const char* file;
    std::string text;
    const char* error;
  };
  // Nested 100,000 deep: refused by the depth-capped reader, not a crash.
  const std::string deep_array = testing::nested_json(100000, false);
  const std::string deep_object = testing::nested_json(100000, true);
  const Case cases[] = {
      {"manifest.json", "{not json", "Remote manifest.json is not valid JSON"},
      {"manifest.json", R"({"schemaVersion":1})", "Remote manifest.json is not valid JSON"},
      {"manifest.json", deep_object, "Remote manifest.json is not valid JSON"},
      {"todos.json", R"({"t1":{}})", "Remote todos.json is not valid JSON"},
      {"todos.json", deep_array, "Remote todos.json is not valid JSON"},
      {"settings.json", "nope", "Remote settings.json is not valid JSON"},
      {"settings.json", deep_object, "Remote settings.json is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    folder_.clear();
    folder_.put(c.file, c.text);
    EXPECT_EQ(sync().error(),
              std::string(c.error) + "; this sync stopped without deleting anything");
    EXPECT_FALSE(running());
    for (const RecordedRequest& req : server_->requests()) {
      EXPECT_FALSE(req.method == "PUT" && req.path == "/Kavro/manifest.json");
    }
    EXPECT_EQ(store::list_store(paths_, "local-todos").value(), std::vector<Json>{todo});
  }
}

TEST_F(SyncTest, AFailedSettingsUploadLeavesTheOldManifest) {
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", Json{{"id", "t1"}}).ok());
  folder_.fail_uploads_of("settings.json");
  EXPECT_EQ(sync(Json{{"theme", "dark"}}).error(),
            "Upload failed with status 507; this sync stopped without deleting anything");
  EXPECT_FALSE(folder_.get("manifest.json").has_value());
  EXPECT_TRUE(folder_.get("todos.json").has_value());
  EXPECT_FALSE(load_webdav_config(paths_, secrets_).value().last_sync_at.has_value());
  // The next run finds the records equal on both sides and counts nothing.
  Result<SyncSummary> again = sync();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->pushed + again->pulled + again->deletions + again->conflicts, 0u);
  EXPECT_TRUE(folder_.get("manifest.json").has_value());
}

TEST_F(SyncTest, OneRunAtATime) {
  folder_.delay(std::chrono::milliseconds(100));
  auto first = std::async(std::launch::async, [this] { return sync(); });
  while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sync().error(), "A WebDAV sync is already running");
  Result<SyncSummary> done = first.get();
  EXPECT_TRUE(done.ok()) << done.error();
  folder_.delay(std::chrono::milliseconds(0));
  EXPECT_TRUE(sync().ok());
  EXPECT_FALSE(running());
}

TEST_F(SyncTest, DisabledOrWithoutPasswordNothingRuns) {
  ASSERT_TRUE(webdav_set_password(secrets_, "").ok());
  EXPECT_EQ(sync().error(), "WebDAV password is not configured");
  WebdavConfig config = load_webdav_config(paths_, secrets_).value();
  config.enabled = false;
  ASSERT_TRUE(save_webdav_config(paths_, config).ok());
  EXPECT_EQ(sync().error(), "WebDAV sync is disabled");
  EXPECT_FALSE(running());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SyncTest, ProgressAndTheSummaryKeepTheirMemberOrder) {
  std::vector<std::string> events;
  services_.progress = [&events](const OrderedJson& payload) { events.push_back(payload.dump()); };
  ASSERT_TRUE(store::save_store_value(paths_, "local-todos", Json{{"id", "t1"}}).ok());
  Result<SyncSummary> done = sync();
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"done":1,"store":"todos","total":1,"type":"records"})");
  EXPECT_EQ(to_json(*done).dump(),
            R"({"pushed":1,"pulled":0,"deletions":0,"conflicts":0,"settingsApplied":false,)"
            R"("settingsToApply":null,"syncedAt":"1970-01-01T00:00:00.000Z"})");
}

}  // namespace
}  // namespace kavro::webdav

namespace kavro::webdav {
namespace {

TEST(NotesIndexText, AnythingButAnObjectReadsAsEmpty) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("{x"),
        std::optional<std::string>("[]"),
        std::optional<std::string>(testing::nested_json(100000, true))}) {
    EXPECT_EQ(parse_notes_index(text), Json::object());
  }
  EXPECT_EQ(parse_notes_index(R"({"n":{"fileName":"a.md"}})")["n"]["fileName"], "a.md");
}

}  // namespace
}  // namespace kavro::webdav
