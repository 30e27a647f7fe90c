# testing/webdriver/page_players_test.py
# Recordings and their players, on one launch of the real program with the
# real sonotap on its file input and a private PulseAudio server: a meeting's
# title is the saved recording's and the field then goes back to the default,
# so the next recording is not saved under it; the Record screen says before
# a start that a recording with the microphone stops after 60 s without sound;
# a player the user paused gives its playback stream back and, played again,
# goes on where it was; the players of a recording that is closed give theirs
# back at once; a note's voice clip shows its length before it is played.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, PrivatePulse, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "pulseaudio", "pactl")


def main():
    pulse = PrivatePulse()
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted", **pulse.env}

    def before(p):
        tone = os.path.join(p.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=16000",
                        "-t", "30", tone], check=True)
        env.update({"SONOTAP_MIC_FILE": tone, "SONOTAP_SYSTEM_FILE": tone})

    page = KavroPage.launch("players", env=env, before_launch=before)
    rec_audio = "document.getElementById('rec-audio')"

    def record(seconds):
        page.click("#record")
        page.wait_script("return document.getElementById('live-elapsed').textContent >= "
                         f"'0:0{seconds}';", 40, f"{seconds} s recorded")
        page.click("#stop")
        page.wait_visible("#live-completed", 40)

    def the_title_goes_back_to_the_default_after_a_save():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.wait_text("#opt-silence-hint", "stops and saves itself after 60 s without sound")
        page.click("#record-options input[name='sources'][value='system'] + span")
        assert not page.visible("#opt-silence-hint"), "no silence stop without the microphone"
        page.click("#record-options input[name='sources'][value='both'] + span")
        page.wait_visible("#opt-silence-hint")
        page.screenshot("page-players-record")
        page.find("#opt-title").send_keys("Design review")
        record(2)
        page.wait_text("#live-completed-title", "Design review")
        assert page.run("return document.getElementById('opt-title').value;") == ""
        # The next meeting, started as the tray starts one, has the default title.
        record(2)
        page.wait_text("#live-completed-title", "Meeting")

    def a_paused_player_gives_its_stream_back():
        before_view = len(pulse.sink_inputs())
        page.click("#live-open")
        page.wait_script(f"return {rec_audio} && {rec_audio}.readyState >= 1;", 30,
                         "the player's length")
        page.run(f"{rec_audio}.play();")
        page.wait_script(f"return {rec_audio}.currentTime > 1;", 30, "playing")
        wait_for(lambda: False in pulse.sink_inputs(), 30, "a stream that plays")
        page.run(f"{rec_audio}.pause();")
        at = page.run(f"return {rec_audio}.currentTime;")
        streams = len(pulse.sink_inputs())
        wait_for(lambda: len(pulse.sink_inputs()) == streams - 1, 60, "the paused stream given back")
        assert all(pulse.sink_inputs()), pulse.sink_inputs()
        # Played again, it goes on where it was.
        page.run(f"{rec_audio}.play();")
        page.wait_script(f"return !{rec_audio}.paused && {rec_audio}.currentTime > 0;", 30,
                         "playing again")
        resumed = page.run(f"return {rec_audio}.currentTime;")
        assert resumed >= at - 0.05, (at, resumed)
        page.run(f"{rec_audio}.pause();")
        page.screenshot("page-players-recording")
        # Closed: its players give their streams back.
        page.click("#rec-back")
        wait_for(lambda: len(pulse.sink_inputs()) == before_view, 30,
                 f"{before_view} streams after the recording closed")

    def a_voice_clip_shows_its_length():
        page.go("notes")
        page.find("#note-text").send_keys("A clip")
        page.click("#voice-start")
        page.wait_script("return document.getElementById('voice-elapsed').textContent >= '0:02';",
                         30, "2 s recorded")
        page.click("#voice-stop")
        page.wait_visible("#voice-pending-row", 30)
        page.click("#note-save")
        page.wait_visible("#note-audio", 20)
        # Read and at rest: a player still loading shows a spinner, not the length.
        page.wait_script("const a = document.getElementById('note-audio');"
                         "return a.readyState >= 1 && a.duration > 1.5 && a.paused"
                         " && a.networkState === HTMLMediaElement.NETWORK_IDLE;", 30,
                         "the clip's length")
        page.run("document.getElementById('note-audio').scrollIntoView({block: 'center'});")
        page.screenshot("page-players-clip")

    try:
        run_flows(the_title_goes_back_to_the_default_after_a_save,
                  a_paused_player_gives_its_stream_back, a_voice_clip_shows_its_length, page=page)
    finally:
        page.close()
        pulse.close()


if __name__ == "__main__":
    main()
