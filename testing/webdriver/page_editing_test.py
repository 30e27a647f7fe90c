# testing/webdriver/page_editing_test.py
# Editing recordings in the page of the real program: trim one with the two
# time fields and find the new one listed first; delete it after confirming;
# search by title and rename; recover one interrupted session and discard
# another. The recording to edit is a speech file the core transcribes with
# the test engine before the flows start; the interrupted sessions are
# session folders left as a crash leaves them.
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402
from page_recording_test import prepare  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")


def interrupted_sessions(page):
    """Two session folders without a saved record: a manifest and a track."""
    for session_id, title in (("crash-a", "Crashed standup"), ("crash-b", "Lost retro")):
        folder = os.path.join(page.app_data, "live-translations", "recovery", session_id)
        os.makedirs(folder)
        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump({"sessionId": session_id, "title": title, "sourceLanguage": "en",
                       "targetLanguage": "zh", "startedAt": "2026-03-01T08:00:00.000Z"}, f)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", page.speech, "-t", "2",
                        os.path.join(folder, "system.wav")], check=True)


def main():
    def before(page):
        prepare(page)
        interrupted_sessions(page)

    page = KavroPage.launch("editing", before_launch=before)
    state = {}

    def open_a_recording():
        page.wait_script("return document.body.dataset.window === 'main';")
        # The recording comes from the core's own commands, as the page would call them.
        record = page.run(
            "return window.__KAVRO__.invoke('local_stt_config_save', {config: {default: "
            "{provider: 'whisper', model: 'small-q5_1'}}}).then(() => window.__KAVRO__.invoke("
            "'local_transcription_transcribe', {audioPath: arguments[0]}));", page.speech)
        state["id"] = record["id"]
        page.go("recordings")
        page.wait_text(".rec-row[data-index='0'] .rec-title", "speech")
        page.click(".rec-row[data-index='0']")
        page.wait_text("#transcript", "hello")

    def trim():
        page.wait_visible("#trim")
        page.find("#trim-start").clear()
        page.find("#trim-start").send_keys("0:01")
        page.find("#trim-end").clear()
        page.find("#trim-end").send_keys("0:03")
        page.click("#trim")
        page.wait_text("#editor-status", "Saved as", 40)
        page.screenshot("page-trimmed")
        page.click("#rec-back")
        rows = wait_for(lambda: len(page.find_all(".rec-row")) >= 2 and page.find_all(".rec-row"),
                        20, "two recordings listed")
        assert rows[0].get_attribute("data-id") != state["id"], "the trimmed copy is newest"
        state["trimmed"] = rows[0].get_attribute("data-id")

    def delete():
        page.click(f".rec-row[data-id='{state['trimmed']}']")
        page.click("#rec-delete")
        page.wait_script("return document.getElementById('confirm').open;")
        page.screenshot("page-delete-confirm")
        page.click("#confirm-ok")
        wait_for(lambda: not page.find_all(f".rec-row[data-id='{state['trimmed']}']")
                 and page.find_all(f".rec-row[data-id='{state['id']}']"), 20,
                 "the deleted recording to leave the list")

    def search_and_rename():
        from selenium.webdriver.common.keys import Keys
        page.find("#recs-search").send_keys("nothing like it")
        page.wait_text("#recs-empty", "No recording matches")
        page.find("#recs-search").clear()
        page.find("#recs-search").send_keys("speech")
        page.wait_script("return document.querySelectorAll('.rec-row').length === 1;")
        page.click(".rec-row[data-index='0']")
        page.click("#rec-rename")
        field = page.wait_visible("#rename-input")
        page.run("document.getElementById('rename-input').value = 'Release planning';")
        try:
            field.send_keys(Keys.ENTER)  # the field leaves the page as it takes the key
        except Exception as error:  # noqa: BLE001 - WebKit may report the removed field
            print(f"enter: {type(error).__name__}")
        page.wait_text("#rec-title", "Release planning")
        page.click("#rec-back")
        page.find("#recs-search").clear()
        page.wait_text(".rec-row[data-index='0'] .rec-title", "Release planning")
        page.screenshot("page-recordings")

    def recover_and_discard():
        page.wait_visible("#recoveries")
        page.wait_text("#recoveries-list", "Lost retro")
        page.screenshot("page-recoveries")
        page.click("#discard-crash-b")
        page.wait_script("return document.getElementById('confirm').open;")
        page.click("#confirm-ok")
        page.wait_script("return !document.getElementById('recoveries-list')"
                         ".textContent.includes('Lost retro');", 20, "the discarded session to go")
        page.click("#recover-crash-a")
        page.wait_text("#toast", "Recovered")
        wait_for(lambda: page.run("return [...document.querySelectorAll('.rec-title')]"
                                  ".some((t) => t.textContent === 'Crashed standup');"), 20,
                 "the recovered session in the list")
        page.wait_script("return document.getElementById('recoveries').hidden;", 20,
                         "no interrupted session left")

    try:
        run_flows(open_a_recording, trim, delete, search_and_rename, recover_and_discard,
                  page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
