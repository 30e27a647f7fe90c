# testing/webdriver/page_quit_test.py
# Quit from the page while a live recording runs (the real sonotap playing a
# file): Ctrl+Q asks first; "Cancel" keeps recording; "Stop, save and quit"
# stops the recording, saves it as a record, and the program ends.
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg")


def main():
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        tone = os.path.join(p.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=16000", "-t", "30", "-ac", "1", tone],
                       check=True)
        env.update({"SONOTAP_MIC_FILE": tone, "SONOTAP_SYSTEM_FILE": tone})

    page = KavroPage.launch("quit", env=env, before_launch=before)

    def ctrl_q():
        ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("q").key_up(Keys.CONTROL).perform()

    def a_running_recording_is_stopped_and_saved_first():
        page.wait_text("#version", "1.1.13")
        page.find("#opt-title").send_keys("Quit while recording")
        page.click("#record")
        page.wait_recorded(2)
        ctrl_q()
        page.wait_script("return document.getElementById('confirm').open;", 20, "the question")
        page.wait_text("#confirm-text", "A recording is running")
        page.screenshot("page-quit-confirm")
        page.click("#confirm-cancel")
        page.wait_script("return !document.getElementById('confirm').open;")
        page.wait_text("#live-state", "recording")  # still recording, still running
        ctrl_q()
        page.wait_script("return document.getElementById('confirm').open;", 20, "the question")
        page.quit_by(lambda: page.click("#confirm-ok"))
        index = os.path.join(page.app_data, "local-transcriptions", "index.json")
        with open(index) as f:
            records = json.load(f)
        titles = [r.get("title") for r in (records if isinstance(records, list) else [])]
        assert "Quit while recording" in titles, records

    try:
        run_flows(a_running_recording_is_stopped_and_saved_first, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
