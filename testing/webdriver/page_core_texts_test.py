# testing/webdriver/page_core_texts_test.py
# The core's texts in the page's language, on one launch of the real program:
# the same flow runs in English and then in Chinese and makes the core answer
# with ten different errors (a Feishu bot without an app, a WebDAV sync that is
# off, a WebDAV address that is not http, a real Apache refusing a wrong
# password, a card scan without Bluetooth, a paste with no image on the
# clipboard, a model hub that has no file, a speech model that is not
# installed, a file the transcription cannot read, a trim whose end comes
# before its start). Each error, and every text the screens show around it
# (model labels, speaker labels, a default title), is in English on the
# English page (no Chinese at all) and holds no English core text on the
# Chinese page.
import http.server
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, require_tools, run_flows, serve_model_hub, wait_for,  # noqa: E402
                        write_records)
from page_recording_test import prepare  # noqa: E402
from page_webdav_test import require_apache, start_apache  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite", "openssl")

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
# Three English words in a row, the later ones lower-case: a sentence, not a
# name ("Apple Silicon MLX") or a model ("Whisper small").
ENGLISH_RUN = re.compile(r"\b[A-Za-z]{2,}(?:[ ,:'\u2019-]+[a-z]{2,}){2,}\b")
# What is not language: addresses, paths, quoted names, words with digits.
NOT_WORDS = re.compile(r"[a-z]+://\S+|(?:~|\.)?/[\w./-]+|\"[^\"]*\"|`[^`]*`|\S*\d\S*")

# Every visible text of the page (a shown element's own text nodes; the
# language menus' options, which name each language in itself, left out).
VISIBLE_TEXTS = """
const out = [];
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) {
  const e = n.parentElement;
  if (!e || e.closest('select, script, style, template')) continue;
  if (!e.getClientRects().length || getComputedStyle(e).visibility === 'hidden') continue;
  const text = n.data.trim();
  if (text) out.push(text);
}
return out;
"""


class Hub(http.server.BaseHTTPRequestHandler):
    """A model hub (and its mirrors) that has no file and no digest at all."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = do_GET


# An outside program's own words after the core's frame: FFmpeg's reason.
OUTSIDE = re.compile(r"(FFmpeg 转换音频失败：).*", re.S)


def english_runs(text):
    return ENGLISH_RUN.findall(NOT_WORDS.sub(" ", OUTSIDE.sub(r"\1", text)))


def main():
    require_apache()
    apache, dav = start_apache()
    hub, env = serve_model_hub(Hub)
    now = "2026-03-02T09:00:00.000Z"

    def before(p):
        prepare(p)  # the test engine and the small Whisper model, installed
        p.broken = os.path.join(p.folder, "broken.wav")
        with open(p.broken, "w") as f:
            f.write("this is not audio\n" * 50)

        def record(record_id, title, segments, model="small-q5_1", source=p.speech):
            return {"id": record_id, "title": title, "sourcePath": source, "createdAt": now,
                    "updatedAt": now, "transcriptText": " ".join(s["text"] for s in segments),
                    "status": "completed", "progressPhase": "completed", "segments": segments,
                    "engine": "whisper", "model": model, "expectedSpeakers": None,
                    "hotwordPackageId": None, "language": None, "priorContext": None,
                    "providerConfig": {"provider": "whisper", "model": model,
                                       "campp_diarization": False}}
        # A live session saved under the core's default title, with the
        # core's speaker labels; a recording to transcribe again with a model
        # that is not installed; one whose file is not audio.
        labels = [("mic", "本机", "Good morning"), ("system", "远端", "Hello there"),
                  ("system", "发言人2", "Welcome")]
        write_records(p, [
            record("rec-labels", "实时翻译", [
                {"id": f"seg-{i}", "source": source, "speakerName": name, "text": text,
                 "startMs": i * 1000, "endMs": i * 1000 + 900}
                for i, (source, name, text) in enumerate(labels)]),
            record("rec-plain", "Quarterly Review", [], model="medium-q5_0"),
            record("rec-broken", "Phone Memo", [], source=p.broken)])

    try:
        page = KavroPage.launch("core-texts", env=env, before_launch=before)
    except BaseException:
        apache.terminate()
        apache.wait(10)
        hub.shutdown()
        raise
    seen = {"en": {}, "zh-CN": {}}

    def fill(css, text):
        field = page.find(css)
        field.clear()
        if text:
            field.send_keys(text)

    def after_toast(action):
        page.run("document.getElementById('toast').hidden = true;")
        action()
        wait_for(lambda: page.run("const t = document.getElementById('toast');"
                                  "return !t.hidden && t.dataset.kind === 'error';"), 30,
                 "an error toast")
        return page.toast_text().replace("\u2715", "").strip()

    def shown(css, timeout=40):
        """The element's text once it is shown and not empty."""
        return wait_for(lambda: page.run(
            "const e = document.querySelector(arguments[0]);"
            "return e && e.getClientRects().length && e.textContent.trim();", css),
            timeout, f"{css} to show a text")

    def cleared(css):
        page.run("const e = document.querySelector(arguments[0]); if (e) e.textContent = '';", css)

    def scan_screen(language, where):
        """Every text the screen shows: no Chinese in English; in Chinese, no
        English sentence."""
        texts = page.run(VISIBLE_TEXTS)
        if language == "en":
            bad = [t for t in texts if HAN.search(t)]
        else:
            bad = [t for t in texts if english_runs(t)]
        assert not bad, f"{where} in {language} shows {bad}"

    def click_in_view(css):
        # The error strip below the page takes room from the view when an
        # error shows and gives it back when it goes: a control is brought into
        # view before it is clicked.
        page.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });", css)
        page.click(css)

    def back():
        click_in_view("#rec-back")

    def errors_in(language):
        got = seen[language]
        page.go("bot")
        # Start waits for the screen's read of the saved settings.
        page.wait_script("return document.getElementById('bot-settings').dataset.read === 'read';")
        got["feishu"] = after_toast(lambda: page.click("#bot-start"))

        page.go("webdav")
        page.wait_script("return document.getElementById('webdav-form').dataset.loaded === 'true';")
        cleared("#webdav-sync-error")
        page.click("#webdav-sync-now")
        got["webdav-off"] = shown("#webdav-sync-error")
        # Switched on, the settings' address must be http or https.
        page.run("const c = document.getElementById('webdav-enabled'); if (!c.checked) c.click();")
        fill("#webdav-url", "ftp://127.0.0.1/basic")
        got["webdav-address"] = after_toast(lambda: page.click("#webdav-save"))
        fill("#webdav-url", dav["http"] + "/basic")
        fill("#webdav-username", dav["user"])
        fill("#webdav-password", "wrong password")
        cleared("#webdav-test-error")
        page.click("#webdav-test")
        page.wait_script("return document.getElementById('webdav-test-result').dataset.state"
                         " === 'failed';", 30, "the connection test to fail")
        got["webdav-refused"] = shown("#webdav-test-error")
        scan_screen(language, "WebDAV")

        page.go("card")
        page.run("document.getElementById('card-alert').hidden = true;")
        page.click("#card-scan")
        got["card"] = shown("#card-alert-text")
        scan_screen(language, "the recording card")

        page.go("notes")
        if not page.visible("#note-image-paste"):
            page.click("#note-new")
        got["clipboard"] = after_toast(lambda: page.click("#note-image-paste"))

        page.go("settings")
        medium = "#download-whisper-medium-q5_0"
        page.wait_visible(medium)
        page.click(medium)
        got["download"] = shown("#model-error-whisper-medium-q5_0", 60)
        scan_screen(language, "Settings")
        page.screenshot(f"page-core-texts-settings-{language}")

        page.go("recordings")
        page.click(".rec-row[data-id='rec-plain']")
        # The trim's end before its start.
        page.wait_visible("#trim")
        fill("#trim-start", "0:03")
        fill("#trim-end", "0:01")
        cleared("#editor-status")
        click_in_view("#trim")
        page.wait_script("return document.getElementById('editor-status')"
                         ".classList.contains('error');", 40, "the trim to be refused")
        got["trim"] = shown("#editor-status")
        # Transcribed again with its model, which is not installed.
        page.wait_visible("#transcribe")
        cleared("#transcribe-status")
        click_in_view("#transcribe")
        page.wait_script("return document.getElementById('transcribe-status')"
                         ".classList.contains('error');", 40, "the transcription to fail")
        got["model-missing"] = shown("#transcribe-status")
        page.screenshot(f"page-core-texts-errors-{language}")
        scan_screen(language, "a recording")
        # The error strip, once hidden, gives its room back: the view is laid
        # out again before Back is clicked.
        page.run("document.getElementById('toast').hidden = true;")
        back()

        # A recording whose file the transcription cannot read.
        page.click(".rec-row[data-id='rec-broken']")
        page.wait_visible("#transcribe")
        cleared("#transcribe-status")
        click_in_view("#transcribe")
        page.wait_script("return document.getElementById('transcribe-status')"
                         ".classList.contains('error');", 40, "the unreadable file's failure")
        got["unreadable"] = shown("#transcribe-status")
        scan_screen(language, "a failed transcription")
        back()

        # The core's labels: the default title and the speakers.
        page.click(".rec-row[data-id='rec-labels']")
        page.wait_visible("#transcript")
        got["speakers"] = " | ".join(e.text for e in page.find_all("#transcript .seg-speaker"))
        got["title"] = page.run("const e = document.getElementById('rec-title');"
                                "return e.value || e.textContent;")
        scan_screen(language, "a live session's recording")
        page.screenshot(f"page-core-texts-{language}")
        back()
        scan_screen(language, "the recordings")

        print(f"{language}:")
        for name, text in got.items():
            print(f"  {name}: {text}")
        assert len({k for k in got if k not in ("speakers", "title")}) >= 10, got

    def english_page_has_no_chinese():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.choose_language("en")
        errors_in("en")
        got = seen["en"]
        for name, text in got.items():
            assert not HAN.search(text), f"{name}: {text}"
        assert got["speakers"] == "Local | Remote | Speaker 2", got["speakers"]
        assert got["title"] == "Live translation", got["title"]
        assert "medium-q5_0" in got["model-missing"] and "not installed" in got["model-missing"]
        assert got["webdav-refused"].startswith("Authentication failed"), got["webdav-refused"]

    def chinese_page_has_no_english_core_text():
        page.choose_language("zh-CN")
        errors_in("zh-CN")
        got = seen["zh-CN"]
        for name, text in got.items():
            assert HAN.search(text), f"{name}: {text}"
            assert not english_runs(text), f"{name}: {text} ({english_runs(text)})"
        assert got["speakers"] == "本机 | 远端 | 发言人2", got["speakers"]
        assert got["title"] == "实时翻译", got["title"]
        # Each error is the same one the English page told.
        assert set(got) == set(seen["en"])

    try:
        run_flows(english_page_has_no_chinese, chinese_page_has_no_english_core_text, page=page)
    finally:
        page.close()
        apache.terminate()
        apache.wait(10)
        hub.shutdown()


if __name__ == "__main__":
    main()
