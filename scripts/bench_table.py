#!/usr/bin/python3
"""Prints the benchmarks' JSON results (Google Benchmark) as one table.

Each row is a figure, its baseline from the same run, the ratio figure/baseline
and the goal. FIGURES pairs the known figures with their baselines; every other
benchmark is listed with its own time and no baseline. A benchmark that
reported an error is listed after the table with its message.
"""
import json
import sys

# (label, figure benchmark, figure counter, baseline benchmark, baseline counter, goal)
# A counter of None means the benchmark's real time.
FIGURES = [
    ("click in the microphone to the live provider's socket, p50 (ms; plain PulseAudio client)",
     "BM_ClickToProviderSocket", "provider_p50_ms",
     "BM_ClickToProviderSocket", "plain_p50_ms", "-"),
    ("click in the microphone to the live provider's socket, p95 (ms; plain PulseAudio client)",
     "BM_ClickToProviderSocket", "provider_p95_ms",
     "BM_ClickToProviderSocket", "plain_p95_ms", "-"),
    ("the same with echo cancellation, p50 (ms; plain PulseAudio client)",
     "BM_ClickToProviderSocketEchoCancelled", "provider_p50_ms",
     "BM_ClickToProviderSocketEchoCancelled", "plain_p50_ms", "-"),
    ("the same with echo cancellation, p95 (ms; plain PulseAudio client)",
     "BM_ClickToProviderSocketEchoCancelled", "provider_p95_ms",
     "BM_ClickToProviderSocketEchoCancelled", "plain_p95_ms", "-"),
    ("sonotap --process, whole program (x real time)",
     "BM_Reprocess", "process_x_realtime", "BM_Reprocess", "bare_x_realtime", "ratio >= 0.85"),
    ("sonotap --process CPU, 10 min, level 2 (s; bare loop's CPU)",
     "BM_Reprocess", "process_cpu_s", "BM_Reprocess", "bare_cpu_s",
     "ratio <= 1.18 (>= 0.85 of the bare loop)"),
    ("sonotap --process peak memory, 10 min (MiB; 10 s recording)",
     "BM_ReprocessPeakMemory", "peak_mib_10min", "BM_ReprocessPeakMemory", "peak_mib_10s_floor",
     "<= 64 MiB"),
    ("sonotap --process peak memory, 2 h (MiB; 10 s recording)",
     "BM_ReprocessPeakMemory", "peak_mib_2h", "BM_ReprocessPeakMemory", "peak_mib_10s_floor",
     "<= 64 MiB"),
    ("dual-channel processor in process (x real time)",
     "BM_DualChannelProcessor", "x_realtime", "BM_BareEchoCanceller", "x_realtime", "-"),
    ("live dual-channel capture, file input, level 2 (% of one core; echo canceller paced, 100 ms)",
     "BM_DualChannelCaptureCpu", "cpu_share_of_one_core_pct",
     "BM_PacedEchoCancellerCpu100ms", "cpu_share_of_one_core_pct", "ratio <= 1.5"),
    ("live dual-channel capture, PulseAudio, level 2 (% of one core; echo canceller paced, 20 ms)",
     "BM_DualChannelPulseCaptureCpu", "cpu_share_of_one_core_pct",
     "BM_PacedEchoCancellerCpu20ms", "cpu_share_of_one_core_pct", "ratio <= 1.5"),
    ("capture's five tracks written a 10 ms block at a time (% of one core; 200 ms pieces)",
     "BM_TrackWritesCpu10ms", "cpu_share_of_one_core_pct",
     "BM_TrackWritesCpu200ms", "cpu_share_of_one_core_pct", "-"),
    ("echo canceller paced in 100 ms pieces (% of one core; the same in a tight loop)",
     "BM_PacedEchoCancellerCpu100ms", "cpu_share_of_one_core_pct",
     "BM_BareEchoCancellerCpu", "cpu_share_of_one_core_pct", "-"),
    ("echo canceller paced in 20 ms pieces (% of one core; the same in a tight loop)",
     "BM_PacedEchoCancellerCpu20ms", "cpu_share_of_one_core_pct",
     "BM_BareEchoCancellerCpu", "cpu_share_of_one_core_pct", "-"),
    ("kavro-desk --headless launch to first answer (ms; exit on a bad option)",
     "BM_DeskLaunchToFirstAnswer", "launch_ms", "BM_DeskUsageErrorExit", "launch_ms", "<= 150 ms"),
    ("kavro-desk --headless launch to first answer (ms; /bin/true)",
     "BM_DeskLaunchToFirstAnswer", "launch_ms", "BM_TrueExit", "launch_ms", "<= 150 ms"),
    ("kavro-desk exit on a bad option (ms; /bin/true)",
     "BM_DeskUsageErrorExit", "launch_ms", "BM_TrueExit", "launch_ms", "-"),
    ("kavro-desk --headless launch to first answer, CPU (ms; exit on a bad option)",
     "BM_DeskLaunchToFirstAnswer", "cpu_ms", "BM_DeskUsageErrorExit", "cpu_ms", "-"),
    ("kavro-desk --headless launch to first answer, CPU (ms; /bin/true)",
     "BM_DeskLaunchToFirstAnswer", "cpu_ms", "BM_TrueExit", "cpu_ms", "-"),
    ("kavro-desk exit on a bad option, CPU (ms; /bin/true)",
     "BM_DeskUsageErrorExit", "cpu_ms", "BM_TrueExit", "cpu_ms", "-"),
    ("kavro-desk --headless, libraries mapped at the first answer",
     "BM_DeskLaunchToFirstAnswer", "libraries", None, None, "-"),
    ("kavro-desk --headless idle RSS at 1 s (MiB)",
     "BM_DeskIdleRss", "rss_mib", "BM_DeskLoadedLibrariesRss", "rss_mib", "<= 40 MiB"),
    ("live playback file, copy of a 2 h master (x plain copy)",
     "BM_PlaybackCopyMaster", None, "BM_PlainCopyMaster", None, "ratio <= 3"),
    ("live playback file, mix of two 2 h tracks (x plain copy)",
     "BM_PlaybackMix", None, "BM_PlainCopyTwoTracks", None, "ratio <= 3"),
    ("card Opus decode, 60 min stream read, decoded, written as WAV (frames/s; ffmpeg)",
     "BM_CardOpusDecodeVsFfmpeg", "frames_per_s", "BM_CardOpusDecodeVsFfmpeg",
     "ffmpeg_frames_per_s", "ratio >= 1"),
    ("local-media handler (MiB/s)",
     "BM_HandlerServe", "bytes_per_second", "BM_ReadSyscall", "bytes_per_second", "-"),
    ("OSS upload of 1 GiB to a loopback TLS sink (MiB/s)",
     "BM_OssUpload", "bytes_per_second", "BM_CurlUpload", "bytes_per_second", "-"),
    ("OSS upload of 1 GiB, peak extra memory (MiB)",
     "BM_OssUpload", "peak_extra_MiB", None, None, "< 32 MiB"),
    ("local_transcription_list, 1,000 records x 40 segments (ms)",
     "BM_TranscriptionList1000x40", None, "BM_PythonLoadsDumps1000x40", None, "ratio <= 1"),
    ("local_transcription_list summaries, 10,000 records (MB answered)",
     "BM_TranscriptionSummaries10000", "answer_MB", None, None, "< 16 MB"),
    ("inspiration_save, one note in 10,000 (ms; baseline: the note alone)",
     "BM_InspirationSaveOneIn10000", None, "BM_InspirationSaveOneAlone", None, "<= 50 ms"),
    ("inspiration_save, one note in 10,000, vault index of 10,000 (ms; the note alone)",
     "BM_InspirationSaveOneIn10000Mirrored", None, "BM_InspirationSaveOneAlone", None,
     "<= 50 ms"),
    ("inspiration_save while bound, one in 10,000, 200,000 made-up unsent deletes (ms; none)",
     "BM_BoundSaveOneIn10000With200000UnsentDeletes", None, "BM_BoundSaveOneIn10000", None,
     "ratio <= 1.25"),
    ("inspiration_save while bound, one in 1,000, 200,000 made-up unsent deletes (ms; none)",
     "BM_BoundSaveOneIn1000With200000UnsentDeletes", None, "BM_BoundSaveOneIn1000", None,
     "ratio <= 2"),
    ("the first such save after cache.json was written, one in 1,000 (ms; none)",
     "BM_BoundFirstSaveOneIn1000With200000UnsentDeletes", None, "BM_BoundFirstSaveOneIn1000",
     None, "-"),
    ("the first such save, peak extra memory (MiB; none)",
     "BM_BoundFirstSaveOneIn1000With200000UnsentDeletes", "peak_extra_MiB",
     "BM_BoundFirstSaveOneIn1000", "peak_extra_MiB", "-"),
    ("inspiration_save, the note alone (ms; its three crash-safe writes)",
     "BM_InspirationSaveOneAlone", None, "BM_ThreeCrashSafeWrites", None, "-"),
    ("inspiration_save, one in 10,000, vault index of 10,000 (ms; its three crash-safe writes)",
     "BM_InspirationSaveOneIn10000Mirrored", None, "BM_ThreeCrashSafeWritesMirrored10000", None,
     "-"),
    ("WebDAV first sync pulling 6,000 to-dos into a new installation (ms; 1,000 to-dos)",
     "BM_WebdavFirstPull6000", None, "BM_WebdavFirstPull1000", None, "ratio <= 7.5"),
    ("WebDAV sync refusing a 60 MiB todos.json, one string unclosed, peak extra (MiB; the answer)",
     "BM_WebdavRefusesBadAnswer", "peak_extra_MiB", "BM_WebdavRefusesBadAnswer", "answer_MiB",
     "<= 2 x answer + 40 MiB"),
    ("page: launch to Recordings drawn, 5,000 records (ms)",
     "BM_PageRecordings5000", "launch_ms", "BM_PageEmptyFirstDraw", "launch_ms", "ratio < 2"),
    ("page: a recording's first press of play, open 3 s, to sound at the sink (ms; paplay)",
     "BM_PagePlayerFirstPress", "sound_ms", "BM_PaplayToSound", "sound_ms", "<= 1000 ms"),
    ("page: the same player's press after a pause to sound at the sink (ms; paplay)",
     "BM_PagePlayerPressAfterPause", "sound_ms", "BM_PaplayToSound", "sound_ms", "-"),
    ("local-media loopback endpoint (MiB/s)",
     "BM_EndpointServe", "bytes_per_second", "BM_ReadSyscall", "bytes_per_second", "-"),
    ("agent endpoint, slowest of 20 requests under 1,000 idle sockets (ms)",
     "BM_EndpointUnder1000IdleHeld", "max_ms", "BM_EndpointQuiet", "max_ms", "<= 100 ms"),
    ("agent endpoint, the same with the 1,000 reopened when closed (ms)",
     "BM_EndpointUnder1000IdleReopening", "max_ms", "BM_EndpointQuiet", "max_ms", "<= 100 ms"),
    ("agent endpoint, slowest of 20 requests under 40 slow-loris clients (ms)",
     "BM_EndpointUnder40SlowLoris", "max_ms", "BM_EndpointQuiet", "max_ms", "<= 100 ms"),
]


def base_name(run):
    name = run.get("run_name", run["name"])
    return name.split("/")[0]


def value(run, counter):
    if counter is None:
        return run["real_time"], run.get("time_unit", "")
    v = run.get(counter)
    if v is None:
        return None, ""
    if counter == "bytes_per_second":
        return v / (1 << 20), ""
    return v, ""


def main(paths):
    runs = {}
    order = []
    failed = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"bench: cannot read {path}: {e}", file=sys.stderr)
            continue
        for run in data.get("benchmarks", []):
            if run.get("error_occurred"):
                failed.setdefault(base_name(run), run.get("error_message", "no message"))
                continue
            if run.get("run_type") == "aggregate":
                continue
            runs.setdefault(base_name(run), run)
            order.append(run)
    rows = []
    used = set()
    for label, fig, fig_counter, base, base_counter, goal in FIGURES:
        b = value(runs[base], base_counter)[0] if base in runs else None
        if fig not in runs:
            if fig in failed:  # its row stays, marked; the reason follows the table
                used.update({fig, base})
                rows.append((label, "failed", b, None, goal))
            continue
        f, _ = value(runs[fig], fig_counter)
        used.update({fig, base})
        ratio = f / b if f is not None and b else None
        rows.append((label, f, b, ratio, goal))
    for run in order:
        if base_name(run) in used:
            continue
        rows.append((f"{run['name']} ({run.get('time_unit', '')})", run["real_time"], None, None, "-"))

    def fmt(v):
        if v is None:
            return "-"
        if isinstance(v, str):
            return v
        return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"

    width = max([len(r[0]) for r in rows] + [6])
    print(f"{'figure':<{width}}  {'value':>9}  {'baseline':>9}  {'ratio':>7}  goal")
    for label, f, b, ratio, goal in rows:
        print(f"{label:<{width}}  {fmt(f):>9}  {fmt(b):>9}  {fmt(ratio):>7}  {goal}")
    for name, message in failed.items():
        print(f"failed: {name}: {message}")


if __name__ == "__main__":
    main(sys.argv[1:])
