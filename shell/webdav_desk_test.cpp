// shell/webdav_desk_test.cpp
// Two installations of the real kavro-desk (--headless, each with its own
// application data and control socket) keeping their to-dos and settings in
// step through one WebDAV folder: on Apache mod_dav; saving and syncing at
// the same moment, over and over, on Apache, nginx and lighttpd; and with
// one of them behind a proxy that answers one read with the file one write
// behind, or that loses the answer to a write Apache took; and a sync slowed
// down past half a minute by a slow link.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "shell/desktop_app_test_fixture.h"
#include "testing/apache_dav.h"
#include "testing/lighttpd_dav.h"
#include "testing/nginx_dav.h"
#include "testing/require_tools.h"
#include "testing/stale_answer_proxy.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

// One kavro-desk with its own folders.
struct Desk {
  explicit Desk(const std::string& name) {
    child = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        test::private_env(dir), dir / name);
  }
  fs::path data() const { return dir / "home" / "data" / "com.kavro.tolvimark"; }
  bool connect() { return child->started() && client.connect(dir / "control.sock"); }

  testing::TempDir dir;
  std::unique_ptr<Child> child;
  ControlClient client;
};

TEST(WebdavDesk, TwoInstallationsThroughApache) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  const Json config = {{"enabled", true},
                       {"url", (*apache)->http_url() + "/basic"},
                       {"username", testing::ApacheDav::kUser},
                       {"remotePath", "Shared"}};
  const Json todos =
      Json::parse(R"([{"id":"t1","title":"One","createdAt":"2025-01-01T00:00:00.000Z"},)"
                  R"({"id":"t2","title":"Two","createdAt":"2025-01-02T00:00:00.000Z"}])");
  const Json bundle = {{"theme", "dark"}, {"exportedAt", "2025-01-05T00:00:00.000Z"}};

  Desk a("a");
  testing::write_file(a.data() / "local-todos" / "index.json", todos.dump(2));
  ASSERT_TRUE(a.connect()) << a.child->err_text();
  Desk b("b");
  ASSERT_TRUE(b.connect()) << b.child->err_text();

  for (Desk* desk : {&a, &b}) {
    EXPECT_EQ(desk->client.command("webdav_config_save", {{"config", config}})["ok"]["hasPassword"],
              false);
    EXPECT_EQ(
        desk->client.command("webdav_set_password", {{"password", testing::ApacheDav::kPassword}}),
        (Json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(desk->client.command("webdav_config_get")["ok"]["hasPassword"], true);
  }
  EXPECT_EQ(a.client.command("webdav_test_connection", {{"config", config}, {"password", nullptr}}),
            (Json{{"id", 4}, {"ok", true}}));

  Json first = a.client.command("webdav_sync_now", {{"settingsBundle", bundle}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["pushed"], 2);
  EXPECT_EQ(first["ok"]["settingsApplied"], false);
  // The first progress event (other events, such as start-up's, may come
  // before it).
  std::optional<Json> event;
  do {
    event = a.client.next_event();
  } while (event && (*event)["event"] != "webdav-sync-progress");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["payload"]["type"], "records");

  // The fresh installation pulls both and the settings, and deletes nothing.
  Json second = b.client.command("webdav_sync_now", {{"settingsBundle", nullptr}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["pulled"], 2);
  EXPECT_EQ(second["ok"]["deletions"], 0);
  EXPECT_EQ(second["ok"]["settingsToApply"], bundle);
  Json b_store = Json::parse(testing::read_file(b.data() / "local-todos" / "index.json"));
  EXPECT_EQ(b_store.size(), 2u);
  EXPECT_EQ(
      Json::parse(testing::read_file((*apache)->folder("basic") / "Shared" / "todos.json")).size(),
      2u);

  // The password is in no file of either installation but the secret store's.
  for (Desk* desk : {&a, &b}) {
    for (const auto& entry : fs::recursive_directory_iterator(desk->data())) {
      if (!entry.is_regular_file()) continue;
      if (testing::read_file(entry.path()).find(testing::ApacheDav::kPassword) ==
          std::string::npos) {
        continue;
      }
      EXPECT_EQ(entry.path().parent_path(), desk->data() / "secrets") << entry.path();
    }
  }
}

using RaceDesk = test::HeadlessDeskProcess;

// The to-do ids a desk holds.
std::set<std::string> desk_ids(RaceDesk& desk) {
  std::set<std::string> ids;
  for (const Json& todo : desk.ok("todo_list")) ids.insert(todo["id"].get<std::string>());
  return ids;
}

std::set<std::string> server_ids(const fs::path& todos_json) {
  std::set<std::string> ids;
  for (const Json& todo : Json::parse(testing::read_file(todos_json))) {
    ids.insert(todo["id"].get<std::string>());
  }
  return ids;
}

void configure(RaceDesk& desk, const std::string& url, const std::string& remote_path) {
  desk.ok("webdav_config_save", {{"config",
                                  {{"enabled", true},
                                   {"url", url},
                                   {"username", testing::LoopbackDavServer::kUser},
                                   {"remotePath", remote_path}}}});
  desk.ok("webdav_set_password", {{"password", testing::LoopbackDavServer::kPassword}});
}

// Syncs each desk in turn until a round changes nothing anywhere.
void sync_until_quiet(RaceDesk& a, RaceDesk& b) {
  for (int round = 0; round < 4; ++round) {
    uint64_t moved = 0;
    for (RaceDesk* desk : {&a, &b}) {
      const Json summary = desk->ok("webdav_sync_now", {{"settingsBundle", nullptr}});
      for (const char* counter : {"pushed", "pulled", "deletions", "conflicts"})
        moved += summary.value(counter, 0u);
    }
    if (moved == 0) return;
  }
  ADD_FAILURE() << "the desks did not come to rest";
}

// Two desks, each saving a new to-do, now and then deleting one of its
// own, and syncing, at the same moment, many times, on every server the
// suite runs. Every saved to-do that was not deleted ends on both desks and
// on the server. Deleted ones stay deleted where the server refuses a write
// over a version it no longer has (Apache); nginx ignores that check and
// lighttpd gives no version to name with a .json, so there another desk's
// stale write can bring a deleted to-do back, but never lose one.
TEST(WebdavDesk, TwoDesksSyncingAtOnceLoseNoToDoOnAnyServer) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  if (testing::nginx_program() != "/usr/sbin/nginx") KAVRO_REQUIRE_PROGRAMS("nginx");
  if (testing::lighttpd_program() != "/usr/sbin/lighttpd") KAVRO_REQUIRE_PROGRAMS("lighttpd");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  Result<std::unique_ptr<testing::NginxDav>> nginx = testing::NginxDav::start();
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  Result<std::unique_ptr<testing::LighttpdDav>> lighttpd = testing::LighttpdDav::start();
  ASSERT_TRUE(lighttpd.ok()) << lighttpd.error();
  const struct {
    const char* name;
    std::string url;
    fs::path folder;
    bool keeps_versions;
  } servers[] = {
      {"Apache", (*apache)->http_url() + "/basic", (*apache)->folder("basic"), true},
      {"nginx", (*nginx)->http_url() + "/dav", (*nginx)->folder(), false},
      {"lighttpd", (*lighttpd)->http_url() + "/dav", (*lighttpd)->folder(), false},
  };
  constexpr int kRounds = 15;
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    testing::TempDir dir_a, dir_b;
    RaceDesk a(dir_a), b(dir_b);
    ASSERT_TRUE(a.connect()) << a.child->err_text();
    ASSERT_TRUE(b.connect()) << b.child->err_text();
    for (RaceDesk* desk : {&a, &b}) configure(*desk, server.url, "Race");

    struct Run {
      std::vector<std::string> saved;
      std::set<std::string> deleted;
      std::vector<std::string> errors;
    } runs[2];
    auto race = [](RaceDesk& desk, const std::string& name, Run& run) {
      for (int i = 0; i < kRounds; ++i) {
        const Json saved = desk.ok("todo_save", {{"todo", {{"title", name + std::to_string(i)}}}});
        run.saved.push_back(saved.value("id", ""));
        if (i % 5 == 4) {
          desk.ok("todo_delete", {{"id", run.saved[i - 2]}});
          run.deleted.insert(run.saved[i - 2]);
        }
        const Json answer = desk.client.command("webdav_sync_now", {{"settingsBundle", nullptr}});
        if (!answer.contains("ok")) run.errors.push_back(answer.dump());
      }
    };
    std::thread first([&] { race(a, "a", runs[0]); });
    std::thread second([&] { race(b, "b", runs[1]); });
    first.join();
    second.join();
    // A sync may give up on a folder the other desk kept writing; none
    // fails otherwise.
    size_t gave_up = 0;
    for (const Run& run : runs) {
      for (const std::string& error : run.errors) {
        EXPECT_NE(error.find("Another device kept writing"), std::string::npos) << error;
        ++gave_up;
      }
    }
    std::cout << server.name << ": " << 2 * kRounds << " syncs at once, " << gave_up
              << " gave up on a folder the other desk kept writing\n";

    sync_until_quiet(a, b);
    std::set<std::string> kept, deleted;
    for (const Run& run : runs) {
      kept.insert(run.saved.begin(), run.saved.end());
      deleted.insert(run.deleted.begin(), run.deleted.end());
    }
    for (const std::string& id : deleted) kept.erase(id);
    const std::set<std::string> on_a = desk_ids(a);
    EXPECT_EQ(desk_ids(b), on_a);
    EXPECT_EQ(server_ids(server.folder / "Race" / "todos.json"), on_a);
    for (const std::string& id : kept) EXPECT_TRUE(on_a.contains(id)) << id << " was lost";
    for (const std::string& id : on_a) {
      EXPECT_TRUE(kept.contains(id) || (!server.keeps_versions && deleted.contains(id)))
          << id << " came back after its deletion";
    }
  }
}

// A desk behind a proxy that answers one read of todos.json with the file
// as it was one sync earlier (with its ETag, or without one) deletes nothing,
// says so in its log, and ends with every to-do of both desks.
TEST(WebdavDesk, AnAnswerOneWriteBehindDeletesNothing) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  for (const bool keep_etag : {true, false}) {
    SCOPED_TRACE(keep_etag ? "with its ETag" : "without an ETag");
    const std::string folder = keep_etag ? "StaleTagged" : "StaleUntagged";
    Result<std::unique_ptr<testing::StaleAnswerProxy>> proxy =
        testing::StaleAnswerProxy::start((*apache)->http_url());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    testing::TempDir dir_a, dir_b;
    RaceDesk a(dir_a), b(dir_b);
    ASSERT_TRUE(a.connect()) << a.child->err_text();
    ASSERT_TRUE(b.connect()) << b.child->err_text();
    configure(a, (*proxy)->url() + "/basic", folder);
    configure(b, (*apache)->http_url() + "/basic", folder);
    const Json null_bundle = {{"settingsBundle", nullptr}};

    for (const char* title : {"One", "Two"}) a.ok("todo_save", {{"todo", {{"title", title}}}});
    EXPECT_EQ(a.ok("webdav_sync_now", null_bundle)["pushed"], 2);
    for (const char* title : {"Three", "Four"}) a.ok("todo_save", {{"todo", {{"title", title}}}});
    EXPECT_EQ(a.ok("webdav_sync_now", null_bundle)["pushed"], 2);
    b.ok("todo_save", {{"todo", {{"title", "B's"}}}});
    EXPECT_EQ(b.ok("webdav_sync_now", null_bundle)["pulled"], 4);

    // The server URL has a path, so the folder follows a second slash.
    (*proxy)->serve_stale_once("/basic//" + folder + "/todos.json", keep_etag);
    const Json behind = a.ok("webdav_sync_now", null_bundle);
    EXPECT_EQ((*proxy)->stale_answers(), 1);
    EXPECT_EQ(behind["deletions"], 0) << behind.dump();
    EXPECT_NE(test::desk_log_text(test::app_data_of(dir_a)).find("todos.json lacks 2 records"),
              std::string::npos);

    sync_until_quiet(a, b);
    EXPECT_EQ(desk_ids(a).size(), 5u);
    EXPECT_EQ(desk_ids(b), desk_ids(a));
    EXPECT_EQ(server_ids((*apache)->folder("basic") / folder / "todos.json"), desk_ids(a));
  }
}

// Apache with a proxy in front of it, through which a desk meets the faults
// of a link.
struct ApacheBehindProxy {
  std::unique_ptr<testing::ApacheDav> apache;
  std::unique_ptr<testing::StaleAnswerProxy> proxy;
};

// Starts both (the calling test needs apache2 and openssl).
void start_behind_proxy(ApacheBehindProxy& started) {
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  Result<std::unique_ptr<testing::StaleAnswerProxy>> proxy =
      testing::StaleAnswerProxy::start((*apache)->http_url());
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  started = {std::move(apache).value(), std::move(proxy).value()};
}

// A desk whose record of a deletion the server took, its answer lost on the
// way (a proxy drops the connection once Apache has written deletions.json),
// says the deletion may be on record, not that nothing was deleted, and logs
// the failed sync. It is on record: the other desk's next sync deletes the
// to-do too, and this desk's next sync finishes the deletion on the server.
TEST(WebdavDesk, ARecordOfADeletionTakenWithoutAnAnswerMayBeOnRecord) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  ApacheBehindProxy served;
  ASSERT_NO_FATAL_FAILURE(start_behind_proxy(served));
  testing::ApacheDav& apache = *served.apache;
  testing::StaleAnswerProxy& proxy = *served.proxy;
  testing::TempDir dir_a, dir_b;
  RaceDesk a(dir_a), b(dir_b);
  ASSERT_TRUE(a.connect()) << a.child->err_text();
  ASSERT_TRUE(b.connect()) << b.child->err_text();
  configure(a, proxy.url() + "/basic", "Unanswered");
  configure(b, apache.http_url() + "/basic", "Unanswered");
  const Json null_bundle = {{"settingsBundle", nullptr}};
  const std::string kept = a.ok("todo_save", {{"todo", {{"title", "Kept"}}}}).value("id", "");
  const std::string gone = a.ok("todo_save", {{"todo", {{"title", "Gone"}}}}).value("id", "");
  EXPECT_EQ(a.ok("webdav_sync_now", null_bundle)["pushed"], 2);
  EXPECT_EQ(b.ok("webdav_sync_now", null_bundle)["pulled"], 2);

  a.ok("todo_delete", {{"id", gone}});
  proxy.drop("PUT", "/deletions.json", true);
  const Json stopped = a.client.command("webdav_sync_now", null_bundle);
  const std::string said =
      "Recv failure: Connection reset by peer; this sync stopped without an answer to the record"
      " it sent of the deletion of 1 to-do made on this device (it may be on record on the"
      " server; if so, it reaches the other devices when they sync)";
  EXPECT_EQ(stopped.value("err", ""), said) << stopped.dump();
  EXPECT_EQ(proxy.faults(), 1);
  const fs::path folder = apache.folder("basic") / "Unanswered";
  const Json record = Json::parse(testing::read_file(folder / "deletions.json"));
  EXPECT_TRUE(record["stores"]["todos"].contains(gone)) << record.dump();
  EXPECT_EQ(server_ids(folder / "todos.json"), (std::set<std::string>{kept, gone}));
  EXPECT_NE(test::desk_log_text(test::app_data_of(dir_a))
                .find("[WARN][kavro_desk::webdav] WebDAV sync failed: " + said),
            std::string::npos);

  EXPECT_EQ(b.ok("webdav_sync_now", null_bundle)["deletions"], 1);
  EXPECT_EQ(desk_ids(b), std::set<std::string>{kept});
  a.ok("webdav_sync_now", null_bundle);
  EXPECT_EQ(desk_ids(a), std::set<std::string>{kept});
  EXPECT_EQ(server_ids(folder / "todos.json"), std::set<std::string>{kept});
}

// A sync that stays silent for longer than half a minute (here every answer
// of the server comes 7 s late, as over a slow link: some nine requests)
// still runs: its answer is waited for and is a success, with the to-do on
// the server; and so is the next, with nothing to write. Each request has
// its limit; the sync as a whole has none while the server answers (45 s
// for the whole sync failed both).
TEST(WebdavDesk, ASyncSilentForOverHalfAMinuteIsAnsweredWhenItEnds) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  ApacheBehindProxy served;
  ASSERT_NO_FATAL_FAILURE(start_behind_proxy(served));
  testing::TempDir dir;
  RaceDesk desk(dir);
  ASSERT_TRUE(desk.connect()) << desk.child->err_text();
  configure(desk, served.proxy->url() + "/basic", "Slow");
  const Json saved = desk.ok("todo_save", {{"todo", {{"title", "Slow"}}}});
  served.proxy->delay_answers(std::chrono::seconds(7));
  for (const int pushed : {1, 0}) {
    SCOPED_TRACE(pushed == 1 ? "a to-do to write" : "nothing to write");
    const auto began = std::chrono::steady_clock::now();
    const Json summary = desk.ok("webdav_sync_now", {{"settingsBundle", nullptr}});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(summary.value("pushed", -1), pushed) << summary.dump();
    // The silence this test is about (under it, the test shows nothing).
    EXPECT_GT(took, std::chrono::seconds(45));
  }
  EXPECT_EQ(server_ids(served.apache->folder("basic") / "Slow" / "todos.json"),
            (std::set<std::string>{saved.value("id", "")}));
}

// Syncs every desk in turn until a round changes nothing anywhere.
void sync_all_until_quiet(const std::vector<std::unique_ptr<RaceDesk>>& desks) {
  for (int round = 0; round < 6; ++round) {
    uint64_t moved = 0;
    for (const auto& desk : desks) {
      const Json summary = desk->ok("webdav_sync_now", {{"settingsBundle", nullptr}});
      for (const char* counter : {"pushed", "pulled", "deletions", "conflicts"})
        moved += summary.value(counter, 0u);
    }
    if (moved == 0) return;
  }
  ADD_FAILURE() << "the desks did not come to rest";
}

// Five desks on one folder, each saving to-dos, editing its own, deleting
// some of them (edited ones among them, which the others hold in their old
// text) and syncing, all at the same moment, round after round, on Apache
// (which keeps the conditions) and nginx (which ignores them). At the end
// every saved to-do not deleted is on every desk and the server, in its last
// saved text; on Apache every deletion is gone everywhere. The syncs that
// gave up on a folder the others kept writing, and nginx's figures, are
// printed.
TEST(WebdavDesk, FiveDesksSavingEditingAndDeletingAtOnce) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  if (testing::nginx_program() != "/usr/sbin/nginx") KAVRO_REQUIRE_PROGRAMS("nginx");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  Result<std::unique_ptr<testing::NginxDav>> nginx = testing::NginxDav::start();
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const struct {
    const char* name;
    std::string url;
    fs::path folder;
    bool keeps_conditions;
  } servers[] = {
      {"Apache", (*apache)->http_url() + "/basic", (*apache)->folder("basic"), true},
      {"nginx", (*nginx)->http_url() + "/dav", (*nginx)->folder(), false},
  };
  constexpr int kDesks = 5;
  constexpr int kRounds = 12;
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::vector<std::unique_ptr<RaceDesk>> desks;
    for (int d = 0; d < kDesks; ++d) {
      dirs.push_back(std::make_unique<testing::TempDir>());
      desks.push_back(std::make_unique<RaceDesk>(*dirs.back()));
    }
    for (const auto& desk : desks) {
      ASSERT_TRUE(desk->connect()) << desk->child->err_text();
      // A sync that meets the others' writes again and again pauses for up
      // to some 35 s in all before it gives up.
      desk->client.set_receive_timeout(std::chrono::seconds(120));
      configure(*desk, server.url, "Mixed");
    }
    struct Run {
      std::map<std::string, std::string> titles;  // id -> last saved title
      std::set<std::string> deleted;
      size_t syncs = 0;
      std::vector<std::string> errors;
    };
    std::vector<Run> runs(kDesks);
    auto race = [](RaceDesk& desk, const std::string& name, Run& run) {
      std::vector<std::string> mine;
      for (int i = 0; i < kRounds; ++i) {
        const std::string title = name + "-" + std::to_string(i);
        const Json saved = desk.ok("todo_save", {{"todo", {{"title", title}}}});
        const std::string id = saved.value("id", "");
        run.titles[id] = title;
        mine.push_back(id);
        // An edit of the one before (every second round), and two rounds
        // later the deletion of every other one edited, which the other
        // desks may hold in its old text.
        auto edit = [&](const std::string& edited) {
          Json todo = saved;
          todo["id"] = edited;
          todo["title"] = run.titles[edited] + " edited";
          desk.ok("todo_save", {{"todo", todo}});
          run.titles[edited] = todo["title"];
        };
        if (i % 2 == 1) edit(mine[i - 1]);
        if (i % 4 == 3) {
          desk.ok("todo_delete", {{"id", mine[i - 3]}});
          run.deleted.insert(mine[i - 3]);
        }
        const Json answer = desk.client.command("webdav_sync_now", {{"settingsBundle", nullptr}});
        ++run.syncs;
        if (!answer.contains("ok")) run.errors.push_back(answer.dump());
      }
    };
    std::vector<std::thread> threads;
    for (int d = 0; d < kDesks; ++d) {
      threads.emplace_back([&, d] { race(*desks[d], "d" + std::to_string(d), runs[d]); });
    }
    for (std::thread& thread : threads) thread.join();
    size_t syncs = 0, gave_up = 0;
    for (const Run& run : runs) {
      syncs += run.syncs;
      for (const std::string& error : run.errors) {
        EXPECT_NE(error.find("Another device kept writing"), std::string::npos) << error;
        ++gave_up;
      }
    }

    sync_all_until_quiet(desks);
    std::map<std::string, std::string> kept;
    std::set<std::string> deleted;
    for (const Run& run : runs) {
      for (const auto& [id, title] : run.titles) {
        if (run.deleted.contains(id)) {
          deleted.insert(id);
        } else {
          kept[id] = title;
        }
      }
    }
    std::map<std::string, std::string> on_first;
    for (const Json& todo : desks[0]->ok("todo_list")) on_first[todo["id"]] = todo["title"];
    for (const auto& desk : desks) EXPECT_EQ(desk_ids(*desk), desk_ids(*desks[0]));
    EXPECT_EQ(server_ids(server.folder / "Mixed" / "todos.json"), desk_ids(*desks[0]));
    size_t came_back = 0, reverted = 0;
    for (const auto& [id, title] : kept) {
      EXPECT_TRUE(on_first.contains(id)) << id << " was lost";
      if (on_first.contains(id) && on_first[id] != title) ++reverted;
    }
    for (const std::string& id : deleted) came_back += on_first.contains(id) ? 1 : 0;
    std::cout << server.name << ": " << kDesks << " desks, " << syncs << " syncs at once, "
              << gave_up << " gave up; " << came_back << " of " << deleted.size()
              << " deletions came back; " << reverted << " of " << kept.size()
              << " edits reverted\n";
    if (server.keeps_conditions) {
      EXPECT_EQ(came_back, 0u);
      EXPECT_EQ(reverted, 0u);
    }
  }
}

}  // namespace
}  // namespace kavro::shell
