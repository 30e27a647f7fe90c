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
import json
import os
import statistics
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "testing", "webdriver"))
from kavro_page import KavroPage, PrivatePulse, require_tools, wait_for, write_records  # noqa: E402

ROUNDS = 3
OPEN_SECONDS = 3  # a person reads the page before pressing play
QUIET = 0.5  # silence at the sink before each timed start


def figure(name, times, error):
    """One benchmark entry: the median of `times` in ms, or what stopped it."""
    run = {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(times),
           "time_unit": "ms"}
    if error or not times:
        run.update({"error_occurred": True, "real_time": 0,
                    "error_message": error or "nothing measured"})
    else:
        median = statistics.median(times) * 1000
        run.update({"real_time": median, "sound_ms": median})
    return run


def main():
    require_tools("Xvfb", "WebKitWebDriver", "xdotool", "ffmpeg", "pulseaudio", "parec", "paplay")
    out = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--benchmark_out=")), None)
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
                player["process"].terminate()
                player["process"].wait(10)
    except Exception as error:  # noqa: BLE001 - reported below
        traceback.print_exc()
        errors.setdefault("launch", f"{type(error).__name__}: {error}".splitlines()[0])
    finally:
        if page is not None:
            page.close()
        listener.close()
        pulse.close()
    launch = errors.get("launch")
    result = {"benchmarks": [
        figure("BM_PagePlayerFirstPress", first, launch or errors.get("first press")),
        figure("BM_PagePlayerPressAfterPause", resumed, launch or errors.get("press after a pause")),
        figure("BM_PaplayToSound", plain, errors.get("paplay")),
    ]}
    text = json.dumps(result, indent=2)
    if out:
        with open(out, "w") as f:
            f.write(text)
    print(text)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
