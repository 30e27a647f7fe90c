// notes/cloud/notes_store_check_test.cpp
// A note store that lost notes this device had synced, met by a sync pass
// against the fake note service: however the notes went (the store set
// aside as damaged, its copy and the hidden record of set-asides removed,
// emptied, a directory, a link, read-only; the store emptied or removed),
// the next pass brings back every note the service holds, the queued
// changes go up as they were queued, and what the user deleted, before the
// damage or after it, stays deleted here and on the service.
#include "notes/cloud/notes_store_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/atomic_file.h"
#include "notes/cloud/sync_pass_test_support.h"
#include "store/record_store.h"
#include "store/set_aside.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using test::SyncPassTest;

using Texts = std::map<std::string, std::string>;

Texts texts_of(const std::vector<Json>& notes) {
  Texts out;
  for (const Json& note : notes) out[note.value("id", "")] = note.value("text", "");
  return out;
}

Texts service_texts(const testing::FakeNoteService& service) {
  Texts out;
  for (const auto& [id, note] : service.notes()) out[id] = note.value("text", "");
  return out;
}

// The store's set-aside copies, as paths.
std::vector<fs::path> copies_of(const fs::path& store) {
  std::vector<fs::path> out;
  for (const std::string& name : store::set_aside_copies(store)) {
    out.push_back(store.parent_path() / name);
  }
  return out;
}

// The note store damaged and set aside by the listing (the user sees the
// error), then `after` done to the copy and the record beside it.
void set_aside_then(
    const AppPaths& app, const fs::path& store,
    const std::function<void(const fs::path& copy, const fs::path& record)>& after) {
  ASSERT_TRUE(atomic_write(store, "not JSON \x01").ok());
  ASSERT_FALSE(store::list_store(app, "local-inspirations").ok());
  const std::vector<fs::path> copies = copies_of(store);
  ASSERT_EQ(copies.size(), 1u);
  const fs::path record = store.parent_path() / ".index.json.set-asides";
  ASSERT_TRUE(fs::is_regular_file(record));
  after(copies[0], record);
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  ASSERT_TRUE(atomic_write(file, bytes).ok()) << file;
}

TEST_F(SyncPassTest, ANoteStoreThatLostSyncedNotesGetsEveryNoteBackAtTheNextSync) {
  using Damage = std::function<void(const AppPaths&, const fs::path& store)>;
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"set aside, copy and record removed",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           fs::remove(copy);
           fs::remove(record);
         });
       }},
      {"set aside, copy removed, record emptied",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           fs::remove(copy);
           write_bytes(record, "");
         });
       }},
      {"set aside, copy and record emptied",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           write_bytes(copy, "");
           write_bytes(record, "");
         });
       }},
      {"set aside, copy removed, record a directory",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           fs::remove(copy);
           fs::remove(record);
           fs::create_directory(record);
         });
       }},
      {"set aside, copy removed, record a link",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           fs::remove(copy);
           fs::rename(record, record.parent_path() / "elsewhere");
           fs::create_symlink("elsewhere", record);
         });
       }},
      {"set aside, copy removed, record read-only",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path& copy, const fs::path& record) {
           fs::remove(copy);
           fs::permissions(record,
                           fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         });
       }},
      {"store emptied", [](const AppPaths&, const fs::path& store) { write_bytes(store, "[]"); }},
      {"store removed", [](const AppPaths&, const fs::path& store) { fs::remove(store); }},
      {"store folder removed",
       [](const AppPaths&, const fs::path& store) { fs::remove_all(store.parent_path()); }},
  };
  int n = 0;
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    auto service = testing::FakeNoteService::start("tok").value();
    const AppPaths app = device("lost" + std::to_string(++n), *service);
    media_on(app, "a", "audio.wav", "audio of a");
    save_on(app, Json{{"id", "inspiration:a"},
                      {"text", "a as synced"},
                      {"audio", {{"file", "audio.wav"}, {"durationMs", 10}}}});
    for (const char* id : {"inspiration:b", "inspiration:c", "inspiration:w", "inspiration:x"}) {
      save_on(app, Json{{"id", id}, {"text", std::string(id) + " as synced"}});
    }
    ASSERT_EQ(pass_on(app)["pendingOps"], 0);
    // Deleted before the damage: w synced, x still queued; a and n queued.
    remove_on(app, "inspiration:w");
    ASSERT_EQ(pass_on(app)["pendingOps"], 0);
    ASSERT_EQ(service->notes().size(), 4u);
    edit_on(app, "inspiration:a", "a edited");
    save_on(app, Json{{"id", "inspiration:n"}, {"text", "n is new"}});
    remove_on(app, "inspiration:x");
    ASSERT_EQ(load_ops(account_dir(app, "u").value()).size(), 3u);

    const fs::path store = store::local_store_path(app, "local-inspirations").value();
    damage(app, store);
    EXPECT_FALSE(local_on(app, "inspiration:b"));

    // One pass: every note back, the queue sent as it was.
    const Json first = pass_on(app);
    EXPECT_EQ(first["pendingOps"], 0) << first.dump();
    EXPECT_EQ(first["error"], nullptr) << first.dump();
    const Texts held = {{"inspiration:a", "a edited"},
                        {"inspiration:b", "inspiration:b as synced"},
                        {"inspiration:c", "inspiration:c as synced"},
                        {"inspiration:n", "n is new"}};
    EXPECT_EQ(service_texts(*service), held);
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              held);
    const Json a = local_on(app, "inspiration:a").value_or(Json());
    EXPECT_EQ(a.value("/audio/file"_json_pointer, ""), "audio.wav") << a.dump();
    EXPECT_EQ(a["syncState"], "synced");

    // Deleted after the damage: stays deleted, and nothing comes back.
    remove_on(app, "inspiration:b");
    EXPECT_EQ(pass_on(app)["pendingOps"], 0);
    const size_t before = service->requests().size();
    const Json quiet = pass_on(app);
    EXPECT_EQ(quiet["appliedChanges"], 0) << quiet.dump();
    EXPECT_EQ(quiet["deletedChanges"], 0) << quiet.dump();
    // From the cursor, not from the feed's start.
    for (size_t i = before; i < service->requests().size(); ++i) {
      EXPECT_NE(service->requests()[i].target, "/v1/sync");
    }
    const Texts kept = {{"inspiration:a", "a edited"},
                        {"inspiration:c", "inspiration:c as synced"},
                        {"inspiration:n", "n is new"}};
    EXPECT_EQ(service_texts(*service), kept);
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              kept);
  }
}

// The store put back from an older copy that holds only one of the synced
// notes, which the user then deletes before the sync: the sync brings back
// the others, and the one deleted stays deleted here and on the service.
TEST_F(SyncPassTest, ANoteDeletedAfterTheStoreLostNotesStaysDeleted) {
  for (const char* id : {"inspiration:a", "inspiration:b", "inspiration:c"}) {
    save(Json{{"id", id}, {"text", id}});
  }
  ASSERT_EQ(pass()["pendingOps"], 0);
  const Json c = local("inspiration:c").value();
  const fs::path store = store::local_store_path(app_, "local-inspirations").value();
  ASSERT_TRUE(atomic_write(store, Json::array({c}).dump()).ok());
  remove("inspiration:c");
  const Json s = pass();
  EXPECT_EQ(s["pendingOps"], 0) << s.dump();
  EXPECT_EQ(texts_of(store::list_store(app_, "local-inspirations").value()),
            (Texts{{"inspiration:a", "inspiration:a"}, {"inspiration:b", "inspiration:b"}}));
  EXPECT_EQ(service_texts(*service_),
            (Texts{{"inspiration:a", "inspiration:a"}, {"inspiration:b", "inspiration:b"}}));
  EXPECT_EQ(pass()["appliedChanges"], 0);
}

// A note deleted while no account was bound, or while another one was, is
// not taken for lost when the account that synced it is bound again: it
// stays deleted here (the service of an account not bound is not told).
TEST_F(SyncPassTest, ANoteDeletedWhileAnotherAccountOrNoneWasBoundIsNotBroughtBack) {
  for (const char* id : {"inspiration:a", "inspiration:b", "inspiration:c"}) {
    save(Json{{"id", id}, {"text", id}});
  }
  ASSERT_EQ(pass()["pendingOps"], 0);
  ASSERT_TRUE(inspiration_cloud_unbind(app_).ok());
  remove("inspiration:a");
  auto other = testing::FakeNoteService::start("tok").value();
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "v", other->base_url()).ok());
  remove("inspiration:b");
  EXPECT_EQ(pass()["pendingOps"], 0);
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", service_->base_url()).ok());
  const Json s = pass();
  EXPECT_EQ(s["error"], nullptr) << s.dump();
  EXPECT_EQ(texts_of(store::list_store(app_, "local-inspirations").value()),
            (Texts{{"inspiration:c", "inspiration:c"}}));
  EXPECT_EQ(service_->notes().size(), 3u);
}

// A note the user deleted while its account was not bound (none, or
// another one, was): the account bound again and in step, an edit queued,
// the note store lost. The next sync brings back the other notes with the
// queued edit and a note another device added, and not the deleted one,
// which the service still holds (it was not told). So too when the deleted
// note had an edit queued for the service. It comes back when the delete
// was killed before it removed the note (the user still sees it: it did not
// happen), and when another device edited it since.
TEST_F(SyncPassTest, ANoteDeletedWhileItsAccountWasNotBoundStaysDeletedThroughAStoreLoss) {
  enum class Bound { kNone, kOther };
  enum class Damage { kEmptied, kSetAside };
  const struct {
    const char* name;
    Bound bound;
    Damage damage;
    bool edited_first = false;      // d's edit queued before the unbind
    bool killed = false;            // the delete killed before the store lost d
    bool edited_elsewhere = false;  // d edited by another device after the delete
  } cases[] = {
      {"none bound, store emptied", Bound::kNone, Damage::kEmptied},
      {"none bound, store set aside", Bound::kNone, Damage::kSetAside},
      {"another bound, store emptied", Bound::kOther, Damage::kEmptied},
      {"another bound, store set aside", Bound::kOther, Damage::kSetAside},
      {"none bound, an edit of d queued", Bound::kNone, Damage::kEmptied, true},
      {"none bound, the delete killed", Bound::kNone, Damage::kEmptied, false, true},
      {"none bound, d edited elsewhere since", Bound::kNone, Damage::kEmptied, false, false, true},
  };
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto service = testing::FakeNoteService::start("tok").value();
    const AppPaths app = device("away" + std::to_string(++n), *service);
    const fs::path store = store::local_store_path(app, "local-inspirations").value();
    for (const char* id : {"inspiration:a", "inspiration:b", "inspiration:c", "inspiration:d"}) {
      save_on(app, Json{{"id", id}, {"text", id}});
    }
    ASSERT_EQ(pass_on(app)["pendingOps"], 0);
    if (row.edited_first) edit_on(app, "inspiration:d", "d edited, then deleted");
    ASSERT_TRUE(inspiration_cloud_unbind(app).ok());
    auto other = testing::FakeNoteService::start("tok").value();
    if (row.bound == Bound::kOther) {
      ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "v", other->base_url()).ok());
    }
    const std::string kept = (fs::path(dir_.path()) / "store-kept").string();
    fs::copy_file(store, kept, fs::copy_options::overwrite_existing);
    remove_on(app, "inspiration:d");
    // Killed after the account's files took the delete, before the store
    // did: the note is still there.
    if (row.killed) fs::copy_file(kept, store, fs::copy_options::overwrite_existing);
    if (row.bound == Bound::kOther) {
      EXPECT_EQ(pass_on(app)["pendingOps"], 0);
    }
    ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "u", service->base_url()).ok());
    const Json rebound = pass_on(app);
    EXPECT_EQ(rebound["error"], nullptr) << rebound.dump();
    Texts here = {{"inspiration:a", "inspiration:a"},
                  {"inspiration:b", "inspiration:b"},
                  {"inspiration:c", "inspiration:c"}};
    if (row.killed) here["inspiration:d"] = "inspiration:d";
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value()), here);

    edit_on(app, "inspiration:b", "b edited");
    service->put_note({{"id", "inspiration:e"}, {"text", "from another device"}});
    std::string d_held = "inspiration:d";
    if (row.edited_elsewhere) {
      d_held = "d edited elsewhere";
      service->put_note({{"id", "inspiration:d"}, {"text", d_held}});
      here["inspiration:d"] = d_held;
    }
    if (row.damage == Damage::kEmptied) {
      write_bytes(store, "[]");
    } else {
      set_aside_then(app, store, [](const fs::path&, const fs::path&) {});
    }
    const Json restored = pass_on(app);
    EXPECT_EQ(restored["pendingOps"], 0) << restored.dump();
    here["inspiration:b"] = "b edited";
    here["inspiration:e"] = "from another device";
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              here);
    // The service was not told of the delete, and took the edit.
    EXPECT_EQ(service->note("inspiration:d").value_or(Json()).value("text", ""), d_held);
    EXPECT_EQ(service->note("inspiration:b").value_or(Json()).value("text", ""), "b edited");
    const Json quiet = pass_on(app);
    EXPECT_EQ(quiet["appliedChanges"], 0) << quiet.dump();
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              here);
  }
}

// The files a kill left between the two steps of an earlier release's note
// delete made while account "u" was not bound (another one was): "u"'s
// cache remembers the delete of `ids` (and dropped their copies), and
// nothing else took it, so the note store still holds them.
void delete_killed_after_remembering(const AppPaths& app, const std::vector<std::string>& ids,
                                     const std::function<void(const std::string&)>& remove) {
  const fs::path data = app.app_data_dir().value();
  const fs::path kept = data.parent_path() / "kept";
  fs::remove_all(kept);
  fs::copy(data, kept, fs::copy_options::recursive);
  for (const std::string& id : ids) remove(id);
  const fs::path cache = account_dir(app, "u").value() / "cache.json";
  const std::string remembered = read_whole_file(cache).value().value_or("");
  fs::remove_all(data);
  fs::rename(kept, data);
  write_bytes(cache, remembered);
}

// An earlier release's note delete killed after account "u"'s cache
// remembered it and before the note left the store (another account was
// bound; notes/cloud/note_delete_kill_test.cpp kills today's at every
// step): the notes are still there, the user never deleted them. Another
// account's sync reads the store, and the store is then lost in each way
// below before "u" syncs again: "u"'s sync drops none of them, brings back
// every note the service holds, and tells the service of no delete.
TEST_F(SyncPassTest, ADeleteKilledBeforeTheNoteLeftTheStoreDropsNothingWhenTheStoreIsLostLater) {
  using Damage = std::function<void(const AppPaths&, const fs::path& store)>;
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"store emptied", [](const AppPaths&, const fs::path& store) { write_bytes(store, "[]"); }},
      {"store damaged and set aside",
       [](const AppPaths& app, const fs::path& store) {
         set_aside_then(app, store, [](const fs::path&, const fs::path&) {});
       }},
      // Put back from a copy that holds every note but "b", so that only a
      // note the cache knows counts as lost.
      {"store put back without b",
       [](const AppPaths& app, const fs::path& store) {
         std::vector<Json> older = store::list_store(app, "local-inspirations").value();
         std::erase_if(older, [](const Json& n) { return n.value("id", "") == "inspiration:b"; });
         write_bytes(store, Json(older).dump());
       }},
  };
  int n = 0;
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    auto service = testing::FakeNoteService::start("tok").value();
    const AppPaths app = device("killed" + std::to_string(++n), *service);
    const fs::path store = store::local_store_path(app, "local-inspirations").value();
    for (const char* id : {"inspiration:a", "inspiration:b", "inspiration:c", "inspiration:d"}) {
      save_on(app, Json{{"id", id}, {"text", id}});
    }
    ASSERT_EQ(pass_on(app)["pendingOps"], 0);
    auto other = testing::FakeNoteService::start("tok").value();
    ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "v", other->base_url()).ok());
    delete_killed_after_remembering(app, {"inspiration:b", "inspiration:c"},
                                    [&](const std::string& id) { remove_on(app, id); });
    ASSERT_TRUE(local_on(app, "inspiration:b"));
    ASSERT_TRUE(load_cache(account_dir(app, "u").value()).unsent_deletes.contains("inspiration:b"));

    // The other account's sync is the store's next reader.
    const Json other_pass = pass_on(app);
    EXPECT_EQ(other_pass["error"], nullptr) << other_pass.dump();
    damage(app, store);
    ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "u", service->base_url()).ok());
    const Json restored = pass_on(app);
    EXPECT_EQ(restored["pendingOps"], 0) << restored.dump();
    const Texts all = {{"inspiration:a", "inspiration:a"},
                       {"inspiration:b", "inspiration:b"},
                       {"inspiration:c", "inspiration:c"},
                       {"inspiration:d", "inspiration:d"}};
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              all);
    EXPECT_EQ(service_texts(*service), all);
    EXPECT_TRUE(load_cache(account_dir(app, "u").value()).unsent_deletes.empty());
    // Nothing changes afterwards, and a later loss brings them back too.
    const Json quiet = pass_on(app);
    EXPECT_EQ(quiet["deletedChanges"], 0) << quiet.dump();
    write_bytes(store, "[]");
    EXPECT_EQ(pass_on(app)["pendingOps"], 0);
    EXPECT_EQ(texts_of(store::list_store(app, "local-inspirations").value_or(std::vector<Json>())),
              all);
  }
}

}  // namespace
}  // namespace kavro::notes::cloud
