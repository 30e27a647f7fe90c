# testing/webdriver/page_capture_end_test.py
# A capture program that ends inside a frame (the fake capture program's
# "killed-mid-frame": one frame and part of the next, then SIGKILL): the core
# tells the cut frame ("read audio IPC payload: ...") and the program's end,
# in either order. The page shows what happened and what to do, whichever
# came first, in English and in Chinese: a voice clip's toast says the clip
# was not saved (its capture folder is gone, and the next clip starts anew);
# the Record screen says the capture stopped and Stop saves the recording.
# Each order is also played to the page as the core sends it (its events,
# delivered through the page's own bridge), so both are seen every run.
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")

CUT = "read audio IPC payload: failed to fill whole buffer"
CLIP_ENDED = "音频采集进程意外退出，本次录音未保存。"
SESSION_ENDED = "音频采集进程意外退出，录音已保留在恢复目录。"
TOLD = {
    "en": {"clip": "The audio capture program ended unexpectedly; this recording was not saved.",
           "session": "The capture program stopped unexpectedly. Stop to save what was recorded."},
    "zh-CN": {"clip": CLIP_ENDED,
              "session": "音频采集进程意外退出。点击停止以保存已录下的内容。"},
}


def main():
    fake = os.path.join(binary_dir(), "testing", "fake-sonotap")
    if not os.path.exists(os.path.join(fake, "sonotap")):
        print("FAIL: build the fake_sonotap target first", file=sys.stderr)
        sys.exit(1)
    # File input: the desk counts the microphone as there without an audio
    # server, as the capture program would.
    env = {"SONOTAP_INPUT": "file",
           "KAVRO_RESOURCE_DIR": fake, "FAKE_SONOTAP_MODE": "killed-mid-frame",
           "FAKE_SONOTAP_TRACK": "master.wav",
           "FAKE_SONOTAP_OUTPUT": '{"event":"permissionStatus","microphone":"granted",'
                                  '"systemAudio":"granted"}\n'}
    page = KavroPage.launch("capture-end", env=env)

    def toast():
        return page.run("const t = document.getElementById('toast');"
                        "return t.hidden ? '' : t.querySelector('.toast-text').textContent;")

    def capture_folders():
        return glob.glob(os.path.join(page.app_data, "inspirations", "capture-*"))

    def emit(event, payloads):
        page.run("for (const p of arguments[1]) window.__KAVRO__._emit(arguments[0], p);",
                 event, payloads)

    def a_failed_clip(language):
        told = TOLD[language]["clip"]
        page.go("notes")
        page.run("document.getElementById('toast').hidden = true;")
        page.click("#voice-start")
        wait_for(lambda: toast() == told, 30, f"the clip's end told ({toast()!r})")
        # The core's two messages came in some order; the cut frame, after
        # the end or before it, is not what stays.
        wait_for(lambda: not capture_folders(), 30, "the capture folder to go")
        wait_for(lambda: page.run("return window.__KAVRO__.invoke('inspiration_voice_state');")
                 ["captureId"] is None, 20, "the failed clip to leave the core's slot")
        assert toast() == told, toast()
        page.wait_script("return document.getElementById('voice').dataset.state === 'idle';")
        # Both orders, as the core sends them.
        for first, second in ((CUT, CLIP_ENDED), (CLIP_ENDED, CUT)):
            page.run("document.getElementById('toast').hidden = true;")
            emit("inspiration-voice-event", [{"type": "error", "message": first},
                                             {"type": "error", "message": second}])
            wait_for(lambda: toast() == told, 10, f"{first!r} then {second!r}: {toast()!r}")
        page.screenshot(f"page-capture-end-clip-{language}")

    def a_failed_recording(language):
        told = TOLD[language]["session"]
        page.go("record")
        page.click("#record")
        page.wait_text("#live-error", told, 30)
        page.wait_script("return document.body.dataset.liveState === 'failed';", 20)
        for first, second in ((CUT, SESSION_ENDED), (SESSION_ENDED, CUT)):
            emit("live-translation-event", [{"type": "error", "source": None, "message": first},
                                            {"type": "error", "source": None, "message": second}])
            wait_for(lambda: page.find("#live-error").text == told, 10,
                     f"{first!r} then {second!r}: {page.find('#live-error').text!r}")
        page.screenshot(f"page-capture-end-recording-{language}")
        page.click("#stop")
        page.wait_script("return document.body.dataset.liveState === 'idle';", 30)

    def english():
        page.wait_script("return document.body.dataset.window === 'main';")
        a_failed_clip("en")
        # The next clip starts anew (and fails the same way).
        a_failed_clip("en")
        a_failed_recording("en")

    def chinese():
        page.choose_language("zh-CN")
        a_failed_clip("zh-CN")
        a_failed_recording("zh-CN")

    try:
        run_flows(english, chinese, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
