// shell/damaged_note_sync_desk_test.cpp
// The real kavro-desk (--headless, control socket) bound to the fake cloud
// note service, with the note store or the account binding damaged in each
// way below while the program was stopped: after a restart the damage is
// said (by the first sync for the note store, by the status, with the
// copy's path, for the binding), and after two syncs the device holds every
// note the service holds, a change queued before the damage included, and
// the service lost none. So too when the notes' listing met the damaged
// store first and the user removed the copy it named before the syncs. A
// note store whose notes became rows without a string id is not set aside:
// the notes come back the same way, and those rows stay. And
// notes nobody deleted (a delete killed halfway while no account or another
// one was bound, this release's or an earlier one's) are not dropped when
// the store is lost before their account syncs.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>

#include "notes/cloud/cloud_state.h"
#include "shell/live_session_test_support.h"
#include "testing/fake_note_service.h"

namespace kavro::shell::test {
namespace {

constexpr char kNoteToken[] = "damaged-note-sync-token";

// The set-aside copies of `file` in its folder.
std::vector<fs::path> set_aside_copies_of(const fs::path& file) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().native().starts_with(file.filename().native() + ".corrupt-")) {
      copies.push_back(entry.path());
    }
  }
  return copies;
}

// Whether a row of the note store is a note a command can reach by its id.
bool keyed(const Json& row) {
  return row.is_object() && row.contains("id") && row["id"].is_string();
}

// The notes' texts by id (rows without a string id left out): as the
// program lists them, and as the service keeps them.
std::map<std::string, std::string> listed_texts(RawControlClient& c) {
  std::map<std::string, std::string> out;
  for (const Json& note : c.ok("inspiration_list")) {
    if (keyed(note)) out[note["id"]] = note.value("text", "");
  }
  return out;
}
std::map<std::string, std::string> service_texts(const testing::FakeNoteService& service) {
  std::map<std::string, std::string> out;
  for (const auto& [id, note] : service.notes()) out[id] = note.value("text", "");
  return out;
}

// The application-data folder of the installation in `dir`, and its note store.
fs::path app_data(const fs::path& dir) { return dir / "home" / "data" / "com.kavro.tolvimark"; }
fs::path note_store(const fs::path& dir) {
  return app_data(dir) / "local-inspirations" / "index.json";
}

void stop_desk(LiveDesk& desk) {
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(std::chrono::seconds(60)), 0) << desk.child().err_text();
}

enum class NoteSyncFile { kNoteStore, kBinding };

// One installation in step with the service (four notes), a fifth note
// saved and an edit of the first queued, the
// program stopped; then `file` is damaged with `bytes`, another device
// adds a note, and the program starts again. With `copy_removed` the
// note store is met by the listing, and its copy removed. With `rows_kept`
// the bytes are rows without a string id, which the note store keeps.
void damage_and_restore(NoteSyncFile damaged, const std::string& bytes, bool copy_removed = false,
                        bool rows_kept = false) {
  auto started = testing::FakeNoteService::start(kNoteToken);
  ASSERT_TRUE(started.ok()) << started.error();
  testing::FakeNoteService& service = **started;
  testing::TempDir dir;
  const fs::path data = app_data(dir.path());
  const Json sync_args{{"token", kNoteToken}};
  {
    LiveDesk desk(desk_binary(), dir, {}, "before");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    c.ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", service.base_url()}});
    for (const char* id : {"inspiration:one", "inspiration:two", "inspiration:three"}) {
      c.ok("inspiration_save",
           {{"inspiration", {{"id", id}, {"text", std::string("text of ") + id}}}});
    }
    c.ok("inspiration_save", {{"inspiration", {{"id", "inspiration:four"}, {"text", "four"}}}});
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    ASSERT_EQ(first["error"], nullptr) << first.dump();
    ASSERT_EQ(service.notes().size(), 4u);
    // Queued, not yet sent: an edit and a new note.
    Json one = c.ok("inspiration_list");
    for (Json& note : one) {
      if (note.value("id", "") != "inspiration:one") continue;
      note["text"] = "edited here before the damage";
      c.ok("inspiration_save", {{"inspiration", note}});
    }
    c.ok("inspiration_save", {{"inspiration", {{"id", "inspiration:five"}, {"text", "five"}}}});
    EXPECT_EQ(c.ok("inspiration_cloud_status")["pendingOps"], 2);
    stop_desk(desk);
  }
  const fs::path file = damaged == NoteSyncFile::kNoteStore
                            ? note_store(dir.path())
                            : data / "inspiration-cloud" / "active-account.json";
  ASSERT_TRUE(fs::exists(file));
  testing::write_file(file, bytes);
  service.put_note({{"id", "inspiration:elsewhere"}, {"text", "from another device"}});

  LiveDesk desk(desk_binary(), dir, {}, "after");
  ASSERT_TRUE(desk.connect()) << desk.child().err_text();
  RawControlClient& c = desk.client();
  if (damaged == NoteSyncFile::kBinding) {
    // The page's status: unbound, naming the copy, which holds the bytes.
    const Json status = c.ok("inspiration_cloud_status");
    EXPECT_EQ(status["bound"], false) << status.dump();
    const std::vector<fs::path> copies = set_aside_copies_of(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(status["damagedCopy"], copies[0].string()) << status.dump();
    EXPECT_EQ(testing::read_file(copies[0]), bytes);
    EXPECT_EQ(c.ok("inspiration_cloud_sync", sync_args), (Json{{"skipped", "unbound"}}));
    EXPECT_EQ(c.ok("inspiration_cloud_status")["damagedCopy"], copies[0].string());
    // Bound again as the page asks: the copy is no longer named.
    const Json bound =
        c.ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", service.base_url()}});
    EXPECT_EQ(bound["bound"], true);
    EXPECT_FALSE(bound.contains("damagedCopy")) << bound.dump();
    EXPECT_EQ(bound["pendingOps"], 2) << bound.dump();
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(first["error"], nullptr) << first.dump();
  } else if (rows_kept) {
    // No damage to say: nothing is set aside.
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(first["error"], nullptr) << first.dump();
    EXPECT_TRUE(set_aside_copies_of(file).empty());
  } else if (copy_removed) {
    // The listing is the store's first reader: it fails naming the copy,
    // which the user removes.
    const Json listed = c.command("inspiration_list").json;
    const std::vector<fs::path> copies = set_aside_copies_of(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(listed.value("err", "").find("preserved as " + copies[0].string()), std::string::npos)
        << listed.dump();
    fs::remove(copies[0]);
    EXPECT_EQ(c.ok("inspiration_list"), Json::array());
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(first["error"], nullptr) << first.dump();
    EXPECT_TRUE(set_aside_copies_of(file).empty());
  } else {
    // The first sync is the store's first reader: it says so, naming the
    // copy, which holds the bytes.
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    const std::vector<fs::path> copies = set_aside_copies_of(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::read_file(copies[0]), bytes);
    const Json said = first.is_object() ? first.value("error", Json()) : Json();
    EXPECT_TRUE(said.is_string() && said.get<std::string>().find(
                                        "preserved as " + copies[0].string()) != std::string::npos)
        << first.dump();
  }
  const Json second = c.ok("inspiration_cloud_sync", sync_args);
  EXPECT_EQ(second["error"], nullptr) << second.dump();
  EXPECT_EQ(second["pendingOps"], 0) << second.dump();

  // Every note the service holds, the queued edit and the new note sent.
  const std::map<std::string, std::string> held = service_texts(service);
  EXPECT_EQ(held.size(), 6u);
  EXPECT_EQ(held.at("inspiration:one"), "edited here before the damage");
  EXPECT_EQ(held.at("inspiration:five"), "five");
  EXPECT_EQ(listed_texts(c), held);
  if (rows_kept) {
    Json unkeyed = Json::array();
    for (const Json& row : Json::parse(testing::read_file(file))) {
      if (!keyed(row)) unkeyed.push_back(row);
    }
    EXPECT_EQ(unkeyed, Json::parse(bytes));
  }
  const Json status = c.ok("inspiration_cloud_status");
  for (const auto& [id, state] : status["recordStates"].items()) EXPECT_EQ(state, "synced") << id;
  // After a restart all are there still, and a third sync changes nothing.
  stop_desk(desk);
  LiveDesk again(desk_binary(), dir, {}, "again");
  ASSERT_TRUE(again.connect()) << again.child().err_text();
  EXPECT_EQ(listed_texts(again.client()), held);
  const Json third = again.client().ok("inspiration_cloud_sync", sync_args);
  EXPECT_EQ(third["appliedChanges"], 0) << third.dump();
  EXPECT_EQ(third["deletedChanges"], 0) << third.dump();
  EXPECT_EQ(service_texts(service), held);
}

struct NoteSyncDamage {
  const char* name;
  std::string bytes;
};

const NoteSyncDamage kNoteStoreDamage[] = {
    {"empty file", ""},
    {"garbage", "this is not JSON at all \x01\x02"},
    {"invalid UTF-8", "[{\"id\": \"inspiration:one\", \"text\": \"\xFF\xFE\"}]"},
};

TEST(DamagedNoteSyncDesk, ANoteStoreSetAsideIsRestoredFromTheService) {
  for (const NoteSyncDamage& kind : kNoteStoreDamage) {
    SCOPED_TRACE(kind.name);
    damage_and_restore(NoteSyncFile::kNoteStore, kind.bytes);
  }
}

TEST(DamagedNoteSyncDesk, NotesThatBecameRowsWithoutAnIdAreRestoredBesideThem) {
  damage_and_restore(NoteSyncFile::kNoteStore, R"([{"id": 1, "text": "one"}, "two"])",
                     /*copy_removed=*/false, /*rows_kept=*/true);
}

TEST(DamagedNoteSyncDesk, ANoteStoreSetAsideIsRestoredWhenTheUserRemovedTheCopy) {
  for (const NoteSyncDamage& kind : kNoteStoreDamage) {
    SCOPED_TRACE(kind.name);
    damage_and_restore(NoteSyncFile::kNoteStore, kind.bytes, /*copy_removed=*/true);
  }
}

TEST(DamagedNoteSyncDesk, ABindingSetAsideIsSaidUntilTheAccountIsBoundAgain) {
  const NoteSyncDamage kinds[] = {
      {"empty file", ""},
      {"garbage", "this is not JSON at all \x01\x02"},
      {"wrong types", R"({"userId": 7, "apiBase": ["x"], "verifiedAt": null})"},
      {"invalid UTF-8", "{\"userId\": \"u\xFF\", \"apiBase\": \"x\", \"verifiedAt\": \"t\"}"},
  };
  for (const NoteSyncDamage& kind : kinds) {
    SCOPED_TRACE(kind.name);
    damage_and_restore(NoteSyncFile::kBinding, kind.bytes);
  }
}

// Four notes in step with the service and a delete of a fifth queued; the
// note store then loses its notes while the program runs, in each way
// below. One sync brings back every note the service holds and sends the
// queued delete; a note the user deletes afterwards stays deleted, and a
// later sync changes nothing.
TEST(DamagedNoteSyncDesk, NotesTheStoreLostComeBackAtOneSyncWhateverTheSetAsideRecordSays) {
  using Damage = std::function<void(RawControlClient&, const fs::path& store)>;
  // The listing meets the damaged store first and sets it aside; then the
  // copy goes, and the hidden record of set-asides is treated as told.
  const auto set_aside_then = [](RawControlClient& c, const fs::path& store,
                                 const std::function<void(const fs::path&)>& on_record) {
    testing::write_file(store, "not JSON \x01");
    EXPECT_NE(c.command("inspiration_list").json.value("err", ""), "");
    for (const fs::path& copy : set_aside_copies_of(store)) fs::remove(copy);
    on_record(store.parent_path() / ".index.json.set-asides");
  };
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"set aside, copy and record removed",
       [&](RawControlClient& c, const fs::path& store) {
         set_aside_then(c, store, [](const fs::path& record) { fs::remove(record); });
       }},
      {"set aside, copy removed, record emptied",
       [&](RawControlClient& c, const fs::path& store) {
         set_aside_then(c, store, [](const fs::path& record) { testing::write_file(record, ""); });
       }},
      {"set aside, copy removed, record a directory",
       [&](RawControlClient& c, const fs::path& store) {
         set_aside_then(c, store, [](const fs::path& record) {
           fs::remove(record);
           fs::create_directory(record);
         });
       }},
      {"store emptied",
       [](RawControlClient&, const fs::path& store) { testing::write_file(store, "[]"); }},
      {"store removed", [](RawControlClient&, const fs::path& store) { fs::remove(store); }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    auto started = testing::FakeNoteService::start(kNoteToken);
    ASSERT_TRUE(started.ok()) << started.error();
    testing::FakeNoteService& service = **started;
    testing::TempDir dir;
    const fs::path store = note_store(dir.path());
    const Json sync_args{{"token", kNoteToken}};
    LiveDesk desk(desk_binary(), dir, {}, "lost");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    c.ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", service.base_url()}});
    for (const char* id : {"inspiration:one", "inspiration:two", "inspiration:three",
                           "inspiration:four", "inspiration:gone"}) {
      c.ok("inspiration_save", {{"inspiration", {{"id", id}, {"text", std::string("of ") + id}}}});
    }
    ASSERT_EQ(c.ok("inspiration_cloud_sync", sync_args)["error"], nullptr);
    c.ok("inspiration_delete", {{"id", "inspiration:gone"}});
    ASSERT_EQ(c.ok("inspiration_cloud_status")["pendingOps"], 1);

    damage(c, store);
    EXPECT_EQ(c.ok("inspiration_list"), Json::array());
    const Json first = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(first["error"], nullptr) << first.dump();
    EXPECT_EQ(first["pendingOps"], 0) << first.dump();
    const std::map<std::string, std::string> held = service_texts(service);
    EXPECT_EQ(held.size(), 4u);
    EXPECT_FALSE(held.contains("inspiration:gone"));
    EXPECT_EQ(listed_texts(c), held);

    c.ok("inspiration_delete", {{"id", "inspiration:two"}});
    EXPECT_EQ(c.ok("inspiration_cloud_sync", sync_args)["pendingOps"], 0);
    const Json later = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(later["appliedChanges"], 0) << later.dump();
    EXPECT_EQ(later["deletedChanges"], 0) << later.dump();
    EXPECT_EQ(service.notes().size(), 3u);
    EXPECT_FALSE(service.note("inspiration:two"));
    EXPECT_EQ(listed_texts(c), service_texts(service));
    stop_desk(desk);
  }
}

// A note deleted while no account was bound, the account bound again and
// in step, an edit queued; then the note store loses its notes in each way
// below while the program runs. One sync brings back the other notes with
// the edit and a note another device added, and not the deleted one, which
// the service still holds (it was not told).
TEST(DamagedNoteSyncDesk, ANoteDeletedWhileUnboundStaysDeletedWhenTheStoreLosesItsNotes) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"store emptied", "[]"}, {"store damaged", "not JSON \x01"}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto started = testing::FakeNoteService::start(kNoteToken);
    ASSERT_TRUE(started.ok()) << started.error();
    testing::FakeNoteService& service = **started;
    testing::TempDir dir;
    const fs::path store = note_store(dir.path());
    const Json sync_args{{"token", kNoteToken}};
    const Json bind{{"userId", "u"}, {"apiBase", service.base_url()}};
    LiveDesk desk(desk_binary(), dir, {}, "unbound");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    c.ok("inspiration_cloud_bind", bind);
    for (const char* id : {"inspiration:a", "inspiration:b", "inspiration:c", "inspiration:d"}) {
      c.ok("inspiration_save", {{"inspiration", {{"id", id}, {"text", id}}}});
    }
    ASSERT_EQ(c.ok("inspiration_cloud_sync", sync_args)["error"], nullptr);
    c.ok("inspiration_cloud_unbind");
    c.ok("inspiration_delete", {{"id", "inspiration:d"}});
    c.ok("inspiration_cloud_bind", bind);
    ASSERT_EQ(c.ok("inspiration_cloud_sync", sync_args)["error"], nullptr);
    std::map<std::string, std::string> here = {{"inspiration:a", "inspiration:a"},
                                               {"inspiration:b", "inspiration:b"},
                                               {"inspiration:c", "inspiration:c"}};
    EXPECT_EQ(listed_texts(c), here);
    for (Json& note : c.ok("inspiration_list")) {
      if (note.value("id", "") != "inspiration:b") continue;
      note["text"] = "b edited";
      c.ok("inspiration_save", {{"inspiration", note}});
    }
    service.put_note({{"id", "inspiration:e"}, {"text", "from another device"}});

    testing::write_file(store, bytes);
    const Json restored = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(restored["pendingOps"], 0) << restored.dump();
    here["inspiration:b"] = "b edited";
    here["inspiration:e"] = "from another device";
    EXPECT_EQ(listed_texts(c), here);
    EXPECT_EQ(service.note("inspiration:d").value_or(Json()).value("text", ""), "inspiration:d");
    EXPECT_EQ(service.note("inspiration:b").value_or(Json()).value("text", ""), "b edited");
    stop_desk(desk);
  }
}

// Accounts "u" and "v", each on a note service of its own, and the four
// notes the tests below keep in step with "u", in an installation in `dir`.
struct FourNotesWithU {
  std::unique_ptr<testing::FakeNoteService> service;  // "u"'s
  std::unique_ptr<testing::FakeNoteService> other;    // "v"'s
  testing::TempDir dir;
  const fs::path data = app_data(dir.path());
  const Json sync_args{{"token", kNoteToken}};
  const std::map<std::string, std::string> all = {{"inspiration:n1", "n1"},
                                                  {"inspiration:n2", "n2"},
                                                  {"inspiration:n3", "n3"},
                                                  {"inspiration:n4", "n4"}};

  // Both services started, or a test failure.
  bool start() {
    auto u = testing::FakeNoteService::start(kNoteToken);
    auto v = testing::FakeNoteService::start(kNoteToken);
    EXPECT_TRUE(u.ok() && v.ok()) << u.error() << v.error();
    if (!u.ok() || !v.ok()) return false;
    service = std::move(u).value();
    other = std::move(v).value();
    return true;
  }
  Json bind_u() const { return {{"userId", "u"}, {"apiBase", service->base_url()}}; }
  Json bind_v() const { return {{"userId", "v"}, {"apiBase", other->base_url()}}; }

  // A desk binds "u", saves the four notes and syncs them; then binds "v"
  // (`then_v`) or none, does `then`, and is stopped.
  void put_in_step(bool then_v, const std::function<void(RawControlClient&)>& then = nullptr) {
    LiveDesk desk(desk_binary(), dir, {}, "before");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    c.ok("inspiration_cloud_bind", bind_u());
    for (const auto& [id, text] : all) {
      c.ok("inspiration_save", {{"inspiration", {{"id", id}, {"text", text}}}});
    }
    ASSERT_EQ(c.ok("inspiration_cloud_sync", sync_args)["error"], nullptr);
    ASSERT_EQ(service_texts(*service), all);
    if (then_v) {
      c.ok("inspiration_cloud_bind", bind_v());
    } else {
      c.ok("inspiration_cloud_unbind");
    }
    if (then) then(c);
    stop_desk(desk);
  }

  // With "u" bound: its second sync ends in step, every note is listed,
  // and its service keeps all four.
  void expect_every_note_back(RawControlClient& c) const {
    c.ok("inspiration_cloud_sync", sync_args);
    const Json second = c.ok("inspiration_cloud_sync", sync_args);
    EXPECT_EQ(second["error"], nullptr) << second.dump();
    EXPECT_EQ(second["pendingOps"], 0) << second.dump();
    EXPECT_EQ(listed_texts(c), all);
    EXPECT_EQ(service_texts(*service), all);
  }
};

// Four notes in step with account "u"; then, with no account or another
// one bound, a delete of two of them is killed after "u"'s cache
// remembered it and before the notes left the store, as an earlier release
// could be (the files that kill leaves are put in place while the program
// is stopped). The user still sees the two notes: nobody deleted them. The
// store is read (the notes listed, or the other account's sync), then
// damaged or emptied before "u" syncs again: "u"'s syncs bring back every
// note, the two included, and the service keeps all four.
TEST(DamagedNoteSyncDesk, ADeleteKilledBeforeTheNotesLeftTheStoreDropsNothingAtALaterStoreLoss) {
  enum class Bound { kNone, kOther, kItself };
  const struct {
    const char* name;
    Bound bound;  // when the store is read and damaged
    bool listed;  // the notes listed (else the other account's sync reads the store)
    std::string bytes;
  } cases[] = {
      {"none bound, listed, store emptied", Bound::kNone, true, "[]"},
      {"none bound, listed, store damaged", Bound::kNone, true, "not JSON \x01"},
      {"another bound, listed, store damaged", Bound::kOther, true, "not JSON \x01"},
      {"another bound, its sync, store damaged", Bound::kOther, false, "not JSON \x01"},
      {"bound again, listed, store damaged", Bound::kItself, true, "not JSON \x01"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FourNotesWithU fixture;
    ASSERT_TRUE(fixture.start());
    const fs::path kept = fixture.dir.path() / "kept";
    const fs::path u_cache = fixture.data / "inspiration-cloud" / "accounts" /
                             notes::cloud::account_key("u") / "cache.json";
    ASSERT_NO_FATAL_FAILURE(
        fixture.put_in_step(row.bound == Bound::kOther, [&](RawControlClient& c) {
          fs::copy(fixture.data, kept, fs::copy_options::recursive);
          c.ok("inspiration_delete", {{"id", "inspiration:n2"}});
          c.ok("inspiration_delete", {{"id", "inspiration:n3"}});
        }));
    // What the kill leaves: "u"'s cache as the deletes wrote it, every
    // other file as it was before them.
    const std::string remembered = testing::read_file(u_cache);
    ASSERT_NE(remembered.find("unsentDeletes"), std::string::npos);
    fs::remove_all(fixture.data);
    fs::rename(kept, fixture.data);
    testing::write_file(u_cache, remembered);

    LiveDesk desk(desk_binary(), fixture.dir, {}, "after");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    if (row.bound == Bound::kItself) c.ok("inspiration_cloud_bind", fixture.bind_u());
    if (row.listed) {
      EXPECT_EQ(listed_texts(c), fixture.all);
    } else {
      EXPECT_EQ(c.ok("inspiration_cloud_sync", fixture.sync_args)["error"], nullptr);
    }
    testing::write_file(note_store(fixture.dir.path()), row.bytes);
    if (row.bound != Bound::kItself) c.ok("inspiration_cloud_bind", fixture.bind_u());
    fixture.expect_every_note_back(c);
    stop_desk(desk);
  }
}

// Four notes in step with account "u"; then, with no account bound or
// another one, deletes of two of them, the program killed as it puts in
// place the first file by which the notes leave the store (the note store
// itself; the other account's commit journal): the user still sees the
// two fixture. The store is then damaged while the program is down, and "u"
// syncs before anything lists the notes: every note is back, and the
// service keeps all four.
TEST(DamagedNoteSyncDesk,
     ADeleteKilledAsItRemovesTheNotesDropsNothingWhenTheStoreIsLostBeforeAList) {
  enum class Bound { kNone, kOther };
  const struct {
    const char* name;
    Bound bound;
  } cases[] = {
      {"none bound, killed as the store is written", Bound::kNone},
      {"another bound, killed as its commit journal is written", Bound::kOther},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FourNotesWithU fixture;
    ASSERT_TRUE(fixture.start());
    ASSERT_NO_FATAL_FAILURE(fixture.put_in_step(row.bound == Bound::kOther));
    const fs::path kill_at = row.bound == Bound::kNone
                                 ? note_store(fixture.dir.path())
                                 : fixture.data / "inspiration-cloud" / "accounts" /
                                       notes::cloud::account_key("v") / "commit.json";
    const Env killed_there{
        {"LD_PRELOAD", KAVRO_BINARY_DIR "/testing/kill_shim/libkavro_kill_at_rename.so"},
        {"KAVRO_KILL_AT_RENAME_TO", kill_at.string()}};
    for (const std::string n : {"n2", "n3"}) {
      LiveDesk desk(desk_binary(), fixture.dir, killed_there, "delete-" + n);
      ASSERT_TRUE(desk.connect()) << desk.child().err_text();
      const Line answer = desk.client().command("inspiration_delete", {{"id", "inspiration:" + n}});
      EXPECT_FALSE(answer.json.contains("ok")) << answer.raw;
      EXPECT_EQ(desk.child().wait_exit(), 128 + SIGKILL);
    }
    testing::write_file(note_store(fixture.dir.path()), "not JSON \x01");

    LiveDesk desk(desk_binary(), fixture.dir, {}, "after");
    ASSERT_TRUE(desk.connect()) << desk.child().err_text();
    RawControlClient& c = desk.client();
    c.ok("inspiration_cloud_bind", fixture.bind_u());
    fixture.expect_every_note_back(c);
    stop_desk(desk);
  }
}

}  // namespace
}  // namespace kavro::shell::test
