#!/usr/bin/env python3
"""How long drovantis-fleet takes, and how much memory, over a large fleet of records.

    bench/fleet/run_fleet_bench.py --drovantis build/src/drovantis      # 10,000 records of 640 chunks
    bench/fleet/run_fleet_bench.py --template REC [--devices N] [--chunks N] [--quick]

The fleet is made by make_records.py beside this script from one real record: with
--drovantis, a run of 640 chunks of 1 MiB on a PoCL device capped at 1 GiB (about a second);
with --template, the record given. The records go to --scratch (default a folder under /tmp,
removed afterwards unless --keep). Then drovantis-fleet --json reads the whole folder, twice
(the first run warms the page cache; the second is the figure), while this script samples
the resident memory of the report and all its worker processes together every 50 ms and
the machine's CPU time others used.

The script fails (exit 1) when the report does not flag exactly the devices the generator
planted. The goals (30 s, 1 GiB for 10,000 records of 640 chunks) are printed beside the
figures, not enforced: a busy machine makes any figure worse, and the table says how busy it was.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FLEET = os.path.join(ROOT, "tools", "drovantis-fleet")
GOAL_SECONDS, GOAL_BYTES = 30.0, 1 << 30
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def busy_ticks() -> int:
    with open("/proc/stat") as stream:
        fields = [int(v) for v in stream.readline().split()[1:]]
    return sum(fields[i] for i in (0, 1, 2, 5, 6, 7))


def tree_rss(root: int) -> int:
    """Resident bytes of a process and every descendant."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stream:
                parent = int(stream.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(name))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/statm" % pid) as stream:
                total += int(stream.read().split()[1]) * PAGE
        except (OSError, IndexError, ValueError):
            pass
        todo += children.get(pid, [])
    return total


def timed_report(folder: str, jobs: int, page=None):
    """(seconds, peak bytes, CPU seconds others used, its own CPU seconds, verdict) of one drovantis-fleet --json
    run (with --html PAGE too, when given)."""
    started_busy, started = busy_ticks(), time.monotonic()
    own_before = os.times()
    child = subprocess.Popen([sys.executable, FLEET, "--json", "--jobs", str(jobs), folder]
                             + (["--html", page] if page else []),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = [0]

    def sample():
        while child.poll() is None:
            peak[0] = max(peak[0], tree_rss(child.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = child.communicate()
    sampler.join()
    seconds = time.monotonic() - started
    own_after = os.times()
    used = (own_after.children_user + own_after.children_system - own_before.children_user
            - own_before.children_system)
    others = max(0.0, (busy_ticks() - started_busy) / CLOCK_TICKS - used)
    if child.returncode not in (0, 1):
        sys.exit("run_fleet_bench.py: drovantis-fleet failed (%d): %s" % (child.returncode, err.decode()[-2000:]))
    return seconds, peak[0], others, used, json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--drovantis", help="make the template with this drovantis on capped PoCL")
    source.add_argument("--template", help="a record to make the fleet from")
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--chunks", type=int, default=640)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--quick", action="store_true", help="300 records: checks the verdict, times nothing")
    parser.add_argument("--scratch", help="where the records go (default: a new folder under /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the records")
    parser.add_argument("--html", action="store_true", help="write the fleet page too, and give its size")
    args = parser.parse_args()
    if args.quick:
        args.devices = 300

    scratch = args.scratch or tempfile.mkdtemp(prefix="drovantis-fleet-bench-")
    os.makedirs(scratch, exist_ok=True)
    try:
        template = args.template
        if args.drovantis:
            template = os.path.join(scratch, "template.jsonl")
            env = dict(os.environ, OCL_ICD_VENDORS="pocl.icd", OCL_ICD_PLATFORM_SORT="none", POCL_MEMORY_LIMIT="1")
            subprocess.run([args.drovantis, "-s", "1", "-r", "2", "--chunks", str(args.chunks), "--json", template],
                           env=env, stdout=subprocess.DEVNULL, check=True, timeout=600)
        records = os.path.join(scratch, "records")
        shutil.rmtree(records, ignore_errors=True)
        started = time.monotonic()
        subprocess.run([sys.executable, os.path.join(HERE, "make_records.py"), "--template", template,
                        "--out", records, "--devices", str(args.devices), "--chunks", str(args.chunks)], check=True)
        made = time.monotonic() - started
        size = sum(entry.stat().st_size for entry in os.scandir(records))
        with open(os.path.join(records, "expected.json")) as stream:
            expected = json.load(stream)

        page = os.path.join(scratch, "fleet.html") if args.html else None
        runs = [timed_report(records, args.jobs, page) for _ in range(1 if args.quick else 2)]
        seconds, peak, others, used, verdict = runs[-1]
        planted = sorted(expected["slow"] + expected["slow_region"] + expected["false_chunk"])
        flagged = sorted(os.path.basename(d["file"]) for d in verdict["devices"] if d["flags"])
        print("fleet bench: %d records of %d chunks (%.0f MiB), made in %.1f s" % (
            args.devices, args.chunks, size / 2 ** 20, made))
        if page:
            print("  with --html: the page is %.1f MB" % (os.path.getsize(page) / 1e6))
        if not args.quick:
            print("  drovantis-fleet --json, %d jobs, page cache warm: %.1f s (goal %.0f s), peak resident "
                  "%.0f MiB over the report and its workers (goal %.0f MiB)" % (
                      args.jobs, seconds, GOAL_SECONDS, peak / 2 ** 20, GOAL_BYTES / 2 ** 20))
            print("  first (cold) run %.1f s; others used %.1f CPU s during the timed run (%s)" % (
                runs[0][0], others, "a quiet machine" if others < 0.1 * seconds else "a busy machine: figures worse"))
            print("  its own CPU time %.1f s: %.1f s of wall time on %d quiet CPUs; per chunk line %.1f us of CPU" % (
                used, used / min(args.jobs, os.cpu_count() or 1), min(args.jobs, os.cpu_count() or 1),
                1e6 * used / (args.devices * args.chunks)))
        print("  flagged %d, planted %d: %s" % (len(flagged), len(planted), "the same" if flagged == planted else
                                                 "DIFFERENT"))
        return 0 if flagged == planted else 1
    finally:
        if not args.keep and not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
