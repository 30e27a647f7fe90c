// live/session_recovery_test.cpp
// Unsaved session folders: which are listed and in what order, how a folder
// is rebuilt into a session (duration, segments, flags) and refused, and
// what discarding may and may not delete.
#include "live/session_recovery.h"

#include <gtest/gtest.h>

#include "live/recorded_session_removal.h"
#include "live/recording_test_support.h"
#include "live/session_folder.h"
#include "live/session_save.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"

namespace kavro::live {
namespace {

using namespace test;

// Each test gets a fresh temporary app root, with base_ set to its recordings folder. The Result
// is dereferenced unchecked. Each test also gets a new manager and a fake clock.
class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() : paths_(AppPaths::under(dir_.path())) { base_ = *recordings_dir(paths_); }

  // A crashed session's folder: its manifest and a 1 s system track.
  fs::path unsaved(const std::string& folder, const std::string& id, const std::string& started) {
    // The manifest's provider is empty, and the manifest id may differ from the folder name, which
    // lets tests build mismatched folders.
    const fs::path f = base_ / folder;
    RecoveryManifest m{id, "title " + id, "en", "zh", started, std::nullopt};
    testing::write_file(f / "session.json", m.to_text());
    write_constant_wav(f / "system.wav", 16000, 1, 1, 3);
    return f;
  }

  void run_session(const std::string& id) {
    SessionInit init;
    init.session_id = id;
    // Asserts that no session was active yet. The published session then counts as running for the
    // listing and for discard.
    ASSERT_EQ(manager_.claim_or_current(), nullptr);
    manager_.publish(std::make_shared<LiveSession>(std::move(init)));
  }

  // Returns the listed sessionIds in order. A failed listing records a test failure and yields an
  // empty vector.
  std::vector<std::string> listed_ids() {
    Result<OrderedJson> list = live_translation_recoveries(manager_, paths_);
    EXPECT_TRUE(list.ok()) << list.error();
    std::vector<std::string> ids;
    if (list.ok()) {
      for (const auto& s : *list) ids.push_back(s["sessionId"]);
    }
    return ids;
  }

  testing::TempDir dir_;
  AppPaths paths_;
  fs::path base_;
  LiveTranslationManager manager_;
  testing::FakeClock clock_;
};

TEST_F(RecoveryTest, ListsUnsavedFoldersNewestFirst) {
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});  // no recordings folder yet
  unsaved("a", "a", "2026-03-01T08:00:00.000Z");
  unsaved("b", "b", "2026-03-02T08:00:00.000Z");
  // Folder "other" appears as "renamed", because rows take the manifest's id.
  unsaved("other", "renamed", "2026-03-01T09:00:00.000Z");  // listed under its manifest id
  // A manifest with neither mic.wav nor system.wav beside it is not listed.
  testing::write_file(base_ / "no-track" / "session.json",
                      RecoveryManifest{"no-track", "", "en", "zh", "2026", {}}.to_text());
  unsaved("bad", "bad", "x");
  // The rewritten manifest lacks startedAt, so it fails to read and the folder is skipped.
  testing::write_file(
      base_ / "bad" / "session.json",
      R"({"sessionId":"bad","title":"","sourceLanguage":"en","targetLanguage":"zh"})");
  unsaved("dup", "dup", "x");
  // A manifest with a duplicated key is also rejected and skipped.
  testing::write_file(base_ / "dup" / "session.json",
                      R"({"sessionId":"dup","sessionId":"dup","title":"","sourceLanguage":"en",)"
                      R"("targetLanguage":"zh","startedAt":"z"})");
  unsaved("saved", "saved", "2026-03-03T08:00:00.000Z");
  // A store value with this id makes record_exists report "saved" as already saved, which hides
  // it.
  ASSERT_TRUE(
      store::save_store_value(paths_, store::kRecordingStore, Json{{"id", "local:live:saved"}}).ok());
  // A plain file in the recordings folder is ignored because it is not a directory.
  testing::write_file(base_ / "stray-file", "x");

  Result<OrderedJson> list = live_translation_recoveries(manager_, paths_);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(
      list->dump(),
      R"([{"sessionId":"b","title":"title b","startedAt":"2026-03-02T08:00:00.000Z"},)"
      R"({"sessionId":"renamed","title":"title renamed","startedAt":"2026-03-01T09:00:00.000Z"},)"
      R"({"sessionId":"a","title":"title a","startedAt":"2026-03-01T08:00:00.000Z"}])");

  // A stopped session still being saved is neither listed nor discarded.
  ASSERT_TRUE(manager_.begin_saving("a"));
  // While "a" is being saved it leaves the list, discarding it gets kDiscardActiveMessage, and a
  // second begin_saving fails.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "renamed"}));
  EXPECT_EQ(live_translation_discard_recovery(manager_, paths_, "a").message(),
            kDiscardActiveMessage);
  EXPECT_FALSE(manager_.begin_saving("a"));
  manager_.end_saving("a");

  // The running session is left out; the others stay.
  run_session("b");
  // Only the running "b" drops out, and "a" returns once its save has ended.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"renamed", "a"}));
}

TEST_F(RecoveryTest, RebuildsTheSessionFromItsFolder) {
  const fs::path f = unsaved("r1", "r1", "2026-03-01T08:00:00.000Z");
  // The expected elapsed time of 12000 comes from the longest of these tracks, not from
  // master.wav.
  write_constant_wav(f / "master.wav", 48000, 2, 10, 1);
  write_constant_wav(f / "system.wav", 16000, 1, 12, 1);
  // The empty mic_raw.wav exists only to make dual_channel true.
  testing::write_file(f / "mic_raw.wav", "");
  // Segment a is final and should gain both final flags. Segment b is not final and keeps speaker
  // 1.
  testing::write_file(
      f / "segments.json",
      R"([{"id":"a","sessionId":"r1","epoch":3,"source":"mic","recognizedText":"hi","translatedText":"",)"
      R"("startMs":5,"isFinal":true},{"id":"b","sessionId":"r1","epoch":3,"source":"system",)"
      R"("recognizedText":"yo","translatedText":"","startMs":9,"endMs":null,"isFinal":false,"speaker":1}])");
  RecoveryManifest m{"r1", "T", "en", "zh", "2026-03-01T08:00:00.000Z", "volc"};
  testing::write_file(f / "session.json", m.to_text());

  bool called = false;
  Result<OrderedJson> out =
      recover_session(paths_, clock_, "r1", [&](const LiveSession& s) -> Result<OrderedJson> {
        called = true;
        EXPECT_EQ(s.session_id, "r1");
        EXPECT_EQ(s.title, "T");
        EXPECT_EQ(s.session_dir, f);
        EXPECT_EQ(s.elapsed_ms(), 12000u);
        EXPECT_TRUE(s.dual_channel);
        EXPECT_EQ(s.provider(), "volc");
        EXPECT_EQ(s.state(), kStopping);
        const std::vector<LiveSegment> segs = s.segments();
        EXPECT_EQ(segs.size(), 2u);
        if (segs.size() == 2) {
          EXPECT_TRUE(segs[0].recognized_final && segs[0].translated_final);
          EXPECT_FALSE(segs[1].recognized_final || segs[1].translated_final);
          EXPECT_EQ(segs[1].speaker, 1u);
        }
        return OrderedJson{{"ok", true}};
      });
  EXPECT_TRUE(called);
  ASSERT_TRUE(out.ok()) << out.error();

  // Empty tracks and an unreadable transcript: duration 0, no segments.
  const fs::path e = unsaved("r2", "r2", "t");
  write_constant_wav(e / "system.wav", 16000, 1, 0, 0);
  testing::write_file(e / "segments.json", "[{}]");
  ASSERT_TRUE(
      recover_session(paths_, clock_, "r2", [](const LiveSession& s) -> Result<OrderedJson> {
        EXPECT_EQ(s.elapsed_ms(), 0u);
        EXPECT_TRUE(s.segments().empty());
        EXPECT_FALSE(s.dual_channel);
        return OrderedJson();
      }).ok());

  // A folder whose manifest names another session cannot be saved by its own name.
  unsaved("r3", "elsewhere", "t");
  // The empty persist is never called because the mismatch is refused first. ".." is rejected
  // while the folder is being resolved.
  EXPECT_EQ(recover_session(paths_, clock_, "r3", {}).error(), kManifestMismatchMessage);
  EXPECT_EQ(recover_session(paths_, clock_, "..", {}).error(),
            "invalid live translation session id");
}

TEST_F(RecoveryTest, DiscardDeletesOnlyAnUnsavedFolderInside) {
  const fs::path f = unsaved("d1", "d1", "t");
  ASSERT_TRUE(live_translation_discard_recovery(manager_, paths_, "d1").ok());
  EXPECT_FALSE(fs::exists(f));
  // Discarding a folder that no longer exists still succeeds.
  EXPECT_TRUE(live_translation_discard_recovery(manager_, paths_, "d1").ok());  // gone already

  // A link to a folder outside is refused and the outside files stay.
  testing::TempDir outside;
  testing::write_file(outside / "keep.txt", "mine");
  // The link points outside the recordings folder. Both deletion paths refuse it with
  // kOutsideRecordingsMessage, and the outside file keeps its content.
  fs::create_directory_symlink(outside.path(), base_ / "link");
  EXPECT_EQ(live_translation_discard_recovery(manager_, paths_, "link").message(),
            kOutsideRecordingsMessage);
  EXPECT_EQ(remove_recorded_session(paths_, "link").message(), kOutsideRecordingsMessage);
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "mine");

  // Malformed ids are refused by both deletion paths, and the recordings folder itself survives.
  for (const char* bad : {".", "..", "a/b", ""}) {
    EXPECT_EQ(live_translation_discard_recovery(manager_, paths_, bad).message(),
              "invalid live translation session id");
    EXPECT_EQ(remove_recorded_session(paths_, bad).message(),
              "invalid live translation session id");
  }
  EXPECT_TRUE(fs::is_directory(base_));

  ASSERT_TRUE(
      store::save_store_value(paths_, store::kRecordingStore, Json{{"id", "local:live:s"}}).ok());
  // An id with a store record cannot be discarded.
  EXPECT_EQ(live_translation_discard_recovery(manager_, paths_, "s").message(),
            kAlreadySavedMessage);
  run_session("running");
  // Any running session blocks a discard, even one aimed at a different id.
  EXPECT_EQ(live_translation_discard_recovery(manager_, paths_, "other").message(),
            kDiscardActiveMessage);
}

}  // namespace
}  // namespace kavro::live
