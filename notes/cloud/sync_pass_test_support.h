// notes/cloud/sync_pass_test_support.h
// The fixture of the sync pass tests: a bound account of a fresh
// installation against the stateful fake note service on loopback, with
// the note save and delete as the note commands do them, passes, other
// installations of the same account, and readers of the account files.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/local_changes.h"
#include "notes/cloud/loopback_options_test_support.h"
#include "notes/cloud/sync_pass.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_mirror.h"
#include "testing/fake_clock.h"
#include "testing/fake_note_service.h"
#include "testing/temp_dir.h"

namespace kavro::notes::cloud::test {

namespace fs = std::filesystem;

inline constexpr char kAudio[] = "RIFF\x24\0\0\0WAVEfmt audio bytes";
inline constexpr char kImage[] = "\x89PNG\r\n\x1a\n image bytes";

class SyncPassTest : public ::testing::Test {
 protected:
  SyncPassTest() : app_(AppPaths::under(dir_.path())) {}
  void SetUp() override {
    service_ = testing::FakeNoteService::start("tok").value();
    ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", service_->base_url()).ok());
    account_ = account_dir(app_, "u").value();
    content_ = vault::content_dir(app_, 0).value();
  }

  // What the note save does: the stored note (version and state as
  // stored) with its queued change in one commit, then the mirror.
  Json save(Json note) { return save_on(app_, std::move(note)); }
  Json save_on(const AppPaths& app, Json note) {
    clock_.advance(std::chrono::seconds(1));
    note["updatedAt"] = store::now(clock_);
    auto gate = lock_note_changes(app);
    EXPECT_TRUE(gate.ok());
    if (std::optional<Json> stored = local_on(app, note.value("id", ""))) {
      for (const char* key : {"version", "syncState"}) {
        if (stored->contains(key) && !note.contains(key)) note[key] = (*stored)[key];
      }
    }
    Json saved = store_note_change(app, clock_, note).value();
    gate->unlock();
    (void)vault::sync_journal(app, saved, clock_);
    return saved;
  }
  // The stored note with a new text, saved.
  Json edit_on(const AppPaths& app, const std::string& id, const std::string& text) {
    std::optional<Json> note = local_on(app, id);
    EXPECT_TRUE(note) << id;
    Json edited = note.value_or(Json{{"id", id}});
    edited["text"] = text;
    return save_on(app, edited);
  }
  void remove(const std::string& id) { remove_on(app_, id); }
  void remove_on(const AppPaths& app, const std::string& id) {
    auto gate = lock_note_changes(app);
    ASSERT_TRUE(gate.ok());
    ASSERT_TRUE(store_note_delete(app, clock_, id).ok());
  }
  // Another installation under `name`, bound to the same account of `service`.
  AppPaths device(const std::string& name, const testing::FakeNoteService& service) {
    const AppPaths app = AppPaths::under(dir_.path() / name);
    EXPECT_TRUE(inspiration_cloud_bind(app, clock_, "u", service.base_url()).ok());
    return app;
  }
  // Everything on disk, kept and put back: what a kill at that moment
  // leaves for the next start.
  void snapshot() {
    fs::remove_all(dir_.path() / "kept");
    fs::copy(dir_.path() / "data", dir_.path() / "kept", fs::copy_options::recursive);
  }
  void restore() {
    fs::remove_all(dir_.path() / "data");
    fs::copy(dir_.path() / "kept", dir_.path() / "data", fs::copy_options::recursive);
  }
  // The pass, killed right after the service took the first request that
  // matches: the files are those of that instant.
  void pass_killed_after(const std::string& method, const std::string& pattern) {
    service_->hold(method, pattern);
    std::thread running([&] { pass(); });
    service_->wait_held();
    snapshot();
    service_->release();
    running.join();
    restore();
  }
  // A save of note "inspiration:j" killed after its journal was written.
  void interrupted_save() {
    const Json note{{"id", "inspiration:j"}, {"text", "journaled"}};
    Json op{{"operationId", "op-j"},  {"kind", "create"}, {"entityId", "inspiration:j"},
            {"baseVersion", nullptr}, {"payload", note},  {"queuedAt", "t"},
            {"attempts", 0}};
    Json cached = note;
    cached["version"] = 0;
    cached["syncState"] = "local";
    ASSERT_TRUE(atomic_write(account_ / "commit.json",
                             Json{{"cache", {{"cursor", ""}, {"records", {cached}}}},
                                  {"ops", {op}},
                                  {"notes", {{"put", {note}}, {"remove", Json::array()}}}}
                                 .dump())
                    .ok());
  }
  void media(const std::string& folder, const std::string& file, std::string_view bytes) {
    media_on(app_, folder, file, bytes);
  }
  void media_on(const AppPaths& app, const std::string& folder, const std::string& file,
                std::string_view bytes) {
    ASSERT_TRUE(atomic_write(vault::content_dir(app, 0).value() / folder / file, bytes).ok());
  }
  Json pass() { return pass_on(app_); }
  Json pass_on(const AppPaths& app) {
    Result<Json> summary = sync_once(app, clock_, "tok", loopback_options());
    EXPECT_TRUE(summary.ok()) << summary.status().message();
    return summary.ok() ? *summary : Json();
  }
  // "METHOD target" of every request since the last call.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    const auto all = service_->requests();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
    seen_ = all.size();
    return out;
  }
  std::optional<Json> local(const std::string& id) { return local_on(app_, id); }
  std::optional<Json> local_on(const AppPaths& app, const std::string& id) {
    return store::get_store_value(app, "local-inspirations", id).value();
  }
  std::vector<Json> ops() { return load_ops(account_); }
  Json status() {
    return Json::parse(read_whole_file(account_ / "status.json").value().value_or("{}"));
  }
  size_t journal_files() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "data" / "vault" / "Journal", ec)) {
      n += e.path().extension() == ".md";
    }
    return n;
  }
  static Json summary(size_t applied, size_t deleted, int conflicts, size_t pending, Json paused,
                      Json error, const std::string& cursor) {
    return Json{{"submitted", applied},   {"appliedChanges", applied}, {"deletedChanges", deleted},
                {"conflicts", conflicts}, {"pendingOps", pending},     {"paused", paused},
                {"error", error},         {"cursor", cursor}};
  }

  testing::TempDir dir_;
  AppPaths app_;
  testing::FakeClock clock_;
  std::unique_ptr<testing::FakeNoteService> service_;
  fs::path account_;
  fs::path content_;
  size_t seen_ = 0;
};

}  // namespace kavro::notes::cloud::test
