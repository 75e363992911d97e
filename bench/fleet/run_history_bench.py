#!/usr/bin/env python3
"""What a long history costs the fleet report: the time --history adds, and the file's size.

    bench/fleet/run_history_bench.py                     # 10,000 devices x 52 weekly runs
    bench/fleet/run_history_bench.py --devices N --weeks N [--records DIR] [--quick]
    bench/fleet/run_history_bench.py --rules [--quick]    # what each history rule flags

A history of --devices devices x --weeks weekly runs is built first, one store() per week as
the weekly reports would (a little noise on every device; one in 1,000 loses 1% a week from
the middle of the history on). Then the next week's report is timed: its runs stored, and
every device judged against its own earlier runs, which is what --history adds to a report
beside hashing the records. With --records DIR (a fleet from make_records.py), the files'
content hashes are timed too, as the report computes them.

The goals (at most 5 s added to a 10,000-record report, a file under 200 MB at 520,000 runs)
are printed beside the figures, not enforced: a busy machine makes any figure worse. The
script fails (exit 1) when the planted decliners are not exactly the devices flagged
slower than their own history.

With --rules it times nothing: it judges synthetic histories (fixed seeds) by both rules of
the history, the own-median rule (own_history) and the trend rule (declining), and prints
the table the README gives: false flags on stationary noise, how many runs after a decline
starts each rule needs, steps, and a card that declines from its first run. With --quick
(fewer devices) it fails when the trend rule misses what it must catch or flags noise.
"""

import argparse
import hashlib
import math
import os
import random
import shutil
import sys
import tempfile
import time
from typing import Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from drovantis import history  # noqa: E402

GOAL_SECONDS, GOAL_BYTES = 5.0, 200 * 10 ** 6
WEEK = 7 * 86400
FIRST = 1788307200      # 2026-09-02


def week_runs(week: int, devices: int, weeks: int, noise: random.Random):
    runs = []
    for number in range(devices):
        mean = 100.0 * (1 + noise.gauss(0, 0.004))
        if number % 1000 == 999:
            mean *= 0.99 ** max(0, week - weeks // 2)
        node, index = divmod(number, 4)
        path = "/srv/drovantis/records/%s/node%05d-p0-d%d.jsonl" % (time.strftime(
            "%Y-%m-%d", time.gmtime(FIRST + week * WEEK)), node, index)
        runs.append(history.Run(
            identity="%08x-0000-4000-8000-%012x" % (node, number), weak=False, host="node%05d" % node,
            platform=0, device=index, model="AMD Instinct MI210", settings="kernel 128MiB device none 10-99",
            start_time=float(FIRST + week * WEEK + number), mean=mean, median=mean * 1.001, min=mean * 0.97,
            slow_regions=0, faults=0, exit_status=0, ended="completed", path=path,
            content_hash=hashlib.sha256(path.encode()).digest()))
    return runs


SPREADS = (0.01, 0.03, 0.10)
RATES = (0.0025, 0.005, 0.01, 0.02)
STEPS = (0.05, 0.10)
START = 20              # the week a decline or a step begins


def synthetic_runs(rng: random.Random, weeks: int, spread: float, factor) -> list:
    """A device's weekly runs: 100 MiB/ms x factor(week), with normal noise of `spread`."""
    runs = []
    for week in range(weeks):
        mean = 100.0 * factor(week) * (1 + rng.gauss(0, spread))
        runs.append(history.Run(
            identity="synthetic", weak=False, host="node", platform=0, device=0, model="Card",
            settings="kernel 128MiB device none 10-99", start_time=float(FIRST + week * WEEK), mean=mean,
            median=mean, min=mean, slow_regions=0, faults=0, exit_status=0, ended="completed", path=None,
            content_hash=b""))
    return runs


def flagged_weeks(runs: list) -> dict:
    """The weeks each history rule flags the device in, every run judged by the runs before it."""
    pasts = [history.past_of(r) for r in runs]
    found = {"own_history": [], "declining": []}
    for week, run in enumerate(runs):
        for flag in history.own_judgement(run, pasts[:week], 0.95, 3.0, 3).flags:
            found[flag.kind].append(week)
    return found


def median_runs(values: list) -> str:
    ordered = sorted(values)
    middle = ordered[len(ordered) // 2]
    return "never" if middle is None or middle == math.inf else "%d" % middle


def rules_table(devices: int, weeks: int) -> Tuple[List[str], Dict[str, object]]:
    """The table's lines, and the figures a quick run checks."""
    kinds = ("own_history", "declining")
    lines = ["| history | own median (`own_history`) | trend (`declining`) |", "|---|---|---|"]
    figures: Dict[str, object] = {}
    for spread in SPREADS:
        rng = random.Random(int(spread * 1000))
        runs = {k: 0 for k in kinds}
        cards = {k: 0 for k in kinds}
        for _ in range(devices):
            found = flagged_weeks(synthetic_runs(rng, weeks, spread, lambda week: 1.0))
            for kind in kinds:
                runs[kind] += len(found[kind])
                cards[kind] += bool(found[kind])
        years = devices * weeks / 52.0
        figures["noise %g" % spread] = runs["declining"] / years * 1000
        lines.append("| noise %g%%, %d devices x %d weeks: false flags per 1,000 device-years (cards) | %s |" % (
            spread * 100, devices, weeks, " | ".join("%.1f (%.1f)" % (runs[k] / years * 1000, cards[k] / years * 1000)
                                                     for k in kinds)))
    shapes = [("decline %g%% a week from week %d, noise 1%%: median runs until flagged" % (rate * 100, START),
               "rate %g" % rate, lambda week, rate=rate: (1 - rate) ** max(0, week - START + 1)) for rate in RATES]
    shapes += [("step down %g%% at week %d, noise 1%%: median runs until flagged" % (step * 100, START),
                "step %g" % step, lambda week, step=step: 1 - step if week >= START else 1.0) for step in STEPS]
    for text, name, factor in shapes:
        rng = random.Random(7)
        until = {k: [] for k in kinds}
        for _ in range(max(20, devices // 5)):
            found = flagged_weeks(synthetic_runs(rng, weeks, 0.01, factor))
            for kind in kinds:
                after = [w - START + 1 for w in found[kind] if w >= START]
                until[kind].append(after[0] if after else math.inf)
        figures[name] = {k: until[k] for k in kinds}
        lines.append("| %s | %s |" % (text, " | ".join(
            "%s (%d of %d flagged)" % (median_runs(until[k]), sum(v != math.inf for v in until[k]), len(until[k]))
            for k in kinds)))
    rng = random.Random(9)
    first = {k: [] for k in kinds}
    for _ in range(max(20, devices // 5)):
        found = flagged_weeks(synthetic_runs(rng, weeks, 0.01, lambda week: 0.995 ** week))
        for kind in kinds:
            first[kind].append(found[kind][0] + 1 if found[kind] else math.inf)
    figures["from the first run"] = first
    lines.append("| decline 0.5%% a week from its first run, noise 1%%: median runs until flagged | %s |" % " | ".join(
        "%s (%d of %d flagged)" % (median_runs(first[k]), sum(v != math.inf for v in first[k]), len(first[k]))
        for k in kinds))
    return lines, figures


def check_rules(figures: Dict[str, object]) -> List[str]:
    """What the trend rule must do however the noise falls: the quick run's checks."""
    wrong = []
    for spread in SPREADS:
        if figures["noise %g" % spread] > 20:
            wrong.append("the trend rule flags stationary noise of %g%%" % (spread * 100))
    for name in ["rate %g" % r for r in RATES] + ["step %g" % s for s in STEPS] + ["from the first run"]:
        caught = figures[name]["declining"]
        if sum(v != math.inf for v in caught) < len(caught) * 0.9:
            wrong.append("the trend rule misses a %s fall" % name)
    for step in STEPS:
        if all(v == math.inf for v in figures["step %g" % step]["own_history"]):
            wrong.append("own_history never flags a step down of %g%%" % (step * 100))
    return wrong


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--weeks", type=int, default=52)
    parser.add_argument("--records", help="a folder of records whose content hashes are timed too")
    parser.add_argument("--quick", action="store_true", help="2,000 devices x 16 weeks: checks the flags")
    parser.add_argument("--keep", help="keep the history at this path (built on when it is there)")
    parser.add_argument("--rules", action="store_true", help="the table of synthetic histories, judged by both rules")
    args = parser.parse_args()
    if args.rules:
        lines, figures = rules_table(100 if args.quick else 1000, 52)
        print("\n".join(lines))
        wrong = check_rules(figures)
        for why in wrong:
            print("history rules bench: %s" % why, file=sys.stderr)
        return 1 if wrong else 0
    if args.quick:
        args.devices, args.weeks = 2000, 16
    scratch = tempfile.mkdtemp(prefix="drovantis-history-bench-")
    path = args.keep or os.path.join(scratch, "history.sqlite")
    try:
        noise = random.Random(52)
        started = time.monotonic()
        for week in range(args.weeks if not os.path.exists(path) else 0):
            with history.History.open(path) as h:
                h.store(week_runs(week, args.devices, args.weeks, noise), FIRST + week * WEEK)
        built = time.monotonic() - started
        size = sum(os.path.getsize(path + end) for end in ("", "-wal") if os.path.exists(path + end))

        runs = week_runs(args.weeks, args.devices, args.weeks, noise)
        started, cpu = time.monotonic(), time.process_time()
        with history.History.open(path) as h:
            h.store(runs, FIRST + args.weeks * WEEK)
            verdicts = h.judge_all(runs, 0.95, 3.0, 3)
        added, cpu = time.monotonic() - started, time.process_time() - cpu
        hashed = None
        if args.records:
            names = [os.path.join(args.records, n) for n in os.listdir(args.records) if n.endswith(".jsonl")]
            started = time.monotonic()
            for name in names:
                history.content_hash(name)
            hashed = (len(names), sum(os.path.getsize(n) for n in names), time.monotonic() - started)

        flagged = sorted(i for i, v in enumerate(verdicts) if any(f.kind == "own_history" for f in v.flags))
        planted = [i for i in range(args.devices) if i % 1000 == 999 and args.weeks - args.weeks // 2 >= 8]
        print("history bench: %d devices x %d weekly runs (%d runs), built in %.1f s; the file %.0f MB "
              "(goal under %.0f MB)" % (args.devices, args.weeks, args.devices * args.weeks, built, size / 1e6,
                                        GOAL_BYTES / 1e6))
        print("  the next week's report: %d runs stored and judged in %.2f s, %.2f s of CPU (goal: at most "
              "%.0f s added)" % (len(runs), added, cpu, GOAL_SECONDS))
        if hashed:
            print("  content hashes of %d records (%.0f MiB): %.2f s" % (hashed[0], hashed[1] / 2 ** 20, hashed[2]))
        load = os.getloadavg()[0]
        print("  load average %.1f on %d CPUs (%s)" % (load, os.cpu_count() or 1, "a quiet machine" if load < 1.5
                                                        else "a busy machine: figures worse"))
        print("  flagged slower than its own history %d, planted %d: %s" % (
            len(flagged), len(planted), "the same" if flagged == planted else "DIFFERENT"))
        return 0 if flagged == planted else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
