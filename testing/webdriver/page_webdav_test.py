# testing/webdriver/page_webdav_test.py
# The WebDAV screen of the real program against a real Apache with mod_dav on
# loopback (testing/apache-dav), on one launch: a sync before the settings are
# on and a wrong password show the core's texts; an address that is not http
# is refused and the typed password stays in its field; the right password is
# saved through the core (never back in the page or the settings file) and the
# connection test passes with it; Sync now sends the seeded to-dos and the
# settings into the DAV folder and, after another installation's to-do appears
# there, brings it back; a note written on the Notes screen is pushed as a
# Markdown file, and a second push uploads nothing; the screen in Chinese;
# last, the saved password forgotten after confirming. It starts with damaged
# WebDAV and vault settings files: each is kept aside, the page says so (the
# vault at start-up and in Settings, WebDAV on its screen) until the settings
# are saved again. The secret store is the program's own file here, and the
# page says the password went there, not to a keyring.
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, missing_tool, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "openssl")

AUTH_FAILED = "Authentication failed: check the username and app password"


def require_apache():
    if os.path.exists("/usr/sbin/apache2") or shutil.which("apache2"):
        return
    missing_tool("apache2 missing (install the packages in scripts/packages.txt)")


def start_apache():
    """apache-dav serving until terminated, and the line it prints."""
    program = os.path.join(binary_dir(), "testing", "apache-dav")
    if not os.path.exists(program):
        print("FAIL: build the apache_dav target first", file=sys.stderr)
        sys.exit(1)
    process = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line:
        raise AssertionError("apache-dav did not start: " + process.stderr.read())
    return process, json.loads(line)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def set_aside_copy(folder, name):
    """The one copy the program kept of a damaged file `name` in `folder`."""
    copies = [f for f in os.listdir(folder) if f.startswith(name + ".corrupt-")]
    assert len(copies) == 1, copies
    return os.path.join(folder, copies[0])


def set_immutable(folder, on):
    """Sets or clears the immutable flag of `folder` (FS_IOC_GETFLAGS/SETFLAGS)."""
    import fcntl
    import struct
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, 0x80086601, struct.pack("i", 0)))[0]
        flags = flags | 0x10 if on else flags & ~0x10
        fcntl.ioctl(fd, 0x40086602, struct.pack("i", flags))
    finally:
        os.close(fd)


def make_read_only(folder):
    """No entry can be added, renamed or removed in `folder`, also for root
    (whom modes do not stop: the folder is then made immutable too)."""
    os.chmod(folder, 0o555)
    if os.geteuid() == 0:
        set_immutable(folder, True)


def make_writable(folder):
    if os.geteuid() == 0:
        set_immutable(folder, False)
    os.chmod(folder, 0o755)


def stat(page, card, name):
    return page.run(f"const s = document.querySelector('#{card} [data-stat={name}]');"
                    "return s ? Number(s.dataset.value) : null;")


def main():
    require_apache()
    apache, dav = start_apache()
    shared = os.path.join(dav["basic"], "Shared")
    todos = [{"id": "t1", "title": "Send the minutes", "createdAt": "2025-01-01T00:00:00.000Z"},
             {"id": "t2", "title": "Book the room", "createdAt": "2025-01-02T00:00:00.000Z"}]

    def before(p):
        folder = os.path.join(p.app_data, "local-todos")
        os.makedirs(folder)
        with open(os.path.join(folder, "index.json"), "w") as f:
            json.dump(todos, f)
        # Settings files cut short, as a full disk or a crash of another writer leaves them.
        for name, text in (("local-webdav", '{"enabled": true, "url": "https://dav.exa'),
                           ("local-vault", "")):
            os.makedirs(os.path.join(p.app_data, name))
            with open(os.path.join(p.app_data, name, "config.json"), "w") as f:
                f.write(text)

    try:
        page = KavroPage.launch("webdav", before_launch=before)
    except BaseException:
        apache.terminate()
        apache.wait(10)
        raise

    def fill(css, text):
        field = page.find(css)
        field.clear()
        if text:
            field.send_keys(text)

    def damaged_settings_are_said():
        page.wait_script("return document.body.dataset.window === 'main';")
        vault_copy = set_aside_copy(os.path.join(page.app_data, "local-vault"), "config.json")
        wait_for(lambda: page.toast_text().startswith("The vault settings file was damaged"), 20,
                 "the vault's reset said at start-up")
        assert vault_copy in page.toast_text(), page.toast_text()
        page.click("#toast .toast-close")
        page.go("settings")
        page.wait_text("#vault-reset", vault_copy)
        page.click("#settings-vault .button-row .btn")
        page.wait_text("#toast", "Vault settings saved.")
        assert not page.visible("#vault-reset")
        page.go("webdav")
        page.wait_script("return document.getElementById('webdav-form').dataset.loaded === 'true';")
        webdav_copy = set_aside_copy(os.path.join(page.app_data, "local-webdav"), "config.json")
        page.wait_text("#webdav-reset", "The WebDAV settings file was damaged, so the settings "
                       "were reset and sync is off. The damaged file was kept as " + webdav_copy)
        with open(webdav_copy) as f:
            assert f.read() == '{"enabled": true, "url": "https://dav.exa'
        page.run("document.getElementById('toast').hidden = true;"
                 "document.getElementById('webdav-heading').scrollIntoView();")
        page.screenshot("page-webdav-reset")

    def core_texts_for_refusals():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("webdav")
        page.wait_script("return document.getElementById('webdav-form').dataset.loaded === 'true';")
        page.wait_text("#webdav-state", "Sync off")
        page.wait_text("#webdav-password-state", "No password saved")
        assert page.find("#webdav-remote").get_attribute("value") == "Kavro"
        page.click("#webdav-sync-now")
        page.wait_text("#webdav-sync-error", "WebDAV sync is disabled")
        assert page.run("return document.getElementById('webdav-sync').dataset.state;") == "failed"
        # The form as typed is what the connection test tries.
        fill("#webdav-url", dav["http"] + "/basic")
        fill("#webdav-username", dav["user"])
        fill("#webdav-password", "wrong password")
        fill("#webdav-remote", "Shared")
        page.click("#webdav-enabled")
        page.click("#webdav-test")
        page.wait_script("return document.getElementById('webdav-test-result').dataset.state"
                         " === 'failed';", 30, "the test to fail")
        text = page.run("return document.getElementById('webdav-test-error').textContent;")
        assert text == AUTH_FAILED, text
        page.wait_text("#webdav-test-result", "Connection failed")
        # A refused address is the core's text and loses nothing typed.
        fill("#webdav-url", "ftp://127.0.0.1/basic")
        page.click("#webdav-save")
        wait_for(lambda: page.toast_text().startswith("Server URL must use http or https"), 20,
                 "the core's refusal")
        assert page.find("#webdav-password").get_attribute("value") == "wrong password"
        assert page.find("#webdav-username").get_attribute("value") == dav["user"]
        page.wait_text("#webdav-password-state", "No password saved")
        page.screenshot("page-webdav-refused")

    def right_password_kept_by_the_core():
        fill("#webdav-url", dav["http"] + "/basic")
        # Enter in a field saves, as the form's default button.
        from selenium.webdriver.common.keys import Keys
        fill("#webdav-password", dav["password"])
        page.find("#webdav-password").send_keys(Keys.ENTER)
        # No keyring here: the page names the file the core keeps the password in.
        secrets_file = os.path.join(page.app_data, "secrets", "secrets.json")
        page.wait_text("#webdav-password-state",
                       f"Password saved in the file {secrets_file} (no keyring is in use)")
        page.wait_text("#webdav-state", "Sync on")
        assert not page.visible("#webdav-reset")  # the settings are saved again
        assert page.find("#webdav-password").get_attribute("value") == ""
        assert page.find("#webdav-password").get_attribute("type") == "password"
        # The page never holds the saved password, nor does the settings file.
        assert dav["password"] not in page.run("return document.documentElement.outerHTML;")
        config = read_json(os.path.join(page.app_data, "local-webdav", "config.json"))
        assert config["enabled"] is True and config["remotePath"] == "Shared", config
        assert config["url"] == dav["http"] + "/basic", config
        with open(os.path.join(page.app_data, "local-webdav", "config.json")) as f:
            assert dav["password"] not in f.read()
        # With the field empty the test uses the saved password.
        page.click("#webdav-test")
        page.wait_script("return document.getElementById('webdav-test-result').dataset.state"
                         " === 'ok';", 30, "the test to pass")
        page.wait_text("#webdav-test-result", "Connected")
        assert page.run("return document.getElementById('webdav-test-error').hidden;")
        assert os.path.isdir(shared), "the connection test creates the folder"

    def sync_now_sends_and_brings_back():
        # Every text the status line shows while the sync runs, and whether the bar showed.
        page.run("window.__seen = { texts: [], bar: false };"
                 "new MutationObserver((records) => { for (const r of records) {"
                 "  for (const n of r.addedNodes) window.__seen.texts.push(n.textContent); } })"
                 ".observe(document.getElementById('webdav-sync-status'), { childList: true });"
                 "new MutationObserver(() => { if (!document.getElementById('webdav-sync-progress')"
                 ".hidden) window.__seen.bar = true; }).observe(document.getElementById("
                 "'webdav-sync-progress'), { attributes: true });")
        page.click("#webdav-sync-now")
        page.wait_script("return document.getElementById('webdav-sync').dataset.state === 'done';",
                         30, "the sync to end")
        assert stat(page, "webdav-sync", "pushed") == 2
        assert stat(page, "webdav-sync", "pulled") == 0
        assert stat(page, "webdav-sync", "conflicts") == 0
        # The page followed the core's progress to its end.
        assert page.run("return document.getElementById('screen-webdav').dataset.lastProgress;") == "done"
        assert page.run("return document.getElementById('webdav-last-sync').dataset.at || '';")
        assert page.run("return document.getElementById('webdav-sync-progress').hidden;")
        seen = page.run("return window.__seen;")
        assert seen["bar"], seen
        assert seen["texts"][:2] == ["Syncing…", "Merged to-dos (1 of 1)"], seen
        assert seen["texts"][-1] == "Synced", seen
        remote = read_json(os.path.join(shared, "todos.json"))
        assert sorted(r["id"] for r in remote) == ["t1", "t2"], remote
        settings = read_json(os.path.join(shared, "settings.json"))
        assert settings["language"] == "auto" and "exportedAt" in settings, settings
        assert os.path.exists(os.path.join(shared, "manifest.json"))
        # Another installation adds a to-do on the server: the next sync brings it here.
        remote.append({"id": "t3", "title": "Call the printer",
                       "createdAt": "2025-01-03T00:00:00.000Z"})
        with open(os.path.join(shared, "todos.json"), "w") as f:
            json.dump(remote, f)
        page.click("#webdav-sync-now")
        page.wait_script("return document.getElementById('webdav-sync').dataset.state === 'done'"
                         " && document.querySelector('#webdav-sync [data-stat=pulled]')"
                         ".dataset.value === '1';", 30, "one to-do downloaded")
        assert stat(page, "webdav-sync", "pushed") == 0
        local = read_json(os.path.join(page.app_data, "local-todos", "index.json"))
        assert sorted(r["id"] for r in local) == ["t1", "t2", "t3"], local

    def notes_pushed_as_markdown():
        page.go("notes")
        from selenium.webdriver.common.keys import Keys
        page.find("#note-text").send_keys("Plan the launch review", Keys.ENTER,
                                          "Invite the design team")
        page.find("#note-tags").send_keys("launch")
        page.click("#note-save")
        note_id = wait_for(lambda: page.run(
            "const r = document.querySelector('#notes-list .note-row'); return r && r.dataset.id;"),
            20, "the note listed")
        page.go("webdav")
        page.click("#webdav-push")
        page.wait_script("return document.getElementById('webdav-notes').dataset.state === 'done';",
                         30, "the push to end")
        assert stat(page, "webdav-notes", "written") == 1
        assert stat(page, "webdav-notes", "failed") == 0
        assert page.run("return document.getElementById('screen-webdav').dataset.lastProgress;") \
            == "notes-done"
        index = read_json(os.path.join(shared, "notes", "index.json"))
        assert list(index) == [note_id], index
        name = index[note_id]["fileName"]
        assert name.endswith(".md") and index[note_id]["title"] == "Plan the launch review", index
        with open(os.path.join(shared, "notes", name), encoding="utf-8") as f:
            markdown = f.read()
        assert markdown.startswith("# Plan the launch review\n"), markdown
        assert "Invite the design team" in markdown and "#launch" in markdown, markdown
        page.run("document.getElementById('toast').hidden = true;")
        page.screenshot("page-webdav")
        # Nothing changed: nothing is uploaded again.
        page.click("#webdav-push")
        page.wait_script("return document.getElementById('webdav-notes').dataset.state === 'done'"
                         " && document.querySelector('#webdav-notes [data-stat=written]')"
                         ".dataset.value === '0';", 30, "an empty second push")

    def chinese_text_when_chosen():
        page.choose_language("zh-CN")
        page.wait_text("[data-nav='notes']", "灵感")
        page.go("webdav")
        page.wait_text("#webdav-sync-now", "立即同步")
        secrets_file = os.path.join(page.app_data, "secrets", "secrets.json")
        page.wait_text("#webdav-password-state", f"密码已保存在文件 {secrets_file} 中（未使用密钥环）")
        page.wait_text("#webdav-state", "同步已开启")
        page.click("#webdav-test")
        page.wait_text("#webdav-test-result", "连接成功")
        page.screenshot("page-webdav-zh")

    def forgotten_password_after_confirming():
        secrets_file = os.path.join(page.app_data, "secrets", "secrets.json")
        page.click("#webdav-forget")
        page.wait_visible("#confirm")
        page.wait_text("#confirm-text", f"要从文件 {secrets_file} 中删除已保存的 WebDAV 密码吗？")
        page.click("#confirm-cancel")
        page.wait_text("#webdav-password-state", "密码已保存在文件")
        page.click("#webdav-forget")
        page.click("#confirm-ok")
        page.wait_text("#webdav-password-state", "尚未保存密码")
        assert not page.visible("#webdav-forget")
        # The core's English text, told in Chinese on the Chinese page.
        page.click("#webdav-test")
        page.wait_text("#webdav-test-error", "尚未保存 WebDAV 密码")
        page.click("#webdav-sync-now")
        page.wait_text("#webdav-sync-error", "尚未保存 WebDAV 密码")

    def unreadable_settings_in_a_read_only_folder_are_said():
        # Both settings files damaged where no copy of them can be made: each
        # screen names the file, why it does not read and why it stayed (the
        # page is in Chinese since chinese_text_when_chosen).
        files = {}
        for name, text in (("local-webdav", b'{"enabled": true, "url": "https://dav.exa'),
                           ("local-vault", b'{"enabled": true, "path": "\xff"}')):
            folder = os.path.join(page.app_data, name)
            files[name] = os.path.join(folder, "config.json")
            with open(files[name], "wb") as f:
                f.write(text)
            make_read_only(folder)
        try:
            # The page starts again, as at a start with the files damaged.
            page.driver.refresh()
            page.wait_script("return document.body.dataset.window === 'main';")
            wait_for(lambda: page.toast_text().startswith(
                f"资料库设置文件 {files['local-vault']} 已损坏（"), 20, "the vault's notice at start-up")
            page.click("#toast .toast-close")
            page.go("settings")
            page.wait_text("#vault-reset", f"资料库设置文件 {files['local-vault']} 已损坏（")
            text = page.run("return document.getElementById('vault-reset').textContent;")
            assert "stream did not contain valid UTF-8" in text and "无法将其另存一旁：" in text, text
            assert "(os error " in text and page.visible("#vault-reset"), text
            page.go("webdav")
            page.wait_text("#webdav-reset", f"WebDAV 设置文件 {files['local-webdav']} 已损坏（")
            text = page.run("return document.getElementById('webdav-reset').textContent;")
            assert "无法将其另存一旁：" in text and "(os error " in text, text
            page.wait_text("#webdav-state", "同步未开启")
            page.run("document.getElementById('toast').hidden = true;"
                     "document.getElementById('webdav-heading').scrollIntoView();")
            page.screenshot("page-webdav-unreadable")
            # Nothing was moved: only the copies of the first damage are there.
            for path in files.values():
                set_aside_copy(os.path.dirname(path), "config.json")
                assert os.path.exists(path), path
        finally:
            for path in files.values():
                make_writable(os.path.dirname(path))

    try:
        run_flows(damaged_settings_are_said, core_texts_for_refusals,
                  right_password_kept_by_the_core, sync_now_sends_and_brings_back,
                  notes_pushed_as_markdown, chinese_text_when_chosen,
                  forgotten_password_after_confirming,
                  unreadable_settings_in_a_read_only_folder_are_said, page=page)
    finally:
        page.close()
        apache.terminate()
        apache.wait(10)


if __name__ == "__main__":
    main()
