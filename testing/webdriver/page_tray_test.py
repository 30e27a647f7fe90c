# testing/webdriver/page_tray_test.py
# The tray follows the recording, read the way a desktop panel reads it: a
# private session bus with a StatusNotifierWatcher, the icon's tooltip and its
# dbusmenu. Two seconds into a recording (the real sonotap playing a speech
# file) the status line says it records and "stop and save" is enabled;
# choosing it stops and saves the recording from the page. Then why a
# recording stopped: a "completed" event of the silence watchdog and the
# capture-start failure, sent through the control socket's `emit` seam, are
# told on the Record screen in English and Chinese. In the Chinese page the
# tray's menu speaks Chinese and its tooltip stays in English. The labels are
# read without the sign that leads them where an installed font draws it.
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, missing_tool, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "flite", "dbus-daemon")
try:
    import gi
except ImportError:
    missing_tool("python3-gi missing (install the packages in scripts/packages.txt)")

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SPEECH = "Good morning everyone. Let us look at the plan for the next release."
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


# The signs that lead the tray's labels and its recording tooltip where an
# installed font draws them.
SIGNS = "\u25b6\u23f8\u23f9\u25a3\u25a4\u23fb\U0001f534\u23fa"


def words(text):
    """A label or tooltip without its signs and the blanks after each."""
    for sign in SIGNS:
        text = text.replace(sign + "  ", "").replace(sign + " ", "").replace(sign, "")
    return text


class Panel:
    """A private session bus and a desktop panel on it: the watcher the
    program registers its icon with, and reads of that icon."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kavro-page-tray-bus-")
        self.address = "unix:path=" + os.path.join(self.folder, "bus")
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--address=" + self.address],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.items = []
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(ready,))
        self.thread.start()
        if not ready.wait(20):
            raise AssertionError("the panel did not start")

    def _connect(self):
        def connected():
            try:
                return Gio.DBusConnection.new_for_address_sync(
                    self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                    Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            except GLib.Error:
                return None
        return wait_for(connected, 20, "the private session bus")

    def _serve(self, ready):
        self.context.push_thread_default()
        self.bus = self._connect()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

        def call(connection, sender, path, interface, method, params, invocation):
            if method == "RegisterStatusNotifierItem":
                service = params.unpack()[0]
                name, item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
                self.items.append((name, item))
            invocation.return_value(None)

        def get(connection, sender, path, interface, name):
            if name == "IsStatusNotifierHostRegistered":
                return GLib.Variant("b", True)
            if name == "ProtocolVersion":
                return GLib.Variant("i", 0)
            return GLib.Variant("as", [n + p for n, p in self.items])

        self.bus.register_object("/StatusNotifierWatcher", info, call, get, None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 0)),
                           None, Gio.DBusCallFlags.NONE, -1, None)
        ready.set()
        self.loop.run()
        self.context.pop_thread_default()

    # Reads from the test's thread, on a connection of its own.
    def _call(self, name, path, interface, method, params):
        if not hasattr(self, "reader"):
            self.reader = self._connect()
        return self.reader.call_sync(name, path, interface, method, params, None,
                                     Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def _property(self, name):
        owner, path = self.items[-1]
        return self._call(owner, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def tooltip(self):
        return self._property("ToolTip")[2]

    def menu(self):
        """The menu's items: (dbusmenu id, label, enabled), separators left out."""
        owner = self.items[-1][0]
        layout = self._call(owner, self._property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])))[1]
        out = []
        for child in layout[2]:
            ident, props = child[0], child[1]
            if props.get("type") == "separator":
                continue
            out.append((ident, props.get("label", ""), props.get("enabled", True)))
        return out

    def click(self, label_start):
        owner = self.items[-1][0]
        ident = next(i for i, label, _ in self.menu() if words(label).startswith(label_start))
        self._call(owner, self._property("Menu"), "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))

    def close(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.loop.quit)
        self.thread.join(10)
        self.daemon.terminate()
        self.daemon.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


def emit(page, event, payload):
    """Sends one event to the page through the control socket's `emit` seam."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(page.control_socket)
        s.sendall((json.dumps({"id": 1, "seam": "emit", "event": event, "payload": payload}) +
                   "\n").encode())
        buffer = b""
        while True:
            chunk = s.recv(65536)
            assert chunk, "the control socket closed"
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                answer = json.loads(line)
                if answer.get("id") == 1:
                    assert "ok" in answer, answer
                    return


def prepare(page):
    raw = os.path.join(page.folder, "speech-raw.wav")
    speech = os.path.join(page.folder, "speech.wav")
    subprocess.run(["flite", "-t", SPEECH, "-o", raw], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", raw, "-ar", "16000", "-ac", "1", speech],
                   check=True)
    silence = os.path.join(page.folder, "silence.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                    "-t", "20", silence], check=True)
    page.speech, page.silence = speech, silence


def main():
    panel = Panel()
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted",
           "DBUS_SESSION_BUS_ADDRESS": panel.address}

    def before(p):
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})

    page = None
    try:
        page = KavroPage.launch("tray", env=env, before_launch=before)
        saved = {}

        def tray_follows_and_stops():
            page.wait_text("#version", ".")
            wait_for(lambda: panel.items, 30, "the tray icon to register")
            assert panel.menu()[0][1] == "Kavro", panel.menu()
            page.find("#opt-title").send_keys("Tray meeting")
            page.click("#record")
            page.wait_recorded(2)

            def recording_menu():
                menu = {words(label): (label, on) for _, label, on in panel.menu()}
                # The page is in English, and so is the tray.
                return ("Stop and save" in menu and menu["Stop and save"][1] and
                        words(panel.menu()[0][1]).startswith("Recording  ") and
                        not menu["Start recording"][1])
            wait_for(recording_menu, 20, "the tray to show the recording")
            wait_for(lambda: "Recording" in panel.tooltip(), 10, "the recording tooltip")
            page.screenshot("page-tray-recording")
            panel.click("Stop and save")
            page.wait_visible("#live-completed", 60)
            saved["id"] = page.find("#live-completed-id").get_attribute("textContent")
            assert saved["id"].startswith("local:live:"), saved["id"]
            saved["url"] = page.run("return document.getElementById('live-playback').src;")
            # A stop from the tray gives no reason of its own.
            assert not page.visible("#live-completed-reason")
            wait_for(lambda: panel.menu()[0][1] == "Kavro" and panel.tooltip() == "Kavro", 20,
                     "the tray to be idle again")
            assert [on for _, label, on in panel.menu()
                    if words(label) == "Start recording"] == [True]

        def why_it_stopped():
            session = {"sessionId": saved["id"].split(":", 2)[2], "recordId": saved["id"],
                       "title": "Quiet meeting", "durationMs": 61000, "playbackUrl": saved["url"],
                       "segments": [], "autoStoppedSilence": True}
            emit(page, "live-translation-event", {"type": "completed", "session": session})
            page.wait_text("#live-completed-reason", "Stopped after 60 s without sound")
            assert page.visible("#live-completed-reason")
            page.screenshot("page-stop-reason")
            emit(page, "live-translation-event", {
                "type": "error", "source": None,
                "message": "启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。"})
            page.wait_text("#live-error", "did not answer within 20 s")
            page.wait_text("#live-state", "idle")
            assert not page.find("#record").get_attribute("disabled")
            page.screenshot("page-capture-start-failed")
            page.choose_language("zh-CN")
            page.go("record")
            emit(page, "live-translation-event", {"type": "completed", "session": session})
            page.wait_text("#live-completed-reason", "60 秒没有声音，已自动停止")
            page.screenshot("page-stop-reason-zh")

        def tooltip_in_english_for_a_chinese_page():
            # The page is in Chinese now (why_it_stopped chose it): the menu
            # speaks Chinese, the tooltip English.
            page.go("record")
            page.click("#record")
            page.wait_text("#live-state", "recording")
            wait_for(lambda: words(panel.menu()[0][1]).startswith("\u5f55\u97f3\u4e2d  "), 20,
                     "the tray's menu in Chinese")
            wait_for(lambda: words(panel.tooltip()).startswith("Kavro \u2014 Recording  "), 10,
                     "the recording tooltip in English")
            page.screenshot("page-tray-recording-zh")
            panel.click("\u505c\u6b62\u5e76\u4fdd\u5b58")  # 停止并保存
            wait_for(lambda: panel.menu()[0][1] == "Kavro" and panel.tooltip() == "Kavro", 60,
                     "the tray to be idle again")

        run_flows(tray_follows_and_stops, why_it_stopped, tooltip_in_english_for_a_chinese_page,
                  page=page)
    finally:
        if page is not None:
            page.close()
        panel.close()


if __name__ == "__main__":
    main()
