# testing/webdriver/page_editing_test.py
# Editing recordings in the page of the real program: trim one with the two
# time fields and find the new one listed first, named for its source and the
# range; delete it after confirming; search by title and rename; recover one
# interrupted session and discard another; enhance, remove silence and merge,
# each result named for its source (its file too, within what a file name
# can hold when the title has a slash or is long). The recording to edit is a
# speech file the core transcribes with the test engine before the flows
# start; the interrupted sessions are session folders left as a crash leaves
# them.
import json
import os
import re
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


def edit_files(page):
    """The names of the editor's output files."""
    folder = os.path.join(page.app_data, "audio-edits")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def one_edit_file_named(page, name):
    """The one output file whose name is `name`, a hyphen, 32 hexadecimal
    digits and ".m4a"."""
    pattern = re.compile(re.escape(name) + r"-[0-9a-f]{32}\.m4a")
    found = [f for f in edit_files(page) if pattern.fullmatch(f)]
    assert len(found) == 1, (name, edit_files(page))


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
        state["title"] = page.run("return document.getElementById('rec-title').textContent;")
        assert state["title"] == "speech.wav", state["title"]

    def trim():
        page.wait_visible("#trim")
        page.find("#trim-start").clear()
        page.find("#trim-start").send_keys("0:01")
        page.find("#trim-end").clear()
        page.find("#trim-end").send_keys("0:03")
        page.click("#trim")
        # Named for its source and the range, in the status, the toast and the list.
        name = f"{state['title']} (0:01–0:03)"
        page.wait_text("#editor-status", f'Saved as "{name}".', 40)
        page.wait_text("#toast", f'Saved as "{name}".')
        page.screenshot("page-trimmed")
        one_edit_file_named(page, name)
        page.click("#rec-back")
        rows = wait_for(lambda: len(page.find_all(".rec-row")) >= 2 and page.find_all(".rec-row"),
                        20, "two recordings listed")
        assert rows[0].get_attribute("data-id") != state["id"], "the trimmed copy is newest"
        state["trimmed"] = rows[0].get_attribute("data-id")
        assert page.run("return document.querySelector(\".rec-row[data-index='0'] .rec-title\")"
                        ".textContent;") == name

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

    def enhance_remove_silence_and_merge():
        page.go("recordings")
        page.wait_visible(f".rec-row[data-id='{state['id']}']")
        # Each edit of "Release planning" is named for it; a merge for both.
        other = page.run("return [...document.querySelectorAll('.rec-row')].find((r) => "
                         "r.querySelector('.rec-title').textContent === 'Crashed standup')"
                         ".dataset.id;")
        for button, name in (("#edit-enhance", "Release planning (voice enhanced)"),
                             ("#edit-remove-silence", "Release planning (silence removed)"),
                             ("#edit-merge", "Release planning + Crashed standup")):
            page.click(f".rec-row[data-id='{state['id']}']")
            page.wait_text("#rec-title", "Release planning")
            if button == "#edit-merge":
                page.run("const s = document.getElementById('merge-with'); s.value = arguments[0];",
                         other)
            page.click(button)
            page.wait_text("#editor-status", f'Saved as "{name}".', 40)
            one_edit_file_named(page, name)
            page.click("#rec-back")
            page.wait_text(".rec-row[data-index='0'] .rec-title", name)
        page.screenshot("page-edits-named")

    def a_title_no_file_name_can_hold():
        # 65 three-byte characters and a slash: the file takes what a file
        # name can hold, the list the whole title.
        title = "周会/" + "长" * 64
        page.click(f".rec-row[data-id='{state['id']}']")
        page.wait_text("#rec-title", "Release planning")
        page.click("#rec-rename")
        page.wait_visible("#rename-input")
        page.run("const i = document.getElementById('rename-input'); i.value = arguments[0];"
                 "i.blur();", title)
        page.wait_text("#rec-title", title)
        page.click("#edit-enhance")
        name = title + " (voice enhanced)"
        page.wait_text("#editor-status", f'Saved as "{name}".', 40)
        # "周会-" (7 bytes) and 57 characters of 3 bytes: 178 of at most 180.
        one_edit_file_named(page, "周会-" + "长" * 57)

    try:
        run_flows(open_a_recording, trim, delete, search_and_rename, recover_and_discard,
                  enhance_remove_silence_and_merge, a_title_no_file_name_can_hold, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
