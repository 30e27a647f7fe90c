# testing/webdriver/page_notes_test.py
# Notes in the page of the real program, on one launch: write a note with
# text and tags and find it listed with its tags; add an image from a file;
# record a voice clip with the real sonotap playing a speech file
# (SONOTAP_INPUT=file), watch the level meter move, save it, play it back
# and transcribe it with the test engine (the fake whisper sidecar answers
# "hello" "world"), the downloaded model made the default first since none
# is saved; unsaved edits (a second image, more text) survive a
# transcription and an update of the stored note, and Ctrl+S saves them after
# the file chooser closed; then delete the note after confirming; the
# screen in Chinese, with its own edits kept through an update; last, a note
# whose journal file cannot be written is saved once and the page says which
# file failed.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, require_tools, run_flows, wait_for  # noqa: E402
from page_recording_test import prepare  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")


def notes_listed(page):
    return page.run("return [...document.querySelectorAll('#notes-list .note-row')]"
                    ".map((r) => r.dataset.id);")


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        print("FAIL: build the fake_stt_sidecar target first", file=sys.stderr)
        sys.exit(1)
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})
        p.image = os.path.join(p.folder, "board.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=1", "-frames:v", "1", p.image], check=True)
        p.image2 = os.path.join(p.folder, "bars.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "smptebars=size=200x150:rate=1", "-frames:v", "1", p.image2], check=True)

    page = KavroPage.launch("notes", env=env, before_launch=before)
    state = {}

    def write_a_note_with_tags():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("notes")
        page.wait_visible("#notes-empty")
        page.wait_text("#notes-empty", "No notes yet")
        page.find("#note-text").send_keys("Ask design about the onboarding flow")
        page.find("#note-tags").send_keys("product, idea, #product")
        # The tags are read as the user types them: one chip per distinct tag.
        page.wait_script("return document.querySelectorAll('#note-tag-chips .tag').length === 2;")
        # Saved from the keyboard.
        from selenium.webdriver.common.keys import Keys
        page.find("#note-tags").send_keys(Keys.CONTROL, "s", Keys.NULL)
        ids = wait_for(lambda: notes_listed(page), 20, "the note listed")
        assert len(ids) == 1, ids
        state["id"] = ids[0]
        page.wait_text("#notes-list .note-row .note-text", "onboarding flow")
        tags = page.run("return [...document.querySelectorAll('#notes-list .note-row .tag')]"
                        ".map((t) => t.textContent);")
        assert tags == ["#product", "#idea"], tags
        assert page.run("return document.getElementById('note-editor').dataset.id;") == state["id"]
        page.wait_text("#notes-count", "1 note")

    def add_an_image_from_a_file():
        from selenium.webdriver.remote.file_detector import UselessFileDetector
        # The driver runs here: the file input is given the path itself.
        page.driver.file_detector = UselessFileDetector()
        page.find("#note-image-file").send_keys(page.image)
        page.wait_script("const i = document.querySelector('#note-images img');"
                         "return i && i.complete && i.naturalWidth === 320;", 20, "the image drawn")
        page.click("#note-save")
        page.wait_text("#notes-list .note-row .note-meta", "1 img")
        # Kept in the note's own media folder, the staging copy taken.
        media = os.path.join(page.app_data, "inspirations", state["id"].split(":")[-1])
        files = wait_for(lambda: os.path.isdir(media) and [n for n in os.listdir(media)
                                                           if n.endswith(".png")],
                         10, "the image in the note's folder")
        assert len(files) == 1, files

    def record_play_and_transcribe_a_voice_clip():
        # No engine settings saved: the default's model (Whisper
        # large-v3-turbo) is not downloaded, Whisper small is.
        config = page.run("return window.__KAVRO__.invoke('local_stt_config_get');")
        assert not config.get("default"), config
        page.click("#voice-start")
        page.wait_script("return document.getElementById('voice').dataset.state === 'recording';",
                         30, "recording")
        # The meter follows the clip's levels; 2 s of the clip's own clock.
        page.wait_script("return parseFloat(document.getElementById('voice-level').style.width)"
                         " > 0;", 30, "the level meter to move")
        page.wait_script("return document.getElementById('voice-elapsed').textContent >= '0:02';",
                         30, "2 s recorded")
        page.screenshot("page-notes-voice")
        page.click("#voice-stop")
        page.wait_visible("#voice-pending-row", 30)
        page.click("#note-save")
        page.wait_visible("#note-audio-player", 20)
        page.wait_script("const a = document.getElementById('note-audio');"
                         "if (a.paused) a.play().catch(() => {});"
                         "return a.currentTime > 0.3;", 40, "the clip to play")
        page.run("document.getElementById('note-audio').pause();")
        page.click("#note-transcribe")
        # The downloaded model is made the default first, and the page says so.
        page.wait_text("#toast", "Whisper small")
        page.wait_text("#toast", "is now the default model")
        page.wait_text("#note-transcript", "hello", 40)
        page.wait_text("#note-transcript-status", "Transcribed")
        config = page.run("return window.__KAVRO__.invoke('local_stt_config_get');")
        assert config["default"]["model"] == "small-q5_1", config
        page.run("document.getElementById('toast').hidden = true;"
                 "document.getElementById('note-transcript-box').scrollIntoView();")
        page.screenshot("page-notes")

    def stored_note(note_id):
        return page.run("return window.__KAVRO__.invoke('inspiration_list')"
                        ".then((list) => list.find((n) => n.id === arguments[0]));", note_id)

    def chooser_closed_then_ctrl_s():
        # A native chooser cannot be driven through WebDriver. As the page
        # sees its closing, the focus left the page and came back to the view
        # itself, not to a control: Ctrl+S then reaches the document only.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        page.run("document.activeElement.blur();"
                 "window.dispatchEvent(new Event('blur')); window.dispatchEvent(new Event('focus'));")
        assert page.run("return document.activeElement === document.body;")
        ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()

    def update_from_the_core_keeps_unsaved_edits():
        # A second image through the file input (what the chooser hands the
        # page), and more text, both unsaved.
        page.find("#note-image-file").send_keys(page.image2)
        page.wait_script("const i = [...document.querySelectorAll('#note-images img')];"
                         "return i.length === 2 && i.every((e) => e.complete && e.naturalWidth > 0);",
                         20, "the second image drawn")
        page.find("#note-text").send_keys(" and the colour bars")
        # The clip is transcribed again from the page, and once more by the
        # core directly (as another window would); the screen then reads the
        # stored notes again.
        page.click("#note-transcribe")
        page.wait_text("#note-transcript-status", "Transcribed", 40)
        page.run("return window.__KAVRO__.invoke('inspiration_transcribe', {id: arguments[0]});",
                 state["id"])
        page.go("record")
        page.go("notes")
        page.wait_text("#toast", "your unsaved changes are still here")
        assert page.find("#note-text").get_attribute("value").endswith("and the colour bars")
        assert len(page.find_all("#note-images img")) == 2
        page.wait_text("#note-transcript", "hello")
        stored = stored_note(state["id"])
        assert "colour bars" not in stored["text"] and len(stored["images"]) == 1, stored
        page.screenshot("page-notes-edits-kept")
        chooser_closed_then_ctrl_s()
        page.wait_text("#toast", "Note saved")
        stored = stored_note(state["id"])
        assert stored["text"].endswith("and the colour bars"), stored
        assert len(stored["images"]) == 2, stored
        assert stored["audio"] and "hello" in stored["transcript"], stored
        page.wait_text("#notes-list .note-row .note-meta", "2 img")
        page.screenshot("page-notes-saved-after-chooser")

    def delete_after_confirming():
        page.click("#note-delete")
        page.wait_visible("#confirm")
        page.click("#confirm-cancel")
        assert notes_listed(page) == [state["id"]]
        page.click("#note-delete")
        page.click("#confirm-ok")
        wait_for(lambda: notes_listed(page) == [], 20, "the list to empty")
        page.wait_visible("#notes-empty")
        assert "No notes yet" in page.find("#notes-empty").text
        stored = page.run("return window.__KAVRO__.invoke('inspiration_list')"
                          ".then((list) => list.length);")
        assert stored == 0, stored
        media = os.path.join(page.app_data, "inspirations", state["id"].split(":")[-1])
        assert not os.path.exists(media), media

    def chinese_text_when_chosen():
        page.choose_language("zh-CN")
        page.wait_text("[data-nav='notes']", "灵感")
        page.go("notes")
        page.wait_text("#note-editor-heading", "新建灵感")
        page.wait_text("#notes-empty", "还没有灵感")
        page.find("#note-text").send_keys("周五前确认发布计划")
        page.find("#note-tags").send_keys("发布，计划")
        page.wait_script("return document.querySelectorAll('#note-tag-chips .tag').length === 2;")
        page.click("#note-save")
        page.wait_text("#notes-list .note-row .note-text", "发布计划")
        page.wait_text("#notes-count", "共 1 条灵感")
        # An update of the stored note (another window saving it) while more
        # is typed here: the typing stays, and Ctrl+S saves it.
        note = wait_for(lambda: page.run("return window.__KAVRO__.invoke('inspiration_list')"
                                         ".then((list) => list[0]);"), 10, "the stored note")
        page.find("#note-text").send_keys("，并通知测试组")
        page.run("return window.__KAVRO__.invoke('inspiration_save', {inspiration: {id: arguments[0],"
                 " text: arguments[1], tags: arguments[2], images: []}});",
                 note["id"], note["text"], note["tags"])
        page.go("record")
        page.go("notes")
        page.wait_text("#toast", "你未保存的修改仍在")
        assert page.find("#note-text").get_attribute("value").endswith("并通知测试组")
        page.screenshot("page-notes-edits-kept-zh")
        chooser_closed_then_ctrl_s()
        page.wait_text("#toast", "灵感已保存")
        assert stored_note(note["id"])["text"].endswith("并通知测试组")
        page.run("document.getElementById('toast').hidden = true;")
        page.screenshot("page-notes-zh")

    def an_unwritten_journal_file_is_said_and_the_note_saved_once():
        journal = os.path.join(page.app_data, "vault", "Journal")
        os.rename(journal, journal + ".kept")
        with open(journal, "w") as f:
            f.write("a file where the folder goes")
        try:
            page.click("#note-new")
            page.find("#note-text").send_keys("下周一复盘")
            page.click("#note-save")
            wait_for(lambda: page.toast_text().startswith(
                f"灵感已保存，但未能写入它的 Markdown 副本（{journal}: Not a directory"), 20,
                "the unwritten journal file said")
            # The editor holds the stored note: a second save replaces it.
            page.wait_script("return Boolean(document.getElementById('note-editor').dataset.id);")
            page.click("#toast .toast-close")
            page.click("#note-save")
            page.wait_text("#notes-count", "共 2 条灵感")
            page.screenshot("page-notes-unwritten-journal")
            stored = page.run("return window.__KAVRO__.invoke('inspiration_list');")
            assert [n["text"] for n in stored].count("下周一复盘") == 1, stored
            assert all("mirrorWarning" not in n for n in stored), stored
        finally:
            os.remove(journal)
            os.rename(journal + ".kept", journal)

    try:
        run_flows(write_a_note_with_tags, add_an_image_from_a_file,
                  record_play_and_transcribe_a_voice_clip, update_from_the_core_keeps_unsaved_edits,
                  delete_after_confirming, chinese_text_when_chosen,
                  an_unwritten_journal_file_is_said_and_the_note_saved_once, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
