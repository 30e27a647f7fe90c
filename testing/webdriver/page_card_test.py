# testing/webdriver/page_card_test.py
# The Recording card screen of the real program, on one launch, against
# fake-bluezd (the fake org.bluez with simulated cards) on a private D-Bus
# bus handed to the program as its system bus: scan and find the two cards
# (strongest first, the headphones left out); connect without a
# manufacturer code and see the card's own error; connect with the code and
# see the state, battery and storage; list the card's files; download one
# with progress and cancel it, download it again, decode it into a recording
# and open it in Recordings (it plays its 4 s); the live feed switch and the
# card's recorder with its level; a second file's details, the card's
# details read again, and the file deleted after confirming (a refusal of the
# card shown first); the card drops (the core's text shows) and comes back by
# itself; disconnect; last, the screen in Chinese.
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, binary_dir, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "dbus-daemon")

STRONG = "C0:FF:EE:00:00:01"
WEAK = "C0:FF:EE:00:00:02"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class FakeBluez:
    """A private bus with fake-bluezd on it, driven over its control socket."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kavro-card-bus-")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=os.path.join(self.folder, "bus")))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--nopidfile", "--print-address"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")
        control = os.path.join(self.folder, "bluez.sock")
        self.log = open(os.path.join(self.folder, "bluezd.log"), "wb")
        self.daemon = subprocess.Popen(
            [os.path.join(binary_dir(), "testing", "fake-bluezd"), "--bus", self.address,
             "--control", control], stdout=self.log, stderr=subprocess.STDOUT)

        def connected():
            if self.daemon.poll() is not None:
                raise AssertionError("fake-bluezd ended")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(control)
            except OSError:
                s.close()
                return None
            return s
        self.control = wait_for(connected, 20, "fake-bluezd's control socket")
        self.reader = self.control.makefile("r")

    def send(self, line):
        self.control.sendall((line + "\n").encode())
        return json.loads(self.reader.readline())

    def close(self):
        for process in (self.daemon, self.bus):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        self.control.close()
        self.log.close()


def texts(page, css):
    return page.run("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);",
                    css)


def main():
    if not os.path.exists(os.path.join(binary_dir(), "testing", "fake-bluezd")):
        print("FAIL: build the fake_bluezd target first", file=sys.stderr)
        sys.exit(1)
    bluez = FakeBluez()
    try:
        assert bluez.send(f"card {STRONG} StrongCard -40 21")["ok"]
        assert bluez.send(f"card {WEAK} WeakCard -70 20")["ok"]
        assert bluez.send("stranger C0:FF:EE:00:00:03 Headphones -30")["ok"]
        page = KavroPage.launch("card", env={"DBUS_SYSTEM_BUS_ADDRESS": bluez.address})
    except BaseException:
        bluez.close()
        raise
    strong_id = "card-connect-C0-FF-EE-00-00-01"

    def scan_lists_the_cards():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("card")
        page.wait_text("#card-state", "Not connected")
        page.wait_text("#card-code-state", "No manufacturer code yet")
        page.wait_text("#card-files-empty", "Connect a card")
        page.click("#card-scan")
        # While the scan runs the screen says so, with a moving bar.
        page.wait_visible("#card-scan-progress")
        page.wait_visible("#card-scan-stop")
        wait_for(lambda: len(page.find_all("#card-found .card-found-row")) == 2, 20, "two cards")
        assert texts(page, "#card-found .card-found-name") == ["StrongCard", "WeakCard"]
        assert texts(page, "#card-found .card-address") == [STRONG, WEAK]
        assert texts(page, "#card-found .card-rssi") == ["-40 dBm", "-70 dBm"]
        page.wait_text("#card-scan-status", "2 found")
        page.screenshot("page-card-scan")

    def connect_without_a_code_shows_the_cards_error():
        page.click(f"#{strong_id}")
        # The core's text is bilingual; the English page shows its English half.
        page.wait_text("#card-alert-text", "manufacturer code not set")
        alert = page.find("#card-alert-text").text
        assert "厂商码" not in alert, alert
        assert "厂商码未设置" in page.find("#card-alert").get_attribute("title")
        page.wait_text("#card-state", "Connection lost")
        page.screenshot("page-card-error")

    def connect_shows_state_battery_and_files():
        page.find("#card-code").send_keys("CODE-1234")
        page.click(f"#{strong_id}")
        page.wait_text("#card-state", "Connected")
        page.wait_text("#card-state-detail", "StrongCard")
        page.wait_text("#card-battery", "90%")
        page.wait_text("#card-storage", "1.0 MB free of 4.0 MB")
        page.wait_text("#card-device-body", "Software 1.0.3")
        assert not page.visible("#card-alert")
        # The code went to the core and is not kept in the page.
        assert page.find("#card-code").get_attribute("value") == ""
        page.wait_text("#card-code-state", "A manufacturer code is saved")
        page.wait_visible(".card-file[data-sn='1']")
        page.wait_text(".card-file[data-sn='1'] .card-file-name", "0000000001")
        meta = page.find(".card-file[data-sn='1'] .card-file-meta").text
        assert "7.8 KB" in meta and "2023" in meta and "1:00" in meta, meta
        page.click("#card-scan-stop")
        page.wait_script("return document.getElementById('card-scan-progress').hidden;")
        page.screenshot("page-card-connected")

    def download_with_progress_then_cancel():
        assert bluez.send(f"hold {STRONG} on")["ok"]
        page.click("#card-download-1")
        page.wait_text(".card-file[data-sn='1'] .card-transfer-text", "Downloading 0 B of 7.8 KB")
        page.wait_visible("#card-cancel-1")

        # Packets one at a time until the bar has moved (the core reports
        # progress at most four times a second).
        def moved():
            percent = page.run("const e = document.querySelector('.card-transfer-text');"
                               "return e ? Number(e.dataset.percent) : -1;")
            if percent > 0:
                return percent
            bluez.send(f"release {STRONG} 1")
            return None
        percent = wait_for(moved, 20, "the download to advance")
        assert 0 < percent < 100, percent
        width = page.run("return document.querySelector('.card-transfer .progress-fill').style.width;")
        assert width == f"{percent}%", width
        page.screenshot("page-card-download")
        page.click("#card-cancel-1")
        page.wait_text(".card-file[data-sn='1'] .card-file-status", "Download canceled")
        assert not page.visible("#card-alert")
        assert bluez.send(f"hold {STRONG} off")["ok"]

    def download_decode_and_open_in_recordings():
        page.click("#card-download-1")
        page.wait_text(".card-file[data-sn='1'] .card-file-status", "Downloaded")
        folder = os.path.join(page.app_data, "recordings", "card")
        assert os.path.getsize(os.path.join(folder, "0000000001-1.opus")) == 8000
        page.click("#card-decode-1")
        page.wait_visible("#card-open-1")
        page.wait_text(".card-file[data-sn='1'] .card-file-status", "Saved as a recording")
        page.click("#card-open-1")
        page.wait_script("return document.body.dataset.screen === 'recordings';")
        page.wait_text("#rec-title", "0000000001-1")
        # The decoded recording plays its four seconds.
        duration = wait_for(lambda: page.run(
            "const p = document.getElementById('rec-audio-player');"
            "return p ? Number(p.dataset.duration) || 0 : 0;"),
            20, "the recording's duration")
        assert 3.9 < duration < 4.1, duration
        page.screenshot("page-card-recording")
        page.click("#rec-back")
        page.wait_text(".rec-row .rec-title", "0000000001-1")

    def live_feed_and_the_cards_recorder():
        page.go("card")
        page.wait_text("#card-state", "Connected")

        def live_feed():
            return page.run("return window.__KAVRO__.invoke('recording_card_state')"
                            ".then((s) => s.liveFeedEnabled);")
        assert page.find("#card-live-feed").is_selected()
        page.click("#card-live-feed")
        wait_for(lambda: live_feed() is False, 10, "the live feed off")
        page.click("#card-live-feed")
        wait_for(lambda: live_feed() is True, 10, "the live feed on")
        page.wait_text("#card-rec-state", "Recorder idle")
        page.click("#card-rec-start")
        page.wait_text("#card-rec-state", "Recording")
        page.wait_text("#card-rec-state", "Meeting")
        assert bluez.send(f"live {STRONG} 10")["ok"]
        page.wait_script("return parseFloat(document.getElementById('card-live-level').style.width) > 0;",
                         20, "the card's level")
        page.screenshot("page-card-live")
        page.click("#card-rec-stop")
        page.wait_text("#card-rec-state", "Recorder idle")

    def card_frames():
        return [f for f in bluez.send(f"frames {STRONG}")]

    def details_and_deleting_a_file():
        assert bluez.send(f"file {STRONG} 2 0000000002 50")["ok"]
        page.click("#card-files-refresh")
        page.wait_visible(".card-file[data-sn='2']")
        # The file's record, beside its download.
        page.click("#card-details-2")
        page.wait_text("#card-file-details-2", "Serial number")
        details = page.find("#card-file-details-2").text
        assert "4,000 bytes" in details and "80 bytes" in details, details
        assert page.find("#card-details-2").get_attribute("aria-expanded") == "true"
        # The card's version, battery and storage read again, one at a time.
        assert bluez.send(f"answer {STRONG} memory *DEV#memory#2048#4096#")["ok"]
        page.click("#card-query")
        page.wait_text("#toast", "Read the card's version, battery and storage")
        page.wait_text("#card-storage", "2.0 MB free of 4.0 MB")
        asked = [f for f in card_frames() if f in ("*APP#version#", "*APP#battery#", "*APP#memory#")]
        assert asked[-3:] == ["*APP#version#", "*APP#battery#", "*APP#memory#"], asked
        # Deleting asks first; a cancel sends nothing.
        page.click("#card-delete-2")
        page.wait_script("return document.getElementById('confirm').open;")
        page.wait_text("#confirm-text", "Delete 0000000002 from the card?")
        page.screenshot("page-card-delete-confirm")
        page.click("#confirm-cancel")
        assert not [f for f in card_frames() if f.startswith("*APP#delfile#")]
        # The card refuses: its text shows and the file stays.
        assert bluez.send(f"answer {STRONG} delfile *DEV#delfile#2#")["ok"]
        page.click("#card-delete-2")
        page.click("#confirm-ok")
        page.wait_text("#card-alert-text", "device rejected delete (status 2)")
        assert page.visible(".card-file[data-sn='2']")
        # The card agrees: the file leaves the list, the other stays.
        assert bluez.send(f"answer {STRONG} delfile *DEV#delfile#0#")["ok"]
        page.click("#card-alert-close")
        page.click("#card-delete-2")
        page.click("#confirm-ok")
        page.wait_text("#toast", "0000000002 deleted from the card")
        wait_for(lambda: not page.find_all(".card-file[data-sn='2']"), 10, "the file gone")
        assert page.find_all(".card-file[data-sn='1']")
        assert card_frames().count("*APP#delfile#2#0000000002#") == 2
        kept = page.run("return window.__KAVRO__.invoke('recording_card_state')"
                        ".then((s) => s.files.map((f) => f.sn));")
        assert kept == [1], kept
        assert not page.visible("#card-alert")
        page.click("#card-details-1")
        page.wait_text("#card-file-details-1", "8,000 bytes")
        page.screenshot("page-card-details")

    def the_card_drops_and_comes_back():
        # Everything the state pill and the alert line say, as they say it
        # (the card may be back before a look at the screen).
        page.run("window.cardSaid = [];"
                 "const note = () => window.cardSaid.push(["
                 "  document.getElementById('card-state').textContent,"
                 "  document.getElementById('card-alert').hidden ? '' :"
                 "    document.getElementById('card-alert-text').textContent]);"
                 "const watch = new MutationObserver(note);"
                 "for (const id of ['card-state', 'card-alert-text', 'card-alert']) watch.observe("
                 "  document.getElementById(id), {childList: true, characterData: true,"
                 "  subtree: true, attributes: true});")
        assert bluez.send(f"drop {STRONG}")["ok"]

        def lost():
            said = page.run("return window.cardSaid;")
            return [alert for state, alert in said if state == "Connection lost" and alert]
        alerts = wait_for(lost, 20, "the lost connection shown")
        assert any("session closed" in a or "device disconnected" in a for a in alerts), alerts
        if page.find("#card-state").text == "Connection lost":
            page.screenshot("page-card-lost")
        # The reconnect watcher finds the saved card again.
        page.wait_text("#card-state", "Connected", 40)
        page.wait_script("return document.getElementById('card-alert').hidden;", 10)
        page.wait_text("#card-battery", "90%")

    def disconnect():
        page.click("#card-disconnect")
        page.wait_text("#card-state", "Not connected")
        page.wait_text("#card-state-detail", "Last card: StrongCard")
        assert page.find("#card-download-1").get_attribute("disabled") is not None
        assert not page.visible("#card-alert")
        assert not page.visible("#card-disconnect")

    def chinese_text_when_chosen():
        page.choose_language("zh-CN")
        page.go("card")
        page.wait_text("#card-heading", "录音卡")
        page.wait_text("#card-state", "未连接")
        page.wait_text("#card-scan", "扫描录音卡")
        # The card's bilingual texts show their Chinese half now; others as they come.
        cases = [
            ("设备未连接 / device not connected", "设备未连接"),
            ("鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication "
             "failed: check the manufacturer code",
             "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）"),
            ("没有可用蓝牙适配器 / no bluetooth adapters: org.bluez / gone",
             "没有可用蓝牙适配器"),
            ("session closed", "session closed"),
            ("transfer failed on device (status 2)", "transfer failed on device (status 2)"),
            ("无法识别的文件列表格式（20 字节，hex 前缀 00）；需厂商文件列表编解码",
             "无法识别的文件列表格式（20 字节，hex 前缀 00）；需厂商文件列表编解码"),
        ]
        shown = page.run("return import('./js/card.js').then((m) => arguments[0].map(m.cardText));",
                         [c[0] for c in cases])
        assert shown == [c[1] for c in cases], shown
        page.run("document.getElementById('toast').hidden = true;")
        page.screenshot("page-card-zh")
        # Connected again: a file's details and the question before deleting it.
        if not page.visible("#card-scan-stop"):
            page.click("#card-scan")
        # The list is drawn again with each scan result (the button is found
        # and pressed in one step), and a row kept from the last scan may be
        # refused until the new scan finds the card again: pressed once a
        # second until the card is connected.
        pressed = {"at": 0.0}

        def connected():
            if page.find("#card-state").text == "已连接":
                return True
            if time.monotonic() - pressed["at"] > 1:
                pressed["at"] = time.monotonic()
                page.run("const b = document.getElementById(arguments[0]);"
                         "if (b && !b.disabled) b.click();", strong_id)
            return False
        wait_for(connected, 40, "the card connected again")
        page.click("#card-details-1")
        page.wait_text("#card-file-details-1", "序号")
        page.wait_text("#card-details-1", "收起详情")
        page.click("#card-delete-1")
        page.wait_text("#confirm-text", "从录音卡删除 0000000001？")
        page.screenshot("page-card-delete-zh")
        page.click("#confirm-cancel")
        assert page.find_all(".card-file[data-sn='1']")

    try:
        run_flows(scan_lists_the_cards, connect_without_a_code_shows_the_cards_error,
                  connect_shows_state_battery_and_files, download_with_progress_then_cancel,
                  download_decode_and_open_in_recordings, live_feed_and_the_cards_recorder,
                  details_and_deleting_a_file,
                  the_card_drops_and_comes_back, disconnect, chinese_text_when_chosen, page=page)
    finally:
        page.close()
        bluez.close()


if __name__ == "__main__":
    main()
