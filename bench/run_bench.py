#!/usr/bin/env python3
"""drovantis's write figure side by side with an independent clock and the host's own limit.

    bench/run_bench.py [--build-dir build]          # full: 5 runs, -s 128 -r 30, 2 GiB device
    bench/run_bench.py --build-dir build --quick    # 1 run, -r 3, 1 GiB device (CI)
    bench/run_bench.py --drovantis PATH --hostbench PATH [...]

Each run does, one after the other so that nothing else competes for the machine:
  1. drovantis on a capped PoCL device (POCL_MEMORY_LIMIT): the mean of its chunk speeds,
     its wall time and peak resident memory (from wait4), and the share of that wall time
     its timed launches account for (each chunk's repeats x chunk MiB / its speed);
  2. drovantis_hostbench cl: the same kernel, chunk size, chunk count and repeats, every
     timed launch clocked by the host's monotonic clock around enqueue-and-wait and by
     the device's profiling counters; it also clocks the untimed first launches;
  3. drovantis_hostbench host: memset and non-temporal stores over a buffer of the chunk
     size, one thread per usable CPU.
Every figure is MiB per ms (bytes / 2^20 over the mean ms), the unit drovantis prints as
"GByte/s". The table gives the median, min and max over the runs, then the ratios.

The script fails (exit 1) when a program fails, drovantis's output cannot be read, a
read-back or a host write check is wrong, or a figure is not a positive number. It never
judges how fast anything is.
"""

import argparse
import datetime
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import plot_chunks  # noqa: E402  (drovantis's output has one reader)

CHILD_TIMEOUT_S = 900


class BenchError(Exception):
    pass


def find_programs(args):
    build = Path(args.build_dir) if args.build_dir else Path(__file__).resolve().parent.parent / "build"
    drovantis = args.drovantis or build / "src" / "drovantis"
    hostbench = args.hostbench or build / "bench" / "drovantis_hostbench"
    for path in (drovantis, hostbench):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise BenchError("not an executable program: %s" % path)
    return str(drovantis), str(hostbench)


def run_child(argv, env):
    """Runs argv to the end: (exit code, stdout, stderr, wall seconds, peak RSS bytes)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        watchdog = threading.Timer(CHILD_TIMEOUT_S, child.kill)
        watchdog.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            watchdog.cancel()
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return (child.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                wall, usage.ru_maxrss * 1024)


def checked(name, code, stderr):
    if code != 0:
        raise BenchError("%s exited with %d: %s" % (name, code, stderr.strip()[-2000:]))


def positive(name, value):
    if not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        raise BenchError("%s is not a positive number: %r" % (name, value))
    return value


def measure_drovantis(drovantis, settings, env, save_dir, run_number):
    argv = [drovantis, "-s", str(settings.size), "-r", str(settings.repeats)]
    code, out, err, wall, rss = run_child(argv, env)
    if save_dir:
        Path(save_dir, "drovantis-run%d.txt" % run_number).write_text(out)
    checked("drovantis", code, err)
    try:
        run = plot_chunks.parse_output(out.split("\n"))
    except plot_chunks.ParseError as error:
        raise BenchError("drovantis output: %s" % error)
    bad = [c.index for c in run.chunks if not c.ok or c.speed is None]
    if bad or run.build_errors or run.unfinished:
        raise BenchError("drovantis run went wrong (chunks %s, build errors %d)" % (bad, len(run.build_errors)))
    timed_ms = sum(settings.repeats * (c.end_mib - c.start_mib) / positive("chunk speed", c.speed)
                   for c in run.chunks)
    return {
        "speed": positive("drovantis mean speed", run.mean_speed()),
        "chunks": len(run.chunks),
        "device": run.bench_device,
        "wall_s": wall,
        "rss_bytes": positive("peak RSS", rss),
        "timed_share": timed_ms / 1e3 / wall,
    }


def measure_hostbench(hostbench, mode, options, env):
    code, out, err, _, _ = run_child([hostbench, mode] + options, env)
    checked("drovantis_hostbench " + mode, code, err)
    try:
        result = json.loads(out)
    except ValueError as error:
        raise BenchError("drovantis_hostbench %s printed no JSON (%s): %s" % (mode, error, out[:500]))
    if result.get("all_ok") is not True:
        raise BenchError("drovantis_hostbench %s: a check of what was written failed" % mode)
    return result


def model_name():
    lscpu = shutil.which("lscpu")
    if lscpu:
        listing = subprocess.run([lscpu], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def spread(values):
    return statistics.median(values), min(values), max(values)


def print_table(settings, results, out):
    drov, cl, host = results["drovantis"], results["cl"], results["host"]
    runs = len(drov)
    stream_isa = host[0]["stream"]["instructions"]
    threads = host[0]["threads"]
    affinity = " POCL_AFFINITY=1" if settings.affinity else ""

    print("drovantis write benchmark, %s, %s, %d usable CPUs" % (
        datetime.date.today().isoformat(), model_name(), len(os.sched_getaffinity(0))), file=out)
    print("device: %s; POCL_MEMORY_LIMIT=%d%s, -s %d -r %d, %d chunks, %d run%s%s" % (
        drov[0]["device"], settings.memory_limit, affinity, settings.size, settings.repeats, drov[0]["chunks"],
        runs, "" if runs == 1 else "s", " (quick mode)" if settings.quick else ""), file=out)
    print("", file=out)

    rows = [
        ("1 drovantis: mean of chunk speeds (device timers)", [d["speed"] for d in drov], "MiB/ms", "%.2f"),
        ("2 same launches, host clock around enqueue+wait", [c["host_mib_per_ms"] for c in cl], "MiB/ms", "%.2f"),
        ("  same launches, device timers (END-START)", [c["device_mib_per_ms"] for c in cl], "MiB/ms", "%.2f"),
        ("3 host memset, %d threads" % threads, [h["memset"]["mib_per_ms"] for h in host], "MiB/ms", "%.2f"),
        ("  host non-temporal stores (%s), %d threads" % (stream_isa, threads),
         [h["stream"]["mib_per_ms"] for h in host], "MiB/ms", "%.2f"),
        ("4 drovantis run: wall time", [d["wall_s"] for d in drov], "s", "%.2f"),
        ("  drovantis run: peak resident memory", [d["rss_bytes"] / 2 ** 20 for d in drov], "MiB", "%.0f"),
        ("  timed launches / wall time", [100 * d["timed_share"] for d in drov], "%", "%.1f"),
        ("  untimed first launches / wall time (hostbench's clock)",
         [100 * c["first_launches_s"] / d["wall_s"] for c, d in zip(cl, drov)], "%", "%.1f"),
        ("  the rest: start, build, allocate, enqueue, print",
         [100 * (1 - d["timed_share"] - c["first_launches_s"] / d["wall_s"]) for c, d in zip(cl, drov)], "%", "%.1f"),
    ]
    width = max(len(r[0]) for r in rows)
    print("%-*s %9s %9s %9s" % (width, "", "median", "min", "max"), file=out)
    for label, values, unit, form in rows:
        cells = " ".join("%9s" % (form % v) for v in spread(values))
        print("%-*s %s  %s" % (width, label, cells, unit), file=out)

    def median_of(rows_index):
        return statistics.median(rows[rows_index][1])

    limit = max(median_of(3), median_of(4))
    limit_name = "memset" if median_of(3) >= median_of(4) else "non-temporal stores"
    same_launch = spread([c["device_mib_per_ms"] / c["host_mib_per_ms"] for c in cl])
    ratios = [
        ("drovantis / host clock (of the medians)", "%.3f" % (median_of(0) / median_of(1))),
        ("device timers / host clock, same launches (per run)", "%.3f  (min %.3f, max %.3f)" % same_launch),
        ("drovantis / host write limit (%s, of the medians)" % limit_name, "%.3f" % (median_of(0) / limit)),
    ]
    width = max(len(label) for label, _ in ratios)
    print("", file=out)
    print("ratios", file=out)
    for label, value in ratios:
        print("  %-*s  %s" % (width, label, value), file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", help="build tree holding src/drovantis and bench/drovantis_hostbench "
                                            "(default: build/ beside bench/)")
    parser.add_argument("--drovantis", help="the drovantis program")
    parser.add_argument("--hostbench", help="the drovantis_hostbench program")
    parser.add_argument("--quick", action="store_true", help="tiny and once: 1 GiB device, -r 3, one run")
    parser.add_argument("--runs", type=int, help="runs of each measurement (default 5, quick 1)")
    parser.add_argument("--repeats", type=int, help="timed launches per chunk, drovantis's -r (default 30, quick 3)")
    parser.add_argument("--memory-limit", type=int, help="POCL_MEMORY_LIMIT in GiB (default 2, quick 1)")
    parser.add_argument("--size", type=int, default=128, help="chunk size in MiB, drovantis's -s (default 128)")
    parser.add_argument("--affinity", action="store_true", help="pin PoCL's threads (POCL_AFFINITY=1)")
    parser.add_argument("--save-output", metavar="DIR", help="keep each drovantis output as DIR/drovantis-runN.txt")
    settings = parser.parse_args(argv)
    defaults = (1, 3, 1) if settings.quick else (5, 30, 2)
    for name, default in zip(("runs", "repeats", "memory_limit"), defaults):
        if getattr(settings, name) is None:
            setattr(settings, name, default)
        if getattr(settings, name) < 1:
            parser.error("--%s must be at least 1" % name.replace("_", "-"))
    if settings.size < 1:
        parser.error("--size must be at least 1")

    try:
        drovantis, hostbench = find_programs(settings)
        if settings.save_output:
            os.makedirs(settings.save_output, exist_ok=True)
        env = dict(os.environ, POCL_MEMORY_LIMIT=str(settings.memory_limit))
        if settings.affinity:
            env["POCL_AFFINITY"] = "1"
        results = {"drovantis": [], "cl": [], "host": []}
        started = time.monotonic()
        for run in range(1, settings.runs + 1):
            drov = measure_drovantis(drovantis, settings, env, settings.save_output, run)
            results["drovantis"].append(drov)
            common = ["--size", str(settings.size), "--repeats", str(settings.repeats)]
            results["cl"].append(measure_hostbench(hostbench, "cl", common + ["--chunks", str(drov["chunks"])], env))
            results["host"].append(measure_hostbench(hostbench, "host", common, env))
            for name, value in (("drovantis", drov["speed"]), ("host clock", results["cl"][-1]["host_mib_per_ms"]),
                                ("device timers", results["cl"][-1]["device_mib_per_ms"])):
                positive(name, value)
            for method in ("memset", "stream"):
                positive("host " + method, results["host"][-1][method]["mib_per_ms"])
            print("run %d/%d done after %.0f s" % (run, settings.runs, time.monotonic() - started), file=sys.stderr)
        print_table(settings, results, sys.stdout)
    except BenchError as error:
        print("run_bench.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
