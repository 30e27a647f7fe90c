# testing/webdriver/page_note_binding_test.py
# The note sync's account file damaged before the program starts: the Notes
# screen says that this computer was disconnected and where the damaged file
# was kept (in English and in Chinese), the copy holds the file's bytes, and
# once the account is connected again the notice is gone.
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")

DAMAGED = '{"userId": "ada@example.com", "apiBase": "https://notes.exa'


def binding_copy(page):
    """The one copy the program kept of the damaged account file."""
    folder = os.path.join(page.app_data, "inspiration-cloud")
    copies = [f for f in os.listdir(folder) if f.startswith("active-account.json.corrupt-")]
    assert len(copies) == 1, copies
    return os.path.join(folder, copies[0])


def main():
    def before(p):
        folder = os.path.join(p.app_data, "inspiration-cloud")
        os.makedirs(folder)
        with open(os.path.join(folder, "active-account.json"), "w") as f:
            f.write(DAMAGED)

    page = KavroPage.launch("note-binding", before_launch=before)

    def hide_toast():
        page.run("document.getElementById('toast').hidden = true;")

    def the_notes_screen_says_the_account_file_was_damaged():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("notes")
        page.wait_visible("#note-sync-reset", 20)
        copy = binding_copy(page)
        page.wait_text("#note-sync-reset", "The cloud sync account file was damaged, so this "
                       "computer was disconnected and notes are not synced. The damaged file "
                       "was kept as " + copy)
        with open(copy) as f:
            assert f.read() == DAMAGED
        status = page.run("return window.__KAVRO__.invoke('inspiration_cloud_status');")
        assert status == {"bound": False, "paused": False, "damagedCopy": copy}, status
        hide_toast()
        page.screenshot("page-notebinding-reset")

    def in_chinese_too():
        page.choose_language("zh-CN")
        page.go("notes")
        page.wait_text("#note-sync-reset", "云同步的账号文件已损坏")
        page.wait_text("#note-sync-reset", binding_copy(page))
        hide_toast()
        page.screenshot("page-notebinding-reset-zh")
        page.choose_language("en")
        page.go("notes")
        page.wait_text("#note-sync-reset", "was damaged")

    def connecting_again_ends_the_notice():
        from selenium.webdriver.common.keys import Keys
        page.click("#note-sync-toggle")
        page.wait_visible("#note-sync-api")
        page.find("#note-sync-api").send_keys("http://127.0.0.1:9")
        page.find("#note-sync-user").send_keys("ada@example.com")
        page.find("#note-sync-token").send_keys("tok-binding")
        page.find("#note-sync-token").send_keys(Keys.ENTER)
        page.wait_text("#note-sync-pill", "Connected")
        page.wait_script("return document.getElementById('note-sync-reset').hidden;")
        status = page.run("return window.__KAVRO__.invoke('inspiration_cloud_status');")
        assert status["bound"] is True and "damagedCopy" not in status, json.dumps(status)
        # The copy stays where it was.
        binding_copy(page)

    try:
        run_flows(the_notes_screen_says_the_account_file_was_damaged, in_chinese_too,
                  connecting_again_ends_the_notice, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
