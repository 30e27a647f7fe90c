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
# and the Settings engine card's Save changes only what the card shows: the
# per-language entries, Whisper's CAM++ diarization and a hotword package the
# card cannot offer are written back as read, for each change on the card:
#   model, speaker count, engine
# (a hotword package the card lists is cleared when the card's choice is none)
# and after a read of the settings that failed the card offers no Save (the
# file stays as it was) until a Retry has read them.
# The default is read back from the settings file itself.
import hashlib
import http.server
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, app_version, binary_dir, install_test_engine,  # noqa: E402
                        require_tools, run_flows, serve_model_hub, wait_for)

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
# The engine card's cases. Each seeds the settings file with a default of
# seed_default and the per-language entries SEED_PER_LANGUAGE, the default
# holding the case's own speaker count (which tells the test that the card
# shows this seed), changes one control on the card and saves.
SEED_PER_LANGUAGE = {
    "en": {"provider": "funasr", "expected_speakers": 2},
    "zh": {"provider": "whisper", "model": MEDIUM, "campp_diarization": True},
}


# Hotword packages of the seeded default: one that does not exist, so the
# card's list cannot offer it, and one added on the Settings page (LISTED
# stands for its id).
GONE, LISTED = "hw-gone", "listed"


def seed_default(speakers, package=GONE):
    """A Whisper default with an option the card has no field for (CAM++
    diarization) and the hotword package `package`."""
    return {"provider": "whisper", "model": SMALL, "campp_diarization": True,
            "expected_speakers": speakers, "hotword_package_id": package}


def without_package(default):
    return {k: v for k, v in default.items() if k != "hotword_package_id"}


# (name, seeded speaker count, seeded hotword package, the card's change
# {control id: value}, the default in the file afterwards). per_language
# stays SEED_PER_LANGUAGE.
ENGINE_CARD_CASES = [
    ("engine_card_changes_the_model", 4, GONE, {"engine-model": MEDIUM},
     {**seed_default(4), "model": MEDIUM}),
    ("engine_card_changes_the_speakers", 5, GONE, {"engine-speakers": "3"},
     {**seed_default(5), "expected_speakers": 3}),
    ("engine_card_changes_the_engine", 6, GONE, {"engine-provider": "funasr"},
     {"provider": "funasr", "expected_speakers": 6, "hotword_package_id": GONE}),
    ("engine_card_clears_a_listed_package", 8, LISTED, {"engine-hotwords": ""},
     without_package(seed_default(8))),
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

    packages = {GONE: GONE}  # LISTED -> the id of the package added on the page

    def listed_package():
        """The id of a hotword package added through Settings > Hotwords (once),
        which the engine card then lists."""
        if LISTED not in packages:
            page.go("settings")
            page.run("document.getElementById('hotword-name').value = 'Glossary';"
                     "document.getElementById('hotword-terms').value = 'kavro => Kavro';")
            page.click("#settings-hotwords .button-row button")
            wait_for(lambda: page.run("return window.__KAVRO__.invoke("
                                      "'local_transcription_list_hotword_packages')"
                                      ".then((l) => l.length === 1 && l[0].id);"),
                     what="the hotword package to be saved")
            packages[LISTED] = page.run("return window.__KAVRO__.invoke("
                                        "'local_transcription_list_hotword_packages')"
                                        ".then((l) => l[0].id);")
        return packages[LISTED]

    def seed_engine_settings(speakers, package=GONE):
        os.makedirs(os.path.dirname(config_file), exist_ok=True)
        if os.path.lexists(config_file):
            os.remove(config_file)
        with open(config_file, "w") as f:
            json.dump({"default": seed_default(speakers, packages[package]),
                       "per_language": SEED_PER_LANGUAGE}, f)

    def engine_card_shows(speakers, package=GONE):
        """Waits for the engine card to show the seed (its speaker count and
        hotword package: none for one it cannot list) and to list the Whisper
        models."""
        shown = "" if package == GONE else packages[package]
        wait_for(lambda: page.run(
            "return document.getElementById('engine-speakers').value === arguments[0] &&"
            " document.getElementById('engine-hotwords').value === arguments[1] &&"
            " [...document.getElementById('engine-model').options]"
            ".some((o) => o.value === arguments[2]);", str(speakers), shown, MEDIUM),
            what=f"the engine card to show the seed with {speakers} speakers")

    def save_on_card(change):
        for control, value in change.items():
            page.run("const c = document.getElementById(arguments[0]); c.value = arguments[1];"
                     "c.dispatchEvent(new Event('change'));", control, value)
        clear_toast()
        page.click("#engine-save")
        page.wait_text("#toast", "Engine settings saved")

    def read_engine_settings():
        with open(config_file) as f:
            return json.load(f)

    def engine_card_case(name, speakers, package, change, default_after):
        def flow():
            if package == LISTED:
                listed_package()
            seed_engine_settings(speakers, package)
            page.go("record")
            page.go("settings")
            engine_card_shows(speakers, package)
            save_on_card(change)
            saved = read_engine_settings()
            assert saved == {"default": default_after, "per_language": SEED_PER_LANGUAGE}, saved
        flow.__name__ = name
        return flow

    def engine_card_after_a_failed_read():
        # A settings file that cannot be read (a link to itself: root reads
        # every mode) is shown as such, with no Save, and stays as it was.
        if os.path.lexists(config_file):
            os.remove(config_file)
        os.symlink("config.json", config_file)
        page.go("record")
        page.go("settings")
        page.wait_visible("#settings-engine[data-read='failed']")
        page.wait_text("#engine-read-text", "could not be read")
        assert page.run("return document.getElementById('engine-save').disabled;")
        clear_toast()
        page.run("document.getElementById('settings-engine').scrollIntoView();")
        page.screenshot("page-default-model-engine-card-unread")
        assert os.readlink(config_file) == "config.json"
        # Readable again, Retry reads it and Save keeps what it does not show.
        seed_engine_settings(7)
        page.click("#engine-read-again")
        engine_card_shows(7)
        assert not page.visible("#engine-read")
        save_on_card({"engine-model": MEDIUM})
        saved = read_engine_settings()
        assert saved == {"default": {**seed_default(7), "model": MEDIUM},
                         "per_language": SEED_PER_LANGUAGE}, saved

    try:
        run_flows(*[note_case(*c) for c in NOTE_CASES], unavailable_in_chinese,
                  *[download_case(*c) for c in DOWNLOAD_CASES],
                  *[engine_card_case(*c) for c in ENGINE_CARD_CASES],
                  engine_card_after_a_failed_read, page=page)
    finally:
        page.close()
        server.shutdown()


if __name__ == "__main__":
    main()
