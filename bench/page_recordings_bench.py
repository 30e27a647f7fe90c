#!/usr/bin/python3
# bench/page_recordings_bench.py
# The page through WebDriver: the time from launching kavro-desk to the
# Recordings list drawn with 5,000 records in the store, beside the time from
# launch to the first drawn page with an empty store, in the same run. Each
# figure is the median of three launches. Writes Google Benchmark's JSON to
# --benchmark_out=PATH (as the C++ benchmarks do) so scripts/bench.sh can
# print it in its table. Every WebDriver call has a time limit (kavro_page); a
# launch that fails is reported on stderr with its reason, its figure is
# written as an error, the other figure still counts, and the exit code is 1.
import json
import os
import sys
import traceback
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "testing", "webdriver"))
from kavro_page import KavroPage, require_tools, wait_for  # noqa: E402
from page_bench_support import figure, write_figures  # noqa: E402

LAUNCHES = 3
RECORDS = 5000


def records():
    start = datetime(2026, 1, 1, tzinfo=timezone.utc)
    out = []
    for i in range(RECORDS):
        at = (start + timedelta(minutes=37 * i)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        out.append({"id": f"local:bench-{i:05d}", "title": f"Team meeting {i}", "createdAt": at,
                    "updatedAt": at, "status": "completed" if i % 3 else "recorded",
                    "durationMs": 60000 + i * 1000,
                    "transcriptText": "发言人1：hello" if i % 3 else "", "segments": []})
    return out


def seed(page):
    folder = os.path.join(page.app_data, "local-transcriptions")
    os.makedirs(folder)
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump(records(), f)


def launch_to(stamp, before=None, open_recordings=False):
    page = KavroPage("bench", before_launch=before)
    try:
        if open_recordings:
            # As a person would: the first click once the page is wired.
            wait_for(lambda: page.run("return document.body.dataset.window === 'main';"), 60,
                     "the page to be wired")
            page.run("document.querySelector(\"[data-nav='recordings']\").click();")
        key = stamp
        drawn = wait_for(lambda: (page.run(f"return document.body.dataset.{key} || '';") or "")
                         .isdigit() and page.run(f"return document.body.dataset.{key};"), 60, stamp)
        elapsed = int(drawn) / 1000.0 - page.launch_wall
        if open_recordings:
            rows = page.run("return document.querySelectorAll('.rec-row').length;")
            assert 0 < rows < 200, f"{rows} rows drawn for {RECORDS} records"
            page.screenshot("page-recordings-5000")
        return elapsed
    finally:
        page.close()


def measure(times, errors, label, *args, **kwargs):
    try:
        times.append(launch_to(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - reported, the bench goes on
        traceback.print_exc()
        why = f"{type(error).__name__}: {error}".splitlines()[0]
        print(f"bench: {label} launch failed: {why}", file=sys.stderr)
        errors.setdefault(label, why)


def main():
    require_tools("Xvfb", "WebKitWebDriver", "xdotool")
    empty, full, errors = [], [], {}
    for _ in range(LAUNCHES):
        measure(empty, errors, "empty", "readyAt")
        measure(full, errors, "full", "recordingsDrawnAt", before=seed, open_recordings=True)
    return write_figures([
        figure("BM_PageEmptyFirstDraw", empty, errors.get("empty"), "launch_ms"),
        figure("BM_PageRecordings5000", full, errors.get("full"), "launch_ms"),
    ], errors)


if __name__ == "__main__":
    sys.exit(main())
