# testing/webdriver/page_editing_test.py
# Editing recordings in the page of the real program: trim one with the two
# time fields and find the new one listed first; delete it after confirming;
# search by title and rename. The recording to edit is a speech file the core
# transcribes with the test engine before the flows start.
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402
from page_recording_test import prepare  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")


def main():
    page = KavroPage.launch("editing", before_launch=prepare)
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

    try:
        run_flows(open_a_recording, trim, delete, search_and_rename, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
