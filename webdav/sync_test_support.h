// webdav/sync_test_support.h
// What the sync tests against a scripted responder share: a remote folder
// kept in memory that answers as a WebDAV server does, with the faults the
// tests ask for, and the fixture of an installation syncing with it (its
// pauses recorded, not waited). The folder's answers run on the responder's
// thread under its mutex; the rest on the test's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "webdav/config.h"
#include "webdav/merge.h"
#include "webdav/sync.h"
#include "webdav/sync_base.h"

namespace kavro::webdav {

// A remote folder kept in memory behind the scripted responder.
class ScriptedFolder {
 public:
  explicit ScriptedFolder(testing::HttpServer& server) {
    server.fallback([this](const testing::RecordedRequest& req) {
      if (!req.path.starts_with("/Kavro/")) return testing::CannedResponse{.status = 404};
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
  // No file, no request answered otherwise (answer_requests_of,
  // carry_out_then_answer, serve_cut, serve_cut_off, without_etags), no
  // upload refused (locked, failing or for its condition) and every MOVE
  // and COPY done as asked.
  void clear() {
    std::lock_guard lock(mu_);
    files_.clear();
    canned_.clear();
    carried_out_.clear();
    cut_.clear();
    cut_off_.clear();
    locked_.clear();
    failing_.clear();
    before_set_aside_.clear();
    copy_status_ = 0;
    move_status_ = 0;
    cut_moves_ = false;
    without_etags_ = false;
    refuse_conditions_ = false;
    weak_ = false;
  }
  // The file is gone, as when the user removes it through a mount.
  void remove(const std::string& name) {
    std::lock_guard lock(mu_);
    files_.erase("/Kavro/" + name);
  }
  // The names of the files whose name starts with `prefix`.
  std::vector<std::string> names_starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [path, file] : files_) {
      if (path.starts_with("/Kavro/" + prefix)) names.push_back(path.substr(7));
    }
    return names;
  }
  // Uploads of `name` are answered 507 until `failing` is false.
  void fail_uploads_of(const std::string& name, bool failing = true) {
    std::lock_guard lock(mu_);
    if (failing) {
      failing_.insert("/Kavro/" + name);
    } else {
      failing_.erase("/Kavro/" + name);
    }
  }
  // Uploads of `name` are answered 423, as while another program holds a
  // lock on it, until `locked` is false.
  void lock_uploads_of(const std::string& name, bool locked) {
    std::lock_guard lock(mu_);
    if (locked) {
      locked_.insert("/Kavro/" + name);
    } else {
      locked_.erase("/Kavro/" + name);
    }
  }
  // Reads answer no ETag (as some servers do).
  void without_etags(bool without) {
    std::lock_guard lock(mu_);
    without_etags_ = without;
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
  void answer_move_with(int status) { answer_set_aside_with(status, status); }
  // Every COPY is answered with `copy`, every MOVE with `move` (0: done as
  // asked).
  void answer_set_aside_with(int copy, int move) {
    std::lock_guard lock(mu_);
    copy_status_ = copy;
    move_status_ = move;
  }
  // Before the next MOVE or COPY of `name`, another device writes `text`
  // over it.
  void written_before_set_aside(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    before_set_aside_["/Kavro/" + name] = text;
  }
  // The answer to every MOVE done is cut short (the connection ends
  // midway), as when it is lost on the way, until `cut` is false.
  void cut_answers_to_moves(bool cut) {
    std::lock_guard lock(mu_);
    cut_moves_ = cut;
  }
  // Every read of `name` is answered with `canned` instead of the file.
  void answer_reads_of(const std::string& name, testing::CannedResponse canned) {
    answer_requests_of("GET", name, std::move(canned));
  }
  // Every request of `method` for `name` ("" the folder itself, "notes/"
  // its notes folder) is answered with `canned`, and does nothing.
  void answer_requests_of(const std::string& method, const std::string& name,
                          testing::CannedResponse canned) {
    std::lock_guard lock(mu_);
    canned_[method + " /Kavro/" + name] = std::move(canned);
  }
  // The next request of `method` for `name` that the folder carries out
  // (answers 2xx) is answered with `canned` instead (an answer held back, a
  // connection cut): the server took it and the client does not learn so.
  void carry_out_then_answer(const std::string& method, const std::string& name,
                             testing::CannedResponse canned) {
    std::lock_guard lock(mu_);
    carried_out_[method + " /Kavro/" + name] = std::move(canned);
  }
  // Runs before each answer, with the request (a test's clock moved on by
  // the time the server takes).
  void before_each_answer(std::function<void(const testing::RecordedRequest&)> hook) {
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

  testing::CannedResponse answer(const std::string& path, const testing::RecordedRequest& req) {
    std::lock_guard lock(mu_);
    if (before_answer_) before_answer_(req);
    if (auto canned = canned_.find(req.method + " " + path); canned != canned_.end()) {
      return canned->second;
    }
    testing::CannedResponse out = carry_out(path, req);
    if (auto instead = carried_out_.find(req.method + " " + path);
        instead != carried_out_.end() && out.status / 100 == 2) {
      out = std::move(instead->second);
      carried_out_.erase(instead);
    }
    return out;
  }
  // The answer of the folder itself to `req`, its effect made.
  testing::CannedResponse carry_out(const std::string& path, const testing::RecordedRequest& req) {
    testing::CannedResponse out;
    out.head_delay = delay_;
    auto it = files_.find(path);
    if (req.method == "MKCOL") {
      out.status = 201;
    } else if (req.method == "MOVE" || req.method == "COPY") {
      const std::string to = req.header("Destination").value_or("");
      const std::string to_path = to.substr(std::min(to.find("/Kavro/"), to.size()));
      const int canned = req.method == "COPY" ? copy_status_ : move_status_;
      if (auto other = before_set_aside_.find(path); other != before_set_aside_.end()) {
        store(path, other->second);
        before_set_aside_.erase(other);
        it = files_.find(path);
      }
      const std::optional<std::string> if_match = req.header("If-Match");
      if (canned != 0) {
        out.status = canned;
      } else if (it == files_.end()) {
        out.status = 404;
      } else if (files_.contains(to_path) || (if_match && *if_match != tag(it->second))) {
        out.status = 412;
      } else if (req.method == "COPY") {
        store(to_path, it->second.text);
        out.status = 201;
      } else {
        files_[to_path] = it->second;
        files_.erase(it);
        out.status = 201;
        if (cut_moves_) {
          out.body = "moved";
          out.declared_length = 100;
        }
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
      } else if (locked_.contains(path)) {
        out.status = 423;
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
      if (!without_etags_) out.headers.emplace_back("ETag", (weak_ ? "W/" : "") + tag(it->second));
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
  std::set<std::string> locked_;
  bool without_etags_ = false;
  std::map<std::string, Race> racing_;
  bool refuse_conditions_ = false;
  bool weak_ = false;
  std::map<std::string, int> cut_;
  std::map<std::string, int> cut_off_;
  int copy_status_ = 0;
  int move_status_ = 0;
  std::map<std::string, std::string> before_set_aside_;
  bool cut_moves_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, testing::CannedResponse> canned_;       // by "<method> <path>"
  std::map<std::string, testing::CannedResponse> carried_out_;  // the same
  std::function<void(const testing::RecordedRequest&)> before_answer_;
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
  // Saves the to-dos `ids` on `here` and syncs it once: the folder then
  // holds them, and their hashes are in its base.
  void hold_synced(Installation& here, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      ASSERT_TRUE(store::save_store_value(here.paths, "local-todos", Json{{"id", id}}).ok());
    }
    ASSERT_TRUE(webdav_sync_now(here.services, busy_, Json()).ok());
  }
  // Syncs `services`, which is to fail: its error, once the log holds the
  // line of a failed sync with it.
  std::string failed_sync(const WebdavServices& services) {
    testing::LogCapture log;
    const Result<SyncSummary> done = webdav_sync_now(services, busy_, Json());
    EXPECT_FALSE(done.ok());
    if (done.ok()) return "";
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[WARN][kavro_desk::webdav] WebDAV sync failed: " + done.error()),
              lines.end());
    return done.error();
  }
  bool running() {
    std::lock_guard lock(busy_mu_);
    return running_;
  }
  // The names the base of the installation in `paths` says a damaged
  // record of deletions is being moved to.
  std::vector<std::string> moving_aside(const AppPaths& paths) {
    const FolderIdentity folder = folder_identity(load_webdav_config(paths, secrets_).value());
    return load_sync_base(paths, folder).moving_aside;
  }
  // The requests of `method` for remote `name` so far.
  size_t requests_of(const std::string& method, const std::string& name) {
    const std::vector<testing::RecordedRequest> requests = server_->requests();
    return std::count_if(requests.begin(), requests.end(), [&](const testing::RecordedRequest& req) {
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

// A record of deletions (a deletions.json) holding one to-do, `id`, deleted
// at `deleted_at` in its empty form.
inline std::string record_of_deletion(const std::string& id,
                                      const std::string& deleted_at = "2025-01-01T00:00:00.000Z") {
  return R"({"schemaVersion":1,"stores":{"todos":{")" + id + R"(":{"deletedAt":")" + deleted_at +
         R"(","hash":")" + record_hash(Json{{"id", id}}, {}) + R"("}}}})";
}

// The ids of a todos.json.
inline std::set<std::string> ids_in(const std::string& todos_json) {
  std::set<std::string> ids;
  for (const Json& todo : Json::parse(todos_json)) ids.insert(todo["id"].get<std::string>());
  return ids;
}

// The ids of the to-dos an installation holds.
inline std::set<std::string> local_ids(const AppPaths& paths) {
  std::set<std::string> ids;
  const std::vector<Json> todos = store::list_store(paths, "local-todos").value();
  for (const Json& todo : todos) ids.insert(todo["id"].get<std::string>());
  return ids;
}

}  // namespace kavro::webdav
