// shell/live_surfaces_desk_test.cpp
// The live session's desktop surfaces in the real kavro-desk (headless, over
// its control socket and journal): the recording island pre-created at a
// start, revealed at the top centre when `main` is minimised and grown from
// the strip, expanded and collapsed; the subtitles window from the command
// and the tray; and the meeting detector against a private PulseAudio.
#include <gtest/gtest.h>

#include "shell/live_session_test_support.h"
#include "testing/pulse_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

class LiveSurfacesTest : public ToneInputDeskTest {
 protected:
  // The journal entries of one window.
  static std::vector<Json> journal(RawControlClient& c, const std::string& label) {
    // A reply without an ok member yields an empty list instead of failing, so poll_until callers
    // can keep asking until entries appear.
    Line l = c.seam("journal", {{"window", label}});
    std::vector<Json> out;
    for (const Json& e : l.json.value("ok", Json::array())) out.push_back(e);
    return out;
  }
  // The heights the island was given, in order.
  static std::vector<int> heights(const std::vector<Json>& entries) {
    std::vector<int> out;
    for (const Json& e : entries) {
      // Only set_size entries count; create, show, position and event entries are skipped, and a
      // set_size with no height contributes 0.
      if (e.value("op", "") == "set_size") out.push_back(e.value("height", 0));
    }
    return out;
  }
  // Returns a null Json when the reply has no ok member.
  static Json windows(RawControlClient& c) { return c.seam("windows").json.value("ok", Json()); }
};

TEST_F(LiveSurfacesTest, TheIslandIsPreCreatedRevealedAndAnimated) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  // Expanding before the island exists does nothing.
  EXPECT_EQ(c.ok("live_translation_expand_island", {{"expand", true}}), Json(nullptr));
  // The window table has no island, so the early expand neither failed nor created the window.
  EXPECT_FALSE(windows(c).contains("recording-island"));

  c.ok("live_translation_start", start_request("i1", {"system"}));
  // The island appears some time after the start returns, so its journal is polled rather than
  // read once.
  ASSERT_TRUE(poll_until([&] { return !journal(c, "recording-island").empty(); }, 10s));
  const Json created = journal(c, "recording-island").front();
  EXPECT_EQ(created.value("op", ""), "create");
  EXPECT_EQ(created.value("page", ""), "index.html?window=recording-island");
  EXPECT_EQ(created.value("title", ""), "Kavro Recording Island");
  EXPECT_EQ(created.value("width", 0), 280);
  EXPECT_EQ(created.value("height", 0), 44);
  // The default is true, so a missing visible field fails this check instead of passing it.
  EXPECT_EQ(created.value("visible", true), false);
  EXPECT_FALSE(windows(c)["recording-island"].value("visible", true));

  // Minimising main reveals it: placed, cut to the strip, shown, grown to 44.
  ASSERT_TRUE(c.seam("focus", {{"window", "main"}}).json.contains("ok"));
  ASSERT_TRUE(c.seam("minimize", {{"window", "main"}}).json.contains("ok"));
  ASSERT_TRUE(poll_until(
      [&] {
        std::vector<int> h = heights(journal(c, "recording-island"));
        // The reveal first cuts the height to the 12-pixel strip, so more than two resizes ending
        // at 44 means the grow animation has finished.
        return h.size() > 2 && h.back() == 44;
      },
      10s));
  std::vector<Json> entries = journal(c, "recording-island");
  std::vector<std::string> ops;
  // Entries carry either an op or an event; the event name fills in so each index in ops matches
  // the same index in entries.
  for (const Json& e : entries) ops.push_back(e.value("op", e.value("event", "")));
  auto at = std::find(ops.begin(), ops.end(), "set_position");
  ASSERT_NE(at, ops.end());
  const Json& placed = entries[at - ops.begin()];
  EXPECT_EQ(placed["x"], 820);
  EXPECT_EQ(placed["y"], 4);
  // The order is checked: placed first, then cut to 12, then shown, so the island never appears at
  // full height or in the wrong place.
  EXPECT_EQ(ops[at - ops.begin() + 1], "set_size");
  EXPECT_EQ(entries[at - ops.begin() + 1]["height"], 12);
  EXPECT_EQ(ops[at - ops.begin() + 2], "show");
  std::vector<int> h = heights(entries);
  // More than five heights in non-decreasing order means the growth from 12 to 44 came in several
  // steps, not one jump.
  EXPECT_GT(h.size(), 5u);  // in steps
  EXPECT_TRUE(std::is_sorted(h.begin(), h.end()));
  EXPECT_TRUE(windows(c)["recording-island"].value("visible", false));

  // Expand, then collapse; two quick calls end at the second target.
  c.ok("live_translation_expand_island", {{"expand", true}});
  ASSERT_TRUE(
      poll_until([&] { return windows(c)["recording-island"].value("height", 0) == 480; }, 10s));
  c.ok("live_translation_expand_island", {{"expand", false}});
  ASSERT_TRUE(
      poll_until([&] { return windows(c)["recording-island"].value("height", 0) == 44; }, 10s));
  c.ok("live_translation_expand_island", {{"expand", true}});
  // The collapse is sent while the expand animation is still running, so it must take over from
  // it.
  c.ok("live_translation_expand_island", {{"expand", false}});
  ASSERT_TRUE(
      poll_until([&] { return windows(c)["recording-island"].value("height", 0) == 44; }, 10s));
  // And stays there: the first animation (360 ms) stopped when the second began.
  std::this_thread::sleep_for(600ms);
  // After 600 ms, longer than the 360 ms animation, a surviving expand would have moved the height
  // off 44.
  EXPECT_EQ(windows(c)["recording-island"].value("height", 0), 44);

  // The hide command and the stop hide it.
  c.ok("live_translation_hide_island");
  ASSERT_TRUE(
      poll_until([&] { return !windows(c)["recording-island"].value("visible", true); }, 5s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
  // After the stop the island is still hidden; the stop does not reveal it again.
  EXPECT_FALSE(windows(c)["recording-island"].value("visible", true));
}

TEST_F(LiveSurfacesTest, HideMainShowsTheIslandOnlyDuringASession) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  EXPECT_EQ(c.ok("live_translation_hide_main"), Json(nullptr));
  ASSERT_TRUE(poll_until([&] { return !windows(c)["main"].value("visible", true); }, 5s));
  // The pause gives a late island creation time to show up before the check below.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(windows(c).contains("recording-island"));

  c.ok("live_translation_start", start_request("h1", {"system"}));  // main hidden: shown at once
  ASSERT_TRUE(
      poll_until([&] { return windows(c)["recording-island"].value("visible", false); }, 10s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
}

TEST_F(LiveSurfacesTest, SubtitlesWindowFromTheCommandAndTheTray) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  EXPECT_EQ(c.ok("live_translation_show_subtitles", {{"show", false}}), Json(nullptr));
  // Hiding a window that was never opened does not create it, so its journal stays empty.
  EXPECT_TRUE(journal(c, "live-subtitles").empty());

  EXPECT_EQ(c.ok("live_translation_show_subtitles", {{"show", true}}), Json(nullptr));
  // The journal is read once with no polling: the show command has created the window by the time
  // it returns.
  std::vector<Json> entries = journal(c, "live-subtitles");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].value("op", ""), "create");
  EXPECT_EQ(entries[0].value("page", ""), "index.html?window=live-subtitles");
  EXPECT_EQ(entries[0].value("title", ""), "Kavro Live Subtitles");
  EXPECT_EQ(entries[0].value("width", 0), 720);
  EXPECT_EQ(entries[0].value("height", 0), 190);
  EXPECT_EQ(entries[0].value("min_width", 0), 420);
  EXPECT_EQ(entries[0].value("min_height", 0), 140);
  // Defaulting to false makes a missing field fail the check.
  EXPECT_TRUE(windows(c)["live-subtitles"].value("visible", false));

  // The tray's item toggles it.
  ASSERT_TRUE(poll_until(
      [&] {
        // Polls until the tray named main-tray answers, since it may be set up after the desk
        // connects.
        return c.seam("tray", {{"tray", "main-tray"}}).json.contains("ok");
      },
      5s));
  auto click = [&] {
    return c.seam("tray_click", {{"tray", "main-tray"}, {"item", "show_subtitles"}});
  };
  // Each click flips visibility: the first hides the shown window, the second shows it again.
  ASSERT_TRUE(click().json.contains("ok"));
  ASSERT_TRUE(poll_until([&] { return !windows(c)["live-subtitles"].value("visible", true); }, 5s));
  ASSERT_TRUE(click().json.contains("ok"));
  ASSERT_TRUE(poll_until([&] { return windows(c)["live-subtitles"].value("visible", false); }, 5s));
  c.ok("live_translation_show_subtitles", {{"show", false}});
  // Checked straight after the command with no poll, so the hide must be done when the command
  // returns.
  EXPECT_FALSE(windows(c)["live-subtitles"].value("visible", true));
  size_t creations = 0;
  for (const Json& e : journal(c, "live-subtitles")) creations += e.value("op", "") == "create";
  // Across the show, two tray clicks and the hide, the single window is reused: the journal holds
  // one create.
  EXPECT_EQ(creations, 1u);
}

// The meeting-detector events seen so far.
std::vector<Json> meeting_events(RawControlClient& c) {
  std::vector<Json> out;
  for (const Line& l : c.events()) {
    if (l.json.value("event", "") == "meeting-detector-event") out.push_back(l.json["payload"]);
  }
  return out;
}

TEST_F(LiveSurfacesTest, MeetingDetectorFollowsAWatchedPlaybackOnAPrivateServer) {
  KAVRO_REQUIRE_PULSE();
  // The private server has one null sink, speakers, which paplay plays into below.
  auto pulse = testing::PulseServer::start({"module-null-sink sink_name=speakers"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  LiveDesk desk(dir_, with_pulse_client(file_input(), **pulse));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  // Compared as raw text, so the key order, the null fields and the request id 1 are all checked.
  EXPECT_EQ(c.command("meeting_detector_get_state").raw,
            R"({"id":1,"ok":{"enabled":false,"phase":"idle","app":null,"meetingStartedAt":null}})");
  const Json config = Json::parse(
      R"({"enabled": true, "startDebounceSecs": 3, "endGraceSecs": 6,
          "apps": [{"id": "meet", "name": "Meet", "bundleIds": ["org.example.meet"]}]})");
  // Setting the config answers with the state, still idle because no matching stream is playing
  // yet.
  EXPECT_EQ(c.ok("meeting_detector_set_config", {{"config", config}}),
            Json::parse(R"({"enabled":true,"phase":"idle","app":null,"meetingStartedAt":null})"));
  // A config without enabled is rejected, and the error text names the missing field.
  EXPECT_NE(c.err("meeting_detector_set_config", {{"config", {{"apps", Json::array()}}}})
                .find("missing field `enabled`"),
            std::string::npos);

  // The stream's application.id extends the configured bundle id org.example.meet; the test
  // expects it to be matched to Meet.
  auto player = (*pulse)->paplay("speakers", (dir_ / "system.wav").string(),
                                 {"--property=application.id=org.example.meet.client"});
  ASSERT_TRUE(player.ok()) << player.error();
  // phases keeps each distinct phase once, in order, starting from idle, so it ends up as the
  // sequence of transitions.
  std::vector<std::string> phases{"idle"};
  auto note_phase = [&] {
    const Json state = c.ok("meeting_detector_get_state");
    const std::string phase = state.value("phase", "");
    if (phase != phases.back()) phases.push_back(phase);
    return state;
  };
  ASSERT_TRUE(poll_until(
      [&] {
        note_phase();
        return !meeting_events(c).empty();
      },
      20s));
  const Json started = meeting_events(c)[0];
  // Read after the event, so meetingStartedAt is set and must equal the event's detectedAt.
  const Json state = note_phase();
  EXPECT_EQ(started["type"], "meeting_started");
  EXPECT_EQ(started["appId"], "meet");
  EXPECT_EQ(started["appName"], "Meet");
  EXPECT_TRUE(started["durationSecs"].is_null());
  EXPECT_EQ(started["detectedAt"], state["meetingStartedAt"]);
  // +00:00 shows that detectedAt carries a UTC offset.
  EXPECT_NE(started.value("detectedAt", "").find("+00:00"), std::string::npos);
  EXPECT_EQ(state["app"], "Meet");

  // Killing the player ends the watched stream; the end event then comes only after the grace
  // time.
  ASSERT_TRUE(player->kill().ok());
  (void)player->wait();
  ASSERT_TRUE(poll_until(
      [&] {
        note_phase();
        return meeting_events(c).size() > 1;
      },
      20s));
  const Json ended = meeting_events(c)[1];
  EXPECT_EQ(ended["type"], "meeting_ended");
  EXPECT_EQ(ended["appId"], "meet");
  // The bound equals the configured 3 s debounce plus the 6 s grace.
  EXPECT_GE(ended.value("durationSecs", 0), 9);
  // One more read so the final return to idle is recorded in phases.
  note_phase();
  // "starting" lasts one sample (3 s); the 100 ms polls see it.
  EXPECT_EQ(phases, (std::vector<std::string>{"idle", "starting", "in_meeting", "idle"}))
      << ::testing::PrintToString(phases);
}

TEST_F(LiveSurfacesTest, TheCaptureProgramNeverCountsAsAMeeting) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The capture program records from the private server, so its own streams exist on the server
  // the detector watches.
  const Env env = with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, **pulse);
  LiveDesk desk(dir_, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const Json config = Json::parse(
      R"({"enabled": true, "startDebounceSecs": 1, "endGraceSecs": 6,
          "apps": [{"id": "cap", "name": "Capture", "processNames": ["sonotap", "kavro-desk"]}]})");
  c.ok("meeting_detector_set_config", {{"config", config}});
  c.ok("live_translation_start", start_request("m1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  // sonotap's record streams are there; the detector looks past them.
  ASSERT_TRUE(poll_until(
      [&] {
        // The idle checks below only mean something once the server lists at least one source
        // output from the capture.
        Result<std::string> outputs = (*pulse)->pactl({"list", "short", "source-outputs"});
        return outputs.ok() && !outputs->empty();
      },
      10s));
  const auto end = std::chrono::steady_clock::now() + 8s;
  // For 8 s, well past the 1 s debounce, every poll must still report idle.
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(c.ok("meeting_detector_get_state")["phase"], "idle");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(meeting_events(c).empty());
  c.ok("live_translation_stop");
  EXPECT_TRUE(c.wait_state("idle", 20s));
}

}  // namespace
}  // namespace kavro::shell::test
