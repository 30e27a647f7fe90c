// webdav/sync_reads_test.cpp
// Sync runs against a scripted responder that meet reads of a fault: a file
// read while being written, reads cut short, cancelled, refused or never
// answered, empty files; and a run's time, also inside a pass.
#include "webdav/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agents/todos.h"
#include "base/thread_cancel.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/sync_test_support.h"

namespace kavro::webdav {
namespace {

using testing::CannedResponse;
using testing::RecordedRequest;

// A remote file read while another client writes it (the server answers
// the part written so far) is read again; nothing is judged damaged, set
// aside or said, and no record of it is lost. A record of deletions that
// stays cut until it is copied aside, and reads whole there, keeps its
// records in the new file.
TEST_F(SyncTest, AFileReadWhileBeingWrittenIsReadAgain) {
  const std::string gone_hash = record_hash(Json{{"id", "gone"}}, {});
  const std::string deletions = record_of_deletion("gone");
  const struct {
    const char* file;
    int cut_reads;
    bool ended_early;  // the answer announces the whole file and ends halfway
  } cases[] = {
      {"manifest.json", 1, false}, {"todos.json", 1, false},     {"todos.json", 3, false},
      {"settings.json", 2, false}, {"deletions.json", 1, false}, {"deletions.json", 4, false},
      {"manifest.json", 1, true},  {"todos.json", 3, true},      {"settings.json", 2, true},
      {"deletions.json", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.ended_early ? " ended early " : " cut ") +
                 std::to_string(c.cut_reads) + " times");
    folder_.clear();
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    ASSERT_TRUE(store::save_store_value(paths, "local-todos", Json{{"id", "mine"}}).ok());
    folder_.put("manifest.json", R"({"schemaVersion":1,"stores":{"todos":{}},)"
                                 R"("settingsHash":null,"settingsExportedAt":null,"updatedAt":null})");
    folder_.put("todos.json", R"([{"id":"theirs","title":"a title long enough to cut"}])");
    folder_.put("settings.json", R"({"theme":"dark","exportedAt":"2025-01-01T00:00:00.000Z"})");
    folder_.put("deletions.json", deletions);
    if (c.ended_early) {
      folder_.serve_cut_off(c.file, c.cut_reads);
    } else {
      folder_.serve_cut(c.file, c.cut_reads);
    }
    auto moves = [this] {
      const std::vector<RecordedRequest> requests = server_->requests();
      return std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& req) {
        return req.method == "MOVE" || req.method == "COPY";
      });
    };
    const auto moves_before = moves();
    Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->notices.empty()) << done->notices[0];
    EXPECT_EQ(local_ids(paths), (std::set<std::string>{"mine", "theirs"}));
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"mine", "theirs"}));
    EXPECT_EQ(done->settings_to_apply["theme"], "dark");
    EXPECT_EQ(DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos"),
              (HashMap{{"gone", gone_hash}}));
    const bool moved = c.cut_reads == 4;
    EXPECT_EQ(moves() - moves_before, moved ? 1 : 0);
  }
}

// A read cancelled because the program is ending (its thread's cancel flag)
// ends the sync at once, with no pause and no second read: a quit does not
// wait for reads again of a server that is no longer asked.
TEST_F(SyncTest, ACancelledReadIsNotReadAgain) {
  folder_.put("manifest.json",
              R"({"schemaVersion":1,"stores":{"todos":{}},)"
              R"("settingsHash":null,"settingsExportedAt":null,"updatedAt":null})");
  const std::atomic<bool> ending{true};
  Result<SyncSummary> done = Error("not run");
  {
    const ThreadCancelScope scope(&ending);
    done = sync();
  }
  EXPECT_EQ(done.status().code(), StatusCode::kCancelled) << done.status().message();
  EXPECT_EQ(done.status().message(),
            "the transfer was cancelled; this sync stopped without deleting anything");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{});
  const std::vector<RecordedRequest> requests = server_->requests();
  EXPECT_LE(std::count_if(requests.begin(), requests.end(),
                          [](const RecordedRequest& req) { return req.method == "GET"; }),
            1);
}

// A read is asked again only where that can mend it: an answer cut short
// or a text that does not parse (AFileReadWhileBeingWrittenIsReadAgain). A
// refusal of the credentials, another status, an answer that does not come
// and a refused connection end the sync at the first try, with no pause:
// asked again, a wrong password counted four failed logins a file, and a
// server that never answered held the sync four time-outs.
TEST_F(SyncTest, AReadThatAskingAgainCannotMendIsAskedOnce) {
  const struct {
    const char* name;
    CannedResponse answer;
    std::string error;  // before what the sync did
  } cases[] = {
      {"401", {.status = 401}, "Download failed with status 401"},
      {"403", {.status = 403}, "Download failed with status 403"},
      {"500", {.status = 500}, "Download failed with status 500"},
      {"no answer", {.stall_before_head = true},
       "WebDAV request timed out: the server did not answer GET /Kavro/{} within the 1.5 s a"
       " request may take (15 s to connect)"},
  };
  for (const auto& c : cases) {
    for (const char* file : {"todos.json", "deletions.json"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + file);
      std::string error = c.error;
      if (const size_t at = error.find("{}"); at != std::string::npos) error.replace(at, 2, file);
      error += std::string("; this sync stopped without deleting anything") +
               (c.answer.stall_before_head ? ". Sync again" : "");
      folder_.clear();
      folder_.answer_reads_of(file, c.answer);
      auto here = installation(clock_);
      std::vector<std::chrono::milliseconds> pauses;
      here->services.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
      // The client's own limit, short: the answer that does not come.
      here->services.client.total_timeout = std::chrono::milliseconds(1500);
      ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "mine"}}).ok());
      const size_t before = requests_of("GET", file);
      EXPECT_EQ(webdav_sync_now(here->services, busy_, Json()).error(), error);
      EXPECT_EQ(requests_of("GET", file) - before, 1u);
      EXPECT_TRUE(pauses.empty());
      EXPECT_FALSE(folder_.get("todos.json").has_value());
    }
  }
  // A server that refuses the connection.
  const uint16_t closed_port = testing::HttpServer::start().value()->port();
  auto here = installation(clock_);
  WebdavConfig config = load_webdav_config(here->paths, secrets_).value();
  config.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  ASSERT_TRUE(save_webdav_config(here->paths, config).ok());
  std::vector<std::chrono::milliseconds> pauses;
  here->services.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
  const std::string refused = webdav_sync_now(here->services, busy_, Json()).error();
  EXPECT_TRUE(refused.starts_with("Cannot connect to the WebDAV server: ")) << refused;
  EXPECT_TRUE(pauses.empty());
}

// Only a request's own limit ends it, and only the trying again after a
// refused write has a limit for the whole sync: a sync finishes however
// long it takes, when the server answers each request late (10 s, 7 s or 5
// s of the sync's clock here, with something to write or nothing) or the
// device's own work between the requests takes long (ten minutes here, at
// the progress of each store). Counted over the whole sync, requests and
// work included, 45 s failed each of these.
TEST_F(SyncTest, ASyncThatTakesLongButIsAnsweredFinishes) {
  const struct {
    const char* name;
    std::chrono::seconds each_answer;
    std::chrono::minutes work;  // at each progress event
    bool changes;               // a new to-do and a deletion to sync
  } cases[] = {
      {"10 s an answer", std::chrono::seconds(10), std::chrono::minutes(0), true},
      {"7 s an answer", std::chrono::seconds(7), std::chrono::minutes(0), true},
      {"7 s an answer, nothing to write", std::chrono::seconds(7), std::chrono::minutes(0), false},
      {"5 s an answer", std::chrono::seconds(5), std::chrono::minutes(0), true},
      {"long work", std::chrono::seconds(0), std::chrono::minutes(10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    folder_.before_each_answer(nullptr);
    testing::FakeClock clock;
    auto here = installation(clock);
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"kept", "gone"}));
    if (c.changes) {
      ASSERT_TRUE(agents::todo_delete(here->paths, clock, "gone").ok());
      ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "new"}}).ok());
    }
    const auto began = clock.steady_now();
    folder_.before_each_answer([&](const RecordedRequest&) { clock.advance(c.each_answer); });
    here->services.progress = [&](const OrderedJson&) { clock.advance(c.work); };
    const Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
    folder_.before_each_answer(nullptr);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_GT(clock.steady_now() - began, std::chrono::seconds(45));
    const std::set<std::string> now =
        c.changes ? std::set<std::string>{"kept", "new"} : std::set<std::string>{"kept", "gone"};
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), now);
    EXPECT_EQ(local_ids(here->paths), now);
    EXPECT_EQ(DeletionRecords::parse(folder_.get("deletions.json").value_or("{}"))
                  .value_or(DeletionRecords())
                  .deleted("todos")
                  .count("gone"),
              c.changes ? 1u : 0u);
  }
}

// A request that gets no answer within its own limit (here 1.5 s, with 15 s
// to connect) ends the sync at once, whichever it is: the quiet MKCOLs that
// make the folder too, whose other failures the sync passes over. No request
// follows it, nothing is read again and no pause is made; the message names
// the request, and says what the sync did with deletions by then, as it
// does when the server refuses an upload (403). Either way the log says
// so, as it says a sync that finished.
TEST_F(SyncTest, ARequestThatFailsEndsTheSyncSayingWhatItDid) {
  const CannedResponse silent{.stall_before_head = true};
  const std::string timed_out = "WebDAV request timed out: the server did not answer ";
  const std::string limits = " within the 1.5 s a request may take (15 s to connect); ";
  const std::string on_record =
      "this sync stopped once the deletion of 1 to-do made on this device was on record on the"
      " server";
  const std::string reaches = " (it reaches the other devices when they sync)";
  const struct {
    const char* method;
    const char* name;
    CannedResponse answer;
    bool deletes;  // the user deleted a to-do synced before
    std::string error;
  } cases[] = {
      {"MKCOL", "", silent, true,
       timed_out + "MKCOL /Kavro/" + limits + "this sync stopped without deleting anything. Sync again"},
      {"MKCOL", "notes/", silent, false,
       timed_out + "MKCOL /Kavro/notes/" + limits +
           "this sync stopped without deleting anything. Sync again"},
      {"GET", "manifest.json", silent, true,
       timed_out + "GET /Kavro/manifest.json" + limits +
           "this sync stopped without deleting anything. Sync again"},
      {"PUT", "todos.json", silent, true,
       timed_out + "PUT /Kavro/todos.json" + limits + on_record + reaches + ". Sync again"},
      {"PUT", "todos.json", {.status = 403}, true,
       "Upload failed with status 403; " + on_record + reaches},
      {"PUT", "manifest.json", silent, true,
       timed_out + "PUT /Kavro/manifest.json" + limits + on_record + " and carried out there" +
           reaches + ". Sync again"},
      {"PUT", "manifest.json", {.status = 403}, true,
       "Upload failed with status 403; " + on_record + " and carried out there" + reaches},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name + " " + std::to_string(c.answer.status));
    folder_.clear();
    auto here = installation(clock_);
    std::vector<std::chrono::milliseconds> pauses;
    here->services.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
    here->services.client.total_timeout = std::chrono::milliseconds(1500);
    ASSERT_NO_FATAL_FAILURE(hold_synced(*here, {"kept", "gone"}));
    if (c.deletes) {
      ASSERT_TRUE(agents::todo_delete(here->paths, clock_, "gone").ok());
    }
    folder_.answer_requests_of(c.method, c.name, c.answer);
    const size_t before = server_->requests().size();
    EXPECT_EQ(failed_sync(here->services), c.error);
    const std::vector<RecordedRequest> requests = server_->requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().method + " " + requests.back().path,
              std::string(c.method) + " /Kavro/" + c.name);
    EXPECT_EQ(std::count_if(requests.begin() + before, requests.end(),
                            [&c](const RecordedRequest& req) {
                              return req.method == c.method && req.path == "/Kavro/" + std::string(c.name);
                            }),
              1);
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(running());
  }
}

// A remote file of no bytes (nginx makes one when another client locks a
// name not there yet; a touch through a mount does too) reads as absent:
// the sync goes on, deletes nothing for it, and writes the file anew.
TEST_F(SyncTest, AnEmptyRemoteFileReadsAsAbsent) {
  for (const char* file : {"manifest.json", "todos.json", "settings.json", "deletions.json"}) {
    SCOPED_TRACE(file);
    folder_.clear();
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    for (const char* id : {"kept", "deleted"}) {
      ASSERT_TRUE(store::save_store_value(paths, "local-todos", Json{{"id", id}}).ok());
    }
    ASSERT_TRUE(webdav_sync_now(services, busy_, Json()).ok());
    ASSERT_TRUE(agents::todo_delete(paths, clock_, "deleted").ok());
    folder_.put(file, "");
    const Json bundle = {{"theme", "dark"}};
    Result<SyncSummary> done = webdav_sync_now(services, busy_, bundle);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->notices.empty());
    EXPECT_EQ(local_ids(paths), std::set<std::string>{"kept"});
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), std::set<std::string>{"kept"});
    EXPECT_TRUE(parse_manifest(*folder_.get("manifest.json")).ok());
    EXPECT_EQ(Json::parse(*folder_.get("settings.json")), bundle);
    EXPECT_EQ(DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos").count("deleted"),
              1u);
  }
}

}  // namespace
}  // namespace kavro::webdav
