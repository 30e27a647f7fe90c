# testing/webdriver/page_whisper_setup_test.py
# A fresh home on Linux with whisper.cpp's `whisper-cli` on the search path
# (the pocketsphinx shim under that name) and a loopback model hub that
# publishes the model's digest in X-Linked-Etag, as the real hub does. The
# stand-in model is not the file the catalogue pins a digest for, so the
# digests file names its digest: Settings shows "Whisper small"
# downloadable, the download's progress moves, the model becomes Installed,
# and a flite recording is transcribed from its Transcription card with that
# model ("Transcribe a file…" offers it too). Then, with the digests file
# emptied, the catalogue's pinned digest decides: the same bytes are
# refused although the hub's header vouches for them, the partial file
# removed, the model not installed, the reason shown in the page's language.
import hashlib
import http.server
import json
import os
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, binary_dir, in_order, require_tools, run_flows,  # noqa: E402
                        serve_model_hub, wait_for, words, write_records)

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite", "pocketsphinx_continuous")

SPEECH = ("Good morning everyone. We should hire two more people for the support team. "
          "Thank you all for your time today.")
MODEL = b"ggml small weights " * 220000  # about 4 MiB
PIECE = 64 * 1024
state = {"etag": hashlib.sha256(MODEL).hexdigest(), "gets": 0}
# The published digest of the real ggml-small-q5_1.bin, which the catalogue pins.
PINNED = "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"


class Hub(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _head(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def _published(self):
        return [("X-Linked-Etag", '"%s"' % state["etag"]), ("X-Linked-Size", str(len(MODEL)))]

    def do_HEAD(self):
        if self.path.endswith("/ggml-small-q5_1.bin"):
            self._head(200, len(MODEL), self._published())
        else:
            self._head(404, 0)

    def do_GET(self):
        if self.path.endswith("/geo"):
            body = json.dumps({"country": "US", "country_code": "US"}).encode()
            self._head(200, len(body), [("Content-Type", "application/json")])
            self.wfile.write(body)
            return
        if not self.path.endswith("/ggml-small-q5_1.bin"):
            self._head(404, 0)
            return
        state["gets"] += 1
        self._head(200, len(MODEL), self._published())
        try:
            for at in range(0, len(MODEL), PIECE):  # slowly, so the progress can be seen
                self.wfile.write(MODEL[at:at + PIECE])
                self.wfile.flush()
                time.sleep(0.08)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    shim = os.path.join(binary_dir(), "testing", "whisper-pocketsphinx-shim")
    if not os.path.exists(shim):
        print("FAIL: build the whisper_pocketsphinx_shim target first", file=sys.stderr)
        sys.exit(1)
    server, env = serve_model_hub(Hub)
    record_id = "local:" + str(uuid.uuid4())

    def before(page):
        # whisper.cpp's program on the search path, nothing in the app data.
        bin_dir = os.path.join(page.folder, "bin")
        os.makedirs(bin_dir)
        os.symlink(shim, os.path.join(bin_dir, "whisper-cli"))
        env["PATH"] = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        state["digests"] = os.path.join(page.folder, "digests.json")
        with open(state["digests"], "w") as f:
            json.dump({"whisper/small-q5_1/ggml-small-q5_1.bin": hashlib.sha256(MODEL).hexdigest()}, f)
        env["KAVRO_STT_DIGESTS_FILE"] = state["digests"]
        raw = os.path.join(page.folder, "speech-raw.wav")
        speech = os.path.join(page.folder, "speech.wav")
        subprocess.run(["flite", "-voice", "rms", "-t", SPEECH, "-o", raw], check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", raw, "-ar", "16000", "-ac", "1", speech],
                       check=True)
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        write_records(page, [{
            "id": record_id, "title": "Support planning", "sourcePath": speech,
            "createdAt": now, "updatedAt": now, "transcriptText": "", "status": "completed",
            "progressPhase": "completed", "segments": [], "engine": "whisper",
            "model": "large-v3-turbo-q5_0", "expectedSpeakers": None, "hotwordPackageId": None,
            "language": None, "priorContext": None,
            "providerConfig": {"provider": "whisper", "model": "large-v3-turbo-q5_0",
                               "campp_diarization": False}}])

    page = KavroPage.launch("whisper-setup", env=env, before_launch=before)
    small = "[data-model='whisper/small-q5_1']"
    model_dir = os.path.join(page.app_data, "local-asr-models", "whisper", "small-q5_1")

    def no_engine_leads_to_the_models():
        page.go("recordings")
        page.click(f".rec-row[data-id='{record_id}']")
        page.wait_visible("#tr-no-engine")
        page.screenshot("page-no-engine")
        page.click("#tr-open-models")
        page.wait_visible(f"{small}[data-status='not_installed']")
        # Engines that cannot run here say why instead of offering a download.
        reason = page.wait_visible("[data-model='qwen3/qwen3-asr-1.7b-8bit'] .model-reason")
        assert "Apple silicon" in reason.text, reason.text
        assert not page.find_all("#download-vibeasr-vibeasr-bitnet-1-5b")

    def download_shows_progress_and_installs():
        # The row is drawn again on every event: read it through the page.
        shown = ("const p = document.querySelector(\"[data-model='whisper/small-q5_1'] .model-progress\");"
                 "return p ? p.textContent : '';")
        page.click("#download-whisper-small-q5_1")
        first = wait_for(lambda: page.run(shown), 30, "the progress line")
        wait_for(lambda: page.run(shown) not in ("", first), 30, "the progress to move")
        page.screenshot("page-whisper-download")
        page.wait_visible(f"{small}[data-status='installed']", 60)
        assert os.path.exists(os.path.join(model_dir, "ggml-small-q5_1.bin"))

    def transcribe_with_the_downloaded_model():
        page.go("recordings")
        # "Transcribe a file…" offers the installed model too (the file itself
        # comes from the desktop's dialog, which WebDriver cannot drive).
        page.click("#tr-file-open")
        page.wait_visible("#tr-file-pick")
        page.wait_script("return [...document.querySelectorAll('#tr-file-choice option')]"
                         ".some((o) => o.value === 'whisper/small-q5_1');")
        assert page.run("return document.getElementById('tr-file-start').disabled;")
        page.click("#tr-file-open")
        page.click(f".rec-row[data-id='{record_id}']")
        page.wait_visible("#tr-run summary")
        page.click("#tr-run summary")
        page.wait_script("return [...document.querySelectorAll('#tr-choice option')]"
                         ".some((o) => o.value === 'whisper/small-q5_1');")
        page.run("document.getElementById('tr-choice').value = 'whisper/small-q5_1';"
                 "document.getElementById('tr-language').value = 'en';")
        page.click("#transcribe-run")
        page.wait_text("#transcribe-status", "Transcribed", 120)
        said = page.run("return [...document.querySelectorAll('#transcript .seg-text')]"
                        ".map((e) => e.textContent).join(' ');")
        expected = words(SPEECH)
        found = in_order(expected, words(said))
        print(f"words: {found} of {len(expected)}")
        assert found * 10 >= len(expected) * 9, (found, len(expected), said)
        page.screenshot("page-whisper-transcribed")

    def wrong_digest_is_refused_and_removed():
        os.remove(os.path.join(model_dir, "ggml-small-q5_1.bin"))
        with open(state["digests"], "w") as f:
            json.dump({}, f)  # the hub's header still vouches for the bytes it serves
        page.go("recordings")
        page.go("settings")
        page.wait_visible(f"{small}[data-status='not_installed']")
        gets = state["gets"]
        page.click("#download-whisper-small-q5_1")
        error = page.wait_visible("#model-error-whisper-small-q5_1", 60)
        assert "does not match its published digest" in error.text, error.text
        assert PINNED in error.text and hashlib.sha256(MODEL).hexdigest() in error.text, error.text
        assert state["gets"] == gets + 1
        assert page.find(small).get_attribute("data-status") == "not_installed"
        left = [n for n in os.listdir(model_dir) if n.startswith("ggml-small-q5_1.bin")]
        assert left == [], left
        page.screenshot("page-whisper-refused")

    try:
        run_flows(no_engine_leads_to_the_models, download_shows_progress_and_installs,
                  transcribe_with_the_downloaded_model, wrong_digest_is_refused_and_removed, page=page)
    finally:
        page.close()
        server.shutdown()


if __name__ == "__main__":
    main()
