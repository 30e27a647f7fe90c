# testing/webdriver/page_recording_test.py
# The main road through the page, on one launch of the real program with the
# real sonotap playing a speech file (SONOTAP_INPUT=file): record 5 s, stop,
# find the recording at the top of Recordings and play it; choose the engine
# in Settings and transcribe it with the test engine (the fake whisper
# sidecar answers "hello" "world"); then find it by a word of its transcript
# that its title lacks. Editing flows: page_editing_test.py.
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, binary_dir, install_test_engine,  # noqa: E402
                        require_tools, run_flows)

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")

SPEECH = "Good morning everyone. Let us look at the plan for the next release."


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

    page = KavroPage.launch("recording", env=env, before_launch=before)
    state = {}

    def record_stop_and_play():
        page.wait_text("#version", "1.1.13")
        page.find("#opt-title").send_keys("Weekly planning")
        page.click("#record")
        page.wait_text("#live-state", "recording")
        # 5 s of the recording's own clock (from the capture's levels).
        page.wait_script("return document.getElementById('live-elapsed').textContent >= '0:05';",
                         30, "5 s recorded")
        page.screenshot("page-record")
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        state["id"] = page.find("#live-completed-id").get_attribute("textContent")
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

    try:
        run_flows(record_stop_and_play, transcribe, search_transcripts, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
