// webdav/sync_test.cpp
// Sync runs against a scripted responder: remote files that do not read,
// reads that fail, a failed upload in the middle of a run, two runs at once,
// writes that the server refuses because another device wrote first, and a
// run's time.
#include "webdav/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "agents/todos.h"
#include "base/thread_cancel.h"
#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"
#include "webdav/notes_push.h"

namespace kavro::webdav {
namespace {

using testing::CannedResponse;
using testing::RecordedRequest;

// A remote folder kept in memory behind the scripted responder.
class ScriptedFolder {
 public:
  explicit ScriptedFolder(testing::HttpServer& server) {
    server.fallback([this](const RecordedRequest& req) {
      if (!req.path.starts_with("/Kavro/")) return CannedResponse{.status = 404};
      return answer(req.path, req);
    });
  }
  void put(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    store("/Kavro/" + name, text);
  }
  std::optional<std::string> get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = files_.find("/Kavro/" + name);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second.text);
  }
  // No file, and no read answered otherwise (answer_reads_of).
  void clear() {
    std::lock_guard lock(mu_);
    files_.clear();
    canned_reads_.clear();
  }
  void fail_uploads_of(const std::string& name) {
    std::lock_guard lock(mu_);
    failing_.insert("/Kavro/" + name);
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  // Before each of the next `times` uploads of `name`, another device writes
  // it first: `change` turns what the file holds into what it writes.
  void written_first_by_another_device(const std::string& name, int times,
                                       std::function<std::string(const std::string&)> change) {
    std::lock_guard lock(mu_);
    racing_["/Kavro/" + name] = {times, std::move(change)};
  }
  // The next `times` reads of `name` answer the first half of its text, as
  // a server does while another client is still writing the file.
  void serve_cut(const std::string& name, int times) {
    std::lock_guard lock(mu_);
    cut_["/Kavro/" + name] = times;
  }
  // The next `times` reads of `name` announce the whole text and end the
  // answer halfway, as a server does that cuts a read short while another
  // client rewrites the file.
  void serve_cut_off(const std::string& name, int times) {
    std::lock_guard lock(mu_);
    cut_off_["/Kavro/" + name] = times;
  }
  // Every MOVE and COPY is answered with `status` (0: done as asked).
  void answer_move_with(int status) {
    std::lock_guard lock(mu_);
    move_status_ = status;
  }
  // Every read of `name` is answered with `canned` instead of the file.
  void answer_reads_of(const std::string& name, CannedResponse canned) {
    std::lock_guard lock(mu_);
    canned_reads_["/Kavro/" + name] = std::move(canned);
  }
  // Runs before each answer, with the request (a test's clock moved on by
  // the time the server takes).
  void before_each_answer(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(hook);
  }
  // Every upload that names a version is refused, current or not; the
  // versions are given marked weak when `weak`.
  void refuse_every_condition(bool weak) {
    std::lock_guard lock(mu_);
    refuse_conditions_ = true;
    weak_ = weak;
  }

 private:
  // Each file's text and its version, given as its ETag.
  struct File {
    std::string text;
    int version = 0;
  };
  struct Race {
    int times = 0;
    std::function<std::string(const std::string&)> change;
  };

  CannedResponse answer(const std::string& path, const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    if (before_answer_) before_answer_(req);
    if (auto canned = canned_reads_.find(path);
        req.method == "GET" && canned != canned_reads_.end()) {
      return canned->second;
    }
    CannedResponse out;
    out.head_delay = delay_;
    auto it = files_.find(path);
    if (req.method == "MKCOL") {
      out.status = 201;
    } else if (req.method == "MOVE" || req.method == "COPY") {
      const std::string to = req.header("Destination").value_or("");
      const std::string to_path = to.substr(std::min(to.find("/Kavro/"), to.size()));
      if (move_status_ != 0) {
        out.status = move_status_;
      } else if (it == files_.end()) {
        out.status = 404;
      } else if (files_.contains(to_path)) {
        out.status = 412;
      } else if (req.method == "COPY") {
        store(to_path, it->second.text);
        out.status = 201;
      } else {
        files_[to_path] = it->second;
        files_.erase(it);
        out.status = 201;
      }
    } else if (req.method == "PUT") {
      if (auto race = racing_.find(path); race != racing_.end() && race->second.times > 0) {
        --race->second.times;
        store(path, race->second.change(it == files_.end() ? "" : it->second.text));
        it = files_.find(path);
      }
      // If-Match, or the WebDAV If header's form of it: "([<tag>])".
      std::optional<std::string> if_match = req.header("If-Match");
      if (const std::optional<std::string> dav_if = req.header("If")) {
        if_match = dav_if->starts_with("([") && dav_if->ends_with("])")
                       ? dav_if->substr(2, dav_if->size() - 4)
                       : *dav_if;
      }
      const bool if_none = req.header("If-None-Match") == "*";
      const bool stale = (if_match && (it == files_.end() || *if_match != tag(it->second))) ||
                         (if_none && it != files_.end());
      if (failing_.contains(path)) {
        out.status = 507;
      } else if (stale || ((if_match || if_none) && refuse_conditions_)) {
        out.status = 412;
      } else {
        store(path, req.body);
        out.status = 201;
      }
    } else if (it != files_.end()) {
      out.body = it->second.text;
      if (auto cut = cut_.find(path); cut != cut_.end() && cut->second > 0) {
        --cut->second;
        out.body.resize(out.body.size() / 2);
      }
      if (auto cut = cut_off_.find(path); cut != cut_off_.end() && cut->second > 0) {
        --cut->second;
        out.declared_length = out.body.size();
        out.body.resize(out.body.size() / 2);
      }
      out.headers.emplace_back("ETag", (weak_ ? "W/" : "") + tag(it->second));
    } else {
      out.status = 404;
    }
    return out;
  }
  static std::string tag(const File& file) { return "\"v" + std::to_string(file.version) + "\""; }
  void store(const std::string& path, const std::string& text) {
    files_[path] = {text, ++versions_};
  }

  std::mutex mu_;  // guards everything below
  std::map<std::string, File> files_;
  int versions_ = 0;
  std::set<std::string> failing_;
  std::map<std::string, Race> racing_;
  bool refuse_conditions_ = false;
  bool weak_ = false;
  std::map<std::string, int> cut_;
  std::map<std::string, int> cut_off_;
  int move_status_ = 0;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, CannedResponse> canned_reads_;
  std::function<void(const RecordedRequest&)> before_answer_;
};

class SyncTest : public ::testing::Test {
 protected:
  SyncTest()
      : server_(testing::HttpServer::start().value()),
        folder_(*server_),
        paths_(AppPaths::under(dir_.path())),
        secrets_(std::make_unique<testing::FakeSecretBackend>()),
        services_{paths_, secrets_, clock_, default_client_options(), nullptr} {
    configure(paths_);
    EXPECT_TRUE(webdav_set_password(secrets_, "pw").ok());
    services_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    busy_ = {[this] {
               std::lock_guard lock(busy_mu_);
               if (running_) return false;
               running_ = true;
               return true;
             },
             [this] {
               std::lock_guard lock(busy_mu_);
               running_ = false;
             }};
  }

  // Another installation's data folder syncing with the same folder.
  void configure(const AppPaths& paths) {
    WebdavConfig config;
    config.enabled = true;
    config.url = server_->url();
    config.username = "me";
    EXPECT_TRUE(webdav_config_save(paths, secrets_, config).ok());
  }
  Result<SyncSummary> sync(const Json& bundle = Json()) {
    return webdav_sync_now(services_, busy_, bundle);
  }
  // Another installation in a folder of its own, set up against the
  // scripted folder, whose pauses take no time.
  struct Installation {
    Installation(secrets::SecretStore& secrets, const Clock& clock)
        : services{paths, secrets, clock, default_client_options(), nullptr} {
      services.sleep = [](std::chrono::milliseconds) {};
    }
    testing::TempDir dir;
    AppPaths paths = AppPaths::under(dir.path());
    WebdavServices services;
  };
  std::unique_ptr<Installation> installation(const Clock& clock) {
    auto made = std::make_unique<Installation>(secrets_, clock);
    configure(made->paths);
    return made;
  }
  bool running() {
    std::lock_guard lock(busy_mu_);
    return running_;
  }
  // The requests of `method` for remote `name` so far.
  size_t requests_of(const std::string& method, const std::string& name) {
    const std::vector<RecordedRequest> requests = server_->requests();
    return std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& req) {
      return req.method == method && req.path == "/Kavro/" + name;
    });
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::HttpServer> server_;
  ScriptedFolder folder_;
  testing::FakeClock clock_;
  AppPaths paths_;
  secrets::SecretStore secrets_;
  WebdavServices services_;
  std::mutex busy_mu_;
  bool running_ = false;  // guarded by busy_mu_
  BusyFlag busy_;
  std::vector<std::chrono::milliseconds> sleeps_;  // the pauses between passes
};

std::set<std::string> ids_in(const std::string& todos_json) {
  std::set<std::string> ids;
  for (const Json& todo : Json::parse(todos_json)) ids.insert(todo["id"].get<std::string>());
  return ids;
}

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
    for (const char* id : {"mine", "theirs"}) {
      ASSERT_TRUE(store::save_store_value(paths, "local-todos", Json{{"id", id}}).ok());
    }
    ASSERT_TRUE(webdav_sync_now(services, busy_, Json()).ok());
    // The other device deleted "theirs", by its clock.
    folder_.put("todos.json", R"([{"id":"mine"}])");
    const std::string theirs_hash = record_hash(Json{{"id", "theirs"}}, {});
    folder_.put("deletions.json", R"({"schemaVersion":1,"stores":{"todos":{"theirs":{"deletedAt":")" +
                                      store::now(testing::FakeClock{c.there}) + R"(","hash":")" +
                                      theirs_hash + R"("}}}})");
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

std::set<std::string> local_ids(const AppPaths& paths) {
  std::set<std::string> ids;
  const std::vector<Json> todos = store::list_store(paths, "local-todos").value();
  for (const Json& todo : todos) ids.insert(todo["id"].get<std::string>());
  return ids;
}

// A deletion whose record the sync cannot write (the damaged record of
// deletions cannot be copied aside: the server refuses the COPY) is not
// carried out, and stays on this device: the to-do stays deleted here, stays
// on the server, and the first sync that can write the record deletes it
// there.
TEST_F(SyncTest, ADeletionWhoseRecordCannotBeWrittenWaitsForASyncThatCan) {
  for (const int refusal : {403, 405}) {
    SCOPED_TRACE(refusal);
    folder_.clear();
    folder_.answer_move_with(0);
    auto here = installation(clock_);
    const AppPaths& paths = here->paths;
    WebdavServices& services = here->services;
    for (const char* id : {"x", "y"}) {
      ASSERT_TRUE(store::save_store_value(paths, "local-todos", Json{{"id", id}}).ok());
    }
    ASSERT_TRUE(webdav_sync_now(services, busy_, Json()).ok());
    folder_.put("deletions.json", "{damaged");
    folder_.answer_move_with(refusal);
    ASSERT_TRUE(agents::todo_delete(paths, clock_, "x").ok());
    Result<SyncSummary> refused = webdav_sync_now(services, busy_, Json());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Remote deletions.json is not valid JSON; it could not be set aside on the server"
              " (the server answered COPY with status " +
                  std::to_string(refusal) +
                  "); this sync stopped without deleting anything, and the deletions made on this"
                  " device wait for a sync that can record them. Sync again once it is released"
                  " or removed");
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(folder_.get("deletions.json"), "{damaged");
    EXPECT_EQ(local_ids(paths), std::set<std::string>{"y"});
    const std::filesystem::path store_file = store::local_store_path(paths, "local-todos").value();
    EXPECT_EQ(store::read_deletion_acts(store_file, clock_).value().count("x"), 1u);

    folder_.answer_move_with(0);
    Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), std::set<std::string>{"y"});
    EXPECT_EQ(DeletionRecords::parse(*folder_.get("deletions.json")).value().deleted("todos").count("x"),
              1u);
    EXPECT_TRUE(store::read_deletion_acts(store_file, clock_).value().empty());
    EXPECT_EQ(local_ids(paths), std::set<std::string>{"y"});
  }
}

// A remote file read while another client writes it (the server answers
// the part written so far) is read again; nothing is judged damaged, set
// aside or said, and no record of it is lost. A record of deletions that
// stays cut until it is copied aside, and reads whole there, keeps its
// records in the new file.
TEST_F(SyncTest, AFileReadWhileBeingWrittenIsReadAgain) {
  const std::string gone_hash = record_hash(Json{{"id", "gone"}}, {});
  const std::string deletions = R"({"schemaVersion":1,"stores":{"todos":{"gone":{"deletedAt":)"
                                R"("2025-01-01T00:00:00.000Z","hash":")" +
                                gone_hash + R"("}}}})";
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
  EXPECT_EQ(done.status().message(), "the transfer was cancelled");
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
    const char* error;
  } cases[] = {
      {"401", {.status = 401}, "Download failed with status 401"},
      {"403", {.status = 403}, "Download failed with status 403"},
      {"500", {.status = 500}, "Download failed with status 500"},
      {"no answer", {.stall_before_head = true}, "WebDAV request timed out"},
  };
  for (const auto& c : cases) {
    for (const char* file : {"todos.json", "deletions.json"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + file);
      folder_.clear();
      folder_.answer_reads_of(file, c.answer);
      auto here = installation(clock_);
      std::vector<std::chrono::milliseconds> pauses;
      here->services.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
      // The client's own limit, short: the answer that does not come.
      here->services.client.total_timeout = std::chrono::milliseconds(1500);
      ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "mine"}}).ok());
      const size_t before = requests_of("GET", file);
      EXPECT_EQ(webdav_sync_now(here->services, busy_, Json()).error(), c.error);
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

// The whole sync ends within its 45 s, also inside a pass and whatever
// each request's own limit: here each answer takes 10 s (7 s) of the
// sync's clock, and no request goes out once the 45 s have gone by. The
// message says what the sync did by then.
TEST_F(SyncTest, ASyncEndsWithinItsTimeInsideAPass) {
  const struct {
    const char* name;
    std::chrono::seconds each;
    bool deletes;  // the user deleted a to-do synced before
    const char* did;
  } cases[] = {
      {"nothing deleted", std::chrono::seconds(10), false, "without deleting anything"},
      {"a deletion on record", std::chrono::seconds(7), true,
       "once the deletion of 1 to-do made on this device was on record on the server (it"
       " reaches the other devices when they sync)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.clear();
    folder_.before_each_answer(nullptr);
    testing::FakeClock clock;
    auto here = installation(clock);
    for (const char* id : {"kept", "gone"}) {
      ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", id}}).ok());
    }
    ASSERT_TRUE(webdav_sync_now(here->services, busy_, Json()).ok());
    if (c.deletes) {
      ASSERT_TRUE(agents::todo_delete(here->paths, clock, "gone").ok());
    }
    ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "new"}}).ok());
    const auto began = clock.steady_now();
    std::vector<std::chrono::steady_clock::duration> sent_at;
    folder_.before_each_answer([&](const RecordedRequest&) {
      sent_at.push_back(clock.steady_now() - began);
      clock.advance(c.each);
    });
    const Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
    folder_.before_each_answer(nullptr);
    EXPECT_EQ(done.error(),
              "WebDAV request timed out: the server did not answer within the 45 s a sync may take;"
              " this sync stopped " +
                  std::string(c.did) + ". Sync again");
    ASSERT_FALSE(sent_at.empty());
    EXPECT_LT(sent_at.back(), std::chrono::seconds(45));
    EXPECT_EQ(ids_in(*folder_.get("todos.json")), (std::set<std::string>{"kept", "gone"}));
    EXPECT_TRUE(local_ids(here->paths).contains("new"));
    EXPECT_EQ(DeletionRecords::parse(folder_.get("deletions.json").value_or("{}"))
                  .value_or(DeletionRecords())
                  .deleted("todos")
                  .count("gone"),
              c.deletes ? 1u : 0u);
  }
}

// A server that takes the connection and never answers holds a sync no
// longer than the sync's time: the read is cut at what is left of it (here
// a tenth of a second, the sync's clock having run 44.9 s by the answer
// before), not at its own half minute, and is not asked again.
TEST_F(SyncTest, AServerThatNeverAnswersEndsTheSyncAtItsTime) {
  testing::FakeClock clock;
  auto here = installation(clock);
  std::vector<std::chrono::milliseconds> pauses;
  here->services.sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
  ASSERT_TRUE(store::save_store_value(here->paths, "local-todos", Json{{"id", "mine"}}).ok());
  folder_.answer_reads_of("todos.json", CannedResponse{.stall_before_head = true});
  folder_.before_each_answer([&clock](const RecordedRequest& req) {
    if (req.method == "GET" && req.path == "/Kavro/manifest.json") {
      clock.advance(std::chrono::milliseconds(44900));
    }
  });
  const Result<SyncSummary> done = webdav_sync_now(here->services, busy_, Json());
  folder_.before_each_answer(nullptr);
  EXPECT_EQ(done.error(),
            "WebDAV request timed out: the server did not answer within the 45 s a sync may take;"
            " this sync stopped without deleting anything. Sync again");
  EXPECT_EQ(requests_of("GET", "todos.json"), 1u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(running());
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
    EXPECT_EQ(sync().error(), c.error);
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
  EXPECT_EQ(sync(Json{{"theme", "dark"}}).error(), "Upload failed with status 507");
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
