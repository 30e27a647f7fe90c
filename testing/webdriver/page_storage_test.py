# testing/webdriver/page_storage_test.py
# Settings > Storage of the real program with the vault on: the vault's
# Recordings folder holds a saved session (it has its record), an unfinished
# one (no record) and a file of the user's own. Each byte is counted once: the
# categories add up to the total, and the unsaved session is the only thing
# under "Unsaved session files". Clear, after its question, frees exactly what
# that row said, says so, and keeps the saved session and the user's file;
# Show on "Recordings" opens the folder that holds the recordings' audio (the
# desktop's handler for folders is a script that writes down what it was asked
# to open); a clearing while a recording runs keeps that recording and says so;
# in Chinese the rows read the same figures.
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg")

MIB = 1024 * 1024


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\0" * size)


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

    def each_byte_once_and_clear_frees_what_it_says():
        page.go("settings")
        page.wait_visible("#storage-list .storage-row")
        before_usage = usage()
        by_id = {c["id"]: c["bytes"] for c in before_usage["categories"]}
        assert sum(by_id.values()) == before_usage["totalBytes"], before_usage
        # The unfinished session alone is unsaved; the saved one is a recording.
        assert 2 * MIB <= by_id["recovery"] < 2 * MIB + 4096, by_id
        assert by_id["transcriptions"] >= 3 * MIB, by_id
        page.wait_script("return [...document.querySelectorAll('#storage-list .storage-row')]"
                         ".some((r) => r.textContent.includes('Unsaved session files')"
                         " && r.textContent.includes('2.0 MB'));",
                         what="the unsaved session's 2.0 MB")
        page.find("#settings-storage").location_once_scrolled_into_view
        page.screenshot("page-storage-before-clear")

        page.click("button[aria-label='Clear Unsaved session files']")
        page.wait_visible("#confirm")
        assert "Unsaved session files" in page.find("#confirm-text").text
        page.click("#confirm-cancel")
        assert os.path.isdir(vault["unsaved"])
        page.click("button[aria-label='Clear Unsaved session files']")
        page.wait_visible("#confirm")
        page.click("#confirm-ok")
        wait_for(lambda: rows().get("Unsaved session files") == "0 B", 30,
                 "the unsaved row at 0 B")
        page.wait_text("#toast", "Cleared: 2.0 MB freed.")
        after_usage = usage()
        after = {c["id"]: c["bytes"] for c in after_usage["categories"]}
        assert after["recovery"] == 0, after
        assert sum(after.values()) == after_usage["totalBytes"], after_usage
        # The log grows with the program's own lines meanwhile; the rest fell
        # by exactly what the unsaved row said.
        freed = (before_usage["totalBytes"] - by_id["logs"]) - \
            (after_usage["totalBytes"] - after["logs"])
        assert freed == by_id["recovery"], (before_usage, after_usage)
        assert not os.path.exists(vault["unsaved"])
        assert os.path.isfile(os.path.join(vault["saved"], "master.wav"))
        assert os.path.isfile(vault["own"])
        page.screenshot("page-storage-after-clear")

    def show_opens_the_folder_of_the_recordings_audio():
        def opened_folders():
            if not os.path.exists(vault["opened"]):
                return None
            with open(vault["opened"]) as f:
                return f.read().splitlines()

        page.click("button[aria-label='Show Recordings']")
        opened = wait_for(opened_folders, 30, "the folder handler to be started")
        recordings = os.path.realpath(os.path.join(vault["root"], "Recordings"))
        assert opened == [recordings], opened
        assert os.path.isfile(os.path.join(opened[0], "saved1", "master.wav"))
        page.screenshot("page-storage-show-recordings")
        assert page.run("return document.getElementById('toast').hidden "
                        "|| document.getElementById('toast').dataset.kind !== 'error';"), \
            page.toast_text()

    def a_recording_in_use_is_kept_and_said():
        page.go("record")
        page.find("#opt-title").send_keys("Kept while recording")
        page.click("#record")
        page.wait_text("#live-state", "recording")
        page.go("settings")
        page.click("button[aria-label='Clear Unsaved session files']")
        page.wait_visible("#confirm")
        page.click("#confirm-ok")
        page.wait_text("#toast", "1 recording(s) in use were kept")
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
        assert shown.get("未保存的会话文件") == "0 B", shown
        page.find("#settings-storage").location_once_scrolled_into_view
        page.screenshot("page-storage-zh")

    try:
        run_flows(each_byte_once_and_clear_frees_what_it_says,
                  show_opens_the_folder_of_the_recordings_audio,
                  a_recording_in_use_is_kept_and_said, the_same_figures_in_chinese, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
