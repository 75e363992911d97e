#!/usr/bin/env python3
"""drovantis's write figures side by side with the host clock of the same launches and the host's own limits.

    bench/run_bench.py [--build-dir build]          # full: 5 rounds, -s 128 -r 30, 2 GiB device
    bench/run_bench.py --build-dir build --quick    # 1 round, -r 3, 1 GiB device (CI)
    bench/run_bench.py --drovantis PATH --hostbench PATH [...]

Every program runs on PoCL alone (OCL_ICD_VENDORS=pocl.icd, OCL_ICD_PLATFORM_SORT=none) with
its memory capped (POCL_MEMORY_LIMIT). Each round runs, one after the other so that nothing
of the bench competes for the machine:
  1. drovantis --writes normal, text only, and again with --json (the order alternates by
     round): the text figure (mean of chunk speeds) with and without recording; from the
     record, the device-timer and host-clock sums of the same measured launches, so the
     ratio of the two clocks is one run's;
  2. drovantis --writes streaming --json: the same, with non-temporal stores;
  3. drovantis --check full --json: check bytes over check_ns, what the full check reads;
  4. drovantis_hostbench host: 16-byte normal stores, memset and non-temporal stores over a
     buffer of the chunk size, one pinned thread per usable CPU;
  5. drovantis_hostbench read: one thread reading every word of a buffer of the chunk size;
     read-wide: every word read with the widest loads the CPU has, one pinned thread per
     usable CPU, the yardstick of the memory test's verifying kernels;
  6. drovantis --check patterns --json, with --writes normal and --writes streaming: from the
     record's memory_test lines, the verifying kernels' read speed (the `written` test only
     verifies: words * 4 bytes over its check_ns), the random pattern's write speed
     (random_speed_mib_per_ms) beside the constant kernel's of the same run, and what the
     whole suite costs per GiB tested;
  7. drovantis --operation read|copy|upload|download --json, beside drovantis_hostbench
     read-wide and copy (memcpy per thread's slice, counted 2x; with all threads, and with
     one as a transfer's yardstick);
  8. when clpeak is installed: clpeak --global-bandwidth --transfer-bandwidth on the same
     device (platform 0, device 0 of PoCL alone), its best global bandwidth over its vector
     widths and its enqueueWriteBuffer and enqueueReadBuffer figures (GBPS, 10^9 bytes/s)
     in MiB/ms, the peer the read, the verify read and the transfers are held to; and
     drovantis --operation read|upload|download on two chunks of clpeak's own buffer size
     (512 MiB, or a quarter of POCL_MEMORY_LIMIT), the same work beside it.
  9. drovantis --operation scale|add|triad|dot --json, beside drovantis_hostbench arrays
     (the same arithmetic on the same words, every thread its slice, counted as they are).
Every figure is MiB per ms (bytes / 2^20 over the mean ms), the unit drovantis prints as
"GByte/s". The table gives the median, min and max over the rounds, then ratios and goals.

A busy machine halves any figure, so every program's run is metered: the CPU time the
whole machine was busy during it (/proc/stat) minus what the program's own process tree
used (its rusage) and what this script used. A run where others took more than
--busy-limit of one CPU is repeated (up to --attempts times); one still disturbed then
is left out of the medians and counted, and the table says so (it uses disturbed figures
only where no other is left, and marks them).

The script fails (exit 1) when a program fails, drovantis's output or record cannot be read
or disagree, a read-back, check or host pass is wrong, or a figure is not a positive number.
It never judges how fast anything is: the goals are reported, not enforced.
"""

import argparse
import datetime
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import drovantis_records  # noqa: E402  (records have one reader)
import plot_chunks  # noqa: E402  (and drovantis's text output one)

CHILD_TIMEOUT_S = 900
MIB = 2 ** 20
GIB = 2 ** 30
POCL_ALONE = {"OCL_ICD_VENDORS": "pocl.icd", "OCL_ICD_PLATFORM_SORT": "none"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# /proc/stat's cpu line: user nice system idle iowait irq softirq steal (guest is in user).
BUSY_FIELDS = (0, 1, 2, 5, 6, 7)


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


def busy_seconds():
    """CPU seconds the machine has been busy since boot, all CPUs together (steal included)."""
    with open("/proc/stat") as stat:
        fields = stat.readline().split()[1:]
    return sum(int(fields[i]) for i in BUSY_FIELDS if i < len(fields)) / CLOCK_TICKS


class Child:
    """One finished program run and what the rest of the machine did meanwhile."""

    def __init__(self, code, out, err, wall, rss, own_cpu, others_cpu):
        self.code, self.out, self.err = code, out, err
        self.wall, self.rss = wall, rss
        self.own_cpu = own_cpu        # the child's process tree, user + system seconds
        self.others_cpu = others_cpu  # everything else on the machine, CPU seconds

    @property
    def others_share(self):
        """Others' CPU use during the run, in CPUs (0.5: half of one CPU on average)."""
        return max(0.0, self.others_cpu) / self.wall if self.wall > 0 else 0.0


def run_child(argv, env):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        own_before = os.times()
        busy_before = busy_seconds()
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        watchdog = threading.Timer(CHILD_TIMEOUT_S, child.kill)
        watchdog.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            watchdog.cancel()
        wall = time.monotonic() - start
        busy_after = busy_seconds()
        own_after = os.times()
        child.returncode = os.waitstatus_to_exitcode(status)
        child_cpu = usage.ru_utime + usage.ru_stime
        mine = (own_after.user - own_before.user) + (own_after.system - own_before.system)
        others = (busy_after - busy_before) - child_cpu - mine
        out.seek(0)
        err.seek(0)
        return Child(child.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                     wall, usage.ru_maxrss * 1024, child_cpu, others)


def checked(name, child):
    if child.code != 0:
        raise BenchError("%s exited with %d: %s" % (name, child.code, child.err.strip()[-2000:]))


def positive(name, value):
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value) or value <= 0:
        raise BenchError("%s is not a positive number: %r" % (name, value))
    return value


def read_text(name, text):
    try:
        run = plot_chunks.parse_output(text.split("\n"))
    except plot_chunks.ParseError as error:
        raise BenchError("%s output: %s" % (name, error)) from None
    bad = [c.index for c in run.chunks if not c.ok or c.speed is None]
    if bad or run.build_errors or run.unfinished:
        raise BenchError("%s run went wrong (chunks %s, build errors %d)" % (name, bad, len(run.build_errors)))
    return run


def record_validator():
    """A validator of the record's schema, or None where python3-jsonschema is missing."""
    try:
        import jsonschema
    except ImportError:
        return None
    schema = json.loads((Path(__file__).resolve().parent.parent / "docs" / "record.schema.json").read_text())
    return jsonschema.validators.validator_for(schema)(schema)


def read_record(name, path, validator=None):
    """The record's lines by kind: {"run": [...], "chunk": [...], ...}, read by the tools'
    strict reader; each line is also checked against the record's schema when a validator
    is given."""
    kinds = {}
    reader = drovantis_records.Records(path)
    for item in reader:
        error = validator and next(iter(validator.iter_errors(item)), None)
        if error is not None:
            raise BenchError("%s record %s line %d does not fit the schema: %s"
                             % (name, path, reader.last_line, error.message))
        kinds.setdefault(item["record"], []).append(item)
    if reader.status != drovantis_records.ENDED:
        raise BenchError("%s record %s: %s" % (name, path, reader.problem or "cut off (no end line)"))
    end = kinds["end"][0]
    if end["exit_status"] != 0:
        raise BenchError("%s record ends with status %d: %s" % (name, end["exit_status"],
                                                               drovantis_records.printable(end["reason"] or "")))
    chunks = kinds.get("chunk", [])
    bad = [c["index"] for c in chunks if not c["ok"] or c["speed_mib_per_ms"] is None]
    if not chunks or bad:
        raise BenchError("%s record: chunks not OK or without a figure: %s" % (name, bad or "none at all"))
    return kinds


def save_new(path, data):
    """Writes a file that must not exist yet: a link or file planted there is never followed."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(descriptor, "wb") as out:
        out.write(data)


def finite(value):
    """The value when it is a finite number, else None (a figure shown as n/a)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return value
    return None


def quotient(numerator, denominator):
    """numerator / denominator, or None when either is missing, the denominator is not
    above 0, or the quotient is not finite."""
    if finite(numerator) is None or finite(denominator) is None or denominator <= 0:
        return None
    try:
        return finite(numerator / denominator)
    except (ZeroDivisionError, OverflowError):
        return None


def total(values):
    """The sum, or None when a value is missing (a chunk whose clock gave no figure)."""
    values = list(values)
    return None if any(finite(v) is None for v in values) else math.fsum(values)


def same_launches(kinds):
    """Both clocks over the measured launches of one run, as MiB per ms; a figure that a
    chunk's missing sum leaves unknown is None."""
    chunks = kinds["chunk"]
    mib = sum(c["bytes"] * c["launches_measured"] for c in chunks) / MIB
    device_ns = total(c["device_sum_ns"] for c in chunks)
    host_ns = total(c["host_sum_ns"] for c in chunks)
    return {
        "device_mib_per_ms": quotient(mib, quotient(device_ns, 1e6)),
        "host_mib_per_ms": quotient(mib, quotient(host_ns, 1e6)),
        "device_ns": device_ns,
        "host_ns": host_ns,
    }


def drovantis_run(drovantis, settings, env, writes="normal", record=False, check="first", repeats=None,
                  save=None, operation=None, size=None, chunks=None):
    """One drovantis run: its text figure, and with `record` the record's figures."""
    argv = [drovantis, "-s", str(size or settings.size), "-r", str(repeats or settings.repeats), "--writes", writes,
            "--check", check] + (["--operation", operation] if operation else []) + \
        (["--chunks", str(chunks)] if chunks else [])
    name = "drovantis --writes %s --check %s%s%s" % (writes, check, " --operation " + operation if operation else "",
                                                   " --json" if record else "")
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "record.jsonl")
        if record:
            argv += ["--json", path]
        child = run_child(argv, env)
        if save:
            try:
                save_new(save + ".txt", child.out.encode())
                if record and os.path.exists(path):
                    with open(path, "rb") as recorded:
                        save_new(save + ".jsonl", recorded.read())
            except OSError as error:
                raise BenchError("--save-output: %s: %s" % (error.filename or save, error.strerror))
        checked(name, child)
        text = read_text(name, child.out)
        result = {"speed": positive(name + " mean speed", text.mean_speed()), "chunks": len(text.chunks),
                  "device": text.bench_device, "wall_s": child.wall, "rss_bytes": child.rss, "child": child}
        if not record:
            return result
        kinds = read_record(name, path, settings.validator)
    chunks, end = kinds["chunk"], kinds["end"][0]
    # The text is the record's figures rounded: anything else is a fault of the program.
    for line, item in zip(text.chunks, chunks):
        if abs(line.speed - item["speed_mib_per_ms"]) > 0.0051:
            raise BenchError("%s: chunk %d reads %.2f in the text and %r in the record"
                             % (name, item["index"], line.speed, item["speed_mib_per_ms"]))
    if len(text.chunks) != len(chunks):
        raise BenchError("%s: %d chunk lines, %d chunk records" % (name, len(text.chunks), len(chunks)))
    wall_ns = positive("wall_time_ns", end["wall_time_ns"])
    result.update(same_launches(kinds))
    result["record_speed"] = positive("speed_mean_mib_per_ms", end["speed_mean_mib_per_ms"])
    result["record_wall_s"] = wall_ns / 1e9
    result["check_ns"] = end["check_ns"] or 0
    result["chunk_bytes"] = chunks[0]["bytes"]
    if check == "full":
        checks = kinds.get("check", [])
        if len(checks) != len(chunks) or not all(c["ok"] for c in checks):
            raise BenchError("%s: the pattern pass is missing or failed" % name)
        checked_bytes = 4 * (sum(c["check"]["words"] for c in chunks) + sum(c["words"] for c in checks))
        checked_ns = total([c["check"]["check_ns"] for c in chunks] + [c["check_ns"] for c in checks])
        if checked_ns is not None and end["check_ns"] is not None and checked_ns != end["check_ns"]:
            raise BenchError("%s: check records add up to %d ns, the end says %r" % (name, checked_ns, end["check_ns"]))
        result["check_bytes"] = checked_bytes
        result["check_mib_per_ms"] = quotient(checked_bytes / MIB, quotient(checked_ns, 1e6))
    if check == "patterns":
        try:
            result.update(patterns_figures(kinds))
        except BenchError as error:
            raise BenchError("%s: %s" % (name, error)) from None
    return result


def patterns_figures(kinds):
    """The memory test's figures from a --check patterns record: every test must have passed.

    The verify read speed is the median over chunks, because the first chunk's verifying
    launch also builds the kernel for the device (PoCL compiles at the first launch); the
    suite's cost counts everything, and again without the first chunk's tests, which is
    what each further GiB costs."""
    chunks, tests = kinds["chunk"], kinds.get("memory_test", [])
    failed = sorted({(t["index"], t["test"]) for t in tests if not t["ok"]})
    if not tests or failed:
        raise BenchError("memory test: %s" % ("failed: %s" % failed if failed else "no memory_test lines"))
    written = [t for t in tests if t["test"] == "written"]
    if len(written) != len(chunks):
        raise BenchError("memory test: %d written tests for %d chunks" % (len(written), len(chunks)))
    verify = [positive("written test's read speed",
                       quotient(4 * t["words"] / MIB, positive("check_ns", t["check_ns"]) / 1e6)) for t in written]
    # A chunk without the random pattern's figure (an older record, or a write not timed)
    # leaves the random figures n/a.
    random = [c.get("random_speed_mib_per_ms") for c in chunks]
    random = None if any(v is None for v in random) else random
    constant = [c["speed_mib_per_ms"] for c in chunks]
    tested_bytes = sum(c["bytes"] for c in chunks)
    suite_ns = sum(t["check_ns"] for t in tests)
    first = min((t["loop"], t["index"]) for t in written)
    first_ns = sum(t["check_ns"] for t in tests
                   if (t["loop"], t["index"]) == first and t["test"] != "cross-chunk")
    first_bytes = next(c["bytes"] for c in chunks if c["index"] == first[1])
    rest_bytes = tested_bytes - first_bytes
    return {
        "verify_mib_per_ms": statistics.median(verify),
        "verify_first_mib_per_ms": verify[0],
        "random_mib_per_ms": random and statistics.fmean(random),
        "random_vs_constant": random and quotient(statistics.fmean(random), statistics.fmean(constant)),
        "suite_ns": suite_ns,
        "suite_s_per_gib": suite_ns / 1e9 / (tested_bytes / GIB),
        "suite_first_chunk_s": first_ns / 1e9,
        "suite_rest_s_per_gib": (suite_ns - first_ns) / 1e9 / (rest_bytes / GIB) if rest_bytes else None,
    }


# BabelStream's four, beside the host's own loops of the same names.
ARRAYS = ("scale", "add", "triad", "dot")


def hostbench_run(hostbench, mode, options, env):
    child = run_child([hostbench, mode] + options, env)
    checked("drovantis_hostbench " + mode, child)
    try:
        result = json.loads(child.out)
    except ValueError as error:
        raise BenchError("drovantis_hostbench %s printed no JSON (%s): %s" % (mode, error, child.out[:500]))
    if result.get("all_ok") is not True:
        raise BenchError("drovantis_hostbench %s: a check of what was written or read failed" % mode)
    methods = {"host": ("normal", "memset", "stream"), "read": ("read",), "read-wide": ("read_wide",),
               "copy": ("copy",), "arrays": ARRAYS}
    for method in methods[mode]:
        positive("host " + method, result[method]["mib_per_ms"])
    result["child"] = child
    return result


# clpeak prints GBPS, 10^9 bytes per second: as MiB per ms.
GBPS_IN_MIB_PER_MS = 1e9 / 1e3 / MIB
CLPEAK_LINE = re.compile(r"^\s*(\S.*?)\s*:\s*([0-9]+(?:\.[0-9]+)?)\s*$")


def clpeak_figures(text):
    """clpeak's best global bandwidth and its blocking transfers, in MiB/ms, from its text."""
    section = None
    widths, transfers = {}, {}
    for line in text.splitlines():
        if "Global memory bandwidth" in line:
            section = widths
            continue
        if "Transfer bandwidth" in line:
            section = transfers
            continue
        match = CLPEAK_LINE.match(line)
        if match and section is not None:
            section[match[1]] = float(match[2]) * GBPS_IN_MIB_PER_MS
        elif line.strip() and not line.startswith("      "):
            section = None
    if not widths or "enqueueWriteBuffer" not in transfers or "enqueueReadBuffer" not in transfers:
        raise BenchError("clpeak printed no global bandwidth or transfer figures: %s" % text[-500:])
    best = max(widths, key=widths.get)
    return {"global_best": widths[best], "global_best_width": best, "write_buffer": transfers["enqueueWriteBuffer"],
            "read_buffer": transfers["enqueueReadBuffer"]}


# clpeak's buffers for --global-bandwidth and --transfer-bandwidth: 512 MiB (POCL_DEBUG=memory
# shows them), or less where the device allows less in one buffer (PoCL: a quarter of its
# memory). PoCL's transfers were twice as fast at 512 MiB as at 128 on this machine kind, so
# our read and transfers are also taken at clpeak's size for the goals beside it.
CLPEAK_BUFFER_MIB = 512


def peer_size_mib(memory_limit_gib):
    return min(CLPEAK_BUFFER_MIB, memory_limit_gib * 1024 // 4)


def clpeak_run(clpeak, env):
    child = run_child([clpeak, "-p", "0", "-d", "0", "--global-bandwidth", "--transfer-bandwidth"], env)
    checked("clpeak", child)
    result = clpeak_figures(child.out)
    result["child"] = child
    return result


class Meter:
    """Repeats a disturbed measurement up to `attempts` times and keeps the tally."""

    def __init__(self, attempts, busy_limit):
        self.attempts, self.busy_limit = attempts, busy_limit
        self.runs = 0
        self.repeated = 0
        self.disturbed = 0
        self.shares = []

    def measure(self, what, measurement):
        for attempt in range(1, self.attempts + 1):
            result = measurement()
            share = result["child"].others_share
            self.runs += 1
            self.shares.append(share)
            result["busy"] = share > self.busy_limit
            if not result["busy"]:
                return result
            print("  %s: other processes used %.2f CPUs%s" % (
                what, share, ", running it again" if attempt < self.attempts else ", kept and marked"),
                file=sys.stderr)
            if attempt < self.attempts:
                self.repeated += 1
        self.disturbed += 1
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


def picked(result, pick):
    """One round's figure, or None where the record left it unknown (n/a)."""
    try:
        return finite(pick(result))
    except (TypeError, ZeroDivisionError, OverflowError):   # a None within the figure's arithmetic
        return None


def values_of(results, pick):
    """The undisturbed values, or every value marked when all of them were disturbed; the
    rounds without the figure left out (none at all: an empty list)."""
    quiet = [v for v in (picked(r, pick) for r in results if not r["busy"]) if v is not None]
    if quiet:
        return quiet, False
    return [v for v in (picked(r, pick) for r in results) if v is not None], True


def median_of(results, pick):
    values = values_of(results, pick)[0]
    return statistics.median(values) if values else None


def shown(form, value):
    return "n/a" if value is None else form % value


def figures(settings, rounds, meter):
    """Every figure of the table, computed: head lines, rows, ratios, goals, machine lines."""
    result = {"head": [], "rows": [], "ratios": [], "goals": [], "machine": []}
    def column(name):
        return [r[name] for r in rounds]

    plain, recorded, stream, full = column("plain"), column("recorded"), column("streaming"), column("full")
    host, read, wide = column("host"), column("read"), column("wide")
    patterns, patterns_stream = column("patterns"), column("patterns_streaming")
    op_read, op_copy = column("op_read"), column("op_copy")
    op_upload, op_download = column("op_upload"), column("op_download")
    host_copy, host_copy_1 = column("host_copy"), column("host_copy_1")
    peer = [r["clpeak"] for r in rounds if "clpeak" in r]
    # Our runs at clpeak's buffer size, taken in the rounds clpeak ran in.
    at_peer = {name: [r[name] for r in rounds if name in r]
               for name in ("op_read_at_peer", "op_upload_at_peer", "op_download_at_peer")}
    host_arrays = column("host_arrays")
    threads = host[0]["threads"]
    limit = median_of(host, lambda h: h["stream"]["mib_per_ms"])

    result["head"].append("drovantis write benchmark, %s, %s, %d usable CPUs" % (
        datetime.date.today().isoformat(), model_name(), len(os.sched_getaffinity(0))))
    result["head"].append("device: %s; OCL_ICD_VENDORS=pocl.icd POCL_MEMORY_LIMIT=%d%s, -s %d -r %d, %d chunks, %d round%s%s" % (
        plain[0]["device"], settings.memory_limit, " POCL_AFFINITY=1" if settings.affinity else "", settings.size,
        settings.repeats, plain[0]["chunks"], len(rounds), "" if len(rounds) == 1 else "s",
        " (quick mode)" if settings.quick else ""))

    def wall_outside(r):  # wall time outside the measured launches and the checks, s
        return r["record_wall_s"] - r["host_ns"] / 1e9 - r["check_ns"] / 1e9

    nt = "host non-temporal stores (%s), %d threads" % (host[0]["stream"]["instructions"], threads)
    wide_read = "host read, %d threads, %s, every word of a chunk" % (wide[0]["threads"],
                                                                     wide[0]["read_wide"]["instructions"])
    rows = [
        ("1 drovantis --writes normal, text figure, no --json", plain, lambda r: r["speed"], "MiB/ms", "%.2f", True),
        ("  the same with --json (text figure)", recorded, lambda r: r["speed"], "MiB/ms", "%.2f", True),
        ("  same launches, device timers (record)", recorded, lambda r: r["device_mib_per_ms"], "MiB/ms", "%.2f",
         False),
        ("  same launches, host clock (record)", recorded, lambda r: r["host_mib_per_ms"], "MiB/ms", "%.2f", False),
        ("2 drovantis --writes streaming (record)", stream, lambda r: r["record_speed"], "MiB/ms", "%.2f", True),
        ("  same launches, host clock (record)", stream, lambda r: r["host_mib_per_ms"], "MiB/ms", "%.2f", False),
        ("3 host 16-byte normal stores, %d threads" % threads, host, lambda h: h["normal"]["mib_per_ms"], "MiB/ms",
         "%.2f", True),
        ("  host memset, %d threads" % threads, host, lambda h: h["memset"]["mib_per_ms"], "MiB/ms", "%.2f", True),
        ("  " + nt, host, lambda h: h["stream"]["mib_per_ms"], "MiB/ms", "%.2f", True),
        ("4 drovantis --check full: bytes checked / check_ns", full, lambda r: r["check_mib_per_ms"], "MiB/ms",
         "%.2f", False),
        ("  host read, 1 thread, every word of a chunk", read, lambda h: h["read"]["mib_per_ms"], "MiB/ms", "%.2f",
         False),
        ("5 wall time, --writes normal --json", recorded, lambda r: r["record_wall_s"], "s", "%.2f", False),
        ("  wall time, --writes streaming", stream, lambda r: r["record_wall_s"], "s", "%.2f", False),
        ("  wall time, --check full", full, lambda r: r["record_wall_s"], "s", "%.2f", False),
        ("  wall time, --check patterns", patterns, lambda r: r["record_wall_s"], "s", "%.2f", False),
        ("  wall time, --check patterns --writes streaming", patterns_stream, lambda r: r["record_wall_s"], "s",
         "%.2f", False),
        ("  peak resident memory (normal)", recorded, lambda r: r["rss_bytes"] / MIB, "MiB", "%.0f", False),
        ("  measured launches / wall, device timers", recorded, lambda r: 100 * r["device_ns"] / 1e9 / r["record_wall_s"],
         "%", "%.1f", False),
        ("  measured launches / wall, host clock", recorded, lambda r: 100 * r["host_ns"] / 1e9 / r["record_wall_s"],
         "%", "%.1f", False),
        ("  the rest: start, build, allocate, untimed launches", recorded,
         lambda r: 100 * wall_outside(r) / r["record_wall_s"], "%", "%.1f", False),
        ("  full check / wall (--check full run)", full, lambda r: 100 * r["check_ns"] / 1e9 / r["record_wall_s"],
         "%", "%.1f", False),
        ("  memory test / wall (--check patterns run)", patterns,
         lambda r: 100 * r["check_ns"] / 1e9 / r["record_wall_s"], "%", "%.1f", False),
        ("6 --check patterns: verify read (written test), normal", patterns, lambda r: r["verify_mib_per_ms"],
         "MiB/ms", "%.2f", False),
        ("  the same, --writes streaming run", patterns_stream, lambda r: r["verify_mib_per_ms"], "MiB/ms", "%.2f",
         False),
        ("  the same, first chunk only (builds the kernel)", patterns, lambda r: r["verify_first_mib_per_ms"],
         "MiB/ms", "%.2f", False),
        ("  " + wide_read, wide, lambda h: h["read_wide"]["mib_per_ms"], "MiB/ms", "%.2f", False),
        ("  random pattern writes, streaming (record)", patterns_stream, lambda r: r["random_mib_per_ms"], "MiB/ms",
         "%.2f", True),
        ("  constant kernel, the same run (record)", patterns_stream, lambda r: r["record_speed"], "MiB/ms", "%.2f",
         True),
        ("  random pattern writes, normal (record)", patterns, lambda r: r["random_mib_per_ms"], "MiB/ms", "%.2f",
         True),
        ("  suite's cost per GiB tested, normal", patterns, lambda r: r["suite_s_per_gib"], "s/GiB", "%.3f", False),
        ("  the same, streaming", patterns_stream, lambda r: r["suite_s_per_gib"], "s/GiB", "%.3f", False),
        ("  the same without the first chunk, normal", patterns,
         lambda r: r["suite_rest_s_per_gib"] or r["suite_s_per_gib"], "s/GiB", "%.3f", False),
        ("  the first chunk's tests (kernels built), normal", patterns, lambda r: r["suite_first_chunk_s"], "s",
         "%.3f", False),
        ("7 drovantis --operation read (record)", op_read, lambda r: r["record_speed"], "MiB/ms", "%.2f", False),
        ("  " + wide_read, wide, lambda h: h["read_wide"]["mib_per_ms"], "MiB/ms", "%.2f", False),
        ("  drovantis --operation copy (record, 2x counted)", op_copy, lambda r: r["record_speed"], "MiB/ms", "%.2f",
         False),
        ("  host memcpy, %d threads, 2x counted" % host_copy[0]["threads"], host_copy,
         lambda h: h["copy"]["mib_per_ms"], "MiB/ms", "%.2f", False),
        ("  drovantis --operation upload (record)", op_upload, lambda r: r["record_speed"], "MiB/ms", "%.2f", False),
        ("  drovantis --operation download (record)", op_download, lambda r: r["record_speed"], "MiB/ms", "%.2f",
         False),
        ("  host memcpy, 1 thread, 1x counted", host_copy_1, lambda h: h["copy"]["mib_per_ms"] / 2, "MiB/ms", "%.2f",
         False),
    ]
    if peer:
        rows += [
            ("8 clpeak --global-bandwidth, best width (%s)" % peer[0]["global_best_width"], peer,
             lambda c: c["global_best"], "MiB/ms", "%.2f", False),
            ("  clpeak --transfer-bandwidth, enqueueWriteBuffer", peer, lambda c: c["write_buffer"], "MiB/ms", "%.2f",
             False),
            ("  clpeak --transfer-bandwidth, enqueueReadBuffer", peer, lambda c: c["read_buffer"], "MiB/ms", "%.2f",
             False),
        ]
        peer_mib = peer_size_mib(settings.memory_limit)
        for operation in ("read", "upload", "download"):
            if at_peer["op_%s_at_peer" % operation]:
                rows.append(("  drovantis --operation %s -s %d, clpeak's size (record)" % (operation, peer_mib),
                             at_peer["op_%s_at_peer" % operation], lambda r: r["record_speed"], "MiB/ms", "%.2f",
                             False))
    for number, operation in enumerate(ARRAYS):
        rows.append(("%s drovantis --operation %s (record)" % ("9" if number == 0 else " ", operation),
                     column("op_" + operation), lambda r: r["record_speed"], "MiB/ms", "%.2f", False))
        rows.append(("  host %s, %d threads" % (operation, host_arrays[0]["threads"]), host_arrays,
                     lambda h, operation=operation: h[operation]["mib_per_ms"], "MiB/ms", "%.2f", False))
    for label, results, pick, unit, form, of_limit in rows:
        values, marked = values_of(results, pick)
        median = statistics.median(values) if values else None
        result["rows"].append((label, median, min(values, default=None), max(values, default=None), unit, form,
                               quotient(median, limit) if of_limit else None, marked and bool(values)))
    any_marked = any(row[-1] for row in result["rows"])

    def med(results, pick):
        return median_of(results, pick)

    def clocks(r):
        return r["device_mib_per_ms"] / r["host_mib_per_ms"]

    fidelity = values_of(recorded, clocks)[0]
    stream_fidelity = [v for v in (picked(r, clocks) for r in stream) if v is not None]
    plain_speeds = values_of(plain, lambda r: r["speed"])[0]
    noise = (max(plain_speeds) - min(plain_speeds)) / statistics.median(plain_speeds) if len(plain_speeds) > 1 else None
    json_ratio = quotient(med(recorded, lambda r: r["speed"]), med(plain, lambda r: r["speed"]))
    normal_vs_host = quotient(med(recorded, lambda r: r["speed"]), med(host, lambda h: h["normal"]["mib_per_ms"]))
    stream_vs_host = quotient(med(stream, lambda r: r["record_speed"]), limit)
    check_vs_read = quotient(med(full, lambda r: r["check_mib_per_ms"]), med(read, lambda h: h["read"]["mib_per_ms"]))
    wide_mib = med(wide, lambda h: h["read_wide"]["mib_per_ms"])
    # A read is held to the better of the host's widest read and the peer's best in the same run.
    peer_best = med(peer, lambda c: c["global_best"]) if peer else None
    read_limit = max(v for v in (wide_mib, peer_best, 0.0) if v is not None) or None
    read_limit_name = "the better of the host read and clpeak's best" if peer else wide_read
    verify_vs_wide = quotient(med(patterns, lambda r: r["verify_mib_per_ms"]), read_limit)
    verify_stream_vs_wide = quotient(med(patterns_stream, lambda r: r["verify_mib_per_ms"]), read_limit)
    suite_vs_before = quotient(med(patterns, lambda r: r["suite_s_per_gib"]), settings.suite_before)
    random_vs_constant = med(patterns_stream, lambda r: r["random_vs_constant"])
    # What the streaming run spends outside its measured launches, beside the normal run's.
    outside = (med(stream, wall_outside), med(recorded, wall_outside))
    stream_adds = quotient(outside[0] - outside[1], med(recorded, lambda r: r["record_wall_s"])) \
        if None not in outside else None

    def spread(values):
        return "%.3f  (min %.3f, max %.3f)" % (statistics.median(values), min(values), max(values)) if values else "n/a"

    ratios = [
        ("device timers / host clock, same launches (per run), normal", spread(fidelity)),
        ("device timers / host clock, same launches (per run), streaming", spread(stream_fidelity)),
        ("text figure with --json / without (of the medians)",
         "%s  (run-to-run spread without: %s)" % (shown("%.3f", json_ratio), "%.1f%%" % (100 * noise)
                                                  if noise is not None else "one run, not known")),
        ("streaming / normal (of the medians)",
         shown("%.3f", quotient(med(stream, lambda r: r["record_speed"]), med(recorded, lambda r: r["speed"])))),
        ("random pattern writes / constant kernel, same run, normal (median of runs)",
         shown("%.3f", med(patterns, lambda r: r["random_vs_constant"]))),
        ("--check patterns wall / --check full wall (of the medians)",
         shown("%.3f", quotient(med(patterns, lambda r: r["record_wall_s"]), med(full, lambda r: r["record_wall_s"])))),
    ]

    def goal(label, value, text, holds):
        return label, value, text, value is not None and holds(value)

    goals = [
        goal("streaming / %s" % nt, stream_vs_host, ">= 0.95", lambda v: v >= 0.95),
        goal("normal / host 16-byte normal stores, %d threads" % threads, normal_vs_host, ">= 0.95",
             lambda v: v >= 0.95),
        goal("streaming run's time outside its launches, more than normal's, / normal wall", stream_adds, "< 0.05",
             lambda v: v < 0.05),
        goal("full check read / host 1-thread read", check_vs_read, ">= 0.80", lambda v: v >= 0.8),
        goal("--json moves the text figure by (|ratio - 1|)", None if json_ratio is None else abs(json_ratio - 1),
             "<= spread", lambda v: noise is not None and v <= noise),
        goal("verify read, normal run / %s" % read_limit_name, verify_vs_wide, ">= 0.90", lambda v: v >= 0.9),
        goal("verify read, streaming run / the same", verify_stream_vs_wide, ">= 0.90", lambda v: v >= 0.9),
        goal("suite's cost per GiB, normal / %.3f s/GiB before" % settings.suite_before, suite_vs_before, "<= 0.50",
             lambda v: v <= 0.5),
        goal("random pattern writes / constant kernel, streaming, same run", random_vs_constant, ">= 0.90",
             lambda v: v >= 0.9),
        goal("--operation read / %s" % read_limit_name, quotient(med(op_read, lambda r: r["record_speed"]),
                                                                 read_limit), ">= 0.95", lambda v: v >= 0.95),
        goal("--operation copy / host memcpy, all threads", quotient(
            med(op_copy, lambda r: r["record_speed"]), med(host_copy, lambda h: h["copy"]["mib_per_ms"])),
            ">= 0.95", lambda v: v >= 0.95),
        goal("--operation upload / host memcpy, 1 thread", quotient(
            med(op_upload, lambda r: r["record_speed"]), med(host_copy_1, lambda h: h["copy"]["mib_per_ms"] / 2)),
            ">= 0.90", lambda v: v >= 0.9),
        goal("--operation download / host memcpy, 1 thread", quotient(
            med(op_download, lambda r: r["record_speed"]), med(host_copy_1, lambda h: h["copy"]["mib_per_ms"] / 2)),
            ">= 0.90", lambda v: v >= 0.9),
    ]
    if peer:
        goals += [
            goal("--operation upload / clpeak enqueueWriteBuffer", quotient(
                med(op_upload, lambda r: r["record_speed"]), med(peer, lambda c: c["write_buffer"])), ">= 0.95",
                lambda v: v >= 0.95),
            goal("--operation download / clpeak enqueueReadBuffer", quotient(
                med(op_download, lambda r: r["record_speed"]), med(peer, lambda c: c["read_buffer"])), ">= 0.95",
                lambda v: v >= 0.95),
        ]
        # The same work as clpeak's: a buffer of its size.
        peer_mib = peer_size_mib(settings.memory_limit)
        for operation, figure, name in (("read", "global_best", "clpeak's best"),
                                        ("upload", "write_buffer", "clpeak enqueueWriteBuffer"),
                                        ("download", "read_buffer", "clpeak enqueueReadBuffer")):
            runs = at_peer["op_%s_at_peer" % operation]
            if runs:
                goals.append(goal("--operation %s -s %d / %s, the same size" % (operation, peer_mib, name), quotient(
                    med(runs, lambda r: r["record_speed"]), med(peer, lambda c, figure=figure: c[figure])),
                    ">= 0.95", lambda v: v >= 0.95))
    for operation in ARRAYS:
        goals.append(goal("--operation %s / host %s, all threads" % (operation, operation), quotient(
            med(column("op_" + operation), lambda r: r["record_speed"]),
            med(host_arrays, lambda h, operation=operation: h[operation]["mib_per_ms"])), ">= 0.95",
            lambda v: v >= 0.95))
    result["ratios"], result["goals"] = ratios, goals
    shares = sorted(meter.shares)
    result["machine"].append("machine: other processes used median %.2f, max %.2f CPUs during the %d program runs; "
          "%d run%s repeated, %d still disturbed (limit %.2f CPUs)%s" % (
              statistics.median(shares), shares[-1], meter.runs, meter.repeated, "" if meter.repeated == 1 else "s",
              meter.disturbed, settings.busy_limit,
              "; rows marked (busy machine) hold disturbed figures only" if any_marked else ""))
    result["machine"].append("not measured any more: the untimed first launches alone (drovantis records no "
                             "clock for them; they are in 'the rest')")
    return result


def print_table(result, out):
    for line in result["head"]:
        print(line, file=out)
    print("", file=out)
    width = max(len(row[0]) for row in result["rows"])
    print("%-*s %9s %9s %9s  %-6s %s" % (width, "", "median", "min", "max", "unit", "/ limit"), file=out)
    for label, median, low, high, unit, form, share, marked in result["rows"]:
        cells = " ".join("%9s" % shown(form, v) for v in (median, low, high))
        print("%-*s %s  %-6s%s%s" % (width, label, cells, unit, "" if share is None else " %.3f" % share,
                                    "  (busy machine)" if marked else ""), file=out)
    ratios, goals = result["ratios"], result["goals"]
    width = max(len(label) for label, *_ in ratios + goals)
    print("", file=out)
    print("ratios", file=out)
    for label, value in ratios:
        print("  %-*s  %s" % (width, label, value), file=out)
    print("", file=out)
    print("goals (reported, not enforced)", file=out)
    for label, value, goal, met in goals:
        print("  %-*s  %6s  goal %-9s %s" % (width, label, shown("%.3f", value), goal,
                                             "met" if met else "n/a" if value is None else "not met"), file=out)
    print("", file=out)
    for line in result["machine"]:
        print(line, file=out)




def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", help="build tree holding src/drovantis and bench/drovantis_hostbench "
                                            "(default: build/ beside bench/)")
    parser.add_argument("--drovantis", help="the drovantis program")
    parser.add_argument("--hostbench", help="the drovantis_hostbench program")
    parser.add_argument("--quick", action="store_true", help="tiny and once: 1 GiB device, -r 3, one round")
    parser.add_argument("--runs", type=int, help="rounds of every measurement (default 5, quick 1)")
    parser.add_argument("--repeats", type=int, help="timed launches per chunk, drovantis's -r (default 30, quick 3)")
    parser.add_argument("--memory-limit", type=int, help="POCL_MEMORY_LIMIT in GiB (default 2, quick 1)")
    parser.add_argument("--size", type=int, default=128, help="chunk size in MiB, drovantis's -s (default 128)")
    parser.add_argument("--affinity", action="store_true", help="pin PoCL's threads (POCL_AFFINITY=1)")
    parser.add_argument("--attempts", type=int, help="runs of a measurement while the machine is busy "
                                                     "(default 3, quick 1)")
    parser.add_argument("--busy-limit", type=float, default=0.10,
                        help="others' CPU use, in CPUs, above which a run counts as disturbed (default 0.10)")
    parser.add_argument("--save-output", metavar="DIR", help="keep every drovantis output and record in DIR")
    parser.add_argument("--suite-before", type=float, default=0.385, metavar="S_PER_GIB",
                        help="the memory test's cost per GiB before its kernels' shapes, which the goal halves "
                             "(default 0.385: an 8-vCPU Intel Xeon with AVX-512; give this machine's)")
    parser.add_argument("--clpeak", default=shutil.which("clpeak"),
                        help="the clpeak program (default: on PATH; none: no peer figures)")
    settings = parser.parse_args(argv)
    defaults = (1, 3, 1, 1) if settings.quick else (5, 30, 2, 3)
    for name, default in zip(("runs", "repeats", "memory_limit", "attempts"), defaults):
        if getattr(settings, name) is None:
            setattr(settings, name, default)
        if getattr(settings, name) < 1:
            parser.error("--%s must be at least 1" % name.replace("_", "-"))
    if settings.size < 1 or settings.size > 4095:
        parser.error("--size must be 1 to 4095 (drovantis's range)")
    settings.validator = record_validator()

    try:
        drovantis, hostbench = find_programs(settings)
        if settings.save_output:
            try:
                os.makedirs(settings.save_output, exist_ok=True)
            except OSError as error:
                raise BenchError("--save-output %s: %s" % (settings.save_output, error.strerror))
        env = dict(os.environ, POCL_MEMORY_LIMIT=str(settings.memory_limit), **POCL_ALONE)
        if settings.affinity:
            env["POCL_AFFINITY"] = "1"
        meter = Meter(settings.attempts, settings.busy_limit)
        threads = str(len(os.sched_getaffinity(0)))
        host_options = ["--size", str(settings.size), "--repeats", str(settings.repeats)]
        rounds = []
        started = time.monotonic()
        for number in range(1, settings.runs + 1):
            def save(name):
                """Where this attempt's output goes: a repeated run keeps the earlier one's beside it."""
                if not settings.save_output:
                    return None
                base = os.path.join(settings.save_output, "%s-round%d" % (name, number))
                attempt = 1
                while os.path.lexists(base + ("" if attempt == 1 else "-attempt%d" % attempt) + ".txt"):
                    attempt += 1
                return base + ("" if attempt == 1 else "-attempt%d" % attempt)

            measurements = [
                ("plain", lambda: drovantis_run(drovantis, settings, env, save=save("normal-text"))),
                ("recorded", lambda: drovantis_run(drovantis, settings, env, record=True, save=save("normal-json"))),
            ]
            if number % 2 == 0:  # neither of the two always runs on a machine the other warmed
                measurements.reverse()
            measurements += [
                ("streaming", lambda: drovantis_run(drovantis, settings, env, writes="streaming", record=True,
                                                    save=save("streaming-json"))),
                ("full", lambda: drovantis_run(drovantis, settings, env, record=True, check="full",
                                               save=save("check-full-json"))),
                ("host", lambda: hostbench_run(hostbench, "host", host_options + ["--threads", threads], env)),
                ("read", lambda: hostbench_run(hostbench, "read", host_options + ["--threads", "1"], env)),
                ("patterns", lambda: drovantis_run(drovantis, settings, env, record=True, check="patterns",
                                                   save=save("check-patterns-json"))),
                ("patterns_streaming", lambda: drovantis_run(drovantis, settings, env, writes="streaming",
                                                             record=True, check="patterns",
                                                             save=save("check-patterns-streaming-json"))),
                ("wide", lambda: hostbench_run(hostbench, "read-wide", host_options + ["--threads", "0"], env)),
                ("host_copy", lambda: hostbench_run(hostbench, "copy", host_options + ["--threads", "0"], env)),
                # A transfer's yardstick: one command, taken to be copied by one of PoCL's
                # worker threads (not verified here); the all-thread row stands beside it.
                ("host_copy_1", lambda: hostbench_run(hostbench, "copy", host_options + ["--threads", "1"], env)),
                ("host_arrays", lambda: hostbench_run(hostbench, "arrays", host_options + ["--threads", "0"], env)),
            ]
            for operation in ("read", "copy", "upload", "download", *ARRAYS):
                measurements.append(("op_" + operation, lambda operation=operation: drovantis_run(
                    drovantis, settings, env, record=True, operation=operation,
                    save=save("operation-%s-json" % operation))))
            if settings.clpeak and not settings.quick:
                measurements.append(("clpeak", lambda: clpeak_run(settings.clpeak, env)))
                for operation in ("read", "upload", "download"):
                    measurements.append(("op_%s_at_peer" % operation, lambda operation=operation: drovantis_run(
                        drovantis, settings, env, record=True, operation=operation,
                        size=peer_size_mib(settings.memory_limit), chunks=2,
                        save=save("operation-%s-at-clpeak-size-json" % operation))))
            results = {}
            for name, measurement in measurements:
                results[name] = meter.measure("round %d, %s" % (number, name), measurement)
            rounds.append(results)
            print("round %d/%d done after %.0f s" % (number, settings.runs, time.monotonic() - started),
                  file=sys.stderr)
        print_table(figures(settings, rounds, meter), sys.stdout)
    except BenchError as error:
        print("run_bench.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
