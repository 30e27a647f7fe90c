# bench/page_bench_support.py
# What the page benchmarks (bench/*_bench.py) share: their figures in Google
# Benchmark's JSON, written to --benchmark_out=PATH as the C++ benchmarks do,
# so scripts/bench.sh prints them in its table.
import json
import statistics
import sys


def figure(name, times, error, counter):
    """One benchmark entry: the median of `times` (seconds) in ms, also as the
    counter `counter`, or the error that stopped it."""
    run = {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(times),
           "time_unit": "ms"}
    if error or not times:
        run.update({"error_occurred": True, "real_time": 0,
                    "error_message": error or "nothing measured"})
    else:
        median = statistics.median(times) * 1000
        run.update({"real_time": median, counter: median})
    return run


def write_figures(runs, failed):
    """Prints the entries, writes them where --benchmark_out= says, and gives
    the exit code: 1 when `failed`."""
    out = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--benchmark_out=")), None)
    text = json.dumps({"benchmarks": runs}, indent=2)
    if out:
        with open(out, "w") as f:
            f.write(text)
    print(text)
    return 1 if failed else 0
