// webdav/apache_sync_test_support.h
// What the sync tests against a private Apache share: an installation (its
// own data folder, secret store, settings and events) that syncs in the
// test's thread, the to-do record they save, and the fixture that starts
// Apache for each test. One thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/todos.h"
#include "base/json.h"
#include "store/record_store.h"
#include "testing/apache_dav.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "webdav/config.h"
#include "webdav/merge.h"
#include "webdav/sync.h"

namespace kavro::webdav {

using testing::ApacheDav;

// One installation: its own data folder, secret store, settings and events.
struct Installation {
  Installation(const ApacheDav& apache, const std::string& location, testing::FakeClock& clock)
      : Installation(apache, location, clock, kDefaultRemotePath) {}
  Installation(const ApacheDav& apache, const std::string& location, testing::FakeClock& clock,
               const std::string& remote_path)
      : Installation(apache.http_url(), location, clock, remote_path) {}
  // Through `server_url` (the server, or something in front of it).
  Installation(const std::string& server_url, const std::string& location,
               testing::FakeClock& clock, const std::string& remote_path)
      : paths(AppPaths::under(dir.path())),
        secrets(std::make_unique<testing::FakeSecretBackend>()),
        services{paths, secrets, clock, ClientOptions{}, nullptr} {
    services.client = default_client_options();
    services.progress = [this](const OrderedJson& payload) { events.push_back(payload.dump()); };
    WebdavConfig config;
    config.enabled = true;
    config.url = server_url + "/" + location + "/";
    config.username = ApacheDav::kUser;
    config.remote_path = remote_path;
    EXPECT_TRUE(webdav_config_save(paths, secrets, config).ok());
    EXPECT_TRUE(webdav_set_password(secrets, ApacheDav::kPassword).ok());
  }

  Result<SyncSummary> sync(const Json& bundle) {
    return webdav_sync_now(services, {[] { return true; }, [] {}}, bundle);
  }
  // The ids of the to-dos held (rows without a string id are left out).
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const Json& t : todos()) {
      if (has_string_id(t)) out.insert(t["id"].get<std::string>());
    }
    return out;
  }
  std::vector<Json> todos() { return store::list_store(paths, "local-todos").value(); }
  // Markdown task notes the vault mirror holds.
  size_t task_notes() const {
    const std::filesystem::path tasks = dir.path() / "data" / "vault" / "Tasks";
    if (!std::filesystem::is_directory(tasks)) return 0;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      n += entry.path().extension() == ".md" ? 1 : 0;
    }
    return n;
  }
  inline Json todo(const std::string& id) {
    for (const Json& t : todos()) {
      if (has_string_id(t) && t["id"] == id) return t;
    }
    return nullptr;
  }
  void save(const Json& todo) {
    ASSERT_TRUE(store::save_store_value(paths, "local-todos", todo).ok());
  }
  // The user deletes a to-do, as the page does.
  Status remove(const std::string& id) { return agents::todo_delete(paths, services.clock, id); }

  testing::TempDir dir;
  AppPaths paths;
  secrets::SecretStore secrets;
  WebdavServices services;
  std::vector<std::string> events;
};

inline Json todo(const std::string& id, const std::string& title, const std::string& updated) {
  return {{"id", id},
          {"title", title},
          {"completed", false},
          {"createdAt", "2025-01-01T00:00:00.000Z"},
          {"updatedAt", updated}};
}

inline std::string summary_text(const SyncSummary& s) {
  return std::to_string(s.pushed) + "/" + std::to_string(s.pulled) + "/" +
         std::to_string(s.deletions) + "/" + std::to_string(s.conflicts);
}

class ApacheSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
    KAVRO_REQUIRE_PROGRAMS("openssl");
    Result<std::unique_ptr<ApacheDav>> started = ApacheDav::start();
    ASSERT_TRUE(started.ok()) << started.error();
    apache_ = std::move(started).value();
  }
  std::string remote(const std::string& location, const std::string& name,
                     const std::string& remote_path = kDefaultRemotePath) const {
    return testing::read_file(apache_->folder(location) / remote_path / name);
  }

  testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  std::unique_ptr<ApacheDav> apache_;
};


// The ids of a todos.json (rows without a string id are left out).
inline std::set<std::string> ids_of(const std::string& todos_json) {
  std::set<std::string> ids;
  for (const Json& t : Json::parse(todos_json)) {
    if (has_string_id(t)) ids.insert(t["id"].get<std::string>());
  }
  return ids;
}

}  // namespace kavro::webdav
