# testing/webdriver/page_silent_keyring_test.py
# The WebDAV and bot screens of the real program beside a real GNOME Keyring
# on a private session bus, the keyring daemon stopped (SIGSTOP) partway: a
# keyring that takes every call and never answers. While a screen's read
# waits, and after it failed, the screen says so and offers no Save, and the
# settings files keep the user's settings; once the keyring answers, Retry
# shows them as saved. A password typed and saved while the keyring is silent
# is said as not saved, with the keyring's words; the password line says that
# whether one is kept is not known; the log says it once; with the keyring
# back the settings and the password are there. The same screens in Chinese.
import json
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "dbus-daemon", "dbus-send", "gnome-keyring-daemon")

SILENT = "the Secret Service did not answer within 25 s"
WEBDAV = {"enabled": True, "url": "https://dav.example.org/dav", "username": "me",
          "remotePath": "Team", "autoSync": False, "allowSelfSigned": False,
          "lastSyncAt": "2026-01-05T08:30:00.125Z", "hasPassword": True}
BOT = {"appId": "cli_saved", "targetChatId": "oc_saved", "enabled": False, "pushSummary": False,
       "hasSecret": False}


class Keyring:
    """A private session bus with a GNOME Keyring (an unlocked login keyring)
    on it, which stop() holds stopped until go_on()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kavro-page-keyring-")
        self.address = "unix:path=" + os.path.join(self.folder, "bus")
        # The address is printed once the bus takes connections.
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address", "--address=" + self.address],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not self.bus.stdout.readline():
            raise AssertionError("dbus-daemon did not start")
        home = os.path.join(self.folder, "home")
        run = os.path.join(home, "run")
        os.makedirs(run, mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "HOME": home,
                    "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_RUNTIME_DIR": run})
        # In a session (and so a process group) of its own: a SIGCONT sent to
        # the tests' group (another test's, or the kernel's to an orphaned
        # group with a stopped member) let a daemon stopped on purpose go on
        # answering behind the test's back.
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
            start_new_session=True)
        self.daemon.stdin.write(b"kavro-test-keyring")
        self.daemon.stdin.close()
        wait_for(self._serves, 30, "the keyring to serve")

    def _send(self, *args):
        return subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply",
                               "--reply-timeout=2000", *args], capture_output=True, text=True)

    def _serves(self):
        if self.daemon.poll() is not None:
            raise AssertionError("gnome-keyring-daemon ended")
        # Asked before the daemon owns the name, the bus would start another
        # keyring daemon for it (its .service file), one without the login
        # keyring.
        owned = self._send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets")
        if "boolean true" not in owned.stdout:
            return False
        answer = subprocess.run(
            ["dbus-send", "--bus=" + self.address, "--print-reply", "--reply-timeout=2000",
             "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service.ReadAlias", "string:default"],
            capture_output=True, text=True)
        return answer.returncode == 0 and "/collection/" in answer.stdout

    def stop(self):
        os.kill(self.daemon.pid, signal.SIGSTOP)

    def go_on(self):
        os.kill(self.daemon.pid, signal.SIGCONT)

    def close(self):
        for process in (self.daemon, self.bus):
            try:
                os.kill(process.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    keyring = Keyring()

    def before(p):
        p.webdav_file = os.path.join(p.app_data, "local-webdav", "config.json")
        p.bot_file = os.path.join(p.app_data, "feishu", "config.json")
        write_json(p.webdav_file, WEBDAV)
        write_json(p.bot_file, BOT)

    page = KavroPage.launch("silent-keyring", before_launch=before,
                            env={"DBUS_SESSION_BUS_ADDRESS": keyring.address,
                                 "KAVRO_SECRET_STORE": "auto"})

    def read_state(form):
        return page.run("return document.getElementById(arguments[0]).dataset.read || '';", form)

    def wait_read(form, state, timeout=60):
        wait_for(lambda: read_state(form) == state, timeout, f"#{form} to be {state}")

    def settings_kept():
        saved = read_json(page.webdav_file)
        for key in ("enabled", "url", "username", "remotePath", "lastSyncAt"):
            assert saved[key] == WEBDAV[key], (key, saved)
        bot = read_json(page.bot_file)
        for key in ("appId", "targetChatId", "enabled", "pushSummary"):
            assert bot[key] == BOT[key], (key, bot)

    def password_is_saved_while_the_keyring_answers():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("webdav")
        wait_read("webdav-form", "read")
        assert page.find("#webdav-url").get_attribute("value") == WEBDAV["url"]
        page.find("#webdav-password").send_keys("old-pw")
        page.click("#webdav-save")
        page.wait_text("#toast", "WebDAV settings saved.")
        page.wait_text("#webdav-password-state", "Password saved in the keyring")
        settings_kept()

    def silent_reads_offer_no_save():
        keyring.stop()
        page.go("notes")
        page.go("webdav")
        # Read before: the settings stay in view while they are read again,
        # with no Save.
        wait_read("webdav-form", "pending", 10)
        assert page.run("return document.getElementById('webdav-save').disabled;")
        wait_read("webdav-form", "failed")
        page.wait_text("#webdav-read-text", "The saved WebDAV settings could not be read: "
                       "Couldn't access platform secure storage: " + SILENT)
        page.wait_text("#webdav-state", "Not read")
        assert not page.visible("#webdav-save") and not page.visible("#webdav-url")
        assert page.visible("#webdav-read-again")
        page.screenshot("silent-keyring-webdav")
        # Never read: nothing of the form while the first read waits.
        page.go("bot")
        wait_read("bot-settings", "pending", 10)
        page.wait_text("#bot-read-text", "Reading the saved settings…")
        assert not page.visible("#bot-save") and not page.visible("#bot-app-id")
        wait_read("bot-settings", "failed")
        page.wait_text("#bot-read-text", "The saved bot settings could not be read: "
                       "Couldn't access platform secure storage: " + SILENT)
        assert not page.visible("#bot-save")
        page.screenshot("silent-keyring-bot")
        settings_kept()

    def retry_shows_the_settings_once_the_keyring_answers():
        keyring.go_on()
        page.click("#bot-read-again")
        wait_read("bot-settings", "read")
        assert page.find("#bot-app-id").get_attribute("value") == BOT["appId"]
        assert page.find("#bot-target-chat").get_attribute("value") == BOT["targetChatId"]
        page.go("webdav")
        wait_read("webdav-form", "read")
        assert page.find("#webdav-url").get_attribute("value") == WEBDAV["url"]
        assert page.find("#webdav-username").get_attribute("value") == WEBDAV["username"]
        assert page.run("return document.getElementById('webdav-enabled').checked;")
        page.wait_text("#webdav-state", "Sync on")
        page.wait_text("#webdav-password-state", "Password saved in the keyring")
        settings_kept()

    def a_password_the_keyring_does_not_take_is_said_not_saved():
        keyring.stop()
        page.find("#webdav-password").send_keys("new-pw")
        page.click("#webdav-save")
        page.wait_text("#toast", "The WebDAV settings were saved, but the password was not: "
                       "Couldn't access platform secure storage: " + SILENT, 150)
        page.wait_text("#webdav-password-state",
                       "Whether a password is saved is not known: it could not be read")
        page.screenshot("silent-keyring-password")
        settings_kept()
        logs = os.path.join(page.app_data, "logs")
        text = "".join(open(os.path.join(logs, name), encoding="utf-8").read()
                       for name in os.listdir(logs))
        assert text.count("The WebDAV password was not saved: ") == 1, text[-3000:]
        keyring.go_on()
        page.go("notes")
        page.go("webdav")
        wait_read("webdav-form", "read")
        # The old password or the new one: a change the keyring did not
        # answer for may have been made.
        page.wait_text("#webdav-password-state", "Password saved in the keyring")
        settings_kept()

    def the_screens_in_chinese():
        page.choose_language("zh-CN")
        keyring.stop()
        page.go("webdav")
        wait_read("webdav-form", "pending", 10)
        page.wait_text("#webdav-read-text", "正在读取已保存的设置…")
        wait_read("webdav-form", "failed")
        page.wait_text("#webdav-state", "未读取")
        page.wait_text("#webdav-read-text", "无法读取已保存的 WebDAV 设置：无法访问系统安全存储：")
        keyring.go_on()
        page.click("#webdav-read-again")
        wait_read("webdav-form", "read")
        page.wait_text("#webdav-password-state", "密码已保存在密钥环中")
        settings_kept()

    try:
        run_flows(password_is_saved_while_the_keyring_answers, silent_reads_offer_no_save,
                  retry_shows_the_settings_once_the_keyring_answers,
                  a_password_the_keyring_does_not_take_is_said_not_saved, the_screens_in_chinese,
                  page=page)
    finally:
        page.close()
        keyring.close()


if __name__ == "__main__":
    main()
