// shell/commands_store_test.cpp
// The local data store's commands called through the dispatcher, as the page
// calls them: the wiring of their arguments, their answers (member order
// included), where they run and what they reach (the secret store of the
// App, the live session's state, the page's events).
#include "shell/commands_store.h"

#include <gtest/gtest.h>

#include "shell/commands_secrets.h"
#include "shell/commands_storage.h"
#include "shell/dispatcher_test_fixture.h"
#include "store/content_migration.h"
#include "store/record_store.h"
#include "store/secrets.h"
#include "store/secrets_file.h"
#include "store/storage_reveal_fake.h"
#include "store/vault_config.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;

// A session in the live slot, as a running recording leaves it.
std::shared_ptr<live::LiveSession> running_session(const std::string& id) {
  live::SessionInit init;
  init.session_id = id;
  return std::make_shared<live::LiveSession>(std::move(init));
}
using kavro::testing::write_file;

class StoreCommandsTest : public DispatcherTest {
 protected:
  StoreCommandsTest() {
    EXPECT_TRUE(install_store_bodies(table_, clock_).ok());
    EXPECT_TRUE(install_secret_bodies(table_, services_.store).ok());
    EXPECT_TRUE(install_storage_bodies(table_, &revealer_).ok());
  }

  fs::path data() const { return temp_.path() / "data"; }

  // A secret command's answer, which comes from the blocking pool.
  Result<Json> secret_call(const std::string& name, Json args) {
    return Result<Json>(call_waiting(name, std::move(args)).answer);
  }

  // The store file of `store` under the application data.
  fs::path store_file(const char* store) const { return data() / store / "index.json"; }

  storage::RecordingFolderRevealer revealer_;
};

TEST_F(StoreCommandsTest, VaultConfigGetAnswersTheDefaultThenTheSavedSetting) {
  Result<Json> fresh = call("vault_config_get", Json::object());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, Json::parse(R"({"enabled":false,"path":null})"));

  ASSERT_TRUE(vault::write_vault_config(app_.paths(), {true, "~/Notes"}).ok());
  Result<Json> saved = call("vault_config_get", Json::object());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, Json::parse(R"({"enabled":true,"path":"~/Notes"})"));
}

TEST_F(StoreCommandsTest, VaultDefaultPathIsInDocuments) {
  Result<Json> path = call("vault_default_path", Json::object());
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (temp_.path() / "Documents" / "Kavro知识库").string());
}

// The front-end's secrets round trip through the App's one secret store, here
// the owner-only file; the core's own accounts stay out of reach.
TEST_F(StoreCommandsTest, SecretsRoundTripThroughTheFileStore) {
  // Before start-up opened the store, the commands fail as an unreachable store.
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "api"}}).error(),
            "Couldn't access platform secure storage: the secret store is not open");

  const fs::path folder = data() / "secrets";
  ASSERT_TRUE(services_.store.set_secret_store(std::make_unique<secrets::SecretStore>(
      std::make_unique<secrets::SecretFileBackend>(folder))));

  // The Secret Service may wait for its prompt: the bodies answer from the
  // blocking pool, never from the caller's thread.
  EXPECT_TRUE(call_waiting("secure_get_secret", Json{{"account", "api"}}).from_other_thread);
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "api"}}).value(), Json(nullptr));
  EXPECT_EQ(
      secret_call("secure_set_secret", Json{{"account", "api"}, {"value", "s3cr3t-ä"}}).value(),
      Json(nullptr));
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "api"}}).value(), "s3cr3t-ä");

  // The secret map: entries in name order, compact, read whole.
  EXPECT_EQ(
      secret_call("secure_update_vault_entry", Json{{"account", "kavro_token"}, {"value", "t"}})
          .value(),
      Json(nullptr));
  EXPECT_EQ(secret_call("secure_update_vault_entry", Json{{"account", "kavro_api"}, {"value", "a"}})
                .value(),
            Json(nullptr));
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "kavro_secrets_v1"}}).value(),
            R"({"kavro_api":"a","kavro_token":"t"})");
  // A null or absent value removes the entry; the last one removes the item.
  EXPECT_TRUE(
      secret_call("secure_update_vault_entry", Json{{"account", "kavro_api"}, {"value", nullptr}})
          .ok());
  EXPECT_TRUE(secret_call("secure_update_vault_entry", Json{{"account", "kavro_token"}}).ok());
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "kavro_secrets_v1"}}).value(),
            Json(nullptr));

  EXPECT_EQ(secret_call("secure_delete_secret", Json{{"account", "api"}}).value(), Json(nullptr));
  EXPECT_EQ(secret_call("secure_get_secret", Json{{"account", "api"}}).value(), Json(nullptr));

  struct Refusal {
    const char* command;
    Json args;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"secure_get_secret", Json{{"account", "kavro_webdav_password"}},
       "Account kavro_webdav_password is reserved for the program"},
      {"secure_set_secret", Json{{"account", "kavro_feishu_app_secret"}, {"value", "x"}},
       "Account kavro_feishu_app_secret is reserved for the program"},
      {"secure_set_secret", Json{{"account", ""}, {"value", "x"}},
       "Attribute user is invalid: cannot be empty"},
      {"secure_set_secret", Json{{"account", "api"}},
       "invalid args `value` for command `secure_set_secret`: command secure_set_secret missing "
       "required key value"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(secret_call(r.command, r.args).error(), r.text) << r.command << " " << r.args.dump();
  }
  // Nothing of a secret is left in the file once every entry is gone.
  EXPECT_EQ(read_file(folder / "secrets.json").find("s3cr3t"), std::string::npos);
}

// The usage report runs on the blocking pool and keeps its members in the
// order the page reads them.
TEST_F(StoreCommandsTest, StorageUsageAnswersFromTheBlockingPoolInItsMemberOrder) {
  write_file(data() / "reports" / "r.md", std::string(1000, 'r'));
  write_file(data() / "logs" / "kavro-2025-01-31.log", std::string(10, 'l'));
  write_file(data() / "local-transcriptions" / "index.json", "[]");

  WaitedAnswer waited = call_waiting("storage_usage", Json::object());
  ASSERT_TRUE(waited.answer.ok()) << waited.answer.error();
  EXPECT_TRUE(waited.from_other_thread);
  const OrderedJson& report = *waited.answer;
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalBytes", "freeBytes", "categories"}));
  EXPECT_EQ(report["categories"].dump(),
            R"([{"id":"stt","bytes":0},{"id":"inspirations","bytes":0},)"
            R"({"id":"recovery","bytes":0},{"id":"transcriptions","bytes":2},)"
            R"({"id":"vault","bytes":0},{"id":"reports","bytes":1000},{"id":"logs","bytes":10}])");
  EXPECT_EQ(report["totalBytes"], 1012);
  EXPECT_TRUE(report["freeBytes"].is_number_unsigned());
}

// Clearing "recovery" keeps the folders of the session that records now, of
// a stopped one whose recording is being saved, and of finished sessions, and
// answers null; it too runs on the blocking pool.
TEST_F(StoreCommandsTest, StorageClearKeepsTheFoldersOfSessionsInUse) {
  const fs::path recordings = data() / "live-translations" / "recovery";
  write_file(recordings / "live" / "mic.wav", "x");
  write_file(recordings / "saving" / "mic.wav", "xy");
  write_file(recordings / "finished" / "mic.wav", "x");
  write_file(recordings / "abandoned" / "mic.wav", "xyz");
  // Each a session's folder: it holds session.json (empty here, so that the
  // bytes freed are the tracks').
  for (const char* session : {"live", "saving", "finished", "abandoned"}) {
    write_file(recordings / session / "session.json", "");
  }
  ASSERT_TRUE(
      store::write_array(store_file("local-transcriptions"), {Json{{"id", "local:live:finished"}}})
          .ok());
  states_.live_translation().publish(running_session("saving"));
  ASSERT_EQ(states_.live_translation().take_for_saving()->session_id, "saving");
  states_.live_translation().publish(running_session("live"));

  WaitedAnswer waited = call_waiting("storage_clear", Json{{"category", "recovery"}});
  ASSERT_TRUE(waited.answer.ok()) << waited.answer.error();
  EXPECT_EQ(*waited.answer, OrderedJson(nullptr));
  EXPECT_TRUE(waited.from_other_thread);
  EXPECT_TRUE(fs::exists(recordings / "live"));
  EXPECT_TRUE(fs::exists(recordings / "saving" / "mic.wav"));
  EXPECT_TRUE(fs::exists(recordings / "finished"));
  EXPECT_FALSE(fs::exists(recordings / "abandoned"));

  // A save that failed leaves an unfinished session: the next clearing takes it.
  states_.live_translation().end_saving("saving");
  waited = call_waiting("storage_clear", Json{{"category", "recovery"}});
  ASSERT_TRUE(waited.answer.ok()) << waited.answer.error();
  EXPECT_EQ(*waited.answer, OrderedJson(nullptr));
  EXPECT_FALSE(fs::exists(recordings / "saving"));
  EXPECT_TRUE(fs::exists(recordings / "live"));

  EXPECT_EQ(call_waiting("storage_clear", Json{{"category", "stt"}}).answer.error(),
            "Storage category cannot be cleared: stt");
}

TEST_F(StoreCommandsTest, StorageRevealShowsTheCategorysFolder) {
  EXPECT_EQ(*call_waiting("storage_reveal", Json{{"category", "logs"}}).answer,
            OrderedJson(nullptr));
  EXPECT_EQ(call_waiting("storage_reveal", Json{{"category", "foo"}}).answer.error(),
            "Unknown storage category: foo");
  EXPECT_EQ(revealer_.revealed(), (std::vector<fs::path>{fs::canonical(data() / "logs")}));
}

// Saving the vault setting moves the user's content, so it is refused while a
// live session records or is being saved: nothing moves and the setting stays. Afterwards the
// same save moves the content and rewrites the records, off the event loop.
TEST_F(StoreCommandsTest, VaultConfigSaveIsRefusedDuringALiveSession) {
  const fs::path session = data() / "live-translations" / "recovery" / "s1";
  write_file(session / "mic.wav", "wav");
  ASSERT_TRUE(store::write_array(
                  store_file("local-transcriptions"),
                  {Json{{"id", "local:live:s1"}, {"sourcePath", (session / "mic.wav").string()}}})
                  .ok());
  const fs::path vault = temp_.path() / "Vault";
  const Json save{{"config", {{"enabled", true}, {"path", vault.string()}}}};

  states_.live_translation().publish(running_session("s2"));
  WaitedAnswer refused = call_waiting("vault_config_save", save);
  EXPECT_EQ(refused.answer.error(), content_migration::kLiveRecordingRefusal);
  EXPECT_TRUE(fs::exists(session / "mic.wav"));
  EXPECT_EQ(call("vault_config_get", Json::object()).value(),
            Json::parse(R"({"enabled":false,"path":null})"));

  // Stopped, its recording is being saved: its folder must not move from
  // under the save.
  ASSERT_TRUE(states_.live_translation().take_for_saving());
  refused = call_waiting("vault_config_save", save);
  EXPECT_EQ(refused.answer.error(), content_migration::kSavingRecordingRefusal);
  EXPECT_TRUE(fs::exists(session / "mic.wav"));

  states_.live_translation().end_saving("s2");
  WaitedAnswer saved = call_waiting("vault_config_save", save);
  ASSERT_TRUE(saved.answer.ok()) << saved.answer.error();
  EXPECT_TRUE(saved.from_other_thread);
  EXPECT_EQ(saved.answer->dump(),
            OrderedJson::parse(R"({"enabled":true,"path":")" + vault.string() + R"("})").dump());
  EXPECT_EQ(read_file(vault / "Recordings" / "s1" / "mic.wav"), "wav");
  Result<std::vector<Json>> records = store::read_array(store_file("local-transcriptions"));
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ((*records)[0]["sourcePath"], (vault / "Recordings" / "s1" / "mic.wav").string());
}

// A batch of notes: one progress event per note from the batch's task, the
// summary in its member order; a note may also come as the array of its
// three members. (How failures of single notes are counted is the store's.)
TEST_F(StoreCommandsTest, VaultWriteNotesReportsProgressAndItsSummary) {
  const fs::path vault = temp_.path() / "Vault";
  ASSERT_TRUE(vault::write_vault_config(app_.paths(), {true, vault.string()}).ok());

  auto out = std::make_shared<std::vector<Result<Json>>>();
  framework::Invocation invocation;
  invocation.command = "vault_write_notes";
  invocation.payload = Json::parse(
      R"({"notes":[{"fileId":"n1","title":"Plan","markdown":"# Plan\n"},)"
      R"(["n2","Notes","b"],{"fileId":"n3","title":"Plan","markdown":"p3","extra":1}]})");
  invocation.window = "main";
  std::optional<OrderedJson> summary;
  invocation.reply = [&summary](Result<OrderedJson> r) {
    ASSERT_TRUE(r.ok()) << r.error();
    summary = *r;
  };
  ASSERT_TRUE(handler_(std::move(invocation)));
  EXPECT_FALSE(summary) << "an asynchronous command answers from its task";
  app_.async_queue().run_all();
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 3u);
  EXPECT_EQ(summary->begin().key(), "written");
  EXPECT_EQ(summary->dump(), R"({"written":3,"failed":0,"errors":[]})");

  const auto events = app_.emitted();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "vault-sync-progress");
    EXPECT_EQ(events[i].second["done"], i + 1);
    EXPECT_EQ(events[i].second["total"], 3);
  }
  EXPECT_EQ(events[1].second["title"], "Notes");
  EXPECT_EQ(read_file(vault / "Plan.md"), "# Plan\n");
  EXPECT_EQ(read_file(vault / "Notes.md"), "b");
  EXPECT_EQ(read_file(vault / "Plan-n3.md"), "p3");
}

TEST_F(StoreCommandsTest, NotesAreWrittenReadAndRemovedByTheirId) {
  const fs::path vault = temp_.path() / "Vault";
  // With the vault off, writing fails and reading answers null.
  const Json note{{"note", {{"fileId", "n1"}, {"title", "a/b: c?"}, {"markdown", "m"}}}};
  EXPECT_EQ(call("vault_write_note", note).error(), "Local vault is disabled");
  EXPECT_EQ(call("vault_read_note", Json{{"fileId", "n1"}}).value(), Json(nullptr));

  ASSERT_TRUE(vault::write_vault_config(app_.paths(), {true, vault.string()}).ok());
  EXPECT_EQ(call("vault_write_note", note).value(), Json(nullptr));
  EXPECT_EQ(read_file(vault / "ab c.md"), "m");
  EXPECT_EQ(call("vault_read_note", Json{{"fileId", "n1"}}).value(), "m");
  EXPECT_EQ(call("vault_remove_note", Json{{"fileId", "n1"}}).value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(vault / "ab c.md"));
  EXPECT_EQ(call("vault_read_note", Json{{"fileId", "n1"}}).value(), Json(nullptr));
}

TEST_F(StoreCommandsTest, MalformedNotesAreRefusedBeforeAnythingIsWritten) {
  const fs::path vault = temp_.path() / "Vault";
  ASSERT_TRUE(vault::write_vault_config(app_.paths(), {true, vault.string()}).ok());
  struct Refusal {
    const char* command;
    const char* payload;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"vault_write_note", R"({})",
       "invalid args `note` for command `vault_write_note`: command vault_write_note missing "
       "required key note"},
      {"vault_write_note", R"({"note":{"fileId":"n1","markdown":"m"}})",
       "invalid args `note` for command `vault_write_note`: missing field `title`"},
      {"vault_write_note", R"({"note":{"fileId":"n1","title":7,"markdown":"m"}})",
       "invalid args `note` for command `vault_write_note`: invalid type for `title`: expected a "
       "string"},
      {"vault_write_note", R"({"note":["n1","t"]})",
       "invalid args `note` for command `vault_write_note`: invalid length 2, expected 3 "
       "elements"},
      {"vault_write_note", R"({"note":"n1"})",
       "invalid args `note` for command `vault_write_note`: invalid type: string \"n1\", expected "
       "struct VaultNote"},
      {"vault_write_notes", R"({"notes":{"fileId":"n1"}})",
       "invalid args `notes` for command `vault_write_notes`: invalid type: map, expected a "
       "sequence"},
      {"vault_write_notes", R"({"notes":[{"fileId":"n1","title":"t","markdown":"m"},3]})",
       "invalid args `notes` for command `vault_write_notes`: invalid type: integer `3`, "
       "expected struct VaultNote"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(call(r.command, Json::parse(r.payload)).error(), r.text) << r.payload;
  }
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_TRUE(app_.emitted().empty());
}

}  // namespace
}  // namespace kavro::shell
