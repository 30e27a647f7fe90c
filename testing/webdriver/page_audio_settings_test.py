# testing/webdriver/page_audio_settings_test.py
# Settings → Audio access and Meeting detection, on the real program with a
# private PulseAudio server: the input device shows kavro-desk's own check
# (its sources are files: available, though the capture program's fake
# permission switch refuses it), the system audio the capture program's
# answer (granted); "open" says in words that no
# sound settings program is installed while the desktop has none, and once
# pavucontrol's desktop entry is there (its program a script that records
# its start) opens it for each, on the tab of its devices; the meeting
# detector is switched on, and a program named "zoom" playing into the
# private server raises the page's prompt, whose "Record" records the system
# audio, the source chosen on the record page.
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import KavroPage, PrivatePulse, require_tools, run_flows, wait_for  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "flite", "pulseaudio", "paplay", "pactl")


def main():
    pulse = PrivatePulse()
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "denied,granted", **pulse.env}
    paths = {}

    def before(p):
        from page_recording_test import prepare
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})
        # The desktop's sound settings: none at first (a private, empty
        # $XDG_DATA_DIRS); pavucontrol's program, which records its start.
        bin_dir = os.path.join(p.folder, "bin")
        os.makedirs(bin_dir)
        paths["apps"] = os.path.join(p.folder, "apps", "applications")
        os.makedirs(paths["apps"])
        paths["opened"] = os.path.join(p.folder, "opened.txt")
        with open(os.path.join(bin_dir, "pavucontrol"), "w") as f:
            f.write(f"#!/bin/sh\necho pavucontrol \"$@\" >> '{paths['opened']}'\n")
        os.chmod(os.path.join(bin_dir, "pavucontrol"), 0o755)
        env["PATH"] = bin_dir + ":" + os.environ.get("PATH", "")
        env["XDG_DATA_DIRS"] = os.path.dirname(paths["apps"])
        env["GSETTINGS_SCHEMA_DIR"] = "/usr/share/glib-2.0/schemas"  # GTK's own settings
        env["XDG_CURRENT_DESKTOP"] = "XFCE"
        # A meeting application: paplay under the name "zoom", with a long tone.
        paths["zoom"] = os.path.join(p.folder, "zoom")
        shutil.copy(shutil.which("paplay"), paths["zoom"])
        paths["tone"] = os.path.join(p.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
                        "-ar", "16000", "-ac", "1", paths["tone"]], check=True)

    page = KavroPage.launch("audio-settings", env=env, before_launch=before)
    meeting = {}

    def opened():
        try:
            with open(paths["opened"]) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def audio_access_shows_and_opens_the_sound_settings():
        page.wait_text("#version", "1.1.13")
        page.go("settings")
        page.wait_text("#perm-system-audio-state", "Available")
        page.wait_text("#perm-microphone-detail", "input device can be recorded")
        assert page.run("return document.querySelector('#perm-microphone-state').textContent;") == "Available"
        page.wait_text("#perm-system-audio-detail", "monitor can be recorded")
        page.run("document.getElementById('settings-permissions').scrollIntoView();")
        page.screenshot("page-settings-audio-access")
        # No settings program on this desktop: said so, never "asked to open".
        page.click("#perm-microphone-open")
        page.wait_text("#perm-note", "No sound settings program is installed")
        assert "error" in page.find("#perm-note").get_attribute("class")
        page.screenshot("page-settings-no-sound-settings")
        page.choose_language("zh-CN")
        page.wait_visible("#perm-microphone-open")
        page.run("document.getElementById('settings-permissions').scrollIntoView();")
        page.click("#perm-microphone-open")
        page.wait_text("#perm-note", "没有安装声音设置程序")
        page.screenshot("page-settings-no-sound-settings-zh")
        page.choose_language("en")
        page.wait_visible("#perm-microphone-open")
        assert opened() == []
        # pavucontrol installed: each button opens it, on the tab of its
        # devices (input devices for the microphone, output for system audio).
        with open(os.path.join(paths["apps"], "pavucontrol.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Volume Control\nExec=pavucontrol\n")

        def click_until_opened(button, line):
            def opened_now():
                if line not in opened():
                    page.click(button)  # GIO sees the new entry a moment later
                    time.sleep(0.5)
                return line in opened()
            wait_for(opened_now, 20, f"{line} opened by {button}")
        page.run("document.getElementById('settings-permissions').scrollIntoView();")
        click_until_opened("#perm-microphone-open", "pavucontrol --tab=4")
        page.wait_text("#perm-note", "sound settings were asked to open")
        click_until_opened("#perm-system-audio-open", "pavucontrol --tab=3")
        assert set(opened()) == {"pavucontrol --tab=4", "pavucontrol --tab=3"}, opened()

    def meeting_detector_prompt_answered():
        page.go("record")
        page.click("#record-options input[value='system'] + span")
        page.go("settings")
        switch = page.wait_visible("#meeting-detector-switch")
        assert switch.is_selected() is False
        page.wait_text("#meeting-detector-state", "Off")
        switch.click()
        page.wait_text("#meeting-detector-state", "Watching")
        assert page.run("return JSON.parse(localStorage.getItem('kavro.meetingDetector')).enabled;") is True
        page.run("document.getElementById('settings-meetings').scrollIntoView();")
        page.screenshot("page-settings-meeting-detector")
        meeting["zoom"] = subprocess.Popen([paths["zoom"], "--device=room", paths["tone"]],
                                           env=pulse.child_env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        # Sampled every 3 s; a meeting counts after 15 s of use.
        page.wait_visible("#meeting-prompt", 60)
        page.wait_text("#meeting-prompt", "Zoom is using audio")
        assert page.run("return document.activeElement.id;") == "meeting-record"
        page.screenshot("page-meeting-prompt")
        page.wait_text("#meeting-detector-state", "In a meeting (Zoom)")
        page.click("#meeting-record")
        page.wait_text("#live-state", "recording")
        assert not page.find_all("#meeting-prompt")
        assert page.run("return document.getElementById('opt-title').value;") == "Zoom meeting"
        # A stop before the first audio reaches the tracks saves nothing ("no
        # captured audio was written"): wait for a second of the recording's clock.
        page.wait_recorded(1)
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        page.wait_text("#live-completed-title", "Zoom meeting")

    def in_simplified_chinese():
        page.choose_language("zh-CN")
        page.go("settings")
        page.wait_text("#settings-permissions-h", "音频访问")
        page.wait_text("#perm-microphone-detail", "可以录制输入设备")
        assert page.run("return document.querySelector('#perm-microphone-state').textContent;") == "可用"
        page.wait_text("#perm-system-audio-detail", "监听源")
        page.wait_text("#settings-meetings-h", "会议检测")
        page.wait_text("#meeting-detector-state", "会议中（Zoom）")
        page.run("document.getElementById('settings-permissions').scrollIntoView();")
        page.screenshot("page-settings-audio-zh")

    try:
        run_flows(audio_access_shows_and_opens_the_sound_settings, meeting_detector_prompt_answered,
                  in_simplified_chinese, page=page)
    finally:
        page.close()
        if meeting.get("zoom"):
            meeting["zoom"].kill()
            meeting["zoom"].wait(10)
        pulse.close()


if __name__ == "__main__":
    main()
