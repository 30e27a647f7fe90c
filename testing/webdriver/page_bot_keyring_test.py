# testing/webdriver/page_bot_keyring_test.py
# The Feishu bot screen of the real program beside a real GNOME Keyring on a
# private session bus (the keyring of page_silent_keyring_test.py) and the
# loopback Feishu platform, the keyring daemon stopped (SIGSTOP) partway.
# Start reads the saved settings in the core, as the form does: while the
# screen's read of them waits, and after it failed, Start is not offered and
# the screen says why; once the keyring answers, Retry reads them and Start
# starts the bot. The same in Chinese.
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fake_feishu import FakeFeishu  # noqa: E402
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402
from page_silent_keyring_test import Keyring, write_json  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "dbus-daemon", "dbus-send", "gnome-keyring-daemon")

UNREAD = "Start is available once the saved settings are read (App settings, below)."
FAILED = ("Start is available once the saved settings are read: they could not be read "
          "(App settings, below, has Retry).")


def main():
    keyring = Keyring()
    fake = FakeFeishu()
    env = fake.env()
    env.update({"DBUS_SESSION_BUS_ADDRESS": keyring.address, "KAVRO_SECRET_STORE": "auto"})

    def before(p):
        write_json(os.path.join(p.app_data, "feishu", "config.json"),
                   {"appId": fake.info["appId"], "enabled": False})

    page = KavroPage.launch("bot-keyring", env=env, before_launch=before)

    def read_is(state, timeout=60):
        page.wait_script("return document.getElementById('bot-settings').dataset.read === "
                         f"'{state}';", timeout, f"the bot settings to be {state}")

    def state_is(state):
        page.wait_script("return document.getElementById('bot-state-raw').textContent === "
                         f"'{state}';", 60, f"the bot to be {state}")

    def start():
        return page.run("const b = document.getElementById('bot-start');"
                        "return {disabled: b.disabled, title: b.getAttribute('title')};")

    def start_is_offered():
        wait_for(lambda: start() == {"disabled": False, "title": None}, 30, "Start offered")
        assert not page.visible("#bot-start-why")

    def start_says(text):
        page.wait_text("#bot-start-why", text)
        assert start() == {"disabled": True, "title": text}, start()

    def the_bot_runs_and_is_stopped():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("bot")
        read_is("read")
        page.find("#bot-secret").send_keys("sec-page-bot")
        page.click("#bot-enabled")
        page.click("#bot-save")
        state_is("online")
        page.click("#bot-stop")
        state_is("disabled")
        start_is_offered()

    def start_waits_for_the_read_and_says_why():
        keyring.stop()
        page.go("notes")
        page.go("bot")
        # Read before: the settings stay in view while they are read again;
        # Start waits, as Save does.
        read_is("pending", 10)
        start_says(UNREAD)
        assert page.run("return document.getElementById('bot-save').disabled;")
        read_is("failed")
        start_says(FAILED)
        state_is("disabled")
        page.screenshot("bot-keyring-start-unread")

    def start_once_the_keyring_answers():
        keyring.go_on()
        page.click("#bot-read-again")
        read_is("read")
        start_is_offered()
        page.click("#bot-start")
        state_is("online")
        page.click("#bot-stop")
        state_is("disabled")

    def in_chinese():
        page.choose_language("zh-CN")
        keyring.stop()
        page.go("notes")
        page.go("bot")
        read_is("pending", 10)
        page.wait_text("#bot-start-why", "读取已保存的设置后才能启动")
        read_is("failed")
        page.wait_text("#bot-start-why", "设置未能读取")
        assert start()["disabled"]
        keyring.go_on()
        page.click("#bot-read-again")
        read_is("read")
        start_is_offered()

    try:
        run_flows(the_bot_runs_and_is_stopped, start_waits_for_the_read_and_says_why,
                  start_once_the_keyring_answers, in_chinese, page=page)
    finally:
        page.close()
        fake.close()
        keyring.close()


if __name__ == "__main__":
    main()
