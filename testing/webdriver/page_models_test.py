# testing/webdriver/page_models_test.py
# Settings > Speech models against a loopback model hub: a download shows its
# progress bar while the body arrives and ends installed, and, since no
# default model is saved, becomes the default model, which the page says; a
# download whose bytes do not match their digest shows the core's error, in
# the page's language, in its row.
import hashlib
import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, serve_model_hub  # noqa: E402
from page_recording_test import prepare  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite", "curl")

GOOD = b"weights " * 32768          # 256 KiB
BAD = b"corrupted" * 1000
release = threading.Event()  # the good body's second half waits for it


class Hub(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.endswith("/geo"):
            body = json.dumps({"country": "US", "country_code": "US"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.endswith("ggml-small-q5_1.bin"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(GOOD)))
            self.end_headers()
            half = len(GOOD) // 2
            self.wfile.write(GOOD[:half])
            self.wfile.flush()
            release.wait(30)
            self.wfile.write(GOOD[half:])
            return
        if self.path.endswith("ggml-medium-q5_0.bin"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(BAD)))
            self.end_headers()
            self.wfile.write(BAD)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    server, env = serve_model_hub(Hub)

    def before(page):
        prepare(page)  # the offline runtime the whisper models need
        os.remove(os.path.join(page.app_data, "local-asr-models", "whisper", "small-q5_1",
                               "ggml-small-q5_1.bin"))
        digests = os.path.join(page.folder, "digests.json")
        with open(digests, "w") as f:
            json.dump({"whisper/small-q5_1/ggml-small-q5_1.bin": hashlib.sha256(GOOD).hexdigest(),
                       "whisper/medium-q5_0/ggml-medium-q5_0.bin":
                           hashlib.sha256(b"what the hub should have sent").hexdigest()}, f)
        env["KAVRO_STT_DIGESTS_FILE"] = digests

    page = KavroPage.launch("models", env=env, before_launch=before)
    small = "[data-model='whisper/small-q5_1']"
    medium = "[data-model='whisper/medium-q5_0']"

    def download_shows_progress_and_installs():
        page.go("settings")
        page.wait_visible(f"{small}[data-status='not_installed']")
        page.click("#download-whisper-small-q5_1")
        page.wait_visible(f"{small} .progress", 30)
        page.screenshot("page-model-download")
        release.set()
        page.wait_visible(f"{small}[data-status='installed']", 30)
        page.wait_text("#toast", "Whisper small")
        page.wait_text("#toast", "is now the default model")
        assert "as none was chosen" in page.toast_text(), page.toast_text()
        config = page.run("return window.__KAVRO__.invoke('local_stt_config_get');")
        assert config["default"]["provider"] == "whisper", config
        assert config["default"]["model"] == "small-q5_1", config
        # The engine card shows the new default.
        page.wait_script("return document.getElementById('engine-provider').value === 'whisper' &&"
                         " document.getElementById('engine-model').value === 'small-q5_1';", 10,
                         "the engine card to show the new default")

    def corrupted_download_shows_the_verification_failure():
        page.click("#download-whisper-medium-q5_0")
        error = page.wait_visible("#model-error-whisper-medium-q5_0", 30)
        text = error.text
        # The core's verification failure, told in the page's language.
        assert "does not match its published digest" in text, text
        assert hashlib.sha256(BAD).hexdigest() in text, text
        assert page.find(f"{medium}").get_attribute("data-status") == "not_installed"
        config = page.run("return window.__KAVRO__.invoke('local_stt_config_get');")
        assert config["default"]["model"] == "small-q5_1", config
        page.run("document.getElementById('settings-models').scrollIntoView();")
        page.screenshot("page-settings")

    try:
        run_flows(download_shows_progress_and_installs, corrupted_download_shows_the_verification_failure,
                  page=page)
    finally:
        release.set()
        page.close()
        server.shutdown()


if __name__ == "__main__":
    main()
