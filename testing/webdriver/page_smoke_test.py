# testing/webdriver/page_smoke_test.py
# The program under WebDriver: the page loads from the program's own scheme,
# asks the core for its version and shows it; its screens are reachable with
# the keyboard alone; Chinese text is one choice away.
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")


def main():
    from selenium.webdriver.common.keys import Keys
    page = KavroPage.launch("smoke")

    def page_shows_its_version():
        page.wait_text("#version", "1.1.13")
        assert page.driver.current_url == "kavro://app/index.html", page.driver.current_url
        page.wait_script("return document.body.dataset.window === 'main';")
        page.screenshot("page-smoke")

    def keyboard_reaches_every_screen():
        page.find("[data-nav='record']").send_keys(Keys.ARROW_DOWN)
        focused = page.run("return document.activeElement.dataset.nav;")
        assert focused == "recordings", focused
        page.driver.switch_to.active_element.send_keys(Keys.ENTER)
        page.wait_script("return document.body.dataset.screen === 'recordings';")
        page.wait_text("#recs-empty", "No recordings yet")
        page.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
        page.wait_script("return document.body.dataset.screen === 'notes';")
        page.wait_text("#notes-empty", "No notes yet")
        for screen, heading in [("card", "Recording card"), ("webdav", "WebDAV"),
                                ("bot", "Feishu bot"), ("agents", "Agents")]:
            page.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
            page.wait_script(f"return document.body.dataset.screen === '{screen}';")
            page.wait_text(f"#{screen}-heading", heading)
        page.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
        page.wait_script("return document.body.dataset.screen === 'settings';")
        # Focus is drawn where it is.
        shadow = page.run("return getComputedStyle(document.activeElement).boxShadow;")
        assert shadow and shadow != "none", shadow
        page.wait_visible("#settings-models")
        page.screenshot("page-settings-empty")

    def compact_mode_keeps_the_recording_controls():
        page.click("#compact")
        page.wait_script("return document.body.classList.contains('compact');")
        page.wait_script("return document.body.dataset.screen === 'record';")
        assert not page.visible(".sidebar") and page.visible("#record")
        page.screenshot("page-compact")
        page.click("#compact")
        page.wait_script("return !document.body.classList.contains('compact');")
        page.go("settings")

    def chinese_text_when_chosen():
        # The locale picks the language when the C library knows it (WebKit
        # takes navigator.language from it); Settings can choose it too.
        page.wait_visible("#language")
        page.run("const s = document.getElementById('language'); s.value = 'zh-CN';"
                 "s.dispatchEvent(new Event('change'));")
        page.wait_text("[data-nav='recordings']", "录音")
        assert page.run("return document.documentElement.lang;") == "zh-CN"
        page.wait_text("#version", "1.1.13")
        page.screenshot("page-record-zh")

    try:
        run_flows(page_shows_its_version, keyboard_reaches_every_screen,
                  compact_mode_keeps_the_recording_controls, chinese_text_when_chosen, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
