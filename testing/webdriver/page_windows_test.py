# testing/webdriver/page_windows_test.py
# The main page opens the about and feedback windows (Settings > About Kavro,
# Send feedback); each shows its own small page, not the main window's
# screens: about with the version, feedback with the problem-report form,
# whose report lands in the application data. Quit ends the program from the
# page (Ctrl+Q). The secondary windows' pages are read through the control
# socket's eval seam; each first show leaves a screenshot.
import glob
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver")


class Control:
    """The program's control socket: requests answered by id, events skipped."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb")
        self.next_id = 1

    def request(self, body):
        body = dict(body, id=self.next_id)
        self.next_id += 1
        self.stream.write((json.dumps(body) + "\n").encode())
        self.stream.flush()
        while True:
            line = self.stream.readline()
            if not line:
                raise AssertionError("the control socket closed")
            message = json.loads(line)
            if message.get("id") == body["id"]:
                return message

    def eval(self, window, script):
        return self.request({"seam": "eval", "window": window, "script": script}).get("ok")

    def windows(self):
        return self.request({"seam": "windows"}).get("ok") or {}

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def main():
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    page = KavroPage.launch("windows")
    control = Control(page.control_socket)

    def shown(label):
        return wait_for(lambda: control.windows().get(label, {}).get("visible"), 30,
                        f"the {label} window to show")

    def page_ready(label):
        return wait_for(lambda: control.eval(label, f"document.body.dataset.window === '{label}'"
                                             f" && document.getElementById('{label}')"
                                             ".dataset.ready === 'yes'"), 30,
                        f"the {label} page to be wired")

    def about_window_shows_the_version():
        page.wait_text("#version", "1.1.13")
        page.go("settings")
        page.click("#open-about")
        shown("about")
        page_ready("about")
        state = control.eval("about", "({ app: document.getElementById('app').hidden,"
                             " titlebar: document.getElementById('titlebar').hidden,"
                             " version: document.getElementById('about-version').textContent,"
                             " title: document.title })")
        assert state["app"] and state["titlebar"], state  # no navigation, no Record screen
        assert state["version"] == "Version 1.1.13", state
        assert state["title"] == "About Kavro", state
        page.screenshot("page-about")
        # Asked again, the one window comes to the front.
        page.click("#open-about")
        assert sorted(control.windows()) == ["about", "main"], control.windows()
        control.request({"seam": "close", "window": "about"})
        wait_for(lambda: "about" not in control.windows(), 30, "the about window to close")

    def feedback_window_prepares_a_report():
        page.click("#open-feedback")
        shown("feedback")
        page_ready("feedback")
        state = control.eval("feedback", "({ app: document.getElementById('app').hidden,"
                             " form: !document.getElementById('feedback').hidden,"
                             " logs: document.getElementById('feedback-logs').checked })")
        assert state == {"app": True, "form": True, "logs": True}, state
        page.screenshot("page-feedback")
        control.eval("feedback", "document.getElementById('feedback-what').value ="
                     " 'The window vanished'; document.getElementById('feedback-steps').value ="
                     " 'Transcribe a recording'; document.getElementById('feedback-send').click();"
                     " true")
        status = wait_for(lambda: (lambda s: s if s and "The report is in" in s else None)(
            control.eval("feedback", "document.getElementById('feedback-status').textContent")),
            30, "the report to be ready")
        reports = glob.glob(os.path.join(page.app_data, "reports", "report-*", "report.md"))
        assert len(reports) == 1, (status, reports)
        with open(reports[0]) as f:
            text = f.read()
        assert "## What happened\n\nThe window vanished" in text, text
        assert "- Version: 1.1.13" in text and "## Log tail" in text, text
        assert os.path.isdir(os.path.join(os.path.dirname(reports[0]), "logs")), reports
        control.request({"seam": "close", "window": "feedback"})
        wait_for(lambda: "feedback" not in control.windows(), 30, "the feedback window to close")

    def ctrl_q_quits():
        page.wait_visible("#quit-app")
        page.quit_by(lambda: ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("q")
                     .key_up(Keys.CONTROL).perform())

    try:
        run_flows(about_window_shows_the_version, feedback_window_prepares_a_report, ctrl_q_quits,
                  page=page)
    finally:
        control.close()
        page.close()


if __name__ == "__main__":
    main()
