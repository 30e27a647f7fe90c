# testing/webdriver/page_layout_test.py
# The page's layout and its job progress, on one launch of the real program
# at the size it gives its own window: the window takes the normal size
# (960 x 600) once, at its first show, with every screen's main controls in
# view; after that only the user sizes it: moving between screens, opening a
# recording and a change of language (which keeps the screen on show) leave
# the size the user gave it, and only the compact view asks for the compact
# size (690 x 450) and, when left, for the normal one; an error toast stays until closed without covering a
# control, news goes by itself; no text assumes two columns side by side; the
# version stands once and the event trace is not on Settings. Recordings: a
# failed transcription says so; a long title keeps its line beside the
# buttons; a dual-track recording offers its track retries only once it has
# been transcribed; a running transcription shows its phase, its step and
# the time it has been running (the test engine waits at a gate file), then
# the result. The texts again in Chinese.
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, app_version, binary_dir, require_tools, run_flows,  # noqa: E402
                        wait_for, write_records)
from page_recording_test import prepare  # noqa: E402
from page_windows_test import Control  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")

DUAL = "local:6a0f3c1e-2b4d-4e8f-9a10-000000000001"
FAILED = "local:6a0f3c1e-2b4d-4e8f-9a10-000000000002"
LONG_TITLE = "Quarterly planning review with the platform, infrastructure and design teams"


def seed(page):
    """A dual-track recording never transcribed (long title), and a recording
    whose transcription failed with the engine's own text."""
    prepare(page)
    folder = os.path.join(page.folder, "session")
    os.makedirs(folder)
    for name, source in (("mic.wav", page.speech), ("system.wav", page.silence),
                         ("playback.wav", page.speech)):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", source, "-t", "4",
                        os.path.join(folder, name)], check=True)
    now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    config = {"provider": "whisper", "model": "small-q5_1"}

    def record(record_id, title, status, **extra):
        return dict({"id": record_id, "title": title, "sourcePath": os.path.join(folder, "playback.wav"),
                     "createdAt": now, "updatedAt": now, "transcriptText": "", "status": status,
                     "progressPhase": status, "segments": [], "engine": "whisper",
                     "model": "small-q5_1", "durationMs": 4000, "providerConfig": config}, **extra)
    write_records(page, [
        record(DUAL, LONG_TITLE, "recorded", trackManifest={"tracks": [
            {"id": "mic_processed", "role": "mic", "processed": True, "file": "mic.wav"},
            {"id": "system_processed", "role": "system", "processed": True, "file": "system.wav"}]}),
        record(FAILED, "Weekly sync", "failed", error="Whisper 未识别到语音，请确认音频不是静音"),
    ])
    # The test engine answers only once the gate file exists.
    runtime = os.path.join(page.app_data, "stt-runtimes", "v" + app_version(), "linux-x86_64")
    page.gate = os.path.join(page.folder, "engine-gate")
    with open(os.path.join(runtime, "whisper.gate"), "w") as f:
        f.write(page.gate)


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        print("FAIL: build the fake_stt_sidecar target first", file=sys.stderr)
        sys.exit(1)
    page = KavroPage.launch("layout", before_launch=seed, window_size=None)
    control = Control(page.control_socket)

    def window_size():
        main_window = control.windows().get("main", {})
        return main_window.get("width"), main_window.get("height")

    def size_is(expected, what):
        wait_for(lambda: window_size() == expected, 20, f"the window at {expected} ({what})")

    def in_view_unscrolled(css):
        """Whether the element shows inside the window with the screen scrolled to its top."""
        return page.run("const c = document.querySelector('.content'); c.scrollTop = 0;"
                        "const e = document.querySelector(arguments[0]);"
                        "if (!e) return false; const r = e.getBoundingClientRect();"
                        "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight"
                        " && r.right <= window.innerWidth;", css)

    def size_stays(expected, what):
        # Long enough for a resize asked by the page to have reached the window.
        time.sleep(1)
        assert window_size() == expected, (window_size(), expected, what)

    def the_window_keeps_its_size():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.wait_text("#version", app_version())
        size_is((960, 600), "at first show")
        assert in_view_unscrolled("#record"), "the Record button in view"
        page.screenshot("page-layout-first-show")
        page.go("settings")
        page.wait_visible("#models-list")
        assert in_view_unscrolled("#settings-models h2"), "the models' heading in view"
        page.screenshot("page-layout-settings")
        page.go("notes")
        for css in ("#note-text", "#note-image-add", "#voice-start", "#note-save"):
            assert in_view_unscrolled(css), f"{css} in view"
        page.screenshot("page-layout-notes")
        page.go("recordings")
        page.click(f".rec-row[data-id='{DUAL}']")
        page.wait_visible("#transcribe")
        for css in ("#rec-audio-player", "#transcribe", "#rec-rename", "#rec-delete"):
            assert in_view_unscrolled(css), f"{css} in view"
        page.click("#rec-back")
        size_stays((960, 600), "the screens")
        # The user makes the window larger: the size stays through every screen.
        page.driver.set_window_size(1100, 720)
        wait_for(lambda: window_size() not in ((960, 600), (None, None)), 20, "the user's size")
        user = window_size()
        for screen in ("settings", "notes", "card", "recordings", "record"):
            page.go(screen)
        page.go("recordings")
        page.click(f".rec-row[data-id='{DUAL}']")
        page.wait_visible("#transcribe")
        page.click("#rec-back")
        page.go("settings")
        size_stays(user, "the screens after the user's resize")
        # A change of language reloads the page on the same screen, same size.
        page.choose_language("zh-CN")
        assert page.run("return document.body.dataset.screen;") == "settings"
        page.wait_visible("#screen-settings")
        page.choose_language("en")
        assert page.run("return document.body.dataset.screen;") == "settings"
        size_stays(user, "a change of language")
        # The compact view and back: the one size the page asks for.
        page.click("#compact")
        size_is((690, 450), "the compact view")
        page.screenshot("page-layout-compact")
        page.click("#compact")
        size_is((960, 600), "out of the compact view")
        page.go("record")
        size_stays((960, 600), "Record")

    def toasts_never_cover_the_controls():
        page.go("card")
        # An error sets no timer to go by itself (news sets one; it is seen going below).
        timers = page.run(
            "const timers = []; const keep = window.setTimeout;"
            "window.setTimeout = (f, ms) => { timers.push(ms); return keep(f, ms); };"
            "return import('./js/ui.js').then((m) => m.showError('The card could not be reached'))"
            ".then(() => { window.setTimeout = keep; return timers; });")
        assert timers == [], timers
        page.wait_visible("#toast")

        def covered(css):
            return page.run(
                "const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'end'});"
                "const r = e.getBoundingClientRect();"
                "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "return !(hit && (hit === e || e.contains(hit)));", css)
        assert not covered("#card-scan"), "Scan for cards covered by the toast"
        toast = page.run("return document.getElementById('toast').getBoundingClientRect().top;")
        content = page.run("return document.querySelector('.content').getBoundingClientRect().bottom;")
        assert toast >= content - 1, (toast, content)
        page.screenshot("page-layout-error-toast")
        # The close button ends it.
        page.click("#toast .toast-close")
        page.wait_script("return document.getElementById('toast').hidden;")
        page.run("return import('./js/ui.js').then((m) => m.toast('Code saved'));")
        page.wait_visible("#toast")
        # News lets a click through to what lies under it, at every point of
        # it (a Save button under its right end stays a Save button).
        caught = page.run("const box = document.getElementById('toast');"
                          "const r = box.getBoundingClientRect(); const y = r.top + r.height / 2;"
                          "const caught = [];"
                          "for (let x = r.left + 1; x < r.right; x += 4) {"
                          "  if (box.contains(document.elementFromPoint(x, y))) caught.push(Math.round(x)); }"
                          "return caught;")
        assert caught == [], f"the news catches clicks at x = {caught}"
        page.wait_script("return document.getElementById('toast').hidden;", 15, "the news to go")

    def texts_hold_at_every_width():
        page.go("notes")
        page.wait_text("#notes-empty", "No notes yet")
        assert "right" not in page.find("#notes-empty").text
        page.go("bot")
        hint = page.run("return document.querySelector('#bot-settings .hint').textContent;")
        assert "Register a new app" in hint and "right" not in hint, hint
        page.go("settings")
        page.wait_visible("#settings-about")
        # The version is told once; the whisper-cli line may show a runtime
        # folder named after the same version, so it is left out of the count.
        seen = page.run("const state = document.getElementById('whisper-cli-state');"
                        "return document.body.innerText.replace(state ? state.innerText : '', '');")
        assert seen.count(app_version()) == 1, seen.count(app_version())
        assert page.run("return !document.querySelector('#screen-settings #events')"
                        " && document.getElementById('events').hidden;")
        headings = page.run("return [...document.querySelectorAll('#screen-settings h2')]"
                            ".map((h) => h.textContent.trim().toLowerCase());")
        assert "events" not in headings, headings

    def a_failed_transcription_says_so():
        page.go("recordings")
        page.wait_text(f".rec-row[data-id='{FAILED}'] .badge", "Transcription failed")
        page.click(f".rec-row[data-id='{FAILED}']")
        page.wait_text("#transcribe-status", "Whisper")
        page.click("#rec-back")

    def a_long_title_keeps_its_line():
        page.click(f".rec-row[data-id='{DUAL}']")
        page.wait_text("#rec-title", "Quarterly planning")
        size_is((960, 600), "a recording")
        box = page.run("const t = document.getElementById('rec-title').getBoundingClientRect();"
                       "const b = document.getElementById('rec-rename').getBoundingClientRect();"
                       "const h = parseFloat(getComputedStyle(document.getElementById('rec-title')).lineHeight)"
                       " || 30; return {right: t.right, height: t.height, line: h, buttons: b.left,"
                       " buttonsTop: b.top, titleTop: t.top};")
        assert box["right"] <= box["buttons"], box
        assert box["height"] < 2 * box["line"], box

    def tracks_are_retried_only_after_a_transcription():
        assert not page.find_all("#rec-view [data-track]"), "track retries too early"
        assert "Retry microphone track" not in page.find("#rec-view").text
        page.click("#transcribe")
        # The job waits at the gate: its phase and step show, with the time it runs.
        page.wait_script("return document.getElementById('transcribe-progress').dataset.phase"
                         " === 'transcribing';", 30, "the transcribing phase")
        page.wait_text("#transcribe-status", "Transcribing · step 2 of 3 · 0:0")
        width = page.run("return document.querySelector('#transcribe-progress .progress-fill').style.width;")
        assert width == "40%", width
        assert not page.find_all("#transcribe-progress.indeterminate")
        page.wait_text("#transcribe-status", "0:02", 20)
        page.screenshot("page-layout-progress")
        with open(page.gate, "w") as f:
            f.write("go")
        page.wait_text("#transcribe-status", "Transcribed", 40)
        assert page.run("return document.getElementById('transcribe-progress').hidden;")
        page.wait_text("#transcript", "hello")
        page.wait_text("#rec-view", "Retry microphone track")
        page.wait_text("#rec-view", "Retry system track")
        page.screenshot("page-layout-recording")
        os.remove(page.gate)

    def chinese_texts():
        page.choose_language("zh-CN")
        page.go("notes")
        page.wait_text("#notes-empty", "还没有灵感")
        assert "右侧" not in page.find("#notes-empty").text
        page.go("bot")
        hint = page.run("return document.querySelector('#bot-settings .hint').textContent;")
        assert "右侧" not in hint and "注册新应用" in hint, hint
        page.go("recordings")
        page.wait_text(f".rec-row[data-id='{FAILED}'] .badge", "转写失败")
        page.click(f".rec-row[data-id='{DUAL}']")
        page.wait_text("#rec-view", "重试麦克风音轨")
        page.click("#transcribe")
        page.wait_text("#transcribe-status", "转写中 · 第 2/3 步", 30)
        page.screenshot("page-layout-progress-zh")
        with open(page.gate, "w") as f:
            f.write("go")
        page.wait_text("#transcribe-status", "已转写", 40)
        page.run("return import('./js/ui.js').then((m) => m.showError('无法连接录音卡'));")
        page.go("card")
        page.screenshot("page-layout-zh")

    try:
        run_flows(the_window_keeps_its_size, toasts_never_cover_the_controls,
                  texts_hold_at_every_width, a_failed_transcription_says_so,
                  a_long_title_keeps_its_line, tracks_are_retried_only_after_a_transcription,
                  chinese_texts, page=page)
    finally:
        control.close()
        page.close()


if __name__ == "__main__":
    main()
