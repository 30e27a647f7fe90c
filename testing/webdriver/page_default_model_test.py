# testing/webdriver/page_default_model_test.py
# The default model is the user's: a note's Transcribe and a finished
# download in Settings change a saved default never, and fill one in only
# where none is saved (a new user), saying so. Cases as a table, on one launch
# with the test engine (the fake whisper sidecar, whose argument trace names
# the model file it was given) and a loopback model hub:
#   saved default not installed -> the note is "unavailable", the page names
#                                  the model and where to get it (English and
#                                  Chinese), the saved default stays
#   saved default installed     -> transcribed with it
#   none saved, one installed   -> it becomes the default, which the page says
#   download, a default saved   -> the default stays
#   download, none saved        -> the downloaded model becomes the default
# The default is read back from the settings file itself.
import hashlib
import http.server
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, app_version, binary_dir, install_test_engine,  # noqa: E402
                        require_tools, run_flows, serve_model_hub)

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe")

SMALL, MEDIUM, TURBO = "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0"
LABELS = {SMALL: "Whisper small", MEDIUM: "Whisper medium", TURBO: "Whisper large-v3-turbo"}
BODIES = {TURBO: b"turbo weights " * 4096}


class Hub(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = None
        if self.path.endswith("/geo"):
            body = json.dumps({"country": "US", "country_code": "US"}).encode()
        for model, data in BODIES.items():
            if self.path.endswith(f"ggml-{model}.bin"):
                body = data
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")


# Note cases: (name, saved default or None, models installed, outcome,
# default afterwards, model file the engine was given or None).
NOTE_CASES = [
    ("saved_default_not_installed", MEDIUM, {SMALL}, "unavailable", MEDIUM, None),
    ("saved_default_installed", MEDIUM, {SMALL, MEDIUM}, "completed", MEDIUM, MEDIUM),
    ("none_saved_one_installed", None, {SMALL}, "completed", SMALL, SMALL),
]
# Download cases: (name, saved default or None, model downloaded, default
# afterwards). Whisper small is installed throughout.
DOWNLOAD_CASES = [
    ("download_with_a_default_saved", MEDIUM, TURBO, MEDIUM),
    ("download_with_none_saved", None, TURBO, TURBO),
]


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        print("FAIL: build the fake_stt_sidecar target first", file=sys.stderr)
        sys.exit(1)
    server, env = serve_model_hub(Hub)

    def before(p):
        install_test_engine(p)  # the engine, and Whisper small
        p.clip = os.path.join(p.folder, "clip.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=16000", "-t", "2", p.clip], check=True)
        digests = os.path.join(p.folder, "digests.json")
        with open(digests, "w") as f:
            json.dump({f"whisper/{m}/ggml-{m}.bin": hashlib.sha256(b).hexdigest()
                       for m, b in BODIES.items()}, f)
        env["KAVRO_STT_DIGESTS_FILE"] = digests

    page = KavroPage.launch("default-model", env=env, before_launch=before)
    config_file = os.path.join(page.app_data, "local-stt-config", "config.json")
    engine = os.path.join(page.app_data, "stt-runtimes", "v" + app_version(), "linux-x86_64",
                          "whisper")

    def saved_default():
        """The default's model in the settings file; None without one."""
        if not os.path.exists(config_file):
            return None
        with open(config_file) as f:
            default = json.load(f).get("default")
        return default and default["model"]

    def set_up(saved, installed):
        """The settings file holds `saved` (none: no file, as for a new user);
        exactly the Whisper models `installed` are downloaded."""
        if saved:
            page.run("return window.__KAVRO__.invoke('local_stt_config_save', {config: "
                     "{default: {provider: 'whisper', model: arguments[0]}}});", saved)
        elif os.path.exists(config_file):
            os.remove(config_file)
        assert saved_default() == saved
        for model in LABELS:
            path = os.path.join(page.app_data, "local-asr-models", "whisper", model,
                                f"ggml-{model}.bin")
            if model in installed and not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("m")
            elif model not in installed and os.path.exists(path):
                os.remove(path)

    notes = {}  # case name -> the id of its note

    def clear_toast():
        page.run("const t = document.getElementById('toast');"
                 "t.replaceChildren(); t.hidden = true;")

    def toast():
        """The last toast's text, also once it has gone."""
        return page.run("return document.getElementById('toast').textContent;")

    def engine_model():
        """The model file the engine's last run was given, or None."""
        if not os.path.exists(engine + ".argv"):
            return None
        with open(engine + ".argv", "rb") as f:
            args = f.read().decode().split("\0")
        return os.path.basename(args[args.index("-m") + 1])

    def open_new_note(name):
        note = page.run("return window.__KAVRO__.invoke('inspiration_save', {inspiration: "
                        "{text: arguments[0], pendingAudioPath: arguments[1],"
                        " pendingAudioDurationMs: 2000}});", name, page.clip)
        page.go("record")
        page.go("notes")
        page.click(f"#notes-list .note-row[data-id='{note['id']}']")
        page.wait_visible("#note-transcribe")
        return note["id"]

    def note_case(name, saved, installed, outcome, default_after, ran):
        def flow():
            set_up(saved, installed)
            notes[name] = open_new_note(name)
            if os.path.exists(engine + ".argv"):
                os.remove(engine + ".argv")
            clear_toast()
            page.click("#note-transcribe")
            if not saved:
                page.wait_text("#toast", "is now the default model")
                assert LABELS[default_after] in toast(), toast()
            status = {"completed": "Transcribed", "unavailable": "No speech model"}[outcome]
            page.wait_text("#note-transcript-status", status, 40)
            stored = page.run("return window.__KAVRO__.invoke('inspiration_list')"
                              ".then((list) => list.find((n) => n.text === arguments[0]));", name)
            assert stored["transcriptStatus"] == outcome, stored
            if outcome == "completed":
                page.wait_text("#note-transcript", "hello world")
            else:
                error = page.wait_visible("#note-transcript-error")
                page.wait_text("#note-transcript-error", LABELS[saved])
                assert "Settings → Speech models" in error.text, error.text
                assert "choose another model" in error.text, error.text
            if saved:
                assert "default model" not in toast(), toast()
            assert saved_default() == default_after, (saved_default(), default_after)
            assert engine_model() == (ran and f"ggml-{ran}.bin"), engine_model()
            page.run("document.getElementById('note-transcript-box').scrollIntoView();")
            page.screenshot(f"page-default-model-{name}")
        flow.__name__ = name
        return flow

    def unavailable_in_chinese():
        # The note of the first case, drawn again in Chinese: the page looks
        # the missing model up again and names it in the page's language.
        set_up(MEDIUM, {SMALL})
        page.choose_language("zh-CN")
        try:
            page.go("notes")
            page.click(f"#notes-list .note-row[data-id='{notes['saved_default_not_installed']}']")
            page.wait_text("#note-transcript-status", "缺少语音模型")
            page.wait_text("#note-transcript-error", "默认模型 Whisper medium")
            error = page.find("#note-transcript-error").text
            assert "设置 → 语音模型" in error and "转写引擎" in error, error
            assert saved_default() == MEDIUM
            page.run("document.getElementById('note-transcript-box').scrollIntoView();")
            page.screenshot("page-default-model-unavailable-zh")
        finally:
            page.choose_language("en")

    def download_case(name, saved, downloaded, default_after):
        def flow():
            set_up(saved, {SMALL})
            row = f"[data-model='whisper/{downloaded}']"
            page.go("record")
            page.go("settings")
            page.wait_visible(f"{row}[data-status='not_installed']")
            clear_toast()
            page.click(f"#download-whisper-{downloaded}")
            # The row is drawn installed after the download's answer and what
            # the page did with the default.
            page.wait_visible(f"{row}[data-status='installed']", 60)
            if saved:
                page.wait_text("#toast", "is installed")
                assert "default model" not in toast(), toast()
            else:
                page.wait_text("#toast", "is now the default model")
                assert LABELS[downloaded] in toast(), toast()
            assert saved_default() == default_after, (saved_default(), default_after)
            page.screenshot(f"page-default-model-{name}")
        flow.__name__ = name
        return flow

    try:
        run_flows(*[note_case(*c) for c in NOTE_CASES], unavailable_in_chinese,
                  *[download_case(*c) for c in DOWNLOAD_CASES], page=page)
    finally:
        page.close()
        server.shutdown()


if __name__ == "__main__":
    main()
