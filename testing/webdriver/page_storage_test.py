# testing/webdriver/page_storage_test.py
# Settings > Storage of the real program with the vault on: the vault's
# Recordings folder holds a saved session (it has its record), an unfinished
# one (no record) and a file of the user's own. "Session recordings" is that
# whole folder, "Vault" the whole vault, and the total counts each byte on disk
# once. Clear, after its question, deletes the unfinished session alone; the
# clearing answers null and the page reads the usage again to say what stayed
# (the saved session and the user's file). Show on "Transcriptions" opens the
# record store's folder (the desktop's handler for folders is a script that
# writes down what it was asked to open); a clearing while a recording runs
# keeps that recording; in Chinese the rows read the same figures.
import json
import os
import subprocess
import sys
from decimal import ROUND_HALF_UP, Decimal

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg")

MIB = 1024 * 1024


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\0" * size)


def disk_bytes(root):
    """The bytes below `root` as the usage walk counts them: every entry but a
    folder by its own size, links not followed."""
    total = 0
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            total += os.lstat(os.path.join(folder, name)).st_size
    return total


def format_bytes(n):
    """The page's figure for `n` bytes."""
    units = ["B", "KB", "MB", "GB", "TB"]
    value, unit = float(n), 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    step = Decimal(1) if value >= 10 or unit == 0 else Decimal("0.1")  # ties go up, as in JS
    return f"{Decimal(value).quantize(step, rounding=ROUND_HALF_UP)} {units[unit]}"


def main():
    vault = {}
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}

    def before(p):
        tone = os.path.join(p.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=16000", "-t", "30", "-ac", "1", tone],
                       check=True)
        env.update({"SONOTAP_MIC_FILE": tone, "SONOTAP_SYSTEM_FILE": tone})
        root = os.path.join(p.home, "Vault")
        recordings = os.path.join(root, "Recordings")
        vault.update(root=root, saved=os.path.join(recordings, "saved1"),
                     unsaved=os.path.join(recordings, "unsaved1"),
                     own=os.path.join(recordings, "interview.mp3"))
        config = os.path.join(p.app_data, "local-vault", "config.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            json.dump({"enabled": True, "path": root}, f)
        for folder, size in ((vault["saved"], 3 * MIB), (vault["unsaved"], 2 * MIB)):
            write(os.path.join(folder, "master.wav"), size)
            with open(os.path.join(folder, "session.json"), "w") as f:
                f.write("{}")
        write(vault["own"], MIB)
        # The desktop's handler for folders (found by GIO through the private
        # XDG folders; no session bus, so no file manager is asked over D-Bus).
        opener = os.path.join(p.folder, "fake-files")
        vault["opened"] = os.path.join(p.folder, "opened")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{vault['opened']}'\n")
        os.chmod(opener, 0o755)
        apps = os.path.join(p.home, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "kavro-test-files.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Files\n"
                    f"Exec={opener} %f\nMimeType=inode/directory;\n")
        os.makedirs(os.path.join(p.home, "config"))
        with open(os.path.join(p.home, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=kavro-test-files.desktop\n")
        write(os.path.join(root, "Inspirations", "n1.md"), 4096)
        store = os.path.join(p.app_data, "local-transcriptions")
        os.makedirs(store)
        with open(os.path.join(store, "index.json"), "w") as f:
            json.dump([{"id": "local:live:saved1", "title": "Weekly sync", "status": "recorded",
                        "createdAt": "2026-12-01T09:00:00.000Z",
                        "sourcePath": os.path.join(vault["saved"], "master.wav")}], f)

    page = KavroPage.launch("storage", env=env, before_launch=before)

    def usage():
        return page.run("return window.__KAVRO__.invoke('storage_usage');")

    def rows():
        return {r.find_element("css selector", ".storage-name").text:
                r.find_element("css selector", ".storage-size").text
                for r in page.find_all("#storage-list .storage-row")}

    def whole_folders_and_clear_keeps_what_is_saved():
        page.go("settings")
        page.wait_visible("#storage-list .storage-row")
        before_usage = usage()
        by_id = {c["id"]: c["bytes"] for c in before_usage["categories"]}
        # The whole Recordings folder: saved, unfinished and the user's own.
        assert by_id["recovery"] == 6 * MIB + 4, by_id
        assert by_id["vault"] >= by_id["recovery"] + by_id["inspirations"], by_id
        # Each byte once: the store's folder and the vault, besides the logs.
        store = os.path.join(page.app_data, "local-transcriptions")
        on_disk = disk_bytes(store) + disk_bytes(vault["root"])
        assert by_id["transcriptions"] == disk_bytes(store), by_id
        assert before_usage["totalBytes"] - by_id["logs"] == on_disk, (before_usage, on_disk)
        assert sum(by_id.values()) > before_usage["totalBytes"], before_usage
        page.wait_script("return [...document.querySelectorAll('#storage-list .storage-row')]"
                         ".some((r) => r.textContent.includes('Session recordings')"
                         " && r.textContent.includes('6.0 MB'));",
                         what="the session recordings' 6.0 MB")
        page.find("#settings-storage").location_once_scrolled_into_view
        page.screenshot("page-storage-before-clear")

        page.click("button[aria-label='Clear Session recordings']")
        page.wait_visible("#confirm")
        assert "Session recordings" in page.find("#confirm-text").text
        page.click("#confirm-cancel")
        assert os.path.isdir(vault["unsaved"])
        page.click("button[aria-label='Clear Session recordings']")
        page.wait_visible("#confirm")
        page.click("#confirm-ok")
        # What stayed, as the usage read after the clearing shows it.
        page.wait_text("#toast", 'Cleared. 4.0 MB stays in "Session recordings"')
        wait_for(lambda: rows().get("Session recordings") == "4.0 MB", 30,
                 "the session recordings' row at 4.0 MB")
        after_usage = usage()
        after = {c["id"]: c["bytes"] for c in after_usage["categories"]}
        assert after["recovery"] == 4 * MIB + 2, after
        # The log grows with the program's own lines meanwhile; the rest fell
        # by exactly the unfinished session.
        freed = (before_usage["totalBytes"] - by_id["logs"]) - \
            (after_usage["totalBytes"] - after["logs"])
        assert freed == 2 * MIB + 2, (before_usage, after_usage)
        assert not os.path.exists(vault["unsaved"])
        assert os.path.isfile(os.path.join(vault["saved"], "master.wav"))
        assert os.path.isfile(vault["own"])
        page.screenshot("page-storage-after-clear")

    def show_opens_the_record_stores_folder():
        def opened_folders():
            if not os.path.exists(vault["opened"]):
                return None
            with open(vault["opened"]) as f:
                return f.read().splitlines()

        page.click("button[aria-label='Show Transcriptions']")
        opened = wait_for(opened_folders, 30, "the folder handler to be started")
        store = os.path.realpath(os.path.join(page.app_data, "local-transcriptions"))
        assert opened == [store], opened
        page.screenshot("page-storage-show-transcriptions")
        assert page.run("return document.getElementById('toast').hidden "
                        "|| document.getElementById('toast').dataset.kind !== 'error';"), \
            page.toast_text()

    def a_recording_in_use_is_kept():
        page.go("record")
        page.find("#opt-title").send_keys("Kept while recording")
        page.click("#record")
        page.wait_text("#live-state", "recording")
        recordings = os.path.join(vault["root"], "Recordings")
        known = {"saved1", "interview.mp3"}
        live = wait_for(lambda: [n for n in os.listdir(recordings) if n not in known], 30,
                        "the running session's folder")
        page.go("settings")
        # The earlier clearing's toast out of the way.
        page.run("document.getElementById('toast').replaceChildren();")
        page.click("button[aria-label='Clear Session recordings']")
        page.wait_visible("#confirm")
        page.click("#confirm-ok")
        page.wait_text("#toast", 'stays in "Session recordings"')
        assert os.path.isfile(os.path.join(recordings, live[0], "session.json")), live
        page.screenshot("page-storage-kept-in-use")
        page.go("record")
        page.wait_text("#live-state", "recording")  # the clearing left it running
        page.click("#stop")
        page.wait_visible("#live-completed", 40)

    def the_same_figures_in_chinese():
        page.choose_language("zh-CN")
        if page.run("return document.body.dataset.screen;") != "settings":
            page.go("settings")
        page.wait_visible("#storage-list .storage-row")
        shown = rows()
        by_id = {c["id"]: c["bytes"] for c in usage()["categories"]}
        assert shown.get("会话录音") == format_bytes(by_id["recovery"]), (shown, by_id)
        assert shown.get("转写记录") == format_bytes(by_id["transcriptions"]), (shown, by_id)
        page.find("#settings-storage").location_once_scrolled_into_view
        page.screenshot("page-storage-zh")

    try:
        run_flows(whole_folders_and_clear_keeps_what_is_saved,
                  show_opens_the_record_stores_folder,
                  a_recording_in_use_is_kept, the_same_figures_in_chinese, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
