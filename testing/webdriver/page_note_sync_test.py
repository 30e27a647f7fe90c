# testing/webdriver/page_note_sync_test.py
# Notes with a vault and cloud sync in the page of the real program, on one
# launch: with the vault folder set in Settings, a note with an image and a
# voice clip (the real sonotap playing a tone file) is mirrored into the vault
# as Markdown with its attachments; then the Notes screen's cloud sync panel
# binds to the fake note service (fake-note-service, loopback), a wrong token
# pauses the sync, the right one sends a note and brings in another device's
# note, with the progress shown while the feed request is held; edits after a
# sync go out without a false conflict, a conflict the service answers is
# listed with the core's state word; a note a peer refuses for good is listed
# with the service's reason while the others go on, and goes once saved again;
# disconnecting forgets the token; last, the panel in Chinese.
import json
import os
import subprocess
import sys
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg")

TOKEN = "tok-3f9a-right"
WRONG = "tok-0000-wrong"


class NoteService:
    """The fake cloud note service as a child program: its base URL, its own
    HTTP API for another device's changes, and its command line on stdin."""

    def __init__(self):
        program = os.path.join(binary_dir(), "testing", "fake-note-service")
        if not os.path.exists(program):
            print("FAIL: build the fake_note_service target first", file=sys.stderr)
            sys.exit(1)
        self.process = subprocess.Popen([program, "--token", TOKEN], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.base = self.process.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            raise AssertionError(f"fake-note-service said {self.base!r}")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        assert answer == "ok", answer

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            self.base + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def stop(self):
        self.process.kill()
        self.process.wait(10)


def main():
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        p.tone = os.path.join(p.folder, "tone.wav")
        p.silence = os.path.join(p.folder, "silence.wav")
        p.image = os.path.join(p.folder, "board.png")
        for args, out in [(["sine=frequency=440:sample_rate=16000", "-t", "20"], p.tone),
                          (["anullsrc=r=16000:cl=mono", "-t", "20"], p.silence),
                          (["testsrc=size=320x240:rate=1", "-frames:v", "1"], p.image)]:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", *args, out],
                           check=True)
        env.update({"SONOTAP_MIC_FILE": p.tone, "SONOTAP_SYSTEM_FILE": p.silence})
        p.vault = os.path.join(p.folder, "My vault")

    service = NoteService()
    page = KavroPage.launch("note-sync", env=env, before_launch=before)
    state = {}

    def notes_listed():
        return page.run("return [...document.querySelectorAll('#notes-list .note-row')]"
                        ".map((r) => [r.dataset.id, r.querySelector('.note-text').textContent]);")

    def hide_toast():
        page.run("document.getElementById('toast').hidden = true;")

    def settle():
        # For a screenshot: no toast, and the pointer off the buttons'
        # tooltips.
        from selenium.webdriver.common.action_chains import ActionChains
        hide_toast()
        ActionChains(page.driver).move_to_element(page.find("#status")).perform()

    def press(css):
        # As a user does, with the last step's toast still there.
        page.click(css)

    def sync_and_wait(result):
        # The last pass's summary goes first, so only this pass's can match.
        page.run("document.getElementById('note-sync-result').textContent = '';")
        press("#note-sync-now")
        page.wait_text("#note-sync-result", result, 40)
        page.wait_script("return document.getElementById('note-sync').dataset.state !== 'running';")

    def type_into(css, text):
        # Typing is slow under the driver: all but the last key go in at once.
        page.run("const box = document.querySelector(arguments[0]); box.value = arguments[1];"
                 "box.focus(); box.setSelectionRange(box.value.length, box.value.length);"
                 "box.dispatchEvent(new Event('input'));", css, text[:-1])
        page.find(css).send_keys(text[-1])

    def save_text(text):
        type_into("#note-text", text)
        press("#note-save")
        page.wait_script("return !document.getElementById('note-editor').dataset.dirty;")
        wait_for(lambda: any(t == text for _, t in notes_listed()), 20, f"{text!r} listed")

    def a_note_with_media_lands_in_the_vault():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("settings")
        page.wait_visible("#vault-path")
        page.find("#vault-enabled").click()
        type_into("#vault-path", page.vault)
        page.click("#settings-vault .button-row .btn")
        page.wait_text("#toast", "Vault settings saved")
        config = page.run("return window.__KAVRO__.invoke('vault_config_get');")
        assert config == {"enabled": True, "path": page.vault}, config

        page.go("notes")
        page.wait_text("#notes-empty", "No notes yet")
        type_into("#note-text", "Whiteboard from the design review\nPhoto and a memo.")
        from selenium.webdriver.remote.file_detector import UselessFileDetector
        page.driver.file_detector = UselessFileDetector()
        page.find("#note-image-file").send_keys(page.image)
        page.wait_script("const i = document.querySelector('#note-images img');"
                         "return i && i.complete && i.naturalWidth === 320;", 20, "the image drawn")
        page.click("#voice-start")
        page.wait_script("return document.getElementById('voice').dataset.state === 'recording';",
                         30, "recording")
        page.wait_script("return document.getElementById('voice-elapsed').textContent >= '0:01';",
                         30, "1 s recorded")
        page.click("#voice-stop")
        page.wait_visible("#voice-pending-row", 30)
        press("#note-save")
        page.wait_visible("#note-audio-player", 20)
        page.wait_text("#notes-list .note-row .note-meta", "1 img")
        note_id = page.run("return document.getElementById('note-editor').dataset.id;")
        key = note_id.split(":", 1)[1]

        # The Markdown mirror names both attachments, copied beside it.
        markdown = os.path.join(page.vault, "Journal", "Whiteboard from the design review.md")
        wait_for(lambda: os.path.exists(markdown), 20,
                 f"the note's Markdown in the vault ({list(os.walk(page.vault))})")
        with open(markdown, encoding="utf-8") as f:
            text = f.read()
        assert f'id: "{note_id}"' in text, text
        assert "# Whiteboard from the design review" in text, text
        assert f"![[attachments/{key}/img-1.png]]" in text, text
        assert f"[[attachments/{key}/audio.wav|" in text, text
        attachments = os.path.join(page.vault, "attachments", key)
        with open(page.image, "rb") as a, open(os.path.join(attachments, "img-1.png"), "rb") as b:
            assert a.read() == b.read()
        with open(os.path.join(attachments, "audio.wav"), "rb") as f:
            head = f.read(12)
        assert head[:4] == b"RIFF" and head[8:12] == b"WAVE", head
        # The note's own media live in the vault too.
        media = os.path.join(page.vault, "Inspirations", key)
        assert sorted(os.listdir(media)) == ["audio.wav", "img-1.png"], os.listdir(media)
        settle()
        page.screenshot("page-notesync-vault")

    def bind_then_a_wrong_token_pauses():
        from selenium.webdriver.common.keys import Keys
        page.click("#note-new")
        # Opened from the header with the keyboard; focus lands in the form.
        page.find("#note-sync-toggle").send_keys(Keys.ENTER)
        page.wait_visible("#note-sync-api")
        page.wait_script("return document.activeElement.id === 'note-sync-api';")
        page.wait_text("#note-sync-pill", "Not connected")
        # No token: refused by the page, nothing bound.
        type_into("#note-sync-api", service.base + "/")
        type_into("#note-sync-user", "  ada@example.com ")
        settle()
        page.screenshot("page-notesync-bind")
        page.find("#note-sync-user").send_keys(Keys.ENTER)
        page.wait_text("#note-sync-error", "Enter the service token first.")
        assert page.run("return window.__KAVRO__.invoke('inspiration_cloud_status');") == {
            "bound": False, "paused": False}
        type_into("#note-sync-token", WRONG)
        page.find("#note-sync-token").send_keys(Keys.ENTER)
        page.wait_text("#note-sync-pill", "Connected")
        page.wait_text("#note-sync-account", "ada@example.com")
        page.wait_text("#note-sync-service", service.base)
        page.wait_text("#note-sync-last", "Never")
        assert page.run("return document.getElementById('note-sync-token').value;") == ""
        assert WRONG not in page.run("return document.documentElement.outerHTML;")
        assert page.run("return document.getElementById('note-sync-toggle').dataset.bound;") == "true"

        # A note saved while bound waits to be sent.
        type_into("#note-text", "Book the venue for the offsite")
        press("#note-save")
        page.wait_text("#note-sync-pending", "1")
        page.wait_text("#notes-list .sync-local", "Not synced")
        state["id"] = page.run("return document.getElementById('note-editor').dataset.id;")

        sync_and_wait("Sync stopped early")
        page.wait_text("#note-sync-pill", "Paused")
        page.wait_text("#note-sync-paused", "did not accept the token")
        page.wait_text("#note-sync-pending", "1")
        assert page.run("return document.getElementById('note-sync-result').dataset.outcome;") == \
            "paused"

    def the_right_token_syncs_both_ways():
        # Another device adds a note meanwhile.
        phone = "inspiration:" + str(uuid.uuid4())
        service.call("POST", "/v1/inspirations",
                     {"id": phone, "text": "Call the caterer from the phone", "tags": ["phone"]})
        type_into("#note-sync-token", TOKEN)
        # The feed request waits until the progress has been seen.
        service.command("hold GET ^/v1/sync")
        press("#note-sync-now")
        page.wait_script("return document.getElementById('note-sync').dataset.state === 'running';")
        page.wait_visible("#note-sync-progress")
        page.wait_text("#note-sync-pill", "Syncing…")
        assert page.run("return document.getElementById('note-sync-now').disabled;")
        settle()
        page.screenshot("page-notesync-running")
        service.command("release")
        page.wait_text("#note-sync-result", "Sync finished", 40)
        page.wait_text("#note-sync-pill", "Connected")
        page.wait_text("#note-sync-pending", "0")
        # Ours and the phone's.
        page.wait_text("#note-sync-synced", "2")
        assert not page.visible("#note-sync-progress")
        assert not page.visible("#note-sync-paused")
        last = page.run("return document.getElementById('note-sync-last').textContent;")
        assert last not in ("", "Never"), last
        # Ours reached the service; the phone's is listed here.
        kept = service.call("GET", "/v1/inspirations/" + state["id"])
        assert kept["text"] == "Book the venue for the offsite", kept
        wait_for(lambda: [phone, "Call the caterer from the phone"] in notes_listed(), 20,
                 "the phone's note listed")
        # It came without its times: no made-up date.
        meta = page.run("return document.querySelector(`#notes-list .note-row[data-id='${arguments[0]}']"
                        " .note-meta`).textContent;", phone)
        assert meta == "", meta
        assert not page.find_all("#notes-list .sync-mark"), "marks left after a clean sync"
        # The token is kept (by the file store here), not shown, and the hint
        # does not claim a keyring only.
        assert page.run("return document.getElementById('note-sync-token').value;") == ""
        page.wait_text("#note-sync-token-hint", "A token is kept in the system keyring, or without one in"
                       " the program's own secrets file")
        settle()
        page.screenshot("page-notesync")

    def edits_after_a_sync_go_out_then_a_conflict_is_listed():
        page.run("document.querySelector(`#notes-list .note-row[data-id='${arguments[0]}']`)"
                 ".click();", state["id"])
        page.wait_script("return document.getElementById('note-editor').dataset.id === "
                         "arguments[0];".replace("arguments[0]", json.dumps(state["id"])))
        # Two rounds of edit and sync: the editor follows the version each
        # sync brings, so neither round is refused as a conflict.
        for n, text in enumerate(["Book the venue for the offsite (two rooms)",
                                  "Book the venue for the offsite (two rooms, Friday)"], 2):
            save_text(text)
            page.wait_text("#note-sync-pending", "1")
            sync_and_wait("Conflicts: 0")
            kept = service.call("GET", "/v1/inspirations/" + state["id"])
            assert kept["text"] == text and kept["version"] == n, kept
        # The service refuses the next change as a version conflict.
        service.command("fail PATCH ^/v1/inspirations/ 1 409 version_conflict")
        save_text("Book the venue for the offsite (moved to Monday)")
        sync_and_wait("Conflicts: 1")
        page.wait_text("#note-sync-conflicts", "1")
        page.wait_text("#note-sync-conflict-list", "moved to Monday")
        badge = page.run("return document.querySelector('#note-sync-conflict-list .badge')"
                         ".textContent;")
        assert badge == "conflict", badge
        page.wait_text(f"#notes-list .note-row[data-id='{state['id']}'] .sync-conflict", "Conflict")
        # The copy here is kept.
        listed = dict(notes_listed())
        assert listed[state["id"]] == "Book the venue for the offsite (moved to Monday)", listed
        settle()
        page.screenshot("page-notesync-conflict")

    def back_to_the_panel():
        # The editor took the focus and the view; the panel's buttons are above.
        page.run("document.getElementById('note-sync').scrollIntoView({block: 'start'});")
        page.wait_script("return !document.getElementById('note-sync').hidden;")

    def a_refused_note_is_listed_and_the_others_go_on():
        # A peer in front of the service refuses one note for good.
        service.command('intercept POST ^/v1/inspirations$ Scanned.whiteboard 413 '
                        '{"error":{"code":"too_large"}}')
        press("#note-new")
        save_text("Scanned whiteboard, full size")
        press("#note-new")
        save_text("Order more markers")
        back_to_the_panel()
        sync_and_wait("Waiting to send: 1")
        page.wait_text("#note-sync-problem-list", "Scanned whiteboard, full size")
        badge = page.run("return document.querySelector('#note-sync-problem-list .badge')"
                         ".textContent;")
        assert badge == "server: HTTP 413: too_large", badge
        # The note behind it reached the service; the refused one stays here.
        behind = [i for i, t in notes_listed() if t == "Order more markers"]
        kept = service.call("GET", "/v1/inspirations/" + behind[0])
        assert kept["text"] == "Order more markers", kept
        settle()
        page.screenshot("page-notesync-problem")
        # Saved again once the peer lets it through: it goes, and the list empties.
        service.command("clear")
        page.run("[...document.querySelectorAll('#notes-list .note-row')].find((r) => "
                 "r.querySelector('.note-text').textContent === arguments[0]).click();",
                 "Scanned whiteboard, full size")
        page.wait_script("return document.getElementById('note-text').value === arguments[0];"
                         .replace("arguments[0]", json.dumps("Scanned whiteboard, full size")))
        save_text("Scanned whiteboard, smaller")
        back_to_the_panel()
        sync_and_wait("Conflicts: 0")
        assert not page.visible("#note-sync-problem-box")

    def disconnect_forgets_the_token():
        secrets = os.path.join(page.app_data, "secrets", "secrets.json")
        with open(secrets) as f:
            assert TOKEN in f.read()
        page.click("#note-sync-unbind")
        page.wait_visible("#confirm")
        page.click("#confirm-ok")
        page.wait_text("#note-sync-pill", "Not connected")
        page.wait_visible("#note-sync-api")
        assert page.run("return window.__KAVRO__.invoke('inspiration_cloud_status');") == {
            "bound": False, "paused": False}
        with open(secrets) as f:
            assert TOKEN not in f.read()
        wait_for(lambda: not page.find_all("#notes-list .sync-mark"), 10, "the marks gone")
        # Escape folds the panel; focus goes back to its button.
        from selenium.webdriver.common.keys import Keys
        page.find("#note-sync-api").send_keys(Keys.ESCAPE)
        page.wait_script("return document.getElementById('note-sync').hidden;")
        assert page.run("return document.activeElement.id;") == "note-sync-toggle"

    def chinese_text_when_chosen():
        page.choose_language("zh-CN")
        page.wait_text("[data-nav='notes']", "灵感")
        page.go("notes")
        page.click("#note-sync-toggle")
        page.wait_text("#note-sync-heading", "云同步")
        page.wait_text("#note-sync-pill", "未连接")
        page.wait_text("#note-sync-bind-button", "连接")
        page.wait_text("#note-sync-token-hint", "钥匙串")
        settle()
        page.screenshot("page-notesync-zh")

    try:
        run_flows(a_note_with_media_lands_in_the_vault, bind_then_a_wrong_token_pauses,
                  the_right_token_syncs_both_ways,
                  edits_after_a_sync_go_out_then_a_conflict_is_listed,
                  a_refused_note_is_listed_and_the_others_go_on,
                  disconnect_forgets_the_token, chinese_text_when_chosen, page=page)
    finally:
        page.close()
        service.stop()


if __name__ == "__main__":
    main()
