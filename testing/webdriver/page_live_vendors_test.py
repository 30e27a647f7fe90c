# testing/webdriver/page_live_vendors_test.py
# The vendor providers of the Record screen against their loopback fakes
# (fake-live-vendors): a provider whose required field is empty is refused in
# the page, naming the field, before any command; Volcano Engine on the
# microphone and DashScope realtime on the system audio show their subtitles;
# the languages change mid-session and the subtitles panel shows it, with the
# new connections' results; then Tencent Cloud with SecretId, SecretKey and
# app id. Keys and secrets stay out of page storage.
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "flite")

VOLC_KEY = "volc-page-Key-5d1"
DASHSCOPE_KEY = "sk-dashscope-page-77"
TENCENT_ID = "AKIDpageTest0001"
TENCENT_KEY = "tencentPageSecret42"


class Vendors:
    def __init__(self):
        program = os.path.join(binary_dir(), "testing", "fake-live-vendors")
        if not os.path.exists(program):
            print("FAIL: build the fake_live_vendors target first", file=sys.stderr)
            sys.exit(1)
        self.process = subprocess.Popen(
            [program, "--tencent-secret-id", TENCENT_ID, "--tencent-secret-key", TENCENT_KEY],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.urls = json.loads(self.process.stdout.readline())

    def report(self):
        self.process.stdin.write("report\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.kill()
        self.process.wait(10)


def choose(page, select_id, value):
    page.run("const s = document.getElementById(arguments[0]); s.value = arguments[1];"
             "s.dispatchEvent(new Event('change', { bubbles: true }));", select_id, value)


def fill(page, field_id, text):
    element = page.find(f"#{field_id}")
    element.clear()
    element.send_keys(text)
    page.run("document.getElementById(arguments[0]).dispatchEvent("
             "new Event('change', { bubbles: true }));", field_id)


def subtitle_texts(page):
    return page.run("return [...document.querySelectorAll('#live-subtitles li')]"
                    ".map((li) => li.textContent);")


def main():
    vendors = Vendors()
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        from page_recording_test import prepare
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})

    page = KavroPage.launch("live-vendors", env=env, before_launch=before)

    def empty_field_is_refused_before_any_command():
        page.wait_text("#version", "1.1.13")
        page.click("#providers summary")
        choose(page, "provider-mic", "volc")
        fill(page, "provider-url-mic", vendors.urls["volc"])
        page.find("#record").click()
        page.wait_text("#live-error", "Access Key")
        page.wait_text("#live-error", "Microphone")
        assert page.run("return document.activeElement.id;") == "provider-key-mic"
        assert page.run("return document.getElementById('live-state').textContent;") == "idle"
        assert vendors.report()["volc"]["connections"] == 0
        page.screenshot("page-live-vendor-refused")
        # Tencent names its own fields.
        choose(page, "provider-system", "tencent")
        for field in ("url", "app-id", "secret-id", "secret-key", "engine"):
            assert page.visible(f"#provider-{field}-system"), field
        choose(page, "provider-system", "none")
        assert not page.find_all("#provider-url-system")

    def volcano_and_dashscope_subtitles_then_a_language_change():
        fill(page, "provider-key-mic", VOLC_KEY)
        choose(page, "provider-system", "dashscope")
        fill(page, "provider-url-system", vendors.urls["dashscope"])
        fill(page, "provider-key-system", DASHSCOPE_KEY)
        fill(page, "provider-model-system", "qwen3-asr-flash-realtime")
        choose(page, "opt-source-lang", "en")
        choose(page, "opt-target-lang", "zh")
        page.click("#record")
        page.wait_text("#live-subtitles", "volc hello [en>zh]")
        page.wait_text("#live-subtitles", "火山你好 [en>zh]")
        page.wait_text("#live-subtitles", "dashscope hello [en>zh]")
        page.wait_text("#live-subtitles", "灵积你好 [en>zh]")
        page.wait_text("#live-languages", "English → 中文")
        page.screenshot("page-live-vendor-subtitles")
        # While recording: the target becomes Japanese, the capture goes on.
        assert page.run("return document.getElementById('opt-target-lang').disabled;") is False
        choose(page, "opt-target-lang", "ja")
        page.wait_text("#live-subtitles .mode-change", "English → 日本語")
        page.wait_text("#live-languages", "English → 日本語")
        page.wait_text("#live-subtitles", "volc hello [en>ja]")
        page.wait_text("#live-subtitles", "dashscope hello [en>ja]")
        assert page.run("return document.getElementById('live-state').textContent;") == "recording"
        texts = subtitle_texts(page)
        mark = next(i for i, text in enumerate(texts) if "日本語" in text)
        assert any("[en>zh]" in text for text in texts[:mark]), texts
        assert all("[en>zh]" not in text for text in texts[mark + 1:]), texts
        page.screenshot("page-live-language-change")
        # Paused: the source language changes too, and shows.
        page.click("#pause")
        page.wait_text("#live-state", "paused")
        choose(page, "opt-source-lang", "fr")
        page.wait_text("#live-languages", "Français → 日本語")
        assert page.run("return document.getElementById('live-state').textContent;") == "paused"
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        # Pause's late answer does not bring the saved session back to "stopping".
        page.wait_text("#live-state", "idle")
        report = vendors.report()
        assert report["volc"]["languages"][:2] == ["en>zh", "en>ja"], report
        assert report["dashscope"]["languages"][:2] == ["en>zh", "en>ja"], report
        assert VOLC_KEY in report["volc"]["keys"], report
        assert f"Bearer {DASHSCOPE_KEY}" in report["dashscope"]["keys"], report
        assert not report["volc"]["problems"] and not report["dashscope"]["problems"], report

    def tencent_subtitles():
        choose(page, "opt-source-lang", "en")
        choose(page, "opt-target-lang", "zh")
        choose(page, "provider-system", "none")
        choose(page, "provider-mic", "tencent")
        fill(page, "provider-url-mic", vendors.urls["tencent"])
        fill(page, "provider-app-id-mic", "1250000001")
        fill(page, "provider-secret-id-mic", TENCENT_ID)
        page.click("#record")
        page.wait_text("#live-error", "SecretKey")
        fill(page, "provider-secret-key-mic", TENCENT_KEY)
        fill(page, "provider-engine-mic", "16k_en")
        page.click("#record")
        page.wait_text("#live-subtitles .recognized", "tencent hello")
        page.screenshot("page-live-vendor-tencent")
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        report = vendors.report()
        assert report["tencent"]["paths"] == ["/asr/v2/1250000001"], report
        assert not report["tencent"]["problems"], report
        # Secrets went to the keyring (the private file store here), not to page storage.
        stored = page.run("return JSON.stringify(localStorage);")
        for secret in (VOLC_KEY, DASHSCOPE_KEY, TENCENT_ID, TENCENT_KEY):
            assert secret not in stored, stored
        assert "1250000001" in stored and "qwen3-asr-flash-realtime" in stored, stored
        # A fresh draw of the fields finds the secret again in the keyring.
        choose(page, "provider-mic", "volc")
        wait_for(lambda: page.run("return document.getElementById('provider-key-mic').value;")
                 == VOLC_KEY, 10, "the Volcano key read back from the keyring")

    try:
        run_flows(empty_field_is_refused_before_any_command,
                  volcano_and_dashscope_subtitles_then_a_language_change, tencent_subtitles,
                  page=page)
    finally:
        page.close()
        vendors.close()


if __name__ == "__main__":
    main()
