// shell/live_recording_desk_test.cpp
// Saved live recordings in the real kavro-desk over its control socket, with
// the real capture program on its file input: the save after a stop, the
// playback file served with ranges, the marks after upload, re-processing,
// and recovery after the capture program and the desk were killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "audio/wav_inspect.h"
#include "base/http_client.h"
#include "base/process.h"
#include "live/saved_record_commands.h"
#include "live/session_recovery.h"
#include "live/session_reprocess.h"
#include "shell/live_session_test_support.h"
#include "testing/frozen_mount.h"
#include "testing/require_tools.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
namespace wav = audio_contract::wav;

class LiveRecordingDeskTest : public ToneInputDeskTest {
 protected:
  fs::path data() const { return desk_data_dir(dir_.path()); }
  fs::path recordings() const { return desk_recordings_dir(dir_.path()); }
  Json record(const std::string& id) const { return stored_live_record(dir_.path(), id); }

  std::set<std::string> files_in(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  }

  // Waits until the session's capture has written a second of audio (the
  // master track at 48 kHz, 16-bit, at most two channels), so a recovery
  // finds more than half a second whatever the machine's load.
  static bool wait_recorded(const fs::path& folder) {
    return poll_until(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(folder / "master.wav", ec);
          return !ec && size >= 44 + 48000 * 2 * 2;
        },
        30s);
  }
  // True while `pid` runs: it exists and is not a zombie.
  static bool process_alive(pid_t pid) {
    const std::string stat = read_proc_file(pid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
  }

  // The longest capture track, in milliseconds.
  static uint64_t longest_track_ms(const fs::path& folder) {
    uint64_t longest = 0;
    for (const char* name : {"master.wav", "mic_processed.wav", "mic.wav", "system.wav"}) {
      Result<wav::WavInfo> info = wav::inspect(folder / name);
      if (!info.ok() || info->channels == 0) continue;
      const uint64_t frames = info->data_len / (info->channels * info->bits_per_sample / 8);
      longest = std::max<uint64_t>(longest, frames * 1000 / info->sample_rate);
    }
    return longest;
  }

  // The lines of an end without the orderly close, which a child process of
  // the program's writes: they may land just after the program has gone.
  void expect_end_logged() {
    EXPECT_TRUE(poll_until([&] {
      const std::string log = desk_log_text(data());
      return log.find("the program ends without its orderly close") != std::string::npos &&
             log.find("Asked the live recording's capture program to end (SIGTERM)") !=
                 std::string::npos;
    })) << desk_log_text(data());
  }

  static void expect_valid_headers(const fs::path& folder) {
    for (const char* track :
         {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"}) {
      Result<wav::WavInfo> info = wav::inspect(folder / track);
      ASSERT_TRUE(info.ok()) << track << ": " << info.error();
      EXPECT_EQ(info->declared_data_len, info->data_len) << track;
    }
  }
};

// A quit by signal during a recording stops the capture, saves the record and
// then ends the program with exit code 0; the saved playback file plays.
TEST_F(LiveRecordingDeskTest, SigtermDuringARecordingSavesItBeforeTheProgramEnds) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("q1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  ASSERT_TRUE(wait_recorded(recordings() / "q1"));

  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(30s), std::optional<int>(0)) << desk.child().err_text();
  const Json saved = record("q1");
  ASSERT_TRUE(saved.is_object()) << desk.child().err_text();
  EXPECT_EQ(saved["status"], "recorded");
  const fs::path playback = saved["sourcePath"].get<std::string>();
  EXPECT_EQ(playback.parent_path(), recordings() / "q1");
  Result<wav::WavInfo> info = wav::inspect(playback);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->declared_data_len, info->data_len);
  EXPECT_GE(info->data_len, 48000u * 4);  // at least the second waited for
}

// The same while the main thread is held, as a toolkit waiting on a session
// bus that never answers holds it: the event loop never begins the orderly
// end, and the program still ends with code 0, its capture program asked to
// end, so the tracks are closed whole. The recording stays an unsaved
// session, which the next start offers to recover.
TEST_F(LiveRecordingDeskTest, SigtermWithTheMainThreadHeldLeavesTheTracksWhole) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("h1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  ASSERT_TRUE(wait_recorded(recordings() / "h1"));
  const std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(c.seam("hold_main_thread").json.value("ok", Json("<not ok>")), Json(nullptr));

  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0)) << desk.child().err_text();
  expect_end_logged();
  // Whoever adopted the capture program may reap it late: its exit counts.
  ASSERT_TRUE(poll_until([&] { return !process_alive(children[0]); }, 30s));
  expect_valid_headers(recordings() / "h1");
}

// The data folder's file system hangs (frozen) while a recording runs and the
// main thread is held: SIGTERM still ends the program, since its end waits
// on no file, though the log folder is in the frozen folder. Linux keeps a
// process whose thread is inside a write to a frozen file system (no signal
// ends it), so the program's own end must not write there. Once the folder
// is thawed the capture program closes its tracks, the end's log lines land,
// and the next start offers the recording for recovery.
TEST_F(LiveRecordingDeskTest, SigtermEndsTheProgramWhileItsDataFolderIsFrozen) {
  KAVRO_REQUIRE_FREEZABLE_MOUNT();
  Result<std::unique_ptr<testing::FrozenMount>> mount =
      testing::FrozenMount::make(dir_ / "data.img", dir_.path() / "home" / "data");
  ASSERT_TRUE(mount.ok()) << mount.error();
  testing::FrozenMount& folder = **mount;
  LiveDesk desk(dir_, file_input());
  // Thawed before the desk's own clean-up waits for it, whatever failed.
  struct ThawFirst {
    testing::FrozenMount& folder;
    ~ThawFirst() { (void)folder.thaw(); }
  } const thaw_first{folder};
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("z1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  ASSERT_TRUE(wait_recorded(recordings() / "z1"));
  // The writes of the program's start are done: the meeting detector's first
  // look is logged, and the recording card's watcher has read its store
  // (making its folder). From here on a recording writes through the capture
  // program only.
  ASSERT_TRUE(poll_until([&] {
    return desk_log_text(data()).find("Meeting detector disabled") != std::string::npos &&
           fs::exists(data() / "recording-card");
  })) << desk_log_text(data());
  const std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(c.seam("hold_main_thread").json.value("ok", Json("<not ok>")), Json(nullptr));

  ASSERT_TRUE(folder.freeze().ok());
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(60s), std::optional<int>(0))
      << "the program did not end while its data folder was frozen";
  EXPECT_TRUE(poll_until([&] {
    return desk.child().err_text().find("the program ends without its orderly close") !=
           std::string::npos;
  })) << desk.child().err_text();

  ASSERT_TRUE(folder.thaw().ok());
  expect_end_logged();
  // Whoever adopted the capture program may reap it late: its exit counts.
  ASSERT_TRUE(poll_until([&] { return !process_alive(children[0]); }));
  expect_valid_headers(recordings() / "z1");

  LiveDesk next(desk_binary(), dir_, file_input(), "next");
  ASSERT_TRUE(next.connect());
  const Json offered = next.client().ok("live_translation_recoveries");
  ASSERT_TRUE(offered.is_array()) << offered;
  std::vector<std::string> ids;
  for (const Json& session : offered) ids.push_back(session.value("sessionId", ""));
  EXPECT_EQ(ids, std::vector<std::string>{"z1"}) << offered;
  EXPECT_TRUE(record("z1").is_null());
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(LiveRecordingDeskTest, StopSavesARecordThatPlaysAndCanBeReprocessed) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("s1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  ASSERT_TRUE(wait_recorded(recordings() / "s1"));

  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  ASSERT_TRUE(c.wait_state("stopping", 5s));
  std::optional<Line> idle = c.wait_state("idle", 20s);
  ASSERT_TRUE(idle);
  std::optional<Line> done =
      c.wait_live([](const Json& p) { return p.value("type", "") != "state"; }, 20s);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->json["payload"]["type"], "completed") << done->raw;
  const Json session = done->json["payload"]["session"];
  EXPECT_EQ(session["sessionId"], "s1");
  EXPECT_EQ(session["recordId"], "local:live:s1");
  const std::string url = session["playbackUrl"];
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("local%3Alive%3As1"), std::string::npos) << url;
  EXPECT_TRUE(session.contains("tracks")) << session;
  EXPECT_EQ(session["segments"], Json::array());

  // The playback file: 48 kHz stereo (a copy of master.wav) with a valid header.
  const fs::path folder = recordings() / "s1";
  const fs::path playback = session["playbackPath"].get<std::string>();
  EXPECT_EQ(playback.parent_path(), folder);
  Result<wav::WavInfo> info = wav::inspect(playback);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->declared_data_len, info->data_len);
  // The duration is the capture program's active clock, which starts before
  // its input hands on the first buffer; on a loaded machine that start alone
  // has taken over half a second. The band separates "the length of this
  // recording" from a duration that is missing or counts something else.
  const uint64_t file_ms = info->data_len / 4 * 1000 / 48000;
  EXPECT_GE(file_ms, 1000u);
  EXPECT_NEAR(static_cast<double>(session["durationMs"].get<uint64_t>()),
              static_cast<double>(file_ms), 3000);
  EXPECT_TRUE(fs::exists(folder / "transcript.json"));
  EXPECT_EQ(file_bytes(folder / "timeline.jsonl"), "");

  Json saved = record("s1");
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["title"], "Weekly sync");
  EXPECT_EQ(saved["status"], "recorded");
  EXPECT_EQ(saved["engine"], "ilivedata_rtvt");
  EXPECT_EQ(saved["syncStatus"], "pending");
  EXPECT_EQ(saved["sourcePath"], playback.string());
  EXPECT_TRUE(saved["trackManifest"].is_object()) << saved;

  // A media element's range request.
  HttpClient http;
  HttpRequest get;
  get.url = url;
  get.headers = {{"Range", "bytes=0-43"}};
  Result<HttpResponse> ranged = http.fetch(get);
  ASSERT_TRUE(ranged.ok()) << ranged.error();
  EXPECT_EQ(ranged->head.status, 206);
  EXPECT_EQ(ranged->body, file_bytes(playback).substr(0, 44));

  // Re-processing from the raw tracks: they stay byte for byte.
  const std::string mic_raw = file_bytes(folder / "mic_raw.wav");
  const std::string system_raw = file_bytes(folder / "system_raw.wav");
  Json updated = c.ok("live_translation_reprocess", {{"sessionId", "s1"}});
  EXPECT_EQ(updated["error"], nullptr);
  EXPECT_NE(updated["updatedAt"], saved["updatedAt"]);
  EXPECT_TRUE(updated["trackManifest"].is_object()) << updated;
  EXPECT_EQ(updated["aecDegraded"].is_boolean(), true);
  EXPECT_EQ(file_bytes(folder / "mic_raw.wav"), mic_raw);
  EXPECT_EQ(file_bytes(folder / "system_raw.wav"), system_raw);
  EXPECT_TRUE(wav::inspect(playback).ok());
  for (const auto& name : files_in(folder)) {
    EXPECT_EQ(name.find(".reprocess"), std::string::npos) << name;
  }

  // After the upload: the 16 kHz working tracks go, nothing else.
  std::set<std::string> before = files_in(folder);
  EXPECT_EQ(
      c.ok("live_translation_set_cloud_file_id", {{"sessionId", "s1"}, {"cloudFileId", "f1"}}),
      Json(nullptr));
  EXPECT_EQ(c.ok("live_translation_finalize_local", {{"sessionId", "s1"}, {"synced", true}}),
            Json(nullptr));
  before.erase("mic.wav");
  before.erase("system.wav");
  before.erase("mic_processed.wav");
  EXPECT_EQ(files_in(folder), before);
  EXPECT_EQ(record("s1")["syncStatus"], "synced");
  EXPECT_EQ(record("s1")["cloudFileId"], "f1");
  EXPECT_EQ(c.err("live_translation_finalize_local", {{"sessionId", "nope"}, {"synced", true}}),
            live::kLiveRecordNotFoundMessage);
  EXPECT_EQ(
      c.err("live_translation_set_cloud_file_id", {{"sessionId", "nope"}, {"cloudFileId", "x"}}),
      live::kLiveRecordNotFoundMessage);

  // Discard: record and folder go; "." and ".." touch nothing.
  for (const char* bad : {".", ".."}) {
    EXPECT_EQ(c.err("live_translation_discard", {{"sessionId", bad}}),
              "invalid live translation session id");
    EXPECT_EQ(c.err("live_translation_discard_recovery", {{"sessionId", bad}}),
              "invalid live translation session id");
  }
  EXPECT_EQ(c.ok("live_translation_discard", {{"sessionId", "s1"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_EQ(record("s1"), nullptr);
}

TEST_F(LiveRecordingDeskTest, KilledSessionsAreListedAndRecovered) {
  // 1. The capture program, then the desk, are killed mid-recording.
  {
    LiveDesk desk(dir_, file_input());
    ASSERT_TRUE(desk.connect());
    desk.client().ok("live_translation_start", start_request("c1", {"mic", "system"}));
    ASSERT_TRUE(desk.client().wait_state("recording", 20s));
    ASSERT_TRUE(wait_recorded(recordings() / "c1"));
    std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
    ASSERT_EQ(children.size(), 1u);
    ::kill(children[0], SIGKILL);
    // The desk notices (the capture program's output ends) before it dies too.
    ASSERT_TRUE(
        desk.client().wait_live([](const Json& p) { return p.value("type", "") == "error"; }, 10s));
    desk.child().signal(SIGKILL);
    desk.child().wait_exit(5s);
  }
  const fs::path c1 = recordings() / "c1";
  for (const char* track : {"mic_processed.wav", "system.wav", "master.wav"}) {
    const std::string head = file_bytes(c1 / track).substr(0, 44);
    EXPECT_EQ(head, std::string(44, '\0')) << track;  // headers never written
  }
  // 2. The desk alone is killed: its capture program ends by itself.
  {
    LiveDesk desk(dir_, file_input());
    ASSERT_TRUE(desk.connect());
    desk.client().ok("live_translation_start", start_request("c2", {"mic", "system"}));
    ASSERT_TRUE(desk.client().wait_state("recording", 20s));
    ASSERT_TRUE(wait_recorded(recordings() / "c2"));
    std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
    ASSERT_EQ(children.size(), 1u);
    desk.child().signal(SIGKILL);
    desk.child().wait_exit(5s);
    // The orphan checks its parent every 2 s, then closes its tracks and
    // exits. Its exit is what counts: whoever adopted it may reap it late, so
    // a zombie has ended too. The bound holds on a loaded two-core machine,
    // where closing the tracks alone has taken seconds.
    EXPECT_TRUE(poll_until([&] { return !process_alive(children[0]); }, 30s));
  }
  // 3. The next start lists both, newest first, and recovers each once.
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Json list = c.ok("live_translation_recoveries");
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["sessionId"], "c2");
  EXPECT_EQ(list[1]["sessionId"], "c1");
  EXPECT_EQ(list[1]["title"], "Weekly sync");
  EXPECT_GT(list[0]["startedAt"].get<std::string>(), list[1]["startedAt"].get<std::string>());
  EXPECT_EQ(list[0].size(), 3u);

  for (const char* id : {"c1", "c2"}) {
    Json recovered = c.ok("live_translation_recover", {{"sessionId", id}});
    const fs::path folder = recordings() / id;
    expect_valid_headers(folder);
    EXPECT_EQ(recovered["durationMs"], longest_track_ms(folder)) << id;
    EXPECT_GT(recovered["durationMs"].get<uint64_t>(), 500u) << id;
    EXPECT_EQ(recovered["recordId"], std::string("local:live:") + id);
    EXPECT_TRUE(fs::exists(recovered["playbackPath"].get<std::string>()));
    EXPECT_EQ(c.err("live_translation_recover", {{"sessionId", id}}), live::kAlreadySavedMessage);
    EXPECT_EQ(c.err("live_translation_discard_recovery", {{"sessionId", id}}),
              live::kAlreadySavedMessage);
  }
  EXPECT_EQ(c.ok("live_translation_recoveries"), Json::array());
}

}  // namespace
}  // namespace kavro::shell::test
