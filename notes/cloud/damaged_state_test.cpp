// notes/cloud/damaged_state_test.cpp
// Damaged note sync files, met by a sync pass against the fake note service.
#include "notes/cloud/damaged_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "notes/cloud/sync_pass_test_support.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "testing/log_capture.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using test::SyncPassTest;

// A damaged account file is set aside and logged, and the sync goes on: the
// changes the queue held are queued again from the notes and the cache, no
// note loses its media, and nothing is deleted on the service that the user
// kept.
TEST_F(SyncPassTest, ADamagedAccountFileIsSetAsideAndLosesNoChange) {
  using Damage = std::function<std::string(const std::string&)>;
  const struct {
    const char* name;
    Damage damage;
  } kinds[] = {
      {"0 bytes", [](const std::string&) { return std::string(); }},
      {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
      {"invalid UTF-8",
       [](const std::string& text) {
         // A byte no UTF-8 text holds, inside the first string.
         std::string damaged = text;
         damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(text.find('"') + 1),
                        static_cast<char>(0xFF));
         return damaged;
       }},
      {"wrong types", nullptr},
  };
  const struct {
    const char* file;
    const char* wrong_types;
  } files[] = {
      {"ops.json", R"({"kind": "create"})"},
      {"cache.json", R"({"cursor": 7, "records": {"id": "inspiration:a"}})"},
      {"status.json", "[]"},
      {"media.json", R"({"file": "audio.wav"})"},
      {"active-account.json", R"({"userId": 7})"},
  };
  int n = 0;
  for (const auto& file : files) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(file.file) + ", " + kind.name);
      auto service = testing::FakeNoteService::start("tok").value();
      const AppPaths app = device("device" + std::to_string(++n), *service);
      const fs::path account = account_dir(app, "u").value();
      // Synced: a (to be edited), b (to be deleted), c (kept, with audio).
      media_on(app, "c", "audio.wav", "audio of c");
      save_on(app, Json{{"id", "inspiration:a"}, {"text", "a as synced"}});
      save_on(app, Json{{"id", "inspiration:b"}, {"text", "b as synced"}});
      save_on(app, Json{{"id", "inspiration:c"},
                        {"text", "c as synced"},
                        {"audio", {{"file", "audio.wav"}, {"durationMs", 10}}}});
      ASSERT_EQ(pass_on(app)["pendingOps"], 0);
      // Queued, not yet sent: an edit, a delete and a new note.
      edit_on(app, "inspiration:a", "a edited");
      remove_on(app, "inspiration:b");
      save_on(app, Json{{"id", "inspiration:d"}, {"text", "d is new"}});

      const fs::path path = file.file == std::string("active-account.json")
                                ? cloud_root(app).value() / file.file
                                : account / file.file;
      const std::string written = read_whole_file(path).value().value_or("");
      ASSERT_FALSE(written.empty());
      ASSERT_TRUE(
          atomic_write(path, kind.damage ? kind.damage(written) : std::string(file.wrong_types))
              .ok());

      testing::LogCapture captured;
      Json s = pass_on(app);
      if (file.file == std::string("active-account.json")) {
        // The account is no longer known; the page binds it again.
        EXPECT_EQ(s, (Json{{"skipped", "unbound"}}));
        // The status names the copy the page tells of, until it is bound.
        const Json view = status_view(app).value();
        EXPECT_EQ(view["bound"], false);
        const std::string copy = view.value("damagedCopy", "");
        EXPECT_TRUE(copy.starts_with(path.string() + ".corrupt-")) << view.dump();
        EXPECT_TRUE(fs::exists(copy)) << copy;
        ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "u", service->base_url()).ok());
        EXPECT_FALSE(status_view(app).value().contains("damagedCopy"));
        s = pass_on(app);
      }
      bool logged = false;
      for (const std::string& line : captured.lines()) {
        logged |= line.rfind("[WARN]", 0) == 0 && line.find(file.file) != std::string::npos &&
                  line.find("aside") != std::string::npos;
      }
      EXPECT_TRUE(logged) << ::testing::PrintToString(captured.lines());
      bool kept = false;
      for (const auto& e : fs::directory_iterator(path.parent_path())) {
        kept |= e.path().filename().string().rfind(std::string(file.file) + ".corrupt-", 0) == 0;
      }
      EXPECT_TRUE(kept);
      EXPECT_EQ(s["pendingOps"], 0) << s.dump();
      EXPECT_EQ(s["error"], nullptr) << s.dump();

      EXPECT_EQ(service->note("inspiration:a").value_or(Json())["text"], "a edited");
      EXPECT_FALSE(service->note("inspiration:b"));
      EXPECT_EQ(service->note("inspiration:c").value_or(Json())["text"], "c as synced");
      EXPECT_EQ(service->note("inspiration:d").value_or(Json())["text"], "d is new");
      EXPECT_EQ(local_on(app, "inspiration:a").value_or(Json())["text"], "a edited");
      EXPECT_FALSE(local_on(app, "inspiration:b"));
      Json c = local_on(app, "inspiration:c").value_or(Json());
      EXPECT_EQ(c["text"], "c as synced");
      EXPECT_EQ(c["audio"]["file"], "audio.wav");
      EXPECT_TRUE(fs::exists(vault::content_dir(app, 0).value() / "c" / "audio.wav"));
      EXPECT_EQ(local_on(app, "inspiration:d").value_or(Json())["text"], "d is new");
      // Settled: a later edit goes up as an update of the version the
      // service has, and the next pass sends nothing more.
      edit_on(app, "inspiration:a", "a edited again");
      EXPECT_EQ(pass_on(app)["conflicts"], 0);
      EXPECT_EQ(service->note("inspiration:a").value_or(Json())["text"], "a edited again");
      const size_t before = service->requests().size();
      EXPECT_EQ(pass_on(app)["pendingOps"], 0);
      for (size_t i = before; i < service->requests().size(); ++i) {
        EXPECT_EQ(service->requests()[i].method, "GET") << service->requests()[i].target;
      }
    }
  }
}

// A note store set aside as damaged reads empty: the next pass restores
// every note the service holds, once, with its media, a change queued before
// the damage winning over the service's copy; nothing is deleted anywhere.
// The pass says the damage when it is the store's first reader. So too when
// the user removed the copy that the listing named before the pass. A store
// whose notes became rows without a string id is no damage: nothing is set
// aside, the notes come back the same way, and those rows stay.
TEST_F(SyncPassTest, ANoteStoreSetAsideIsRestoredOnce) {
  const struct {
    const char* name;
    std::string bytes;
    bool set_aside;
  } kinds[] = {
      {"0 bytes", "", true},
      {"garbage", "not JSON \x01", true},
      {"rows without a string id", R"([{"id": 7}, "text"])", false},
      {"invalid UTF-8", "[{\"id\": \"inspiration:a\", \"text\": \"\xFF\"}]", true},
  };
  const struct {
    const char* name;
    bool pass_reads_first;
    bool copy_removed;
  } readers[] = {
      {"met by the pass", true, false},
      {"listed", false, false},
      {"listed, the copy removed", false, true},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    for (const auto& [reader, pass_reads_first, copy_removed] : readers) {
      SCOPED_TRACE(std::string(kind.name) + ", " + reader);
      auto service = testing::FakeNoteService::start("tok").value();
      const AppPaths app = device("restore" + std::to_string(++n), *service);
      media_on(app, "c", "audio.wav", "audio of c");
      save_on(app, Json{{"id", "inspiration:a"}, {"text", "a as synced"}});
      save_on(app, Json{{"id", "inspiration:b"}, {"text", "b as synced"}});
      save_on(app, Json{{"id", "inspiration:c"},
                        {"text", "c as synced"},
                        {"audio", {{"file", "audio.wav"}, {"durationMs", 10}}}});
      ASSERT_EQ(pass_on(app)["pendingOps"], 0);
      edit_on(app, "inspiration:a", "a edited");
      save_on(app, Json{{"id", "inspiration:d"}, {"text", "d is new"}});
      service->put_note({{"id", "inspiration:e"}, {"text", "e from elsewhere"}});

      const fs::path store = store::local_store_path(app, "local-inspirations").value();
      ASSERT_TRUE(atomic_write(store, kind.bytes).ok());
      const auto copies = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(store.parent_path())) {
          if (e.path().filename().string().starts_with("index.json.corrupt-")) {
            out.push_back(e.path().string());
          }
        }
        return out;
      };
      if (!pass_reads_first) {
        EXPECT_EQ(store::list_store(app, "local-inspirations").ok(), !kind.set_aside);
      }
      if (copy_removed && kind.set_aside) {
        ASSERT_EQ(copies().size(), 1u);
        fs::remove(copies()[0]);
      }
      const Json s = pass_on(app);
      if (copy_removed || !kind.set_aside) {
        EXPECT_TRUE(copies().empty());
      } else {
        ASSERT_EQ(copies().size(), 1u);
        EXPECT_EQ(read_whole_file(copies()[0]).value().value_or("?"), kind.bytes);
      }
      if (pass_reads_first && kind.set_aside) {
        EXPECT_THAT(s.value("error", ""), ::testing::HasSubstr("preserved as " + copies()[0]));
      } else {
        EXPECT_EQ(s["error"], nullptr) << s.dump();
      }
      EXPECT_EQ(s["pendingOps"], 0) << s.dump();

      const std::map<std::string, std::string> held = {{"inspiration:a", "a edited"},
                                                       {"inspiration:b", "b as synced"},
                                                       {"inspiration:c", "c as synced"},
                                                       {"inspiration:d", "d is new"},
                                                       {"inspiration:e", "e from elsewhere"}};
      std::map<std::string, std::string> on_service;
      for (const auto& [id, note] : service->notes()) on_service[id] = note.value("text", "");
      EXPECT_EQ(on_service, held);
      std::map<std::string, std::string> here;
      Json unkeyed = Json::array();
      const std::vector<Json> listed =
          store::list_store(app, "local-inspirations").value_or(std::vector<Json>());
      for (const Json& note : listed) {
        if (note.is_object() && note.contains("id") && note["id"].is_string()) {
          here[note["id"]] = note.value("text", "");
        } else {
          unkeyed.push_back(note);
        }
      }
      EXPECT_EQ(here, held);
      EXPECT_EQ(unkeyed, kind.set_aside ? Json::array() : Json::parse(kind.bytes));
      Json c = local_on(app, "inspiration:c").value_or(Json());
      EXPECT_EQ(c["audio"]["file"], "audio.wav");
      EXPECT_EQ(c["syncState"], "synced");

      // Restored once: a note deleted here afterwards stays deleted.
      remove_on(app, "inspiration:b");
      EXPECT_EQ(pass_on(app)["pendingOps"], 0);
      EXPECT_EQ(pass_on(app)["appliedChanges"], 0);
      EXPECT_FALSE(local_on(app, "inspiration:b"));
      EXPECT_FALSE(service->note("inspiration:b"));
      EXPECT_EQ(service->notes().size(), 4u);
    }
  }
}

// Every set-aside of the note store is restored after once, its copy gone
// each time: a second one within the same second, one met by a cache an
// earlier version wrote (which kept no count), and one met by a count of
// another type.
TEST_F(SyncPassTest, EverySetAsideOfTheNoteStoreIsRestoredOnceWithItsCopyGone) {
  for (const char* id : {"inspiration:a", "inspiration:b"}) save(Json{{"id", id}, {"text", id}});
  ASSERT_EQ(pass()["pendingOps"], 0);
  const fs::path store = store::local_store_path(app_, "local-inspirations").value();
  const auto edit_cache = [&](const std::function<void(Json&)>& edit) {
    Json cache = Json::parse(read_whole_file(account_ / "cache.json").value().value_or("{}"));
    edit(cache);
    ASSERT_TRUE(atomic_write(account_ / "cache.json", cache.dump()).ok());
  };
  const struct {
    const char* what;
    std::function<void(Json&)> cache_edit;
  } rounds[] = {
      {"the first", nullptr},
      {"a second", nullptr},
      {"a cache an earlier version wrote", [](Json& c) { c.erase("notesSetAsideCount"); }},
      {"a count of another type", [](Json& c) { c["notesSetAsideCount"] = "2"; }},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    ASSERT_TRUE(atomic_write(store, "{}").ok());
    EXPECT_FALSE(store::list_store(app_, "local-inspirations").ok());
    for (const std::string& copy : store::set_aside_copies(store)) {
      fs::remove(store.parent_path() / copy);
    }
    if (round.cache_edit) edit_cache(round.cache_edit);
    EXPECT_FALSE(local("inspiration:a"));
    EXPECT_EQ(pass()["error"], nullptr);
    for (const char* id : {"inspiration:a", "inspiration:b"}) {
      EXPECT_EQ(local(id).value_or(Json())["text"], id);
    }
    EXPECT_EQ(pass()["appliedChanges"], 0);
    EXPECT_EQ(service_->notes().size(), 2u);
  }
}

// Queue entries of the wrong form are dropped once, with one log line; the
// note changes they stood for are queued again, and the entries behind them
// are not held back.
TEST_F(SyncPassTest, QueueEntriesOfTheWrongFormAreDroppedOnce) {
  save(Json{{"id", "inspiration:a"}, {"text", "a as synced"}});
  ASSERT_EQ(pass()["pendingOps"], 0);
  edit_on(app_, "inspiration:a", "a edited");
  save(Json{{"id", "inspiration:n"}, {"text", "new"}});
  std::vector<Json> queue = ops();
  ASSERT_EQ(queue.size(), 2u);
  // The edit's entry comes back with its kind mangled, behind junk.
  Json mangled = queue[0];
  mangled["kind"] = 5;
  ASSERT_TRUE(save_ops(account_, {Json(1), Json("x"), Json(nullptr),
                                  Json{{"kind", "update"}, {"entityId", 7}}, mangled, queue[1]})
                  .ok());
  testing::LogCapture captured;
  const Json s = pass();
  EXPECT_EQ(s["pendingOps"], 0) << s.dump();
  EXPECT_EQ(s["error"], nullptr) << s.dump();
  EXPECT_EQ(service_->note("inspiration:a").value_or(Json())["text"], "a edited");
  EXPECT_EQ(service_->note("inspiration:n").value_or(Json())["text"], "new");
  size_t dropped = 0;
  for (const std::string& line : captured.lines()) {
    dropped += line.find("ops.json") != std::string::npos && line.rfind("[WARN]", 0) == 0;
  }
  EXPECT_EQ(dropped, 1u) << ::testing::PrintToString(captured.lines());
  testing::LogCapture later;
  EXPECT_EQ(pass()["pendingOps"], 0);
  for (const std::string& line : later.lines()) EXPECT_EQ(line.find("ops.json"), std::string::npos);
}

}  // namespace
}  // namespace kavro::notes::cloud
