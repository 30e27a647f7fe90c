#!/usr/bin/python3
# bench/page_player_bench.py
# The page's players through WebDriver, on a private PulseAudio server: the
# time from a click on a recording's play button, after the recording has
# been open for OPEN_SECONDS, to its first sound at the server's sink (heard
# on the sink's monitor), and from a click on the same player paused a moment
# before; beside them, in the same run, the time from starting `paplay` on the
# same file to its first sound there. Each figure is the median of ROUNDS.
# Writes Google Benchmark's JSON to --benchmark_out=PATH (as the C++
# benchmarks do) so scripts/bench.sh can print it in its table. A round that
# fails is reported on stderr with its reason, and the exit code is 1.
import os
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "testing", "webdriver"))
from kavro_page import (KavroPage, PrivatePulse, end_process, require_tools,  # noqa: E402
                        wait_for, write_records)
from page_bench_support import figure, write_figures  # noqa: E402

ROUNDS = 3
OPEN_SECONDS = 3  # a person reads the page before pressing play
QUIET = 0.5  # silence at the sink before each timed start


def main():
    require_tools("Xvfb", "WebKitWebDriver", "xdotool", "ffmpeg", "pulseaudio", "parec", "paplay")
    first, resumed, plain, errors = [], [], [], {}
    ids = [f"local:00000000-0000-4000-8000-00000000000{i}" for i in range(ROUNDS)]
    pulse = PrivatePulse()
    listener = pulse.listen()
    tone = {}

    def seed(page):
        tone["path"] = os.path.join(page.folder, "tone.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=16000",
                        "-t", "30", tone["path"]], check=True)
        now = "2026-12-01T09:00:00.000Z"
        write_records(page, [{"id": i, "title": f"Tone {n}", "sourcePath": tone["path"],
                              "createdAt": now, "updatedAt": now, "status": "completed",
                              "transcriptText": "", "segments": []} for n, i in enumerate(ids)])

    def quiet():
        wait_for(lambda: listener.first_sound_after(time.monotonic() - QUIET) is None, 20,
                 "a quiet sink")

    def to_sound(start):
        started = time.monotonic()
        start()
        return wait_for(lambda: listener.first_sound_after(started), 30, "sound") - started

    def measure(label, times, action):
        try:
            quiet()
            times.append(to_sound(action))
        except Exception as error:  # noqa: BLE001 - reported, the bench goes on
            traceback.print_exc()
            why = f"{type(error).__name__}: {error}".splitlines()[0]
            print(f"bench: {label} failed: {why}", file=sys.stderr)
            errors.setdefault(label, why)

    page = None
    try:
        page = KavroPage("bench-player", env=pulse.env, before_launch=seed)
        button = "#rec-audio-player .player-play"
        for record_id in ids:
            page.go("recordings")
            page.click(f".rec-row[data-id='{record_id}']")
            page.wait_script("return Number(document.getElementById('rec-audio-player')"
                             "?.dataset.duration) > 0;", 30, "the player's length")
            time.sleep(OPEN_SECONDS)
            measure("first press", first, lambda: page.click(button))
            time.sleep(1)
            page.click(button)  # pause
            measure("press after a pause", resumed, lambda: page.click(button))
            page.click(button)
            page.click("#rec-back")
        for _ in range(ROUNDS):
            player = {}
            measure("paplay", plain, lambda: player.update(process=subprocess.Popen(
                ["paplay", tone["path"]], env=pulse.child_env)))
            if "process" in player:
                end_process(player["process"])
    except Exception as error:  # noqa: BLE001 - reported below
        traceback.print_exc()
        errors.setdefault("launch", f"{type(error).__name__}: {error}".splitlines()[0])
    finally:
        if page is not None:
            page.close()
        listener.close()
        pulse.close()
    launch = errors.get("launch")
    return write_figures([
        figure("BM_PagePlayerFirstPress", first, launch or errors.get("first press"), "sound_ms"),
        figure("BM_PagePlayerPressAfterPause", resumed, launch or errors.get("press after a pause"),
               "sound_ms"),
        figure("BM_PaplayToSound", plain, errors.get("paplay"), "sound_ms"),
    ], errors)


if __name__ == "__main__":
    sys.exit(main())
