// shell/recording_in_use_desk_test.cpp
// A stopped recording is in use until its save has ended: in the real
// kavro-desk with the real capture program on its synthetic input, clearing
// "recovery" at several moments between the stop and the end of the save, or
// saving a new vault setting meanwhile, leaves every session saved with its
// record and playback file, while the folder of a session that was never
// saved still goes.
#include <gtest/gtest.h>

#include <thread>

#include "audio/wav_inspect.h"
#include "shell/live_session_test_support.h"
#include "store/content_migration.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

class RecordingInUseDeskTest : public ::testing::Test {
 protected:
  Env synthetic_input() const {
    return Env{{"SONOTAP_INPUT", "synthetic"}, {"KAVRO_AEC", std::nullopt}};
  }
  fs::path recordings() const { return desk_recordings_dir(dir_.path()); }
  Json saved_record(const std::string& id) const { return stored_live_record(dir_.path(), id); }

  // Starts session `id`, lets it capture a second of audio (the 48 kHz
  // stereo master track), and stops it.
  void record_then_stop(RawControlClient& c, const std::string& id) {
    c.ok("live_translation_start", start_request(id, {"mic", "system"}));
    ASSERT_TRUE(c.wait_state("recording", 20s)) << id;
    const fs::path master = recordings() / id / "master.wav";
    ASSERT_TRUE(poll_until(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(master, ec);
          return !ec && size >= 44 + 48000 * 2 * 2;
        },
        30s))
        << id;
    EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr)) << id;
  }

  // The end of the save of `id`: it completed, with its record and a playback
  // file that reads as a WAV file.
  void expect_completed(RawControlClient& c, const std::string& id) {
    std::optional<Line> done = c.wait_live(
        [&](const Json& p) {
          return p.value("type", "") == "error" ||
                 (p.value("type", "") == "completed" && p["session"].value("sessionId", "") == id);
        },
        30s);
    ASSERT_TRUE(done) << id;
    ASSERT_EQ(done->json["payload"]["type"], "completed") << done->raw;
    const Json record = saved_record(id);
    ASSERT_TRUE(record.is_object()) << id;
    EXPECT_EQ(record["status"], "recorded");
    const fs::path playback = record["sourcePath"].get<std::string>();
    EXPECT_EQ(playback, done->json["payload"]["session"]["playbackPath"].get<std::string>());
    Result<audio_contract::wav::WavInfo> info = audio_contract::wav::inspect(playback);
    ASSERT_TRUE(info.ok()) << id << ": " << info.error();
    EXPECT_GE(info->data_len, 48000u * 4);
  }

  testing::TempDir dir_;
};

TEST_F(RecordingInUseDeskTest, ClearingRecoveryDuringASaveKeepsTheRecording) {
  LiveDesk desk(dir_, synthetic_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  // What a crashed session left behind: no record, so the first clearing takes it.
  const fs::path crashed = recordings() / "crashed";
  testing::write_file(crashed / "session.json", "{}");
  testing::write_file(crashed / "master.wav", std::string(4000, 'x'));

  // From right after the stop (the capture program still ending) to the
  // save's last steps (it begins 1.5 s after the capture program has ended).
  const std::vector<std::chrono::milliseconds> delays = {0ms, 300ms, 800ms, 1500ms};
  for (size_t i = 0; i < delays.size(); ++i) {
    const std::string id = "cleared-" + std::to_string(i);
    SCOPED_TRACE(id);
    record_then_stop(c, id);
    std::this_thread::sleep_for(delays[i]);
    EXPECT_EQ(c.ok("storage_clear", {{"category", "recovery"}}), Json(nullptr));
    if (i == 0) {
      EXPECT_FALSE(fs::exists(crashed));
    }
    // Kept whether it was still being saved or already saved.
    EXPECT_TRUE(fs::exists(recordings() / id / "session.json"));
    expect_completed(c, id);
  }
  // Saved sessions are finished ones: a clearing keeps them all.
  EXPECT_EQ(c.ok("storage_clear", {{"category", "recovery"}}), Json(nullptr));
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_TRUE(saved_record("cleared-" + std::to_string(i)).is_object()) << i;
  }
}

TEST_F(RecordingInUseDeskTest, VaultSettingIsRefusedUntilTheRecordingIsSaved) {
  LiveDesk desk(dir_, synthetic_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const fs::path vault = dir_ / "Vault";
  const Json setting{{"config", {{"enabled", true}, {"path", vault.string()}}}};

  record_then_stop(c, "moved");
  // Refused while the recording is saved: nothing moves from under the save.
  EXPECT_EQ(c.err("vault_config_save", setting), content_migration::kSavingRecordingRefusal);
  expect_completed(c, "moved");
  EXPECT_EQ(c.ok("vault_config_get"), Json::parse(R"({"enabled":false,"path":null})"));

  // Once saved, the same setting moves the finished session with its record.
  ASSERT_TRUE(c.command("vault_config_save", setting).json.contains("ok"));
  const Json record = saved_record("moved");
  ASSERT_TRUE(record.is_object());
  const fs::path playback = record["sourcePath"].get<std::string>();
  EXPECT_EQ(playback.parent_path(), vault / "Recordings" / "moved");
  EXPECT_TRUE(audio_contract::wav::inspect(playback).ok());
  EXPECT_FALSE(fs::exists(recordings() / "moved"));
}

}  // namespace
}  // namespace kavro::shell::test
