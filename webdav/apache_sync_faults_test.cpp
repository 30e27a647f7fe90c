// webdav/apache_sync_faults_test.cpp
// Syncs through a private Apache that meet a fault partway (behind a proxy
// that refuses a request, cuts reads short or drops a connection, as a
// killed program or a lost link does): what the user does after a sync that
// stopped once it had written some files, a record of deletions copied
// aside and then a stop, and empty files left in the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/json_parse.h"
#include "testing/stale_answer_proxy.h"
#include "webdav/apache_sync_test_support.h"
#include "webdav/deletion_records.h"
#include "webdav/merge.h"

namespace kavro::webdav {
namespace {

std::unique_ptr<testing::StaleAnswerProxy> proxy_to(const ApacheDav& apache) {
  Result<std::unique_ptr<testing::StaleAnswerProxy>> proxy =
      testing::StaleAnswerProxy::start(apache.http_url());
  EXPECT_TRUE(proxy.ok()) << proxy.error();
  return proxy.ok() ? std::move(proxy).value() : nullptr;
}

// The title of `id` in a todos.json; empty when it holds none.
std::string title_in(const std::string& todos_json, const std::string& id) {
  for (const Json& t : Json::parse(todos_json)) {
    if (t["id"] == id) return t["title"];
  }
  return "";
}

enum class Stop { kManifestRefused, kSettingsTorn, kAnswerLost };

// Makes A's next sync stop at `stop`, after `written` went to the server.
void stop_after(testing::StaleAnswerProxy& proxy, Stop stop, const std::string& written) {
  switch (stop) {
    case Stop::kManifestRefused:
      proxy.answer_with("PUT", "/manifest.json", 500);
      break;
    case Stop::kSettingsTorn:
      proxy.cut_reads("/settings.json", 1000);  // until it is healed
      break;
    case Stop::kAnswerLost:
      proxy.drop("PUT", "/" + written, /*reaches_server=*/true);
      break;
  }
}

// A sync that stops after todos.json was written: the server refuses the
// manifest (500), settings.json reads torn on every read, or the answer to
// the upload of todos.json never comes though the server took it (the
// program killed then, or the link lost). What the user does next with the
// to-do that sync pushed (a new one, or one it edited) is carried out as
// after a finished sync: a deletion deletes it everywhere, a further edit is
// pushed as no conflict; and an edit made on another device since still
// wins over a deletion.
class ApacheSyncStoppedTest : public ApacheSyncTest {
 protected:
  // Each stop and each next step for the to-do `id`, which A changes.
  void after_a_stop(const std::string& id) {
    enum class Next { kDeleted, kEditedAgain, kEditedElsewhereThenDeleted };
    const std::pair<Stop, const char*> stops[] = {
        {Stop::kManifestRefused, "the manifest refused"},
        {Stop::kSettingsTorn, "settings.json torn"},
        {Stop::kAnswerLost, "the answer to todos.json lost"}};
    const struct {
      Next next;
      const char* name;
      const char* title;  // everywhere at the end; empty: deleted everywhere
    } nexts[] = {
        {Next::kDeleted, "deleted", ""},
        {Next::kEditedAgain, "edited again", "edited again on A"},
        {Next::kEditedElsewhereThenDeleted, "edited on B, then deleted on A", "edited on B"}};
    const Json bundle = {{"theme", "dark"}};
    int n = 0;
    for (const auto& [stop, stop_name] : stops) {
      for (const auto& next : nexts) {
        SCOPED_TRACE(std::string(stop_name) + ", " + next.name);
        const std::string folder = "Stopped-" + id + "-" + std::to_string(++n);
        std::unique_ptr<testing::StaleAnswerProxy> proxy = proxy_to(*apache_);
        ASSERT_TRUE(proxy);
        Installation a(proxy->url(), "basic", clock_, folder);
        Installation b(*apache_, "basic", clock_, folder);
        a.services.sleep = [](std::chrono::milliseconds) {};
        for (const char* t : {"t0", "t1", "t2", "t3"}) {
          a.save(todo(t, t, "2025-01-02T00:00:00.000Z"));
        }
        ASSERT_TRUE(a.sync(bundle).ok());
        ASSERT_TRUE(b.sync(bundle).ok());

        a.save(todo(id, "changed on A", "2025-01-03T00:00:00.000Z"));
        stop_after(*proxy, stop, "todos.json");
        Result<SyncSummary> stopped = a.sync(bundle);
        ASSERT_FALSE(stopped.ok());
        proxy->cut_reads("/settings.json", 0);
        ASSERT_GT(proxy->faults(), 0);
        ASSERT_EQ(title_in(remote("basic", "todos.json", folder), id), "changed on A")
            << stopped.error();

        switch (next.next) {
          case Next::kDeleted:
            ASSERT_TRUE(a.remove(id).ok());
            break;
          case Next::kEditedAgain:
            a.save(todo(id, "edited again on A", "2025-01-04T00:00:00.000Z"));
            break;
          case Next::kEditedElsewhereThenDeleted:
            ASSERT_TRUE(b.sync(bundle).ok());
            b.save(todo(id, "edited on B", "2025-01-05T00:00:00.000Z"));
            ASSERT_TRUE(b.sync(bundle).ok());
            ASSERT_TRUE(a.remove(id).ok());
            break;
        }
        Result<SyncSummary> first = a.sync(bundle);
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_EQ(first->conflicts, 0u);
        for (Installation* then : {&b, &a, &b}) {
          Result<SyncSummary> done = then->sync(bundle);
          ASSERT_TRUE(done.ok()) << done.error();
        }
        const std::string on_server = remote("basic", "todos.json", folder);
        EXPECT_EQ(title_in(on_server, id), next.title);
        for (Installation* device : {&a, &b}) {
          EXPECT_EQ(device->todo(id).is_null() ? "" : device->todo(id)["title"].get<std::string>(),
                    next.title);
        }
        const size_t kept = 4 + (id == "x" ? 1 : 0) - (std::string(next.title).empty() ? 1 : 0);
        EXPECT_EQ(ids_of(on_server).size(), kept) << on_server;
      }
    }
  }
};

TEST_F(ApacheSyncStoppedTest, WhatTheUserDoesWithANewToDoIsCarriedOut) { after_a_stop("x"); }

TEST_F(ApacheSyncStoppedTest, WhatTheUserDoesWithAnEditedToDoIsCarriedOut) { after_a_stop("t1"); }

// Settings too. After a sync that stopped once settings.json was written
// (the manifest refused), settings changed on another device since are
// pulled, not written over by this device's older ones. After one whose
// answer to settings.json never came though the server took it, this
// device's next change (back to what it had) is pushed, not undone by a
// pull of what it wrote itself.
TEST_F(ApacheSyncTest, SettingsAfterASyncThatStoppedPartwayMoveAsAfterAFinishedOne) {
  const Json light = {{"theme", "light"}, {"exportedAt", "2025-01-01T00:00:00.000Z"}};
  const Json dark = {{"theme", "dark"}, {"exportedAt", "2025-01-02T00:00:00.000Z"}};
  const Json blue = {{"theme", "blue"}, {"exportedAt", "2025-01-03T00:00:00.000Z"}};
  const struct {
    const char* name;
    Stop stop;
    const Json* elsewhere;  // what B syncs in between, if anything
    const Json& next;       // A's settings at its next sync
    Json applied;           // what that sync has A apply
    const Json& left;       // on the server in the end
  } cases[] = {
      {"the manifest refused, then changed on B", Stop::kManifestRefused, &blue, dark, blue, blue},
      {"the answer lost, then changed back on A", Stop::kAnswerLost, nullptr, light, Json(), light},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "StoppedSettings" + std::to_string(++n);
    std::unique_ptr<testing::StaleAnswerProxy> proxy = proxy_to(*apache_);
    ASSERT_TRUE(proxy);
    Installation a(proxy->url(), "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    ASSERT_TRUE(a.sync(light).ok());
    ASSERT_TRUE(b.sync(light).ok());

    stop_after(*proxy, c.stop, "settings.json");
    ASSERT_FALSE(a.sync(dark).ok());
    ASSERT_EQ(Json::parse(remote("basic", "settings.json", folder)), dark);
    if (c.elsewhere != nullptr) {
      Result<SyncSummary> elsewhere = b.sync(*c.elsewhere);
      ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    }

    Result<SyncSummary> done = a.sync(c.next);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->settings_to_apply, c.applied);
    EXPECT_EQ(done->conflicts, 0u);
    EXPECT_EQ(Json::parse(remote("basic", "settings.json", folder)), c.left);
  }
}

// A record of deletions read torn on every read is copied aside, and the
// sync stops before its successor is written: the upload refused (500), the
// connection lost before the upload reached the server (the program killed
// there), or lost once the server had made the copy. No record the file
// held is lost: another device's deletion it kept (t0) stays deleted
// everywhere, this device's (t1) is carried out at its next sync, and the
// file is copied aside once.
TEST_F(ApacheSyncTest, ARecordOfDeletionsSetAsideIsNotLostToAStop) {
  const struct {
    const char* name;
    std::function<void(testing::StaleAnswerProxy&)> stop;
  } cases[] = {
      {"the successor's upload refused",
       [](testing::StaleAnswerProxy& p) { p.answer_with("PUT", "/deletions.json", 500); }},
      {"stopped before the successor's upload",
       [](testing::StaleAnswerProxy& p) { p.drop("PUT", "/deletions.json", false); }},
      {"stopped once the copy was made",
       [](testing::StaleAnswerProxy& p) {
         // Whichever way it is set aside.
         p.drop("COPY", "/deletions.json", true);
         p.drop("MOVE", "/deletions.json", true);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "SetAsideStop" + std::to_string(++n);
    std::unique_ptr<testing::StaleAnswerProxy> proxy = proxy_to(*apache_);
    ASSERT_TRUE(proxy);
    Installation a(proxy->url(), "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    Installation c_device(*apache_, "basic", clock_, folder);
    a.services.sleep = [](std::chrono::milliseconds) {};
    for (const char* t : {"t0", "t1", "t2", "t3"}) a.save(todo(t, t, "2025-01-02T00:00:00.000Z"));
    for (Installation* device : {&a, &b, &c_device}) ASSERT_TRUE(device->sync(Json()).ok());
    ASSERT_TRUE(c_device.remove("t0").ok());
    ASSERT_TRUE(c_device.sync(Json()).ok());

    ASSERT_TRUE(a.remove("t1").ok());
    proxy->cut_reads("/deletions.json", 1000);
    c.stop(*proxy);
    ASSERT_FALSE(a.sync(Json()).ok());
    proxy->cut_reads("/deletions.json", 0);

    for (Installation* device : {&a, &b, &a, &b, &c_device}) {
      Result<SyncSummary> done = device->sync(Json());
      ASSERT_TRUE(done.ok()) << done.error();
    }
    const std::set<std::string> left = {"t2", "t3"};
    EXPECT_EQ(ids_of(remote("basic", "todos.json", folder)), left);
    for (Installation* device : {&a, &b, &c_device}) EXPECT_EQ(device->ids(), left);
    const HashMap recorded =
        DeletionRecords::parse(remote("basic", "deletions.json", folder)).value().deleted("todos");
    EXPECT_EQ(recorded.count("t0"), 1u);
    EXPECT_EQ(recorded.count("t1"), 1u);
    int copies = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(apache_->folder("basic") / folder)) {
      copies += entry.path().filename().string().starts_with("deletions.json.corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(copies, 1);
  }
}

// An empty remote file (nginx makes one when another client locks a name not
// there yet) is written anew by the sync that found it, also when that sync
// has nothing of its own to write there: a device still on an earlier
// version of the program, which takes an empty file for a damaged one,
// syncs again. An empty settings.json gets this device's bundle, or none
// ("{}") when it has none.
TEST_F(ApacheSyncTest, AnEmptyRemoteFileIsWrittenAnewByTheSyncThatFoundIt) {
  const Json bundle = {{"theme", "dark"}, {"exportedAt", "2025-01-01T00:00:00.000Z"}};
  const struct {
    const char* name;
    const char* file;
    bool todos;     // the device holds to-dos
    Json bundle;    // the device's settings, the same at every sync
    Json expected;  // the file afterwards; null: a record of deletions
  } cases[] = {
      {"settings.json, the bundle agreed on", "settings.json", true, bundle, bundle},
      {"settings.json, no bundle", "settings.json", true, Json(), Json::object()},
      {"todos.json, no to-dos", "todos.json", false, bundle, Json::array()},
      {"deletions.json, nothing deleted", "deletions.json", true, bundle, Json()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "WrittenAnew" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    if (c.todos) a.save(todo("t1", "t1", "2025-01-02T00:00:00.000Z"));
    ASSERT_TRUE(a.sync(c.bundle).ok());
    testing::write_file(apache_->folder("basic") / folder / c.file, "");

    Result<SyncSummary> found = a.sync(c.bundle);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_TRUE(found->settings_to_apply.is_null());
    const std::string text = remote("basic", c.file, folder);
    if (c.expected.is_null()) {
      EXPECT_TRUE(DeletionRecords::parse(text).ok()) << text;
    } else {
      Result<Json> parsed = parse_json(text);
      ASSERT_TRUE(parsed.ok()) << text;
      EXPECT_EQ(*parsed, c.expected);
    }
    Result<SyncSummary> again = a.sync(c.bundle);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(summary_text(*again), "0/0/0/0");
    EXPECT_TRUE(again->settings_to_apply.is_null());
    EXPECT_EQ(remote("basic", c.file, folder), text);
  }
}

}  // namespace
}  // namespace kavro::webdav
