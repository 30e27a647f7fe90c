// shell/notes_desk_test.cpp
// Notes in the real kavro-desk over its control socket: a voice clip from
// the real capture program (file input, a private audio server so that the
// microphone counts as granted) taken into a note with a staged image, the
// vault mirror written and removed with the note; a clip whose capture
// program is ended from outside, still stopped into a note that ffprobe
// reads; and the clipboard image under a private X server.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <set>
#include <sstream>

#include "audio/wav_inspect.h"
#include "base/http_client.h"
#include "base/process.h"
#include "live/recording_test_support.h"
#include "notes/voice_capture.h"
#include "shell/desktop_gui_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "testing/pulse_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
namespace wav = audio_contract::wav;

std::set<std::string> sockets_in_temp() {
  std::set<std::string> out;
  for (const std::string& folder : {std::string("/tmp"), fs::temp_directory_path().string()}) {
    glob_t g{};
    if (::glob((folder + "/i-*.sock").c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

Json bytes_of(const std::string& bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "not really a png";

TEST(NotesDesk, AVoiceClipAndAPictureBecomeANoteMirroredInTheVault) {
  KAVRO_REQUIRE_PULSE();
  testing::TempDir dir;
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const Env env = tone_microphone_env(dir.path(), **pulse);
  const std::set<std::string> sockets_before = sockets_in_temp();
  LiveDesk desk(dir, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const fs::path data = dir / "home" / "data" / "com.kavro.tolvimark";

  // Start, twice: one clip.
  const Json started = c.ok("inspiration_voice_start");
  const std::string id = started.value("captureId", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("capture-[0-9a-f-]{36}"))) << started.dump();
  EXPECT_EQ(c.ok("inspiration_voice_start")["captureId"], id);
  EXPECT_EQ(children_named(desk.child().pid(), "sonotap").size(), 1u);

  // One "ready", then levels in the order of the audio, again and again while
  // the frames come. How many come per second is not asked: they come at most
  // once per 80 ms, and a loaded machine hands the frames over in bursts, so
  // fewer come (that rule is the capture's own, stepped on fake time in its
  // unit test). Here the wait is for five of them, past 1.5 s of the 30 s
  // tone.
  auto voice = [&](const std::string& type) {
    return [type](const Json& p) { return p.value("type", "") == type; };
  };
  ASSERT_TRUE(c.wait_event("inspiration-voice-event", voice("ready"), 20s));
  size_t seen = 0;
  ASSERT_TRUE(c.wait_event(
      "inspiration-voice-event",
      [&seen](const Json& p) {
        if (p.value("type", "") != "levels") return false;
        return ++seen >= 5 && p.value("elapsedMs", 0) >= 1500;
      },
      40s));
  std::vector<Json> levels;
  int ready = 0;
  for (const Line& l : c.events()) {
    if (l.json.value("event", "") != "inspiration-voice-event") continue;
    const Json& p = l.json["payload"];
    ready += p.value("type", "") == "ready";
    if (p.value("type", "") == "levels") levels.push_back(p);
  }
  EXPECT_EQ(ready, 1);
  ASSERT_GE(levels.size(), 5u);
  for (size_t i = 0; i < levels.size(); ++i) {
    EXPECT_GT(levels[i]["level"].get<double>(), 0.1) << levels[i].dump();
    if (i > 0) {
      EXPECT_GE(levels[i]["elapsedMs"], levels[i - 1]["elapsedMs"]);
    }
  }

  // Stop: the clip's audio.wav, 16 kHz mono, as long as its frames.
  const Json stopped = c.ok("inspiration_voice_stop");
  const fs::path audio = stopped.value("audioPath", "");
  EXPECT_EQ(audio, data / "inspirations" / id / "audio.wav");
  Result<wav::WavInfo> info = wav::inspect(audio);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->sample_rate, 16000u);
  EXPECT_EQ(info->channels, 1u);
  const uint64_t duration = stopped["durationMs"];
  EXPECT_GE(duration, levels.back()["elapsedMs"].get<uint64_t>());
  const double wav_ms = info->data_len / 32.0;  // 16 kHz, 16 bits
  EXPECT_NEAR(static_cast<double>(duration), wav_ms, 200.0);
  EXPECT_TRUE(children_named(desk.child().pid(), "sonotap").empty());
  EXPECT_EQ(c.ok("inspiration_voice_state")["state"], "idle");
  EXPECT_EQ(c.err("inspiration_voice_stop"), "no inspiration voice capture");

  // A picture from the page's raw bytes.
  const Line staged_line =
      c.send({{"cmd", "inspiration_stage_image"}, {"window", "main"}, {"bytes", bytes_of(kPng)}});
  ASSERT_TRUE(staged_line.json.contains("ok")) << staged_line.raw;
  const Json staged = staged_line.json["ok"];
  EXPECT_EQ(testing::read_file(staged.value("path", "")), kPng);

  // The save takes both in; the capture folder is gone.
  const Json saved = c.ok(
      "inspiration_save",
      {{"inspiration",
        {{"text", "Standup notes"},
         {"pendingAudioPath", audio.string()},
         {"pendingAudioDurationMs", duration},
         {"pendingImages", {{{"sourcePath", staged["path"]}, {"width", 1}, {"height", 1}}}}}}});
  const std::string note = saved.value("id", "");
  const std::string key = note.substr(std::string("inspiration:").size());
  EXPECT_EQ(saved["audio"], (Json{{"file", "audio.wav"}, {"durationMs", duration}}));
  EXPECT_EQ(saved["images"], Json::parse(R"([{"file":"img-1.png","height":1,"width":1}])"));
  EXPECT_FALSE(fs::exists(data / "inspirations" / id));
  EXPECT_TRUE(fs::exists(data / "inspirations" / key / "audio.wav"));
  EXPECT_EQ(testing::read_file(data / "inspirations" / key / "img-1.png"), kPng);
  EXPECT_FALSE(fs::exists(staged.value("path", "")));
  EXPECT_EQ(c.ok("inspiration_list").size(), 1u);
  // The clip's address is one the web view's media player reads: the
  // loopback media endpoint's, which serves the clip's exact bytes.
  const Json clip_url = c.ok("inspiration_audio_url", {{"id", note}});
  ASSERT_TRUE(clip_url.is_string()) << clip_url;
  EXPECT_TRUE(clip_url.get<std::string>().starts_with("http://127.0.0.1:")) << clip_url;
  Result<HttpResponse> clip = HttpClient().fetch(HttpRequest{.url = clip_url.get<std::string>()});
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->head.status, 200);
  EXPECT_EQ(clip->body, testing::read_file(data / "inspirations" / key / "audio.wav"));

  // The vault mirror: the journal entry and its attachments.
  const fs::path vault = data / "vault";
  EXPECT_TRUE(fs::exists(vault / "Journal" / "Standup notes.md"));
  EXPECT_TRUE(fs::exists(vault / "attachments" / key / "audio.wav"));
  EXPECT_EQ(testing::read_file(vault / "attachments" / key / "img-1.png"), kPng);

  // The delete takes record, mirror and media folder.
  EXPECT_EQ(c.ok("inspiration_delete", {{"id", note}}), Json(nullptr));
  EXPECT_EQ(c.ok("inspiration_list"), Json::array());
  EXPECT_FALSE(fs::exists(vault / "Journal" / "Standup notes.md"));
  EXPECT_FALSE(fs::exists(vault / "attachments" / key));
  EXPECT_FALSE(fs::exists(data / "inspirations" / key));
  EXPECT_EQ(c.ok("inspiration_audio_url", {{"id", note}}), Json(nullptr));

  // Without a display there is no clipboard image; no phone camera either.
  EXPECT_EQ(c.err("inspiration_stage_image_from_clipboard"), "剪贴板中没有图片");
  EXPECT_EQ(c.err("inspiration_capture_from_iphone"),
            "当前窗口暂不支持 iPhone 相机，请使用截图粘贴或本地图片导入");
  EXPECT_EQ(sockets_in_temp(), sockets_before);
}

// A clip whose capture program is ended from outside, by SIGTERM (which
// closes its tracks whole), SIGKILL or SIGSEGV (which leave the header
// unwritten): the clip stays "idle" in the slot with its folder; a start
// answers it, a stop answers whatever its microphone track holds, as a file
// that ffprobe reads for as long as its frames lasted, and a note takes it in
// and plays it; the next clip records. A clip whose program ended and that
// nobody stopped is cancelled by the program's close, and the next run finds
// no capture folder.
TEST(NotesDesk, AClipWhoseCaptureProgramIsEndedFromOutsideIsStillStoppedIntoANote) {
  KAVRO_REQUIRE_PULSE();
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  // The capture program's SIGSEGV writes no core file anywhere.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  testing::TempDir dir;
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const Env env = tone_microphone_env(dir.path(), **pulse);
  const fs::path content = dir / "home" / "data" / "com.kavro.tolvimark" / "inspirations";
  // Each ends a clip's capture program, and each such clip is stopped into a note.
  const int signals[] = {SIGTERM, SIGKILL, SIGSEGV};
  auto capture_folders = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(content, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("capture-")) out.push_back(name);
    }
    return out;
  };
  {
    LiveDesk desk(dir, env);
    ASSERT_TRUE(desk.connect());
    RawControlClient& c = desk.client();
    int ends = 0;
    pid_t ended = 0;
    // Starts a clip, lets a second of the tone in (its frames counted, its
    // microphone track grown past its header), and ends its capture program
    // with `sig`; answers the clip's id once the page was told.
    auto clip_ended_by = [&](int sig) -> std::string {
      const std::string id = c.ok("inspiration_voice_start").value("captureId", "");
      EXPECT_TRUE(poll_until(
          [&] {
            const Json now = c.ok("inspiration_voice_state");
            std::error_code ec;
            const uintmax_t track = fs::file_size(content / id / "mic.wav", ec);
            return now.value("captureId", "") == id && now.value("elapsedMs", 0) >= 1000 && !ec &&
                   track > 44 + 32000;
          },
          40s));
      const std::vector<pid_t> capture = children_named(desk.child().pid(), "sonotap");
      EXPECT_EQ(capture.size(), 1u);
      if (capture.size() != 1u) return id;
      EXPECT_EQ(::kill(capture[0], sig), 0);
      ended = capture[0];
      ++ends;
      const int want = ends;
      int seen = 0;
      EXPECT_TRUE(c.wait_event(
          "inspiration-voice-event",
          [&](const Json& p) {
            seen += p.value("type", "") == "error" &&
                    p.value("message", "") == notes::kUnexpectedEndMessage;
            return seen >= want;
          },
          20s));
      return id;
    };
    for (const int sig : signals) {
      SCOPED_TRACE(sig);
      const std::string id = clip_ended_by(sig);
      const fs::path folder = content / id;
      const Json state = c.ok("inspiration_voice_state");
      EXPECT_EQ(state["state"], "idle");
      EXPECT_EQ(state["captureId"], id);
      // A start answers the clip in the slot and starts no capture program
      // (the ended one is reaped by the stop).
      const Json again = c.ok("inspiration_voice_start");
      EXPECT_EQ(again["captureId"], id);
      EXPECT_EQ(again["state"], "idle");
      EXPECT_EQ(children_named(desk.child().pid(), "sonotap"), std::vector<pid_t>{ended});
      // The track as the program left it: its header written at its close,
      // or 44 zero bytes when it never closed.
      const std::string left = testing::read_file(folder / "mic.wav");
      ASSERT_GT(left.size(), 44u);
      EXPECT_EQ(left.substr(0, 44) == std::string(44, '\0'), sig != SIGTERM);

      const Json stopped = c.ok("inspiration_voice_stop");
      const fs::path audio = stopped.value("audioPath", "");
      EXPECT_EQ(audio, folder / "audio.wav");
      const uint64_t duration = stopped.value("durationMs", uint64_t{0});
      EXPECT_GE(duration, 1000u);
      // A whole header over the same samples; one the program wrote is kept.
      const std::string answered = testing::read_file(audio);
      if (sig == SIGTERM) {
        EXPECT_EQ(answered, left);
      } else {
        EXPECT_EQ(answered.size(), left.size());
        EXPECT_TRUE(answered.compare(44, std::string::npos, left, 44) == 0);
      }
      Result<wav::WavInfo> info = wav::inspect(audio);
      ASSERT_TRUE(info.ok()) << info.error();
      EXPECT_EQ(info->sample_rate, 16000u);
      EXPECT_EQ(info->channels, 1u);
      EXPECT_EQ(info->data_offset, 44u);
      EXPECT_EQ(info->declared_data_len, answered.size() - 44);
      // Its frames and its samples tell the same length; ffprobe reads it.
      EXPECT_NEAR(static_cast<double>(duration), info->data_len / 32.0, 300.0);
      const Json probed = live::test::probe(audio);
      EXPECT_EQ(probed["sample_rate"], "16000") << probed.dump();
      EXPECT_EQ(probed["channels"], 1) << probed.dump();
      EXPECT_NEAR(std::stod(probed.value("duration", "0")) * 1000.0, info->data_len / 32.0, 1.0)
          << probed.dump();
      EXPECT_TRUE(children_named(desk.child().pid(), "sonotap").empty());
      EXPECT_EQ(c.ok("inspiration_voice_state")["state"], "idle");
      EXPECT_EQ(c.err("inspiration_voice_stop"), notes::kNoCaptureMessage);
      // The note save takes the clip in, and its capture folder goes; the
      // note's clip is that file, and plays.
      const Json saved = c.ok("inspiration_save", {{"inspiration",
                                                    {{"text", "after an end"},
                                                     {"pendingAudioPath", audio.string()},
                                                     {"pendingAudioDurationMs", duration}}}});
      const std::string note = saved.value("id", "");
      ASSERT_FALSE(note.empty()) << saved.dump();
      EXPECT_EQ(saved["audio"], (Json{{"file", "audio.wav"}, {"durationMs", duration}}));
      EXPECT_FALSE(fs::exists(folder));
      const fs::path kept = content / note.substr(std::string("inspiration:").size()) / "audio.wav";
      EXPECT_EQ(testing::read_file(kept), answered);
      EXPECT_EQ(live::test::probe(kept), probed);
    }
    // The next clip records; its program ended and nobody stopped it: the
    // close cancels it.
    const std::string last = clip_ended_by(SIGKILL);
    EXPECT_EQ(capture_folders(), std::vector<std::string>{last});
    desk.child().signal(SIGTERM);
    EXPECT_EQ(desk.child().wait_exit(), 0) << desk.child().err_text();
    EXPECT_EQ(capture_folders(), std::vector<std::string>{});
  }
  LiveDesk again(desk_binary(), dir, env, "again");
  ASSERT_TRUE(again.connect());
  EXPECT_EQ(again.client().ok("inspiration_list").size(), std::size(signals));
  EXPECT_EQ(capture_folders(), std::vector<std::string>{});
}

// Whether the clipboard of `display` offers `type` now: its owner answered
// xclip's request for the list of types it can give.
bool clipboard_offers(const std::string& display, const std::string& type) {
  ProcessOptions o;
  o.argv = {*testing::find_program("xclip"), "-o", "-selection", "clipboard", "-t", "TARGETS"};
  o.set_env = {{"DISPLAY", display}};
  Result<ProcessOutput> out = run_process(o);
  if (!out.ok() || !out->status.success()) return false;
  std::istringstream lines(out->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (line == type) return true;
  }
  return false;
}

TEST(NotesDesk, TheClipboardImageIsStagedByteForByte) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "xclip");
  testing::TempDir dir;
  Xvfb server(*testing::find_program("Xvfb"), dir);
  ASSERT_FALSE(server.display().empty()) << testing::read_file(dir / "xvfb.err");
  Env env = private_env(dir);
  env["DISPLAY"] = server.display();
  const fs::path socket = dir / "control.sock";
  Child desk(desk_binary(), {"--control-socket", socket.string()}, env, dir / "desk");
  RawControlClient c;
  ASSERT_TRUE(c.connect(socket)) << desk.err_text();

  testing::write_file(dir / "shot.png", kPng);
  testing::write_file(dir / "note.txt", "just text");
  const Env display{{"DISPLAY", server.display()}};
  {
    Child clip(
        *testing::find_program("xclip"),
        {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", (dir / "shot.png").string()},
        display, dir / "xclip-png");
    // xclip has taken the selection (a slow start of xclip is no empty clipboard).
    ASSERT_TRUE(poll_until([&] { return clipboard_offers(server.display(), "image/png"); }))
        << clip.err_text();
    const Json staged = c.ok("inspiration_stage_image_from_clipboard");
    const fs::path path = staged.value("path", "");
    EXPECT_EQ(path.extension(), ".png");
    EXPECT_EQ(path.filename().string().rfind("paste-", 0), 0u);
    EXPECT_EQ(testing::read_file(path), kPng);
  }
  {
    Child clip(*testing::find_program("xclip"),
               {"-quiet", "-selection", "clipboard", "-i", (dir / "note.txt").string()}, display,
               dir / "xclip-text");
    ASSERT_TRUE(poll_until([&] { return clipboard_offers(server.display(), "UTF8_STRING"); }))
        << clip.err_text();
    ASSERT_FALSE(clipboard_offers(server.display(), "image/png"));
    EXPECT_EQ(c.err("inspiration_stage_image_from_clipboard"), "剪贴板中没有图片");
  }
}

}  // namespace
}  // namespace kavro::shell::test
