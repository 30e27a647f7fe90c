# testing/webdriver/page_bot_test.py
# The Feishu bot screen on one launch of the real program, against the
# loopback Feishu platform (testing/fake_feishu_main.cpp: REST, the long
# connection and the accounts service's app registration). A stand-in
# xdg-open on PATH records what the page asks the opener to open.
# Flows: a start without an app is refused with the core's text; the one-click
# registration shows its link, opens it, waits, and fills in the approved app,
# whose bot comes online; stop and start; a wrong secret ends in the core's
# error; a switched-off app waits for its switch; a refused registration and a
# cancelled one.
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fake_feishu import FakeFeishu  # noqa: E402
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")


def state_is(page, state):
    page.wait_script(f"return document.getElementById('bot-state-raw').textContent === '{state}';",
                     40, f"the bot to be {state}")


def phase_is(page, phase):
    page.wait_script("return document.getElementById('bot-register').dataset.phase === "
                     f"'{phase}';", 30, f"the registration to be {phase}")


def main():
    fake = FakeFeishu()
    env = fake.env()

    def before(p):
        # The opener runs xdg-open from PATH: this one only writes the URL down.
        bin_dir = os.path.join(p.folder, "bin")
        os.makedirs(bin_dir)
        p.opened = os.path.join(p.folder, "opened.txt")
        script = os.path.join(bin_dir, "xdg-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{p.opened}'\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    page = KavroPage.launch("bot", env=env, before_launch=before)

    def opened():
        if not os.path.exists(page.opened):
            return []
        with open(page.opened) as f:
            return f.read().split()

    def start_without_an_app_is_refused():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("bot")
        state_is(page, "disabled")
        page.wait_text("#bot-state", "Stopped")
        page.wait_text("#bot-secret-badge", "Not set")
        # Start waits for the screen's read of the saved settings.
        page.wait_script("return document.getElementById('bot-settings').dataset.read === 'read';")
        page.click("#bot-start")
        page.wait_text("#toast", "Feishu App ID / Secret is not configured")
        state_is(page, "disabled")
        page.screenshot("bot-empty")

    def registration_fills_in_the_app_and_the_bot_runs():
        page.click("#bot-register-start")
        phase_is(page, "waiting")
        page.wait_text("#bot-register-status", "Waiting for your approval")
        expected = fake.info["verify"] + "&from=sdk&source=kavro-desktop&tp=sdk"
        page.wait_text("#bot-register-link", expected)
        link = page.find("#bot-register-link")
        url = link.get_attribute("textContent")  # the whole link, shown clamped
        assert link.get_attribute("href") == url, link.get_attribute("href")
        # The app's proposed name travels with the link.
        assert "name=Kavro+meeting+assistant" in url, url
        wait_for(lambda: len(opened()) == 1, 30, "the opener to get the link")
        assert opened()[0] == url, opened()
        page.wait_text("#bot-register-left", "Link valid for")
        # The page keeps asking while the platform has no answer yet.
        wait_for(lambda: fake.command("state")["polls"] >= 2, 30, "two polls")
        assert page.visible("#bot-register-progress")
        page.screenshot("bot-registering")
        # A click on the link opens it again, never inside the window.
        page.click("#bot-register-link")
        wait_for(lambda: len(opened()) == 2, 30, "the link opened again")
        assert page.run("return location.href;") == "kavro://app/index.html"

        fake.command("approve")
        page.wait_text("#bot-register-done", f"App {fake.info['appId']} registered")
        assert page.find("#bot-register-waiting").is_displayed() is False
        assert page.run("return document.getElementById('bot-app-id').value;") == fake.info["appId"]
        assert page.run("return document.getElementById('bot-enabled').checked;") is True
        page.wait_text("#bot-secret-badge", "Stored")
        state_is(page, "online")
        page.wait_text("#bot-state", "Running")
        # The secret stays in the core: nowhere in the page, not even the field.
        assert "sec-page-bot" not in page.driver.page_source
        assert page.run("return document.getElementById('bot-secret').value;") == ""
        page.screenshot("bot-running")

    def stop_and_start():
        page.click("#bot-stop")
        state_is(page, "disabled")
        page.wait_text("#bot-state", "Stopped")
        page.wait_script("return !document.getElementById('bot-start').disabled && "
                         "document.getElementById('bot-stop').disabled;")
        page.click("#bot-start")
        state_is(page, "online")
        wait_for(lambda: fake.command("state")["connections"] >= 2, 30, "a second connection")

    def a_wrong_secret_shows_the_core_reason():
        page.find("#bot-secret").send_keys("not-the-secret")
        page.find("#bot-target-chat").send_keys("oc_team")
        page.click("#bot-save")
        page.wait_text("#toast", "Bot settings saved")
        state_is(page, "error")
        page.wait_text("#bot-error", "Feishu WS endpoint failed: code=403, "
                                     "msg=app id or secret is not valid")
        page.wait_text("#bot-state", "Error")
        assert fake.command("state")["endpoint"][-1] == "not-the-secret"
        # Saved: the chat is there after the screen is opened again.
        page.go("settings")
        page.go("bot")
        page.wait_script("return document.getElementById('bot-target-chat').value === 'oc_team';")
        assert page.run("return document.getElementById('bot-secret').value;") == ""
        page.screenshot("bot-error")

    def switched_off_then_back_online():
        # The right secret with the switch off: saved, stopped, Start waits.
        page.find("#bot-secret").send_keys("sec-page-bot")
        page.click("#bot-enabled")
        page.click("#bot-save")
        state_is(page, "disabled")
        page.wait_text("#bot-state-hint", "switched off")
        page.wait_script("return document.getElementById('bot-start').disabled;")
        assert not page.visible("#bot-error")
        # Switched on again (the stored secret kept): online.
        page.click("#bot-enabled")
        page.click("#bot-save")
        state_is(page, "online")
        assert fake.command("state")["endpoint"][-1] == "sec-page-bot"

    def refused_and_cancelled_registrations():
        page.click("#bot-register-start")
        phase_is(page, "waiting")
        fake.command("deny The tenant administrator refused the app")
        page.wait_text("#bot-register-error", "The tenant administrator refused the app")
        phase_is(page, "denied")
        page.screenshot("bot-register-denied")
        # A new registration, cancelled while it waits.
        page.click("#bot-register-start")
        phase_is(page, "waiting")
        assert not page.visible("#bot-register-error")
        page.click("#bot-register-cancel")
        page.wait_text("#toast", "Registration cancelled")
        phase_is(page, "idle")
        assert not page.visible("#bot-register-waiting")
        begins = fake.command("state")["begins"]
        assert begins == 3, begins

    try:
        run_flows(start_without_an_app_is_refused,
                  registration_fills_in_the_app_and_the_bot_runs, stop_and_start,
                  a_wrong_secret_shows_the_core_reason, switched_off_then_back_online,
                  refused_and_cancelled_registrations,
                  page=page)
    finally:
        page.close()
        fake.close()


if __name__ == "__main__":
    main()
