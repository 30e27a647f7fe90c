# testing/webdriver/kavro_page.py
# Drives the real kavro-desk page through WebKitGTK's own WebDriver
# (WebKitWebDriver) with Selenium, on a private Xvfb and in private folders.
# One KavroPage per program launch; the test owns it and ends it with close()
# (or a `with` block). Single-threaded test code; run with /usr/bin/python3.
#
#   with KavroPage.launch("record", env={"SONOTAP_INPUT": "file"}) as page:
#       page.wait_text("#version", "1.1.13")
#       page.screenshot("smoke")
import contextlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# Exit code CTest reads as "skipped" (SKIP_RETURN_CODE).
SKIP = 77

# Time limits (seconds) so that no WebDriver call can hang a test or a bench:
# one command's answer, a page load, a script, and the whole start (driver,
# program launch, session, window size). A limit that passes fails the caller.
COMMAND_LIMIT = 60
PAGE_LOAD_LIMIT = 60
SCRIPT_LIMIT = 30
START_LIMIT = 90
# How long a wait for the page to reach a state goes on before it fails: a
# hang detector, long enough for a loaded two-core machine.
WAIT_LIMIT = 60


def require_tools(*names):
    """Ends the test when a program or module is missing: a failure when CI is
    "true" (there every package of scripts/packages.txt is installed), a skip
    otherwise."""
    missing = [n for n in names if shutil.which(n) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        missing_tool(", ".join(missing) + " missing (install the packages in scripts/packages.txt)")


def missing_tool(text):
    """Ends the test for a missing tool: a failure when CI is "true", a skip
    otherwise."""
    if os.environ.get("CI") == "true":
        print("FAIL: " + text, file=sys.stderr)
        sys.exit(1)
    print("SKIP: " + text)
    sys.exit(SKIP)


def binary_dir():
    return os.environ.get("KAVRO_BINARY_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def screenshot_dir():
    folder = os.path.join(binary_dir(), "page-screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(process, grace=10):
    """Ends a program this test started: SIGTERM, then SIGKILL after `grace`
    seconds."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(grace)


def wait_for(condition, timeout=WAIT_LIMIT, what="condition"):
    """The first true answer of `condition`, polled until `timeout` seconds."""
    end = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the page may be between two states
            last_error = error
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}" +
                         (f" (last error: {last_error})" if last_error else ""))


class Xvfb:
    """A private X server on a display number it picks itself (-displayfd)."""

    def __init__(self, folder, screen="1280x800x24"):  # the window's size
        read_end, write_end = os.pipe()
        self.log = open(os.path.join(folder, "xvfb.log"), "wb")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        end_process(self.process)
        self.log.close()


def command_executor(url):
    """Selenium's command executor for `url` with a limit on each answer."""
    from selenium.webdriver.remote.remote_connection import RemoteConnection

    class BoundedConnection(RemoteConnection):
        _timeout = COMMAND_LIMIT  # read by the connection pool it builds

        def _get_connection_manager(self):
            manager = super()._get_connection_manager()
            manager.connection_pool_kw["retries"] = False  # one limit, not four
            return manager
    return BoundedConnection(url, keep_alive=True)


class KavroPage:
    """The program under a WebDriver session; `driver` is Selenium's."""

    def __init__(self, name, env=None, before_launch=None, locale="en_US.UTF-8",
                 window_size=(1280, 800)):
        self.name = name
        self.folder = tempfile.mkdtemp(prefix=f"kavro-page-{name}-")
        self.home = os.path.join(self.folder, "home")
        self.data_home = os.path.join(self.home, "data")
        self.app_data = os.path.join(self.data_home, "com.kavro.tolvimark")
        run_dir = os.path.join(self.folder, "run")
        os.makedirs(self.home)
        os.makedirs(run_dir, mode=0o700)
        self.control_socket = os.path.join(self.folder, "control.sock")
        if before_launch:
            before_launch(self)
        self.xvfb = Xvfb(self.folder)
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "APP_SANDBOX_CONTAINER_ID"):
            self.env.pop(key, None)
        self.env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": run_dir,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "DISPLAY": self.xvfb.display,
            "KAVRO_SECRET_STORE": "file",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.folder, "no-bus"),
            "LANG": locale, "LC_ALL": locale, "LANGUAGE": locale.split(".")[0],
        })
        self.env.update(env or {})
        self.driver_process = None
        self.driver = None
        self.launched_at = None
        # The watchdog ends the driver (and the program it launched) when the
        # start outlasts its limit, which fails the call that waits on it.
        expired = threading.Event()

        def expire():
            expired.set()
            self._end_driver()
        watchdog = threading.Timer(START_LIMIT, expire)
        watchdog.daemon = True
        watchdog.start()
        try:
            self._start_driver()
            self._start_session(window_size)
        except BaseException as error:
            watchdog.cancel()
            self.close()
            if expired.is_set():
                raise AssertionError(f"the page did not start within {START_LIMIT} s") from error
            raise
        finally:
            watchdog.cancel()
        if expired.is_set():  # ended just as the start finished
            self.close()
            raise AssertionError(f"the page did not start within {START_LIMIT} s")

    @classmethod
    def launch(cls, name, **kwargs):
        return cls(name, **kwargs)

    def _start_driver(self):
        port = free_port()
        self.driver_log = open(os.path.join(self.folder, "webdriver.log"), "wb")
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=self.env,
            stdout=self.driver_log, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver_url = f"http://127.0.0.1:{port}"

        def ready():
            if self.driver_process.poll() is not None:
                raise AssertionError("WebKitWebDriver ended: " + self.logs())
            with urllib.request.urlopen(self.driver_url + "/status", timeout=2) as answer:
                return json.load(answer)["value"]["ready"]
        wait_for(ready, 20, "WebKitWebDriver to answer")

    def _start_session(self, window_size):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options
        options = Options()
        options.binary_location = os.path.join(binary_dir(), "shell", "kavro-desk")
        options.add_argument("--automation")
        options.add_argument("--control-socket")
        options.add_argument(self.control_socket)
        # The driver matches browserName with the name the program gives its
        # automation session (its package name), not Selenium's MiniBrowser.
        options.set_capability("browserName", "kavro-desk")
        self.launched_at = time.monotonic()
        self.launch_wall = time.time()  # the page's Date.now() counts on this clock
        self.driver = webdriver.Remote(command_executor=command_executor(self.driver_url),
                                       options=options)
        self.driver.set_page_load_timeout(PAGE_LOAD_LIMIT)
        self.driver.set_script_timeout(SCRIPT_LIMIT)
        if window_size is not None:  # None: the size the program gives its window
            self._size_window(window_size)

    def _size_window(self, size):
        """Moves the main window to the screen's corner at `size` through X
        itself: with no window manager on the private display, the driver's
        window-rect request can wait forever for an answer."""
        if shutil.which("xdotool") is None:
            missing_tool("xdotool missing (install the packages in scripts/packages.txt)")
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kavro$",
                        "windowmove", "0", "0", "windowsize", str(size[0]), str(size[1])],
                       env=self.env, check=True, timeout=COMMAND_LIMIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Page helpers.
    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def visible(self, css):
        return any(e.is_displayed() for e in self.find_all(css))

    def wait_visible(self, css, timeout=WAIT_LIMIT):
        return wait_for(lambda: self.visible(css) and self.find(css), timeout, f"{css} visible")

    def wait_text(self, css, expected, timeout=WAIT_LIMIT):
        """Waits until the element's text contains `expected` (a string)."""
        def shows():
            text = self.run("const e = document.querySelector(arguments[0]);"
                            "return e ? e.textContent : null;", css)
            return text is not None and expected in text
        try:
            return wait_for(shows, timeout, f"{css} to show {expected!r}")
        except AssertionError:
            raise AssertionError(
                f"{css} shows {self.run('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css)!r}, "
                f"not {expected!r}; toast: {self.toast_text()!r}\n{self.logs()}")

    def wait_script(self, script, timeout=WAIT_LIMIT, what=None):
        return wait_for(lambda: self.run(script), timeout, what or script)

    def wait_recorded(self, seconds, timeout=40):
        """Waits for the Record screen to say "recording", then for `seconds`
        more of the recording's clock. The clock (the capture's levels) runs
        from the capture's start, which may come well before its first audio
        (the file input converts its files first): a stop at a clock read
        from the press saved nothing on a slow machine."""
        self.wait_text("#live-state", "recording", timeout)
        clock = ("const t = document.getElementById('live-elapsed').textContent.split(':');"
                 "return Number(t[0]) * 60 + Number(t[1]);")
        start = self.run(clock)
        wait_for(lambda: self.run(clock) >= start + seconds, timeout, f"{seconds} s recorded")

    def click(self, css, timeout=WAIT_LIMIT):
        """Clicks the element `css` selects once it is visible. A list the page
        draws again (a search that narrows on each key, an event that arrives)
        can replace the node between the find and the click: WebDriver then
        refuses the click before it reaches the page, and it goes to the node
        that stands there now. Any other error ends the click at once."""
        from selenium.common.exceptions import StaleElementReferenceException
        end = time.monotonic() + timeout
        while True:
            element = self.wait_visible(css, max(1.0, end - time.monotonic()))
            try:
                element.click()
                return element
            except StaleElementReferenceException:
                if time.monotonic() >= end:
                    raise

    def go(self, screen):
        """Opens one of the main screens through its navigation entry."""
        self.click(f"[data-nav='{screen}']")
        self.wait_script(f"return document.body.dataset.screen === '{screen}';")

    def choose_engine(self, provider, model):
        """Saves the local transcription engine in Settings once the model is
        listed among the installed ones, and once the card has read the saved
        settings (what that read fills in would replace the choice)."""
        self.go("settings")
        self.wait_visible("#settings-engine[data-read='read'] #engine-provider")
        wait_for(lambda: self.run("return [...document.querySelectorAll('#engine-model option')]"
                                  ".some((o) => o.value === arguments[0]);", model),
                 30, f"{model} listed")
        self.run("const p = document.getElementById('engine-provider'); p.value = arguments[0];"
                 "p.dispatchEvent(new Event('change'));"
                 "document.getElementById('engine-model').value = arguments[1];", provider, model)
        self.click("#engine-save")
        self.wait_text("#toast", "saved")

    def choose_language(self, choice):
        """Chooses the page's language in Settings ("zh-CN", "en" or "auto") and
        waits until the page is drawn in it."""
        self.go("settings")
        self.wait_visible("#language")
        self.run("const s = document.getElementById('language'); s.value = arguments[0];"
                 "s.dispatchEvent(new Event('change'));", choice)
        if choice != "auto":
            self.wait_script(f"return document.documentElement.lang === '{choice}'"
                             " && document.body.dataset.window === 'main';",
                             what=f"the page in {choice}")

    @contextlib.contextmanager
    def other_window(self):
        """Another window (xmessage) has the keyboard focus while the block
        runs, then the program's window has it again: a person who went to a
        terminal and came back."""
        if shutil.which("xmessage") is None:
            missing_tool("xmessage missing (install the packages in scripts/packages.txt)")
        title = "kavro-other-window"
        other = subprocess.Popen(["xmessage", "-title", title, "Another window"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def focus(name):
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{name}$",
                            "windowfocus", "--sync"], env=self.env, check=True,
                           timeout=COMMAND_LIMIT, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        try:
            focus(title)
            wait_for(lambda: not self.run("return document.hasFocus();"), 20,
                     "the program's window to lose the focus")
            yield
            focus("Kavro")
        finally:
            end_process(other)

    def program_pids(self):
        """The programs the driver launched (its children) that still run; one
        that ended and waits to be reaped counts as ended."""
        parent = self.driver_process.pid if self.driver_process else None
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # pid (comm) state ppid ...: comm may hold spaces and parentheses.
                    state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
            except (OSError, IndexError, ValueError):
                continue  # ended meanwhile
            if int(ppid) == parent and state not in ("Z", "X"):
                pids.append(int(entry))
        return pids

    def quit_by(self, action, timeout=60):
        """Runs `action`, which ends the program, and waits until the program
        is gone. The program's end ends the driver's session with it, so the
        driver's answer to the action can be lost or come back as an error:
        that error counts only when the program still runs afterwards."""
        import urllib3
        from selenium.common.exceptions import WebDriverException
        running = set(self.program_pids())
        assert running, "the program is not running"
        lost = None
        try:
            action()
        except (WebDriverException, urllib3.exceptions.HTTPError, OSError) as error:
            lost = error
        try:
            wait_for(lambda: not running & set(self.program_pids()), timeout, "the program to end")
        except AssertionError as error:
            raise AssertionError(f"{error}; the action answered: {lost!r}") from lost
        if lost is not None:
            print(f"the session ended with the program: {type(lost).__name__}: {lost}")

    def toast_text(self):
        try:
            return self.run("const t = document.getElementById('toast');"
                            "return t && !t.hidden ? t.textContent : '';")
        except Exception:
            return ""

    def screenshot(self, flow):
        """The window as the screen shows it (ImageMagick's import of the
        private display; the window fills the screen), a test artefact in
        <build>/page-screenshots. Missing import fails under CI only."""
        path = os.path.join(screenshot_dir(), f"{flow}.png")
        if shutil.which("import") is None:
            if os.environ.get("CI") == "true":
                raise AssertionError("ImageMagick's import is missing (install imagemagick)")
            return None
        # Let the page finish drawing what the last step changed.
        self.run("return new Promise((done) => requestAnimationFrame(() => "
                 "requestAnimationFrame(() => done(true))));")
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", path],
                       check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"screenshot: {path}")
        return path

    def logs(self):
        text = ""
        for name in ("webdriver.log",):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f"--- {name}\n" + f.read()[-6000:].decode(errors="replace")
        return text

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self.driver_process is not None:
            self._end_driver()
            self.driver_log.close()
        if getattr(self, "xvfb", None) is not None:
            self.xvfb.stop()
        if os.environ.get("KAVRO_KEEP_PAGE_FOLDERS") != "1":
            shutil.rmtree(self.folder, ignore_errors=True)

    def _end_driver(self):
        """Ends the driver's process group (the program with it)."""
        process = self.driver_process
        if process is None or process.poll() is not None:
            return
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
        except ProcessLookupError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class PrivatePulse:
    """A PulseAudio daemon of its own with one null sink."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kavro-page-pulse-")
        run = os.path.join(self.root, "run")
        os.makedirs(run, mode=0o700)
        os.makedirs(os.path.join(self.root, "home"))
        socket = os.path.join(run, "native")
        self.env = {"PULSE_SERVER": "unix:" + socket, "PULSE_RUNTIME_PATH": run,
                    "PULSE_STATE_PATH": os.path.join(self.root, "state")}
        child_env = dict(os.environ, HOME=os.path.join(self.root, "home"), XDG_RUNTIME_DIR=run, **self.env)
        self.daemon = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "-n", "--system=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
             f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
             "--load=module-null-sink sink_name=room"],
            env=child_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.child_env = child_env
        wait_for(lambda: subprocess.run(["pactl", "info"], env=child_env, capture_output=True).returncode == 0,
                 20, "the private PulseAudio server")

    def close(self):
        end_process(self.daemon)
        shutil.rmtree(self.root, ignore_errors=True)

    def listen(self):
        """What reaches the null sink from now on (see SinkListener)."""
        return SinkListener(self.child_env)

    def sink_inputs(self, application="kavro-desk"):
        """The server's playback streams of `application`, each as True when
        it is corked (paused) and False when it plays."""
        out = subprocess.run(["pactl", "list", "sink-inputs"], env=self.child_env,
                             capture_output=True, text=True, check=True).stdout
        return [("Corked: yes" in block)
                for block in out.split("Sink Input #")[1:]
                if f'application.name = "{application}"' in block]


class SinkListener:
    """The private PulseAudio's null sink heard through its monitor (parec):
    the time (time.monotonic) of each 20 ms block in which a sample reaches
    `level`. close() ends parec."""

    def __init__(self, env, level=1000):
        import array
        self.level = level
        self.loud = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["parec", "-d", "room.monitor", "--raw", "--format=s16le", "--rate=16000",
             "--channels=1", "--latency-msec=20"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

        def read():
            while True:
                block = self.process.stdout.read(640)
                if len(block) < 2:
                    return
                samples = array.array("h", block[:len(block) // 2 * 2])
                if max(max(samples), -min(samples)) >= self.level:
                    with self.lock:
                        self.loud.append(time.monotonic())
        self.thread = threading.Thread(target=read, daemon=True)
        self.thread.start()

    def first_sound_after(self, start):
        """The time of the first loud block at or after `start`, or None."""
        with self.lock:
            return next((t for t in self.loud if t >= start), None)

    def close(self):
        end_process(self.process)
        self.thread.join(10)
        self.process.stdout.close()


def write_records(page, records):
    """Seeds the transcription records (before launch: pass as before_launch)."""
    folder = os.path.join(page.app_data, "local-transcriptions")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump(records, f)


def app_version():
    """The program's version, as the build wrote it."""
    with open(os.path.join(binary_dir(), "generated", "manifest", "app_config.h")) as f:
        for line in f:
            if "kVersion[]" in line:
                return line.split('"')[1]
    raise AssertionError("no version in app_config.h")


def serve_model_hub(handler):
    """Serves `handler` (a loopback model hub) on a free port of 127.0.0.1 on
    a daemon thread; answers the server (for its shutdown) and the program's
    environment that points every model source and region probe at it."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    return server, {
        "KAVRO_MODEL_HUB_URL": base + "/hub/", "KAVRO_MODEL_MIRROR_URL": base + "/mirror/",
        "KAVRO_MODEL_ALT_HUB_URL": base + "/alt", "KAVRO_REGION_PROBE_PRIMARY_URL": base + "/geo",
        "KAVRO_REGION_PROBE_SECONDARY_URL": base + "/geo",
    }


def install_test_engine(page):
    """The test engine (the fake whisper sidecar, which answers "hello"
    "world") in the offline runtime folder with ffmpeg and ffprobe, and a model
    file for "whisper/small-q5_1" (before launch)."""
    runtime = os.path.join(page.app_data, "stt-runtimes", "v" + app_version(), "linux-x86_64")
    os.makedirs(runtime)
    fake = os.path.join(binary_dir(), "testing", "fake-stt-sidecar")
    for name in ("whisper", "vibeasr"):
        os.symlink(fake, os.path.join(runtime, name))
    for name in ("ffmpeg", "ffprobe"):
        os.symlink(shutil.which(name), os.path.join(runtime, name))
    model = os.path.join(page.app_data, "local-asr-models", "whisper", "small-q5_1")
    os.makedirs(model)
    with open(os.path.join(model, "ggml-small-q5_1.bin"), "w") as f:
        f.write("m")


def words(text):
    """The lower-case words of a text."""
    return re.findall(r"[a-z0-9]+", text.lower())


def in_order(expected, got):
    """How many of the words `expected` appear in `got` in the same order (the
    length of their longest common subsequence)."""
    prev = [0] * (len(got) + 1)
    for e in expected:
        cur = [0] * (len(got) + 1)
        for j in range(1, len(got) + 1):
            cur[j] = prev[j - 1] + 1 if e == got[j - 1] else max(prev[j], cur[j - 1])
        prev = cur
    return prev[len(got)]


def run_flows(*flows, page=None):
    """Runs each flow function in order; a failure names it, leaves a
    screenshot "<flow>-failed" when `page` is given, and fails the test."""
    failed = 0
    for flow in flows:
        started = time.monotonic()
        try:
            flow()
            print(f"ok   {flow.__name__} ({time.monotonic() - started:.1f} s)")
        except Exception:
            import traceback
            traceback.print_exc()
            print(f"FAIL {flow.__name__}")
            if page is not None:
                try:
                    page.screenshot(f"{flow.__name__}-failed")
                except Exception:  # noqa: BLE001 - the failure above is what counts
                    pass
            failed += 1
    sys.exit(1 if failed else 0)
