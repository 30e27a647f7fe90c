# testing/webdriver/page_installed_model_test.py
# A fresh home with only Whisper small downloaded and nothing in the engine
# settings (whose default names Whisper large-v3-turbo). First without
# whisper.cpp's `whisper-cli`: the model's row says it is downloaded and what
# it lacks, the Speech models card says whisper-cli was not found and where it
# was looked for, a download of another Whisper model is refused with that
# reason, and a recording's Transcription card says the same. Then
# `whisper-cli` (the pocketsphinx shim) is put in ~/.local/bin, which is not
# on the program's PATH, while another window has the focus: back in the
# program's window, Settings says it is found and the refusal is gone. A live
# recording made with the real sonotap is
# transcribed from its own Transcribe button with Whisper small and becomes
# "completed"; a note's voice clip is transcribed too. Choosing a model in
# the card makes it the default, and a run with other options goes to a new
# recording under the meeting's title. Without the program again, a voice
# clip says why it was not transcribed.
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, binary_dir, in_order, require_tools, run_flows,  # noqa: E402
                        wait_for, words)
from page_recording_test import prepare  # noqa: E402

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite", "pocketsphinx_continuous",
              "xdotool", "xmessage")

TITLE = "Weekly sync"


def main():
    shim = os.path.join(binary_dir(), "testing", "whisper-pocketsphinx-shim")
    if not os.path.exists(shim):
        print("FAIL: build the whisper_pocketsphinx_shim target first", file=sys.stderr)
        sys.exit(1)
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}
    state = {}

    def before(p):
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})
        # Only the model file: no runtime folder, no whisper-cli anywhere yet.
        import shutil
        shutil.rmtree(os.path.join(p.app_data, "stt-runtimes"))
        shutil.rmtree(os.path.join(p.app_data, "local-asr-models"))
        model = os.path.join(p.app_data, "local-asr-models", "whisper", "small-q5_1")
        os.makedirs(model)
        with open(os.path.join(model, "ggml-small-q5_1.bin"), "w") as f:
            f.write("m")
        state["local_bin"] = os.path.join(p.home, ".local", "bin")

    page = KavroPage.launch("installed-model", env=env, before_launch=before)
    small = "[data-model='whisper/small-q5_1']"

    def get(record_id):
        return page.run("return window.__KAVRO__.invoke('local_transcription_get', {id: arguments[0]});",
                        record_id)

    def open_recording(record_id):
        page.go("recordings")
        page.click(f".rec-row[data-id='{record_id}']")
        page.wait_text("#rec-title", TITLE)

    def record_a_meeting():
        page.wait_script("return document.body.dataset.window === 'main';")
        page.go("record")
        title = page.find("#opt-title")
        title.clear()
        title.send_keys(TITLE)
        page.click("#record")
        page.wait_recorded(4)
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        state["id"] = page.find("#live-completed-id").get_attribute("textContent")
        record = get(state["id"])
        assert not record.get("providerConfig"), record

    def without_whisper_cli_the_cards_say_what_is_missing():
        page.go("settings")
        row = page.wait_visible(f"{small}[data-downloaded='true']")
        assert row.get_attribute("data-status") == "not_installed"
        missing = page.wait_visible("#model-missing-whisper-small-q5_1")
        assert "whisper-cli is missing" in missing.text, missing.text
        assert state["local_bin"] in missing.text, missing.text
        assert not page.find_all("#download-whisper-small-q5_1")
        line = page.wait_visible("#whisper-cli-state")
        assert "not found" in line.text and "/usr/local/bin" in line.text, line.text
        assert state["local_bin"] in line.text, line.text
        page.wait_text(".runtime-row", "ffmpeg found")
        # A model downloaded now is refused with the same reason, in plain text.
        page.click("#download-whisper-medium-q5_0")
        refused = page.wait_visible("#model-error-whisper-medium-q5_0", 60)
        assert "whisper-cli was not found" in refused.text, refused.text
        assert "`" not in refused.text, refused.text
        page.run("document.getElementById('settings-models').scrollIntoView();")
        page.screenshot("page-models-without-whisper-cli")
        open_recording(state["id"])
        notice = page.wait_visible("#tr-no-engine-text")
        assert "Whisper small" in notice.text or "small" in notice.text.lower(), notice.text
        assert "whisper-cli was not found" in notice.text, notice.text
        page.screenshot("page-transcription-without-whisper-cli")

    def the_meeting_is_transcribed_with_the_installed_model():
        page.go("settings")
        page.wait_text("#whisper-cli-state", "not found")
        with page.other_window():
            os.makedirs(state["local_bin"])
            os.symlink(shim, os.path.join(state["local_bin"], "whisper-cli"))
        # Back in the window, Settings reads the status again: no "not found",
        # and no refusal that is now put right.
        page.wait_text("#whisper-cli-state", "whisper-cli found")
        page.wait_script("return !document.getElementById('model-error-whisper-medium-q5_0') &&"
                         " document.querySelector(\"[data-model='whisper/medium-q5_0']\") !== null;",
                         20, "the stale refusal to go")
        page.go("recordings")
        open_recording(state["id"])
        engine = page.wait_visible("#tr-engine")
        wait_for(lambda: page.find("#tr-engine").get_attribute("data-model") == "whisper/small-q5_1",
                 20, "the card to name the model that runs")
        assert "not installed" not in engine.text, engine.text
        page.screenshot("page-transcription-with-whisper-cli")
        page.click("#transcribe")
        page.wait_text("#transcribe-status", "Transcribed", 120)
        record = get(state["id"])
        assert record["status"] == "completed", record.get("error")
        # The recogniser's words move with a few milliseconds at the recording's
        # edges (one run read "but more of re want what ah what about ..."),
        # so the transcript is held against its reading of the speech file the
        # microphone played: a third of those words at least, in their order.
        heard = subprocess.run(["pocketsphinx_continuous", "-infile", page.speech,
                                "-logfn", "/dev/null"], capture_output=True, text=True,
                               check=True).stdout
        expected, said = words(heard), words(record.get("transcriptText", ""))
        assert expected and in_order(expected, said) * 3 >= len(expected), (heard, said)
        assert not record.get("providerConfig"), record
        assert len(page.run("return window.__KAVRO__.invoke('local_transcription_list');")) == 1

    def choosing_a_model_makes_it_the_default():
        medium = os.path.join(page.app_data, "local-asr-models", "whisper", "medium-q5_0")
        os.makedirs(medium, exist_ok=True)
        with open(os.path.join(medium, "ggml-medium-q5_0.bin"), "w") as f:
            f.write("m")
        page.go("settings")
        open_recording(state["id"])
        page.click("#tr-run summary")
        page.wait_script("return [...document.querySelectorAll('#tr-choice option')]"
                         ".some((o) => o.value === 'whisper/medium-q5_0');")
        assert page.run("return document.getElementById('tr-choice').value;") == "whisper/small-q5_1"
        page.run("const c = document.getElementById('tr-choice'); c.value = 'whisper/medium-q5_0';"
                 "c.dispatchEvent(new Event('change'));")
        page.wait_text("#toast", "default model")
        wait_for(lambda: page.find("#tr-engine").get_attribute("data-model") == "whisper/medium-q5_0",
                 20, "the card to name the new default")
        config = page.run("return window.__KAVRO__.invoke('local_stt_config_get');")
        assert config["default"]["provider"] == "whisper", config
        assert config["default"]["model"] == "medium-q5_0", config
        # A run with its own options says beforehand where its transcript goes.
        note = page.wait_visible("#tr-run-note")
        assert "new recording" in note.text and TITLE in note.text, note.text
        page.run("document.getElementById('tr-language').value = 'en';")
        page.click("#transcribe-run")
        wait_for(lambda: page.run("return document.querySelector('#rec-view:not([hidden])') &&"
                                  " document.getElementById('rec-title').textContent;") == TITLE
                 and len(page.run("return window.__KAVRO__.invoke('local_transcription_list');")) == 2,
                 30, "the new recording opened under the meeting's title")
        page.wait_text("#transcribe-status", "Transcribed", 120)

    def a_voice_clip_is_transcribed():
        page.go("notes")
        page.find("#note-text").send_keys("Voice memo")
        page.click("#voice-start")
        page.wait_script("return document.getElementById('voice').dataset.state === 'recording';",
                         30, "recording")
        page.wait_script("return document.getElementById('voice-elapsed').textContent >= '0:04';",
                         30, "4 s recorded")
        page.click("#voice-stop")
        page.wait_visible("#voice-pending-row", 30)
        page.click("#note-save")
        page.wait_visible("#note-audio-player", 20)
        page.click("#note-transcribe")
        page.wait_text("#note-transcript-status", "Transcribed", 120)
        text = page.find("#note-transcript").text.lower()
        assert text.strip(), "empty transcript"

    def without_the_program_a_clip_says_why():
        os.remove(os.path.join(state["local_bin"], "whisper-cli"))
        page.click("#note-transcribe")
        error = page.wait_visible("#note-transcript-error", 60)
        assert "No local speech model" in error.text, error.text
        status = page.find("#note-transcript-status").text
        assert status != "No speech found", status
        page.run("document.getElementById('note-transcript-box').scrollIntoView();")
        page.screenshot("page-notes-clip-reason")

    try:
        run_flows(record_a_meeting, without_whisper_cli_the_cards_say_what_is_missing,
                  the_meeting_is_transcribed_with_the_installed_model,
                  choosing_a_model_makes_it_the_default, a_voice_clip_is_transcribed,
                  without_the_program_a_clip_says_why, page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
