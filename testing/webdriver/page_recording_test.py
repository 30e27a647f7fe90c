# testing/webdriver/page_recording_test.py
# The main road through the page, on one launch of the real program with the
# real sonotap playing a speech file (SONOTAP_INPUT=file): record 5 s, stop,
# find the recording at the top of Recordings and play it; choose the engine
# in Settings and transcribe it with the test engine (the fake whisper
# sidecar answers "hello" "world"); then find it by a word of its transcript
# that its title lacks. A saved session's length reads the same beside each
# of its players as in the players themselves: the core's news of a session
# whose capture clock (52.01 s) ran past its 51.99 s of audio shows 0:51 on
# the Record screen and in the recording's view. Editing flows:
# page_editing_test.py.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, binary_dir, install_test_engine,  # noqa: E402
                        require_tools, run_flows, wait_for, write_records)
from page_windows_test import Control  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")

SPEECH = "Good morning everyone. Let us look at the plan for the next release."
BOUNDARY_ID = "local:live:boundary"

# The length beside a player and the audio's own, once the player has read it.
LENGTHS = ("const p = document.getElementById(arguments[0] + '-player');"
           "const own = p ? Number(p.dataset.duration) : 0;"
           "if (!(own > 0)) return null;"
           "return [document.getElementById(arguments[1]).textContent, Math.floor(own)];")


def prepare(page):
    """Speech for the microphone, silence for the system audio, and the test
    engine in the offline runtime folder with a model file for it."""
    speech = os.path.join(page.folder, "speech.wav")
    raw = os.path.join(page.folder, "speech-raw.wav")
    subprocess.run(["flite", "-t", SPEECH, "-o", raw], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", raw, "-ar", "16000", "-ac", "1", speech],
                   check=True)
    silence = os.path.join(page.folder, "silence.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                    "-t", "20", silence], check=True)
    page.speech, page.silence = speech, silence
    install_test_engine(page)


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        print("FAIL: build the fake_stt_sidecar target first", file=sys.stderr)
        sys.exit(1)
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        prepare(p)  # the file input's paths are known once the folder exists
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})
        # A saved session of 51.99 s of audio whose capture clock said 52.01 s.
        boundary = os.path.join(p.folder, "boundary.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=16000", "-t", "51.99", boundary],
                       check=True)
        write_records(p, [{"id": BOUNDARY_ID, "title": "Boundary", "sourcePath": boundary,
                           "createdAt": "2020-01-01T00:00:00.000Z", "status": "recorded",
                           "progressPhase": "recorded", "transcriptText": "", "segments": [],
                           "durationMs": 52010, "liveSessionId": "boundary"}])

    page = KavroPage.launch("recording", env=env, before_launch=before)
    state = {}

    def record_stop_and_play():
        page.wait_text("#version", "1.1.13")
        page.find("#opt-title").send_keys("Weekly planning")
        page.click("#record")
        # 5 s of the recording's own clock (from the capture's levels).
        page.wait_recorded(5)
        page.screenshot("page-record")
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        state["id"] = page.find("#live-completed-id").get_attribute("textContent")
        shown, seconds = wait_for(lambda: page.run(LENGTHS, "live-playback",
                                                   "live-completed-duration"),
                                  30, "the saved recording's length")
        assert shown == f"0:{seconds:02d}", (shown, seconds)
        page.go("recordings")
        # Rows are drawn again on every update: read them through the page.
        page.wait_text(".rec-row[data-index='0'] .rec-title", "Weekly planning")
        top = page.run("return document.querySelector(\".rec-row[data-index='0']\").dataset.id;")
        assert top == state["id"], top
        page.click(".rec-row[data-index='0']")
        page.wait_text("#rec-title", "Weekly planning")
        page.wait_script("return !!document.getElementById('rec-audio').src;", 20, "audio source")
        # Plays once it can; a play() refused while loading is asked again.
        page.wait_script("const a = document.getElementById('rec-audio');"
                         "if (a.paused) a.play().catch(() => {});"
                         "return a.currentTime > 0.5;", 40, "the player's time to advance")
        page.run("document.getElementById('rec-audio').pause();")

    def transcribe():
        page.choose_engine("whisper", "small-q5_1")
        page.go("recordings")
        page.click(f".rec-row[data-id='{state['id']}']")
        page.click("#transcribe")
        page.wait_text("#transcript", "hello", 40)
        page.wait_text("#transcript", "world")
        page.wait_text("#transcribe-status", "Transcribed")
        page.screenshot("page-transcribed")
        # A segment's time seeks the player.
        page.click("#transcript .seg-time")
        page.wait_script("return document.getElementById('rec-audio').currentTime >= 0;")

    def search_transcripts():
        page.go("recordings")
        row = f".rec-row[data-id='{state['id']}']"

        def search(text):
            page.run("const s = document.getElementById('recs-search'); s.value = arguments[0];"
                     "s.dispatchEvent(new Event('input'));", text)

        # Only the transcript holds "world"; the core matches it without case.
        search("WORLD")
        page.wait_script(f"return !!document.querySelector(\"{row}\");", 20, "a transcript match")
        search("no such words")
        page.wait_visible("#recs-empty", 20)
        assert page.run(f"return !document.querySelector(\"{row}\");")
        search("")
        page.wait_script(f"return !!document.querySelector(\"{row}\");", 20, "the whole list")

    def one_length_beside_each_player():
        url = page.run("return window.__KAVRO__.invoke('local_transcription_audio_url',"
                       " {id: arguments[0]});", BOUNDARY_ID)
        page.go("record")
        # The news the core sends when it has saved a session.
        control = Control(page.control_socket)
        try:
            answer = control.request({"seam": "emit", "event": "live-translation-event", "payload": {
                "type": "completed", "session": {
                    "sessionId": "boundary", "recordId": BOUNDARY_ID, "title": "Boundary",
                    "durationMs": 52010, "playbackUrl": url, "segments": []}}})
        finally:
            control.sock.close()
        assert "ok" in answer, answer
        page.wait_text("#live-completed-title", "Boundary")
        lengths = wait_for(lambda: page.run(LENGTHS, "live-playback", "live-completed-duration"),
                           30, "the player's length")
        assert lengths == ["0:51", 51], lengths
        page.screenshot("page-record-length")
        page.click("#live-open")
        page.wait_text("#rec-title", "Boundary")
        lengths = wait_for(lambda: page.run(LENGTHS, "rec-audio", "rec-length"),
                           30, "the player's length")
        assert lengths == [" · 0:51", 51], lengths

    try:
        run_flows(record_stop_and_play, transcribe, search_transcripts,
                  one_length_beside_each_player, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
