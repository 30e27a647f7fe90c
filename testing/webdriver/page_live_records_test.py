# testing/webdriver/page_live_records_test.py
# Saved recordings and speaker names, on one launch of the real program with
# the real sonotap on its file input: a dual-channel recording's track players
# show their lengths unplayed, and its tracks are re-processed from its view,
# with the result shown; a just-saved recording
# is discarded after a confirmation and leaves the list. Speaker names: without
# the speaker model the card says so and leads to Settings → Speech models;
# with it (the fake interpreter as the voiceprint environment, answering
# fixed vectors), a voiceprint made from a transcript segment names that
# speaker, is renamed, names the speaker again in a new transcription, and is
# deleted after a confirmation.
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kavro_page import (KavroPage, binary_dir, require_tools, run_flows,  # noqa: E402
                        wait_for, write_records)

require_tools("Xvfb", "WebKitWebDriver", "ffmpeg", "ffprobe", "flite")

RECORD_ID = "local:file:team-sync"


def main():
    python = os.path.join(binary_dir(), "testing", "fake-stt-python")
    for program in (python, os.path.join(binary_dir(), "testing", "fake-stt-sidecar")):
        if not os.path.exists(program):
            print(f"FAIL: build {os.path.basename(program)} first", file=sys.stderr)
            sys.exit(1)
    env = {"SONOTAP_INPUT": "file", "SONOTAP_FAKE_PERMISSIONS": "granted,granted"}
    paths = {}

    def before(p):
        from page_recording_test import prepare
        prepare(p)
        env.update({"SONOTAP_MIC_FILE": p.speech, "SONOTAP_SYSTEM_FILE": p.silence})
        sherpa = os.path.join(p.folder, "sherpa-python")
        os.symlink(python, sherpa)
        # Both segments of the fake whisper's transcript sound like one voice.
        with open(sherpa + ".embeddings", "w") as f:
            json.dump({"seg-1": [1.0, 0.0, 0.0], "seg-2": [0.9, 0.1, 0.0]}, f)
        env["KAVRO_SHERPA_PYTHON"] = sherpa
        paths["model"] = os.path.join(p.app_data, "local-asr-models", "sherpa", "3dspeaker-campplus",
                                      "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx")
        now = "2026-12-01T09:00:00.000Z"
        write_records(p, [{
            "id": RECORD_ID, "title": "Team sync", "sourcePath": p.speech,
            "createdAt": now, "updatedAt": now, "transcriptText": "", "status": "completed",
            "progressPhase": "completed", "segments": [], "engine": "whisper",
            "model": "small-q5_1", "expectedSpeakers": None, "hotwordPackageId": None,
            "language": None, "priorContext": None,
            "providerConfig": {"provider": "whisper", "model": "small-q5_1", "campp_diarization": False}}])

    page = KavroPage.launch("live-records", env=env, before_launch=before)

    def record(seconds, title):
        page.go("record")
        title_field = page.find("#opt-title")
        title_field.clear()
        title_field.send_keys(title)
        page.click("#record")
        page.wait_recorded(seconds)
        page.click("#stop")
        page.wait_visible("#live-completed", 40)
        return page.find("#live-completed-id").get_attribute("textContent")

    def reprocess_a_saved_recording():
        page.wait_text("#version", "1.1.13")
        assert page.run("return document.getElementById('opt-dual').checked;")
        record(3, "Two tracks")
        page.click("#live-open")
        page.wait_text("#rec-title", "Two tracks")
        # Each track's player knows its length before it is played.
        page.click("details.tracks summary")
        page.wait_script("const p = [...document.querySelectorAll('.track .player')];"
                         "return p.length === 2 && p.every((t) => Number(t.dataset.duration) > 2"
                         " && t.dataset.state === 'stopped' && t.querySelector('audio').paused"
                         " && t.querySelector('.player-time').textContent.startsWith('0:00 / 0:'));",
                         30, "both tracks' lengths")
        page.screenshot("page-live-tracks")
        page.click("#reprocess")
        page.wait_text("#reprocess-status", "Tracks re-processed", 60)
        assert "error" not in page.find("#reprocess-status").get_attribute("class")
        assert page.run("return document.getElementById('reprocess').disabled;") is False
        page.screenshot("page-live-reprocess")

    def discard_after_confirmation():
        gone = record(2, "Throwaway take")
        page.click("#live-discard")
        page.wait_script("return document.getElementById('confirm').open;")
        page.wait_text("#confirm-text", "Throwaway take")
        page.screenshot("page-live-discard-confirm")
        # Cancel keeps it; the second time it goes.
        page.click("#confirm-cancel")
        assert page.visible("#live-completed")
        page.click("#live-discard")
        page.wait_script("return document.getElementById('confirm').open;")
        page.click("#confirm-ok")
        page.wait_text("#toast", "Discarded")
        wait_for(lambda: not page.visible("#live-completed"), 10, "the saved panel to close")
        page.go("recordings")
        page.wait_text(".rec-row[data-index='0'] .rec-title", "Two tracks")
        assert not page.find_all(f".rec-row[data-id='{gone}']"), gone

    def open_team_sync():
        page.go("recordings")
        page.click(f".rec-row[data-id='{RECORD_ID}']")
        page.wait_text("#rec-title", "Team sync")

    def speaker_model_missing_leads_to_settings():
        open_team_sync()
        page.wait_visible("#spk-no-model")
        page.wait_text("#spk-card", "not installed")
        page.run("document.getElementById('spk-card').scrollIntoView({ block: 'center' });")
        page.screenshot("page-speakers-no-model")
        page.click("#spk-open-models")
        page.wait_script("return document.body.dataset.screen === 'settings';")
        page.wait_visible("#settings-models")

    def voiceprint_from_a_segment_then_relabel():
        os.makedirs(os.path.dirname(paths["model"]), exist_ok=True)
        with open(paths["model"], "w") as f:
            f.write("onnx")
        open_team_sync()
        page.wait_visible("#spk-segment")
        page.click("#transcribe")
        page.wait_text("#transcript", "world", 40)
        wait_for(lambda: page.run("return document.querySelectorAll('#spk-segment option').length;") == 2,
                 10, "the segments to choose from")
        page.run("const s = document.getElementById('spk-segment'); s.value = 'seg-1';")
        page.find("#spk-name").send_keys("Anna")
        page.click("#spk-create")
        page.wait_text("#spk-status", 'Voiceprint "Anna" saved')
        page.wait_text("#voiceprints", "Anna")
        page.wait_text("#voiceprints", "hello")
        # Both segments are the one speaker, now named.
        wait_for(lambda: page.run("return [...document.querySelectorAll('#transcript .seg-speaker')]"
                                  ".map((e) => e.textContent);") == ["Anna", "Anna"], 10,
                 "the transcript's speakers named")
        page.run("document.getElementById('spk-card').scrollIntoView({ block: 'center' });")
        page.screenshot("page-speakers-voiceprint")
        # Renamed from the keyboard: the name comes selected, typing replaces it.
        page.find("#voiceprints .voiceprint button").click()
        field = page.wait_visible("#voiceprints .vp-rename")
        assert page.run("return document.activeElement.classList.contains('vp-rename');")
        field.send_keys("Anna K.")
        from selenium.webdriver.common.keys import Keys
        field.send_keys(Keys.ENTER)
        page.wait_text("#voiceprints .vp-name", "Anna K.")
        # A new transcription names the speaker by the voiceprint.
        page.click("#spk-relabel")
        wait_for(lambda: page.run("return [...document.querySelectorAll('#transcript .seg-speaker')]"
                                  ".map((e) => e.textContent);") == ["Anna K.", "Anna K."], 40,
                 "the transcript's speakers named by the voiceprint")
        page.wait_text("#transcribe-status", "Transcribed")
        page.run("document.getElementById('spk-card').scrollIntoView({ block: 'center' });")
        page.screenshot("page-speakers-relabel")
        page.click("#voiceprints .voiceprint .btn-quiet")
        page.wait_script("return document.getElementById('confirm').open;")
        page.click("#confirm-ok")
        page.wait_text("#voiceprints", "No voiceprints yet.")
        assert page.run("return document.getElementById('spk-relabel').disabled;") is True

    try:
        run_flows(reprocess_a_saved_recording, discard_after_confirmation,
                  speaker_model_missing_leads_to_settings, voiceprint_from_a_segment_then_relabel,
                  page=page)
    finally:
        page.close()


if __name__ == "__main__":
    main()
