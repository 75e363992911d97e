"""The fleet's history: runs stored once, each device judged against its own earlier runs,
two reports writing one file at once, and a file of another schema refused as it is.

The fixture is made here: 20 weekly runs of 50 devices with a little
noise, of which one holds for 9 weeks and then loses 1% a week, one finds a memory fault in week 5, and one
moves to another device index in week 10.
"""

import hashlib
import json
import multiprocessing
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import replace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import drovantis_gnuplot as gnuplot  # noqa: E402
import make_fixtures  # noqa: E402
from drovantis import history  # noqa: E402
from drovantis.outputs import trend  # noqa: E402

WEEK = 7 * 86400
TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
FIRST_WEEK = 1788307200          # 2026-09-02 00:00 UTC
WEEKS, DEVICES = 20, 50
DECLINES, FAULTY, MOVES = 7, 21, 33
SETTINGS = "kernel 128MiB device none 10-99"


def uuid_of(number: int) -> str:
    return "0a1b2c3d-0000-4000-8000-%012x" % number


def weekly_run(week: int, number: int, noise: random.Random) -> history.Run:
    mean = 100.0 * (1 + noise.uniform(-0.005, 0.005))
    if number == DECLINES:
        mean = 100.0 * 0.99 ** max(0, week - 8)
    index = number % 4
    if number == MOVES and week >= 10:
        index = 3 - index               # another card fell off the bus: the indices shifted
    faults = 1 if number == FAULTY and week == 5 else 0
    body = "week %d device %d mean %r" % (week, number, mean)
    return history.Run(
        identity=uuid_of(number), weak=False, host="node%02d" % (number // 4), platform=0, device=index,
        model="Card X", settings=SETTINGS, start_time=float(FIRST_WEEK + week * WEEK), mean=mean,
        median=mean, min=mean * 0.98, slow_regions=0, faults=faults,
        exit_status=3 if faults else 0, ended="completed",
        path="/data/week%02d/node%02d-p0-d%d.jsonl" % (week, number // 4, index),
        content_hash=hashlib.sha256(body.encode()).digest())


def fleet_weeks():
    noise = random.Random(25)
    return [[weekly_run(week, number, noise) for number in range(DEVICES)] for week in range(WEEKS)]


def report(path: str, runs, share=0.95, mads=3.0, min_runs=3):
    """What the fleet report does with a run's records: stores them, then judges each."""
    with history.History.open(path) as h:
        h.store(runs, written_at=max(r.start_time for r in runs) + 3600)
        return [h.judge(run, share, mads, min_runs) for run in runs]


def writer(path: str, first: int, barrier) -> None:
    barrier.wait()
    noise = random.Random(first)
    for week in range(8):
        # Every week reopens the file, as each weekly report does.
        report(path, [weekly_run(week, number, noise) for number in range(first, first + 25)])


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-history-")
        self.path = os.path.join(self.folder, "fleet.sqlite")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_weekly_fleet_flags_from_the_week_each_rule_says(self):
        found = {}
        notes = {}
        for week, runs in enumerate(fleet_weeks()):
            for run, verdict in zip(runs, report(self.path, runs)):
                number = int(run.identity[-12:], 16)
                for flag in verdict.flags:
                    found.setdefault(flag.kind, set()).add((week, number))
                if verdict.notes:
                    notes[(week, number)] = verdict.notes
        # 100 for weeks 0-8, then 1% less each week: 0.99^6 = 0.941 is the first below 0.95 of
        # the median 100 of its earlier runs (at most 6 of which are below 100): week 14.
        self.assertEqual(found.get("own_history"), {(week, DECLINES) for week in range(14, WEEKS)})
        # Its trend, from its twelfth run on: four runs into the decline, two weeks earlier.
        self.assertEqual(found.get("declining"), {(week, DECLINES) for week in range(12, WEEKS)})
        self.assertEqual(found.get("faults_before"), {(week, FAULTY) for week in range(6, WEEKS)})
        self.assertEqual(found.get("moved"), {(10, MOVES)})
        self.assertEqual(set(found), {"own_history", "declining", "faults_before", "moved"})
        # Fewer than three earlier runs: not judged by the rule, and said so; later weeks are.
        self.assertEqual({key[0] for key in notes}, {0, 1, 2})
        self.assertEqual(notes[(2, 0)], ["not judged against its own history: 2 earlier runs under these "
                                         "settings (3 needed)"])
        with history.History.open(self.path) as h:
            self.assertEqual(h.counts(), (WEEKS * DEVICES, WEEKS))
            moved = h.trend(uuid_of(MOVES))
            week14 = h.judge(h.trend(uuid_of(DECLINES))[14], 0.95, 3.0, 3)
            week5 = h.judge(h.trend(uuid_of(FAULTY))[6], 0.95, 3.0, 3)
        self.assertEqual(len(moved), WEEKS, "a card that moved is one device")
        self.assertEqual({r.device for r in moved}, {1, 2})
        flag = week14.flags[0]
        self.assertEqual(flag.text, "slower than its own history: 0.94 of its median over 14 earlier runs since "
                                    "2026-09-02")
        self.assertEqual((flag.numbers["runs"], flag.numbers["own_median"], flag.numbers["own_mad"]), (14, 100.0, 0.0))
        self.assertEqual(week5.flags[0].numbers, {"runs": 1, "words": 1, "first": "2026-10-07", "last": "2026-10-07"})

    def test_mads_and_share_both_bind(self):
        noisy = random.Random(3)
        earlier = [weekly_run(week, 0, noisy) for week in range(10)]
        spread = [replace(r, mean=m) for r, m in zip(earlier, [90, 110] * 5)]
        cases = [  # (earlier runs, this mean, share, mads, flagged)
            (earlier, 94.0, 0.95, 3.0, True),
            (earlier, 96.0, 0.95, 3.0, False),     # within the share
            (earlier, 96.0, 0.97, 3.0, True),
            (spread, 80.0, 0.95, 3.0, False),      # MAD 10: 3 x 1.4826 x 10 below 100 is 55.5
            (spread, 80.0, 0.95, 1.0, True),
            (spread, 86.0, 0.95, 1.0, False),      # 14 below, within 1 x 1.4826 x 10
            (earlier[:2], 50.0, 0.95, 3.0, False),  # too few earlier runs
        ]
        for runs, mean, share, mads, flagged in cases:
            with self.subTest(mean=mean, share=share, mads=mads, runs=len(runs)):
                run = replace(weekly_run(12, 0, noisy), mean=mean)
                verdict = history.own_judgement(run, [history.past_of(r) for r in runs], share, mads, 3)
                self.assertEqual([f.kind for f in verdict.flags], ["own_history"] if flagged else [])
        # A run that did not finish is neither judged nor counted in a later run's median.
        cut = [replace(r, ended="signal", mean=10.0) for r in earlier[:6]] + earlier[6:]
        late = replace(weekly_run(12, 0, noisy), mean=94.0)
        verdict = history.own_judgement(late, [history.past_of(r) for r in cut], 0.95, 3.0, 3)
        self.assertEqual((verdict.earlier, [f.kind for f in verdict.flags]), (4, ["own_history"]))
        self.assertEqual(history.own_judgement(replace(late, ended="timeout"),
                                               [history.past_of(r) for r in earlier], 0.95, 3.0, 3).flags, [])

    def test_faults_before_count_words_and_a_move_is_any_part_of_the_place(self):
        noisy = random.Random(4)
        earlier = [weekly_run(week, 0, noisy) for week in range(4)]
        now = weekly_run(4, 0, noisy)
        faulty = [replace(r, faults=f) for r, f in zip(earlier, [2, 0, 3, 0])]
        verdict = history.own_judgement(now, [history.past_of(r) for r in faulty], 0.95, 3.0, 3)
        flag, = [f for f in verdict.flags if f.kind == "faults_before"]
        self.assertEqual((flag.numbers["runs"], flag.numbers["words"]), (2, 5))
        self.assertTrue(flag.text.startswith("faults before: 5 mismatching words in 2 earlier runs, "), flag.text)
        cases = [  # (what changed since the run before, the run now)
            ("host", replace(now, host="node99")),
            ("platform index", replace(now, platform=1)),
            ("device index", replace(now, device=3)),
        ]
        for what, run in cases:
            with self.subTest(what):
                verdict = history.own_judgement(run, [history.past_of(r) for r in earlier], 0.95, 3.0, 3)
                self.assertEqual([f.kind for f in verdict.flags], ["moved"])
                self.assertEqual(verdict.flags[0].numbers["to"], run.place())

    def test_a_record_is_stored_once(self):
        weeks = fleet_weeks()
        with history.History.open(self.path) as h:
            self.assertEqual(h.store(weeks[0] + weeks[0][:5], 1.0)[1], DEVICES)
            self.assertEqual(h.store(weeks[0], 2.0)[1], 0)
            h.store(weeks[1] + weeks[2] + weeks[3], 3.0)
            self.assertEqual(h.counts(), (4 * DEVICES, 3))
            # Reporting week 3 again: its own row is no earlier run of itself.
            self.assertEqual(h.judge(weeks[3][0], 0.95, 3.0, 3).earlier, 3)
            rows = h.trend(uuid_of(0))
        self.assertEqual([r.path for r in rows], ["/data/week%02d/node00-p0-d0.jsonl" % w for w in range(4)])
        self.assertEqual(rows[0], weeks[0][0])

    def test_a_store_that_fails_leaves_the_next_one_whole(self):
        week = fleet_weeks()[0]
        with history.History.open(self.path) as h:
            # The second run cannot be stored (a count beyond SQLite's integers): the whole
            # store is undone, the first run's new device and texts with it.
            with self.assertRaises(Exception):
                h.store([week[0], replace(week[1], faults=2 ** 64)], 1.0)
            self.assertEqual(h.counts(), (0, 0))
            self.assertEqual(h.store(week[:2], 2.0)[1], 2)
            self.assertEqual(h.trend(uuid_of(0)), [week[0]])

    def test_two_reports_writing_at_once(self):
        # Both create the file too: one makes the tables, the other finds them made.
        context = multiprocessing.get_context("spawn")
        barrier = context.Barrier(2)
        workers = [context.Process(target=writer, args=(self.path, first, barrier)) for first in (0, 25)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(300)
        self.assertEqual([w.exitcode for w in workers], [0, 0])
        with history.History.open(self.path) as h:
            self.assertEqual(h.counts(), (2 * 8 * 25, 16))
        db = sqlite3.connect(self.path)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(db.execute("SELECT count(DISTINCT identity) FROM devices").fetchone()[0], DEVICES)
        db.close()

    def test_a_file_of_another_schema_is_refused_as_it_is(self):
        def newer(db):
            db.execute("CREATE TABLE runs (x)")
            db.execute("PRAGMA user_version = %d" % (history.VERSION + 1))

        def foreign(db):
            db.execute("CREATE TABLE accounts (name TEXT)")

        cases = [
            ("newer", newer, "a history of schema version %d; this drovantis-fleet knows versions up to %d"
             % (history.VERSION + 1, history.VERSION)),
            ("foreign", foreign, "an SQLite file of other tables (accounts), not a drovantis history"),
            ("text", None, "not a history drovantis-fleet can use: file is not a database"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                path = os.path.join(self.folder, name + ".sqlite")
                if make is None:
                    with open(path, "w") as stream:
                        stream.write("week,device,mean\n" * 200)
                else:
                    db = sqlite3.connect(path)
                    make(db)
                    db.commit()
                    db.close()
                with open(path, "rb") as stream:
                    before = stream.read()
                with self.assertRaises(history.HistoryError) as raised:
                    history.History.open(path)
                self.assertIn(message, str(raised.exception))
                with open(path, "rb") as stream:
                    self.assertEqual(stream.read(), before)
                self.assertFalse(os.path.exists(path + "-wal"))

    def test_an_empty_file_becomes_a_history(self):
        open(self.path, "w").close()
        with history.History.open(self.path) as h:
            h.store(fleet_weeks()[0], 1.0)
        db = sqlite3.connect(self.path)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], history.VERSION)
        db.close()
        with self.assertRaises(history.HistoryError) as raised:
            history.History.open(os.path.join(self.folder, "none.sqlite"), create=False)
        self.assertIn("no such history", str(raised.exception))

    def test_identity(self):
        cases = [
            (("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0000:41:00.0"), ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", False)),
            ((None, "0000:41:00.0"), ("node07/0000:41:00.0", False)),
            ((None, None), ("node07/PoCL/cpu/0:1", True)),
        ]
        for (uuid, pci), expected in cases:
            with self.subTest(uuid=uuid, pci=pci):
                self.assertEqual(history.identity(uuid, pci, "node07", "PoCL", "cpu", 0, 1), expected)

    def test_trend_table_and_chart(self):
        for runs in fleet_weeks():
            report(self.path, runs)
        with history.History.open(self.path, create=False) as h:
            runs = h.trend(uuid_of(DECLINES))
        lines = trend.table(runs, 0.95, 3.0, 3).splitlines()
        self.assertEqual(len(lines), 1 + WEEKS)
        self.assertTrue(lines[0].startswith("started"))
        self.assertIn("not judged against its own history: 0 earlier runs", lines[1])
        self.assertTrue(lines[12].endswith("ok"), lines[12])
        self.assertTrue(lines[13].endswith("declining: -0.63% a week over 8 runs (p 0.0028)"), lines[13])
        self.assertIn("  94.15      100.00   0.94  ", lines[15])
        self.assertIn("slower than its own history: 0.94 of its median over 14 earlier runs", lines[15])
        self.assertIn("; declining: ", lines[15])
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        script, tables, texts = trend.chart(runs, 0.95, 3.0, 3)
        self.assertEqual(len(tables["flagged"]), WEEKS - 14)
        self.assertEqual(len(tables["declining"]), WEEKS - 12)
        # The line of the last run's trend: through its last eight runs, 1% a week down.
        (first, start), (last, end) = tables["fit"]
        self.assertEqual((first, last), (runs[-8].start_time, runs[-1].start_time))
        self.assertAlmostEqual(end, runs[-1].mean, delta=0.5)
        self.assertAlmostEqual(start, runs[-8].mean, delta=0.5)
        target = os.path.join(self.folder, "trend.png")
        gnuplot.draw_png(target, "\n".join(script) + "\n", width=trend.PLOT_WIDTH, height=trend.PLOT_HEIGHT,
                         tables=tables, texts=texts)
        with open(target, "rb") as stream:
            head = stream.read(24)
        width, height = struct.unpack(">II", head[16:24])
        self.assertTrue(width <= 1920 and height <= 1080, (width, height))


if __name__ == "__main__":
    unittest.main()


class HistoryCommandTest(unittest.TestCase):
    """drovantis-fleet --history over weekly folders of records: 4 devices, 7 weeks. The
    card a0 (a UUID) loses a tenth from week 3; b0 (a PCI address only) finds a memory fault
    in week 2; a0 and a1 change places in week 5; b1 offers neither (a weak identity)."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-history-cmd-")
        self.path = os.path.join(self.folder, "fleet.sqlite")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def week(self, week):
        folder = os.path.join(self.folder, "week%d" % week)
        os.makedirs(folder, exist_ok=True)
        cards = {("a", 0): {"uuid": uuid_of(1)}, ("a", 1): {"uuid": uuid_of(2)},
                 ("b", 0): {"pci": "0000:41:00.0"}, ("b", 1): {}}
        if week >= 5:
            cards[("a", 0)], cards[("a", 1)] = cards[("a", 1)], cards[("a", 0)]
        for (host, index), card in cards.items():
            slower = 0.9 if card.get("uuid") == uuid_of(1) and week >= 3 else 1.0
            lines = make_fixtures.device_run(host, index, models=("Alpha", "Alpha"), factor=slower)
            lines[0]["start_time"] = time.strftime("%Y-%m-%dT03:00:00Z", time.gmtime(FIRST_WEEK + week * WEEK))
            selected = next(r for r in lines if r["record"] == "device" and r["selected"])
            selected.update({"uuid": None, "driver_uuid": None, "pci": None, "board": None}, **card)
            if card.get("pci") and week == 2:
                chunk = next(r for r in lines if r["record"] == "chunk")
                lines.insert(lines.index(chunk) + 1, make_fixtures.memory_test_record(chunk, "address", mismatches=2,
                                                                                      bits=(3,)))
                lines[-1].update(exit_status=3, reason="memory fault")
            with open(os.path.join(folder, "%s-p0-d%d.jsonl" % (host, index)), "w") as stream:
                stream.write(make_fixtures.lines(lines))
        return folder

    def fleet(self, *args, env=None):
        done = subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=300, env=env)
        self.assertNotIn("Traceback", done.stderr)
        return done

    def flags(self, week):
        done = self.fleet("--json", "--history", self.path, self.week(week))
        found = {}
        self.verdict = json.loads(done.stdout)
        for d in self.verdict["devices"]:
            for flag in d["flags"]:
                found.setdefault(flag["kind"], []).append(("%s%s" % (d["node"], d["device"]), flag))
        return done.returncode, found

    def test_weekly_reports(self):
        seen, verdicts = {}, {}
        for week in range(7):
            status, found = self.flags(week)
            verdicts[week] = self.verdict
            for kind in ("own_history", "faults_before", "moved"):
                seen[(week, kind)] = sorted(name for name, _ in found.get(kind, []))
            if week == 3:
                own = found["own_history"][0][1]
                self.assertEqual(own["text"], "slower than its own history: 0.90 of its median over 3 earlier runs "
                                              "since 2026-09-02")
                self.assertEqual((own["runs"], own["identity"], own["weak_identity"]), (3, uuid_of(1), False))
                self.assertEqual(status, 1)
        # By week 6 it has been slower for as long as it was fast: its median is between the two.
        self.assertEqual([seen[(w, "own_history")] for w in range(7)], [[], [], [], ["a0"], ["a0"], ["a1"], []])
        self.assertEqual([seen[(w, "faults_before")] for w in range(7)], [[], [], [], ["b0"], ["b0"], ["b0"], ["b0"]])
        self.assertEqual([seen[(w, "moved")] for w in range(7)], [[], [], [], [], [], ["a0", "a1"], []])

        # The same records again: no new run, one more report, the same verdict.
        self.flags(5)
        self.assertEqual(self.verdict, verdicts[5])
        self.assertIn("0.90 of its median over 5 earlier runs", json.dumps(self.verdict))
        with history.History.open(self.path) as h:
            self.assertEqual(h.counts(), (7 * 4, 8))

        # The trend of one card, by its identity or by where it is now; the weak one by its place.
        by_identity = self.fleet("--history", self.path, "--trend", uuid_of(1))
        self.assertEqual(by_identity.returncode, 0, by_identity.stderr)
        rows = by_identity.stdout.splitlines()[1:]
        self.assertEqual([r.split()[2] for r in rows], ["a:0:0"] * 5 + ["a:0:1"] * 2)
        self.assertEqual(self.fleet("--history", self.path, "--trend", "a:0:1").stdout, by_identity.stdout)
        weak = self.fleet("--history", self.path, "--trend", "b:0:1")
        self.assertEqual(len(weak.stdout.splitlines()), 1 + 7)
        missing = self.fleet("--history", self.path, "--trend", "c:0:0")
        self.assertEqual((missing.returncode, missing.stdout), (2, ""))
        self.assertIn("no runs of that device", missing.stderr)
        if shutil.which("gnuplot") is not None:
            chart = os.path.join(self.folder, "trend.png")
            drawn = self.fleet("--history", self.path, "--trend", uuid_of(1), "--plot", chart)
            self.assertEqual(drawn.returncode, 0, drawn.stderr)
            with open(chart, "rb") as stream:
                width, height = struct.unpack(">II", stream.read(24)[16:24])
            self.assertTrue(width <= 1920 and height <= 1080)
            # With the chart, the table too; the chart titled by the name it was asked by. A
            # gnuplot that keeps the chart's texts, then draws as gnuplot does.
            keeper, kept = os.path.join(self.folder, "gnuplot"), os.path.join(self.folder, "texts.dat")
            with open(keeper, "w") as stream:
                stream.write('#!/bin/sh\ncp texts.dat %s\nexec %s "$@"\n' % (kept, shutil.which("gnuplot")))
            os.chmod(keeper, 0o755)
            for asked in (uuid_of(1), "a:0:1"):
                with self.subTest(trend=asked):
                    drawn = self.fleet("--history", self.path, "--trend", asked, "--plot", chart,
                                       env=dict(os.environ, GNUPLOT=keeper))
                    self.assertEqual((drawn.returncode, drawn.stdout), (0, by_identity.stdout), drawn.stderr)
                    with open(kept) as stream:
                        self.assertEqual(stream.readline(), "0\t%s: speed over time\n" % asked)

    def test_two_reports_at_once_and_a_refused_history(self):
        folders = [self.week(0), self.week(1)]
        reports = [subprocess.Popen([sys.executable, TOOL, "--history", self.path, f], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True) for f in folders]
        errors = [r.communicate(timeout=300)[1] for r in reports]
        self.assertEqual([r.returncode for r in reports], [0, 0], errors)
        with history.History.open(self.path) as h:
            self.assertEqual(h.counts(), (8, 2))
        db = sqlite3.connect(self.path)
        db.execute("PRAGMA user_version = %d" % (history.VERSION + 1))
        db.close()
        refused = self.fleet("--history", self.path, folders[0])
        self.assertEqual((refused.returncode, refused.stdout), (2, ""))
        self.assertIn("a newer drovantis-fleet wrote it", refused.stderr)
        usage = self.fleet("--trend", uuid_of(1))
        self.assertEqual(usage.returncode, 2)
        self.assertIn("--trend needs --history", usage.stderr)


class WalkThroughTest(unittest.TestCase):
    """The README's sixteen weeks, made by bench/fleet/make_weeks.py from the shipped PoCL
    record and reported week by week into one history, as the README shows them; and the
    same weeks on top of a history an earlier drovantis-fleet wrote of their first twelve."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="drovantis-weeks-")
        cls.weeks = os.path.join(cls.folder, "weeks")
        made = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fleet", "make_weeks.py"), "--template",
                               os.path.join(ROOT, "bench", "samples", "pocl-cpu-1gib-s128-r3-check-full.jsonl"),
                               "--out", cls.weeks], capture_output=True, text=True, timeout=300)
        if made.returncode != 0:
            shutil.rmtree(cls.folder)
            raise AssertionError(made.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_sixteen_weeks_from_the_shipped_record(self):
        folder, weeks = tempfile.mkdtemp(dir=self.folder), self.weeks
        path = os.path.join(folder, "history.sqlite")
        seen = {}
        metrics = os.path.join(folder, "fleet.prom")
        for week, day in enumerate(sorted(os.listdir(weeks))):
            done = subprocess.run([sys.executable, TOOL, "--json", "--history", path, "--prometheus", metrics,
                                   os.path.join(weeks, day)], capture_output=True, text=True, timeout=300)
            self.assertIn(done.returncode, (0, 1), done.stderr)
            for d in json.loads(done.stdout)["devices"]:
                for flag in d["flags"]:
                    seen.setdefault(flag["kind"], set()).add((week, "%s:%d" % (d["node"], d["device"])))
        self.assertEqual(week, 15)
        # The last week: the decliner's trend in --json and in the metrics, about 1% a week down.
        card = next(d for d in json.loads(done.stdout)["devices"] if (d["node"], d["device"]) == ("node03", 1))
        flag = next(f for f in card["flags"] if f["kind"] == "declining")
        self.assertEqual((card["trend"]["declining"], flag["runs"]), (True, 8))
        self.assertAlmostEqual(flag["percent_per_week"], -1.0, delta=0.2)
        with open(metrics, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
        gauges = [line for line in lines if line.startswith("drovantis_trend_percent_per_week{")]
        self.assertEqual(len(gauges), 12)
        slope = next(float(line.split()[-1]) for line in gauges if 'node="node03",platform="0",device="1"' in line)
        self.assertAlmostEqual(slope, flag["percent_per_week"])
        self.assertTrue(any('node="node03",platform="0",device="1"' in line and 'kind="declining"' in line
                            for line in lines))
        self.assertEqual(seen.pop("faults_before"), {(w, "node02:0") for w in range(6, 16)})
        self.assertEqual(seen.pop("moved"), {(8, "node05:0"), (8, "node05:1")})
        self.assertEqual(seen.pop("own_history"), {(w, "node03:1") for w in range(13, 16)})
        self.assertEqual(seen.pop("declining"), {(w, "node03:1") for w in range(11, 16)})
        self.assertEqual(seen, {"exit_status": {(5, "node02:0")}, "memory_fault": {(5, "node02:0")}})

    def test_a_history_of_an_earlier_drovantis_fleet_keeps_every_device(self):
        # history-v1.sqlite: weeks 0-11 of these records, stored by the drovantis-fleet
        # before the settings table (schema version 1, every key of six settings).
        path = os.path.join(tempfile.mkdtemp(dir=self.folder), "history.sqlite")
        shutil.copyfile(os.path.join(HERE, "history-v1.sqlite"), path)
        with history.History.open(path, create=False) as h:
            self.assertEqual(h.counts(), (144, 12))
        days = sorted(os.listdir(self.weeks))
        first = subprocess.run([sys.executable, TOOL, "--json", "--history", path, os.path.join(self.weeks, days[12])],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(first.returncode, 1, first.stderr)
        devices = json.loads(first.stdout)["devices"]
        self.assertEqual([d["notes"] for d in devices], [[]] * 12, "every device judged by its twelve earlier runs")
        self.assertEqual([d["trend"]["runs"] for d in devices], [8] * 12)
        flagged = {"%s:%d" % (d["node"], d["device"]): [f["kind"] for f in d["flags"]] for d in devices if d["flags"]}
        self.assertEqual(flagged, {"node02:0": ["faults_before"], "node03:1": ["declining"]})
        with history.History.open(path, create=False) as h:
            self.assertEqual(h.counts(), (156, 13))
            self.assertEqual(len(h.trend("5c0ffee0-0000-4000-8000-000300000001")), 13)
