// live/session_reprocess_test.cpp
// Re-processing a saved dual-channel recording with the real capture
// program, and every way it can fail without losing what the recording
// had; discarding a saved recording.
#include "live/session_reprocess.h"

#include <gtest/gtest.h>

#include "audio/wav_inspect.h"
#include "live/playback_file.h"
#include "live/recorded_session_removal.h"
#include "live/recording_test_support.h"
#include "live/session_folder.h"
#include "live/session_recovery.h"
#include "live/session_save.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"

namespace kavro::live {
namespace {

using namespace test;
using namespace std::chrono_literals;

// ReprocessTest builds session folder s1 with raw tracks, processed tracks, a master track, a
// manifest, a playback file and a matching record. It then drives run_reprocess with either the
// real capture program or shell scripts placed in the resource folder. snapshot() maps each file
// name in the folder to its bytes, so comparing snapshots shows that a failed run restores every
// file and leaves no aside or staged copy. The failure cases run in sequence and share the folder
// and the script, which later cases replace or remove. The discard tests use a fresh data
// directory and a LiveTranslationManager to check removal, the limits on which paths it touches,
// and refusals while a recording is in use.
class ReprocessTest : public ::testing::Test {
 protected:
  // The session folder comes from session_folder for id s1, which the record id local:live:s1
  // matches, and the fake clock starts at a fixed midnight so updatedAt can be predicted.
  ReprocessTest()
      : paths_(dir_.path() / "data", dir_.path() / "resources", std::nullopt),
        clock_(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) {
    fs::create_directories(dir_.path() / "resources");
    folder_ = *session_folder(paths_, "s1");
    write_constant_wav(folder_ / "mic_raw.wav", 48000, 1, 2, 1000);
    write_constant_wav(folder_ / "system_raw.wav", 48000, 2, 2, 500);
    // The processed and master tracks hold the constants 7, 8 and 9, so a rewritten track shows up
    // as a changed sample.
    write_constant_wav(folder_ / "mic_processed.wav", 16000, 1, 2, 7);
    write_constant_wav(folder_ / "system.wav", 16000, 1, 2, 8);
    write_constant_wav(folder_ / "master.wav", 48000, 2, 2, 9);
    // Plain-text contents make a restored manifest or playback file recognizable byte for byte.
    testing::write_file(folder_ / "tracks.json", "old manifest");
    testing::write_file(folder_ / "play.wav", "old playback");
    EXPECT_TRUE(store::save_store_value(paths_, store::kRecordingStore,
                                        Json{{"id", "local:live:s1"},
                                             {"sourcePath", (folder_ / "play.wav").string()},
                                             {"updatedAt", "2026-01-01T00:00:00.000Z"},
                                             {"error", "old"}})
                    .ok());
  }

  // A stand-in capture program (a shell script) in the resource folder.
  void script(const std::string& body) {
    // The file is named sonotap, which the lookup expects, and owner_all makes it executable.
    const fs::path p = dir_.path() / "resources" / "sonotap";
    testing::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      // The map is keyed by file name, so a leftover .reprocess-old or .reprocess.tmp file shows
      // up as an extra key.
      out[e.path().filename()] = testing::read_file(e.path());
    }
    return out;
  }

  Result<Json> run(bool aec = true) {
    ReprocessOptions o;
    o.aec = aec;
    // A 20 s deadline keeps a hung script from stalling the test for the default 300 s.
    o.child_deadline = 20s;
    return run_reprocess(paths_, clock_, folder_, "local:live:s1", o);
  }

  testing::TempDir dir_;
  AppPaths paths_;
  testing::FakeClock clock_;
  fs::path folder_;
};

TEST_F(ReprocessTest, RealCaptureProgramRewritesTheProcessedTracks) {
  // Links the built program into the resource folder so the lookup finds it.
  fs::create_symlink(fs::path(KAVRO_SONOTAP_DIR) / "sonotap",
                     dir_.path() / "resources" / "sonotap");
  const std::string mic_raw = testing::read_file(folder_ / "mic_raw.wav");
  const std::string system_raw = testing::read_file(folder_ / "system_raw.wav");
  // The 5000 ms advance appears as the 00:00:05.000 time in updatedAt.
  clock_.advance(5000ms);
  Result<Json> record = run();
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ((*record)["error"], nullptr);
  EXPECT_EQ((*record)["updatedAt"], "2026-03-01T00:00:05.000Z");
  ASSERT_TRUE((*record)["trackManifest"].is_object()) << *record;
  EXPECT_TRUE((*record)["aecDegraded"].is_boolean());
  // Reprocessing reads the raw tracks and never rewrites them.
  EXPECT_EQ(testing::read_file(folder_ / "mic_raw.wav"), mic_raw);
  EXPECT_EQ(testing::read_file(folder_ / "system_raw.wav"), system_raw);
  Result<audio_contract::wav::WavInfo> play = audio_contract::wav::inspect(folder_ / "play.wav");
  ASSERT_TRUE(play.ok()) << play.error();
  // The playback file is built as 48 kHz stereo here, matching master.wav.
  EXPECT_EQ(play->sample_rate, 48000u);
  EXPECT_EQ(play->channels, 2);
  // The sample at index 100 no longer holds the fixture's 7, so the child really rewrote the
  // track.
  EXPECT_NE(samples_of(folder_ / "mic_processed.wav").at(100), 7);
  // The substring check covers both the aside suffix and the staging suffix.
  for (const auto& [name, bytes] : snapshot()) {
    EXPECT_EQ(name.find(".reprocess"), std::string::npos) << name;
  }
}

TEST_F(ReprocessTest, FailuresLeaveTheRecordingAsItWas) {
  const auto before = snapshot();
  // This copy is compared at the end, so it shows that no case in between patched the record.
  const Json record_before =
      *store::get_store_value(paths_, store::kRecordingStore, "local:live:s1").value();

  // No capture program in the resource folder: its lookup's message, which
  // names the folder.
  EXPECT_EQ(run().error(), "The capture program sonotap was not found in " +
                               (dir_.path() / "resources").string());
  // The lookup fails before anything is moved, so the folder is untouched.
  EXPECT_EQ(snapshot(), before);

  // A run that writes nothing; the flag follows KAVRO_AEC.
  const fs::path args = dir_.path() / "args";
  // The script records its arguments and exits 5 without writing. The failure comes from the
  // missing mic_processed.wav, not from the exit code.
  script("echo \"$@\" > '" + args.string() + "'\nexit 5\n");
  EXPECT_EQ(run(true).error(), kReprocessFailedMessage);
  EXPECT_EQ(testing::read_file(args), "--process " + folder_.string() + " --aec\n");
  EXPECT_EQ(snapshot(), before);
  // With aec false, --aec drops out of the arguments.
  EXPECT_EQ(run(false).error(), kReprocessFailedMessage);
  EXPECT_EQ(testing::read_file(args), "--process " + folder_.string() + "\n");

  // A run that writes only a broken file: the playback build fails.
  script("printf x > '" + (folder_ / "mic_processed.wav").string() + "'\n");
  // The one-byte file passes the existence check, but the playback build rejects it.
  EXPECT_EQ(run().error(), kNoCapturedAudioMessage);
  EXPECT_EQ(snapshot(), before);

  // Raw tracks without audio: the program is not even looked for.
  fs::remove(dir_.path() / "resources" / "sonotap");
  const std::string raw = testing::read_file(folder_ / "mic_raw.wav");
  write_constant_wav(folder_ / "mic_raw.wav", 48000, 1, 0, 0);
  EXPECT_EQ(run().error(), kReprocessFailedMessage);
  // The test changed the raw track itself, so it puts it back before comparing.
  testing::write_file(folder_ / "mic_raw.wav", raw);
  EXPECT_EQ(snapshot(), before);

  // A single-source recording has no raw tracks.
  fs::remove(folder_ / "system_raw.wav");
  EXPECT_EQ(run().error(), kNoRawTracksMessage);
  EXPECT_EQ(*store::get_store_value(paths_, store::kRecordingStore, "local:live:s1").value(),
            record_before);
}

TEST(DiscardRecording, RemovesRecordAndFolderButNeverOutside) {
  testing::TempDir dir;
  AppPaths paths = AppPaths::under(dir.path());
  LiveTranslationManager manager;
  const fs::path base = *recordings_dir(paths);
  testing::write_file(base / "s1" / "master.wav", "x");
  ASSERT_TRUE(
      store::save_store_value(paths, store::kRecordingStore, Json{{"id", "local:live:s1"}}).ok());
  // Discarding removes both the folder and the record.
  ASSERT_TRUE(live_translation_discard(manager, paths, "s1").ok());
  EXPECT_FALSE(fs::exists(base / "s1"));
  EXPECT_FALSE(store::get_store_value(paths, store::kRecordingStore, "local:live:s1")->has_value());
  // An id with neither a record nor a folder is still a success.
  EXPECT_TRUE(live_translation_discard(manager, paths, "never").ok());

  testing::TempDir outside;
  testing::write_file(outside / "keep.wav", "mine");
  // A folder entry that links outside the recordings directory is refused, and the outside file
  // survives.
  fs::create_directory_symlink(outside.path(), base / "link");
  EXPECT_EQ(live_translation_discard(manager, paths, "link").message(), kOutsideRecordingsMessage);
  EXPECT_EQ(testing::read_file(outside / "keep.wav"), "mine");
  // "." and ".." fail id validation, so the recordings directory itself is never removed.
  for (const char* bad : {".", ".."}) {
    EXPECT_EQ(live_translation_discard(manager, paths, bad).message(),
              "invalid live translation session id");
  }
  EXPECT_TRUE(fs::is_directory(base));

  SessionInit init;
  init.session_id = "live";
  ASSERT_EQ(manager.claim_or_current(), nullptr);
  // A published session with id live blocks discarding that id only; another id is still
  // discarded.
  manager.publish(std::make_shared<LiveSession>(std::move(init)));
  EXPECT_EQ(live_translation_discard(manager, paths, "live").message(), kDiscardActiveMessage);
  EXPECT_TRUE(live_translation_discard(manager, paths, "other").ok());
}

// A recording whose folder is saved or re-processed keeps its record and its
// folder, by either way of deleting it; the refusal says which it is.
TEST(DiscardRecording, ARecordingInUseIsKeptAndTheRefusalSaysWhy) {
  testing::TempDir dir;
  AppPaths paths = AppPaths::under(dir.path());
  LiveTranslationManager manager;
  const fs::path folder = *recordings_dir(paths) / "s1";
  // Each case pairs one way of claiming the folder with the refusal message that claim must
  // produce.
  struct Case {
    const char* use;
    bool (LiveTranslationManager::*begin)(const std::string&);
    const char* refusal;
  };
  const Case cases[] = {
      {"being saved", &LiveTranslationManager::begin_saving, kDiscardActiveMessage},
      {"being re-processed", &LiveTranslationManager::begin_reprocessing,
       kDeleteWhileReprocessingMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    testing::write_file(folder / "master.wav", "x");
    ASSERT_TRUE(
        store::save_store_value(paths, store::kRecordingStore, Json{{"id", "local:live:s1"}}).ok());
    // Either kind of claim blocks both begin_saving and begin_reprocessing.
    ASSERT_TRUE((manager.*c.begin)("s1"));
    EXPECT_FALSE(manager.begin_saving("s1"));
    EXPECT_FALSE(manager.begin_reprocessing("s1"));
    EXPECT_EQ(live_translation_discard(manager, paths, "s1").message(), c.refusal);
    // Both ways of deleting give the same refusal.
    EXPECT_EQ(remove_recorded_session_not_in_use(manager, paths, "s1").message(), c.refusal);
    EXPECT_TRUE(fs::exists(folder / "master.wav"));
    EXPECT_TRUE(
        store::get_store_value(paths, store::kRecordingStore, "local:live:s1")->has_value());
    EXPECT_TRUE(manager.sessions_in_use().contains("s1"));  // clearing keeps it too
    // end_saving releases the claim whichever begin took it, after which the discard goes through.
    manager.end_saving("s1");
    EXPECT_TRUE(live_translation_discard(manager, paths, "s1").ok());
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace kavro::live
