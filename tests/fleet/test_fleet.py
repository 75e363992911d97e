"""drovantis-fleet on fixture records, and the record schema against the same fixtures.

The fixtures (fixtures/, written by make_fixtures.py) are a healthy fleet of three nodes
with two device models each, and one file per fault; each test reads the fleet plus at most
one fault, so that a flag is seen on its own. Hostile records are made here, from a fixture,
one mutation each.
"""

import copy
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jsonschema

import make_fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
SCHEMA_PATH = os.path.join(ROOT, "docs", "record.schema.json")
LIMITS_SCHEMA_PATH = os.path.join(ROOT, "docs", "fleet-limits.schema.json")
GENERATOR = os.path.join(ROOT, "bench", "fleet", "make_records.py")
FLEET = os.path.join(make_fixtures.FIXTURES, "fleet")
FAULTS = os.path.join(make_fixtures.FIXTURES, "faults")
FIXTURE = lambda name: os.path.join(make_fixtures.FIXTURES, name)  # noqa: E731
sys.path.insert(0, os.path.join(ROOT, "tools"))
from drovantis import kinds  # noqa: E402
# Fixtures of this round's record additions: checked against the schema once it knows them.
ADDITIONS = ("faults/memory-", "faults/long-")


def fault(name):
    return os.path.join(FAULTS, name + ".jsonl")


def run_tool(*args, env=None):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **(env or {})))


def strict_json(text):
    def refuse(name):
        raise ValueError("%s in the verdict" % name)
    return json.loads(text, parse_constant=refuse)


FLAG_KINDS = set(kinds.NAMES)


def verdict(*args):
    """The --json report; every flag in it must be a structured one of a known kind."""
    done = run_tool("--json", *args)
    if "Traceback" in done.stderr:
        raise AssertionError(done.stderr)
    report = strict_json(done.stdout)
    for device in report["devices"]:
        for flag in device["flags"]:
            if not (isinstance(flag, dict) and flag.get("kind") in FLAG_KINDS and isinstance(flag.get("text"), str)):
                raise AssertionError("not a structured flag: %r" % (flag,))
    return done.returncode, report, done.stderr


def texts(device):
    return [flag["text"] for flag in device["flags"]]


def png_size(path):
    with open(path, "rb") as stream:
        head = stream.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def by_place(report):
    return {(d["node"], d["platform"], d["device"]): d for d in report["devices"]}


class SchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCHEMA_PATH, encoding="utf-8") as stream:
            cls.schema = json.load(stream)
        jsonschema.Draft202012Validator.check_schema(cls.schema)
        cls.validator = jsonschema.Draft202012Validator(cls.schema)

    def errors(self, record):
        return [e.message for e in self.validator.iter_errors(record)]

    def test_fixtures_are_what_the_generator_writes(self):
        expected = make_fixtures.cases()
        on_disk = {}
        for folder, _, names in os.walk(make_fixtures.FIXTURES):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as stream:
                    on_disk[os.path.relpath(path, make_fixtures.FIXTURES)] = stream.read()
        self.assertEqual(sorted(on_disk), sorted(expected), "run make_fixtures.py")
        for path in expected:
            self.assertEqual(on_disk[path], expected[path], "%s differs; run make_fixtures.py" % path)

    def test_every_whole_fixture_line_is_a_valid_record(self):
        kinds = set()
        knows_additions = "memory_test" in self.schema.get("$defs", {})
        for path, text in make_fixtures.cases().items():
            if path.startswith(ADDITIONS) and not knows_additions:
                continue
            lines = text.splitlines()
            if path == "faults/torn-line.jsonl":
                lines = lines[:-1]          # torn on purpose
            for number, line in enumerate(lines, start=1):
                record = json.loads(line)
                if path == "faults/later-version.jsonl" and record["record"] == "run":
                    self.assertTrue(self.errors(record), "format_version 2 must not pass as 1")
                    continue
                kinds.add(record["record"])
                self.assertEqual(self.errors(record), [], "%s line %d" % (path, number))
        self.assertEqual(kinds, {"run", "platform", "device", "build", "allocation", "chunk", "check", "end"}
                         | ({"memory_test"} if knows_additions else set()))

    def test_the_schema_refuses_what_breaks_the_contract(self):
        records = [json.loads(line) for line in make_fixtures.cases()["fleet/n1-p0-d0.jsonl"].splitlines()]
        first = {}
        for record in records:
            first.setdefault(record["record"], record)
        chunk, end, run = first["chunk"], first["end"], first["run"]
        cases = [
            ("chunk without its speed", chunk, lambda r: r.pop("speed_mib_per_ms")),
            ("speed as a string", chunk, lambda r: r.update(speed_mib_per_ms="400.0")),
            ("speed as the text n/a", chunk, lambda r: r.update(speed_mib_per_ms="n/a")),
            ("an unknown chunk field", chunk, lambda r: r.update(speed=1.0)),
            ("ok as a string", chunk, lambda r: r.update(ok="OK")),
            ("a duration as a string", chunk, lambda r: r["duration_ns"].update(mean="5")),
            ("a check without its mode", chunk, lambda r: r["check"].pop("mode")),
            ("an unknown clock", chunk, lambda r: r.update(clock="wall")),
            ("end without its exit status", end, lambda r: r.pop("exit_status")),
            ("exit status as a string", end, lambda r: r.update(exit_status="0")),
            ("end mean as a string", end, lambda r: r.update(speed_mean_mib_per_ms="1.0")),
            ("run without its host", run, lambda r: r.pop("host")),
            ("chunks limit as a string", run, lambda r: r["options"].update(chunks="4")),
            ("an unknown option", run, lambda r: r["options"].update(verbose=True)),
            ("an unknown record kind", end, lambda r: r.update(record="summary")),
        ]
        for name, record, breaking in cases:
            with self.subTest(name):
                broken = copy.deepcopy(record)
                breaking(broken)
                self.assertTrue(self.errors(broken), name)

    def test_the_schema_takes_null_where_the_contract_allows_it(self):
        records = [json.loads(line) for line in make_fixtures.cases()["faults/na-chunk.jsonl"].splitlines()]
        na = [r for r in records if r["record"] == "chunk" and r["speed_mib_per_ms"] is None]
        self.assertEqual(len(na), 1)
        self.assertEqual(self.errors(na[0]), [])
        end = dict(records[-1], speed_mean_mib_per_ms=None, speed_min_mib_per_ms=None,
                   speed_max_mib_per_ms=None, check_ns=None, reason="no chunk measured")
        self.assertEqual(self.errors(end), [])
        run = copy.deepcopy(records[0])
        run["options"]["chunks"] = None
        self.assertEqual(self.errors(run), [])


def copy_into(folder, *paths):
    for path in paths:
        if os.path.isdir(path):
            for name in os.listdir(path):
                shutil.copy(os.path.join(path, name), folder)
        else:
            shutil.copy(path, folder)


def flagged_places(report):
    return sorted(p for p, d in by_place(report).items() if d["flags"])


class FleetReportTest(unittest.TestCase):
    def folder(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        return folder

    def test_a_healthy_fleet_of_two_models_passes(self):
        status, report, _ = verdict(FLEET)
        self.assertEqual(status, 0)
        self.assertEqual(len(report["devices"]), 6)
        self.assertEqual([d["flags"] for d in report["devices"]], [[]] * 6)
        # Beta runs at a thirtieth of Alpha: compared with its own model it is not slow.
        self.assertEqual(sorted(g["name"] for g in report["groups"]), ["Alpha", "Beta"])
        beta = by_place(report)[("n2", 0, 1)]
        self.assertEqual((beta["name"], beta["chunks"], beta["failed_checks"], beta["exit_status"], beta["ended"]),
                         ("Beta", 4, 0, 0, True))
        self.assertAlmostEqual(beta["speed_mean_mib_per_ms"], 11.97, places=2)
        self.assertEqual((beta["speed_min_mib_per_ms"], beta["speed_max_mib_per_ms"]), (11.88, 12.12))
        self.assertEqual(beta["ratio_to_group_median"], 1.0)

    def test_each_fault_flags_its_device_alone(self):
        cases = [
            ("slow", ("n4", 0, 0), "slow: mean 199.50 is 0.50 of its group's median 399.00"),
            ("false-chunk", ("n4", 0, 0), "1 failed check"),
            ("false-chunk", ("n4", 0, 0), "exit status 2 (failed measurement): 1 of 4 chunks read back FALSE"),
            ("check-mismatch", ("n4", 0, 0), "1 failed check"),
            ("na-chunk", ("n4", 0, 0), "1 n/a chunk"),
            ("cut-off", ("n4", 0, 0), "cut off: no end line"),
            ("torn-line", ("n4", 0, 1), "cut off inside its last line"),
            ("selection-error", ("n4", 0, 5), "exit status 1: no device 5 on platform 0"),
            ("later-version", ("n4", None, None), "later-version.jsonl: line 1: format_version 2 is later than 1"),
            ("slow-region", ("n4", 0, 0), "slow region 256-512 MiB at 0.62 of the device's median"),
            ("memory-fault", ("n4", 0, 0), "exit status 3 (memory fault): memory fault: chunk 2"),
            ("memory-fault", ("n4", 0, 0),
             "memory fault: 6 mismatching words in 1 chunk; tests address, random; bits 5,17"),
            ("long-signal", ("n4", 0, 0), "interrupted by SIGTERM (chunk 3 of 4, loop 1): its figures are partial"),
            ("long-timeout", ("n4", 0, 0), "timed out: the watchdog ended it (chunk 3 of 4, loop 1)"),
            ("long-degraded", ("n4", 0, 0), "degraded: its last loop ran at 0.80 of its first"),
        ]
        for name, place, flag in cases:
            with self.subTest(name):
                status, report, _ = verdict(FLEET, fault(name))
                self.assertEqual(status, 1)
                devices = by_place(report)
                self.assertEqual(len(devices), 7)
                self.assertIn(flag, "; ".join(texts(devices[place])))
                self.assertEqual(flagged_places(report), [place])
        # A run stopped by a signal is told apart from a failed one: its 143 is no failure flag.
        status, report, _ = verdict(fault("long-signal"))
        self.assertNotIn("exit status", "; ".join(texts(report["devices"][0])))
        self.assertEqual(report["devices"][0]["ended_by"], "signal")

    def test_a_run_its_time_limit_ended_is_not_a_failure(self):
        status, report, _ = verdict(FLEET, fault("long-time-limit"))
        self.assertEqual(status, 0)
        device = by_place(report)[("n4", 0, 0)]
        self.assertEqual((texts(device), device["notes"], device["loops_done"]),
                         ([], ["ended by its time limit after 2 loops"], 2))
        done = run_tool(FLEET, fault("long-time-limit"))
        self.assertIn("time limit", [line for line in done.stdout.splitlines() if line.startswith("n4")][0])

    def test_cut_off_records_do_not_count_in_the_median(self):
        # Four slow cut-off records beside three healthy ones: counted, they would make the
        # median slow and the healthy devices fast; not counted, the healthy stay at 1.00.
        cut = [fault("cut-slow-c%d" % n) for n in range(1, 5)]
        status, report, _ = verdict(FLEET, *cut)
        alpha = [g for g in report["groups"] if g["name"] == "Alpha"][0]
        self.assertEqual((alpha["finished_runs"], alpha["median_mib_per_ms"]), (3, 399.0))
        self.assertEqual(by_place(report)[("n1", 0, 0)]["ratio_to_group_median"], 1.0)
        for host in ("c1", "c2", "c3", "c4"):
            flags = "; ".join(texts(by_place(report)[(host, 0, 0)]))
            self.assertIn("cut off: no end line", flags)
            self.assertIn("slow: mean", flags)     # still compared with the finished runs

    def test_other_settings_are_other_peers(self):
        streaming = FIXTURE("streaming")
        status, report, _ = verdict(FLEET, streaming)
        self.assertEqual(status, 0, flagged_places(report))
        groups = {(g["name"], g["settings"]["writes"]): g for g in report["groups"]}
        self.assertEqual(sorted(groups), [("Alpha", "normal"), ("Alpha", "streaming"), ("Beta", "normal")])
        self.assertAlmostEqual(groups[("Alpha", "streaming")]["median_mib_per_ms"], 877.8, places=1)
        # A second record of one device under the same settings is still flagged.
        folder = self.folder()
        copy_into(folder, FLEET)
        shutil.copy(os.path.join(FLEET, "n1-p0-d0.jsonl"), os.path.join(folder, "n1-again.jsonl"))
        status, report, _ = verdict(folder)
        self.assertEqual(status, 1)
        flags = [texts(d) for d in report["devices"] if d["flags"]]
        self.assertEqual(flags, [["a second record of this device with the same settings (first: n1-again.jsonl)"]])

    def test_the_slow_rule_needs_both_the_share_and_the_mads(self):
        noisy = FIXTURE("noisy")
        # 0.80 of the median is below the share, but within 3 MADs of a group this spread.
        status, report, _ = verdict(noisy)
        self.assertEqual((status, flagged_places(report)), (0, []))
        self.assertAlmostEqual(by_place(report)[("g0", 0, 0)]["ratio_to_group_median"], 0.8, places=2)
        status, report, _ = verdict(noisy, fault("noisy-outlier"))
        self.assertEqual((status, flagged_places(report)), (1, [("g9", 0, 0)]))
        # With a tighter MAD bound the share alone decides: the two below 0.9 are flagged.
        status, report, _ = verdict(noisy, "--mads", "1")
        self.assertEqual(flagged_places(report), [("g0", 0, 0), ("g1", 0, 0)])
        # Exactly at the share is not below it; a hundredth under it is.
        share = FIXTURE("share")
        status, report, _ = verdict(share)
        self.assertEqual((status, by_place(report)[("d5", 0, 0)]["speed_mean_mib_per_ms"]), (0, 360.0))
        status, report, _ = verdict(share, fault("share-below"))
        self.assertEqual((status, flagged_places(report)), (1, [("d6", 0, 0)]))

    def test_share_sets_how_slow_is_too_slow(self):
        self.assertEqual(verdict(FLEET, fault("slow"), "--share", "0.4")[0], 0)
        self.assertEqual(verdict(FLEET, fault("slow"), "--share", "0.6")[0], 1)

    def test_limits(self):
        folder = self.folder()
        limits = os.path.join(folder, "limits.json")
        document = {"format_version": 1, "limits": [
            {"device": "Alpha", "writes": "streaming", "floor_mib_per_ms": 500, "peak_mib_per_ms": 1000},
            {"device": "Alpha", "floor_mib_per_ms": 380, "peak_mib_per_ms": 450},
            {"device_pattern": "Bet?", "floor_mib_per_ms": 12.5, "note": "Beta is rated 13"},
        ]}
        with open(limits, "w") as stream:
            json.dump(document, stream)
        with open(LIMITS_SCHEMA_PATH) as stream:
            jsonschema.validate(document, json.load(stream))
        status, report, _ = verdict(FLEET, FIXTURE("streaming"), fault("above-peak"), "--limits", limits)
        self.assertEqual(status, 1)
        devices = report["devices"]
        share = {(d["node"], d["settings"]["writes"]): d["share_of_peak"] for d in devices if d["name"] == "Alpha"}
        self.assertAlmostEqual(share[("n1", "normal")], 399.0 / 450, places=6)
        self.assertAlmostEqual(share[("n1", "streaming")], 877.8 / 1000, places=3)
        flags = {(d["node"], d["device"], d["settings"]["writes"]): "; ".join(texts(d)) for d in devices}
        self.assertIn("suspect figure: 2400.00 MiB/ms is above the rated peak 450.00 of Alpha",
                      flags[("n4", 0, "normal")])
        self.assertNotIn("below the floor", flags[("n4", 0, "normal")])
        for node in ("n1", "n2", "n3"):
            self.assertEqual(flags[(node, 1, "normal")], "below the floor: mean 11.97 under 12.50 for Bet?")
            self.assertEqual((flags[(node, 0, "normal")], flags[(node, 0, "streaming")]), ("", ""))

    def test_limits_files_that_are_refused(self):
        folder = self.folder()
        with open(LIMITS_SCHEMA_PATH) as stream:
            schema = json.load(stream)
        cases = [
            ("not JSON", "{", False),
            ("NaN", '{"format_version": 1, "limits": [{"device": "A", "floor_mib_per_ms": NaN}]}', False),
            ("later version", '{"format_version": 2, "limits": []}', True),
            ("device and pattern", '{"format_version": 1, "limits": [{"device": "A", "device_pattern": "A*", '
                                   '"floor_mib_per_ms": 1}]}', True),
            ("no figure", '{"format_version": 1, "limits": [{"device": "A"}]}', True),
            ("unknown field", '{"format_version": 1, "limits": [{"device": "A", "floor": 1}]}', True),
            ("floor as text", '{"format_version": 1, "limits": [{"device": "A", "floor_mib_per_ms": "1"}]}', True),
            ("floor above peak", '{"format_version": 1, "limits": [{"device": "A", "floor_mib_per_ms": 5, '
                                 '"peak_mib_per_ms": 4}]}', False),
        ]
        for name, text, schema_refuses in cases:
            with self.subTest(name):
                path = os.path.join(folder, "limits.json")
                with open(path, "w") as stream:
                    stream.write(text)
                done = run_tool(FLEET, "--limits", path)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("--limits", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                if schema_refuses:
                    self.assertTrue(list(jsonschema.Draft202012Validator(schema).iter_errors(json.loads(text))))

    def test_missing_devices(self):
        folder = self.folder()
        for name in os.listdir(FLEET):
            if name != "n2-p0-d1.jsonl":
                shutil.copy(os.path.join(FLEET, name), folder)
        self.assertEqual(verdict(folder)[0], 0, "without --devices-per-node nothing is expected")
        cases = [
            (["--devices-per-node", "2"], [("n2", 0, 1)]),
            (["--devices-per-node", "2", "--nodes", "n1,n2,n3,n9"], [("n2", 0, 1), ("n9", 0, 0), ("n9", 0, 1)]),
            (["--devices-per-node", "3"], [("n1", 0, 2), ("n2", 0, 1), ("n2", 0, 2), ("n3", 0, 2)]),
            (["--devices-per-node", "1", "--nodes", "n1,n2"], []),
        ]
        for options, missing in cases:
            with self.subTest(options):
                status, report, _ = verdict(folder, *options)
                self.assertEqual(status, 1 if missing else 0)
                self.assertEqual(flagged_places(report), missing)
                for place in missing:
                    self.assertEqual(texts(by_place(report)[place]), ["no record"])

    def test_the_table(self):
        # Every column, one row per record, with --wide.
        done = run_tool(FLEET, fault("slow"), "--wide")
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["node", "p", "d", "device", "settings", "chunks", "mean", "min", "max",
                                            "ratio", "peak", "failed", "n/a", "bad", "words", "exit", "ended",
                                            "started", "record", "flags"])
        slow = [line for line in lines if line.startswith("n4")]
        self.assertEqual(len(slow), 1)
        self.assertEqual(slow[0].split()[:17], ["n4", "0", "0", "Alpha", "normal", "64MiB", "device", "first", "r2-9",
                                                "4", "199.50", "198.00", "202.00", "0.50", "-", "0", "0"])
        self.assertEqual(slow[0].split()[19:22], ["yes", "2026-12-16T09:30:00Z", "slow.jsonl"])
        self.assertIn("slow: mean 199.50", slow[0])
        self.assertEqual(lines[-1], "7 devices, 1 flagged")
        # By default, 80 columns: the place and the main figures, each flag on lines of its own
        # under its row, with its model (the fleet has two) and its record (its file has a name of its own).
        done = run_tool(FLEET, fault("slow"))
        lines = done.stdout.splitlines()
        self.assertLessEqual(max(map(len, lines)), 80, done.stdout)
        self.assertEqual(lines[0].split(), ["device", "chunks", "mean", "ratio", "failed", "n/a", "bad", "words", "exit",
                                            "ended"])
        at = lines.index("n4:0:0       4  199.50   0.50       0    0          0     0  yes")
        self.assertEqual(lines[at + 1:at + 3], ["  Alpha, record slow.jsonl", "  slow: mean 199.50 is 0.50 of its group's "
                                                "median 399.00 (below 0.9 of it and 3"])
        self.assertTrue(lines[at + 3].startswith("    MADs under it"), lines[at + 3])
        self.assertEqual(lines[-1], "7 devices, 1 flagged")
        # Only the flagged rows, the groups and the count of all.
        done = run_tool(FLEET, fault("slow"), "--flagged")
        lines = done.stdout.splitlines()
        self.assertEqual((done.returncode, [line.split()[0] for line in lines[1:lines.index("")]
                                            if not line.startswith(" ")], lines[-1]),
                         (1, ["n4:0:0"], "7 devices, 1 flagged"))
        status, report, _ = verdict(FLEET, "--flagged")
        self.assertEqual((status, report["devices"], report["devices_counted"], report["ok"]), (0, [], 6, True))
        self.assertIn("Alpha [normal writes, 64 MiB chunks, device clock, check first, 2-9 repeats]: "
                      "median 399.00 MiB/ms, MAD 0.00, of 4 finished runs; slow below 359.10",
                      " ".join(line.strip() for line in lines))

    def test_the_bad_words_column_gives_the_flags_count(self):
        # Two mismatches of one word: the end line counts one bad word, as the flag does.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        chunks = [make_fixtures.chunk_record(i, 400.0, loop=1, check="patterns") for i in range(4)]
        tested = [make_fixtures.memory_test_record(chunks[1], test, mismatches=1, bits=(3,))
                  for test in ("address", "random")]
        end = make_fixtures.long_end(chunks, exit_status=3, reason="memory fault", memory_faults=2,
                                     memory_fault_chunks=1)
        end.update(memory_fault_words=1, memory_fault_words_exact=True, transient_fault_words=0)
        write_run(folder, "n4-p0-d0.jsonl", make_fixtures.device_run("n4", 0, chunks=chunks[:2] + tested + chunks[2:],
                                                                    check="patterns", loops=1, end=end))
        for wide in ([], ["--wide"]):
            with self.subTest(wide=wide):
                lines = run_tool(folder, *wide).stdout.splitlines()
                column = lines[0].index("bad words") + len("bad words")
                self.assertEqual(lines[1][:column].split()[-1], "1", lines)
                self.assertIn("memory fault: 1 bad word in 1 chunk (read wrong 2 times", " ".join(lines))

    def test_usage_errors_and_empty_folders(self):
        empty = self.folder()
        cases = [
            ([os.path.join(empty, "nowhere")], 2),
            ([FLEET, "--share", "0"], 2),
            ([FLEET, "--share", "1.5"], 2),
            ([FLEET, "--share", "nine"], 2),
            ([FLEET, "--mads", "nan"], 2),
            ([FLEET, "--devices-per-node", "0"], 2),
            ([FLEET, "--nodes", "n1"], 2),
            ([FLEET, "--plot", ""], 2),
            ([FLEET, "--prometheus", ""], 2),
            ([FLEET, "--limits", os.path.join(empty, "nowhere.json")], 2),
            ([FLEET, "--plot-device", "n1:0:0"], 2),
            ([FLEET, "--plot", os.path.join(empty, "x.png"), "--plot-device", "n1-0-0"], 2),
            ([FLEET, "--plot", os.path.join(empty, "x.png"), "--plot-device", "n7:0:0"], 2),
            ([], 2),
            ([empty], 1),
        ]
        for args, status in cases:
            with self.subTest(args):
                done = run_tool(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(os.listdir(empty), [])


class ManualTest(unittest.TestCase):
    def test_the_manual_page_renders_and_names_every_option(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        page = subprocess.run(["man", "--warnings", "-l", os.path.join(ROOT, "docs", "drovantis-fleet.1")],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8", MANPAGER="cat"))
        self.assertEqual((page.returncode, page.stderr), (0, ""))
        options = set(re.findall(r"--[a-z][a-z-]*[a-z]", run_tool("--help").stdout))
        self.assertGreater(len(options), 10)
        for option in sorted(options - {"--help"}):
            self.assertIn(option, page.stdout.replace("\u2010", "-"))


def mutated(text, line_kind, change, occurrence=0):
    """The record with the `occurrence`-th line of `line_kind` rewritten by change(line text)."""
    lines = text.splitlines(keepends=True)
    seen = 0
    for number, line in enumerate(lines):
        if line.startswith('{"record":"%s"' % line_kind):
            if seen == occurrence:
                lines[number] = change(line)
                break
            seen += 1
    return "".join(lines)


def field(key, value, occurrence=0):
    """A change that sets one field of a line to the raw JSON text `value`."""
    def change(line):
        item = json.loads(line)
        marker = "@@%s@@" % key
        target = item
        for part in key.split(".")[:-1]:
            target = target[part]
        target[key.split(".")[-1]] = marker
        return json.dumps(item, separators=(",", ":")).replace('"%s"' % marker, value) + "\n"
    return change


class HostileRecordTest(unittest.TestCase):
    """Whoever writes one record must not crash the report, hide a slow device or reach the terminal."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        copy_into(self.folder, FLEET, fault("slow"))
        with open(os.path.join(FLEET, "n1-p0-d0.jsonl")) as stream:
            self.base = stream.read().replace('"host":"n1"', '"host":"n5"')

    def plant(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8", errors="surrogatepass") as stream:
            stream.write(text)
        return path

    def test_hostile_records_are_problem_rows(self):
        deep = "[" * 200000 + "]" * 200000
        cases = [
            ("NaN speed", mutated(self.base, "chunk", field("speed_mib_per_ms", "NaN"), 2), "NaN"),
            ("Infinity speed", mutated(self.base, "chunk", field("speed_mib_per_ms", "Infinity"), 1), "Infinity"),
            ("huge speed", mutated(self.base, "chunk", field("speed_mib_per_ms", "1" + "0" * 400), 2), "digits"),
            ("speed true", mutated(self.base, "chunk", field("speed_mib_per_ms", "true"), 2),
             "speed_mib_per_ms must be a number"),
            ("speed twice", mutated(self.base, "chunk", lambda l: l[:-2] + ',"speed_mib_per_ms":9e9}\n', 2),
             "given twice"),
            ("name a list", mutated(self.base, "device", field("name", '["Alpha"]')), "name must be a text"),
            ("name a number", mutated(self.base, "device", field("name", "7")), "name must be a text"),
            ("lone surrogate", mutated(self.base, "device", field("name", '"\\ud800"')), "surrogate"),
            ("platform index as text", mutated(self.base, "device", field("platform_index", '"0"')),
             "platform_index must be an integer"),
            ("reason a list", mutated(self.base, "end", field("reason", '["x"]')), "reason must be a text"),
            ("options as text", mutated(self.base, "run", field("options", '"abc"')), "options must be an object"),
            ("exit status false", mutated(self.base, "end", field("exit_status", "false")),
             "exit_status must be an integer"),
            ("format_version true", mutated(self.base, "run", field("format_version", "true")),
             "format_version must be an integer"),
            ("deep nesting", mutated(self.base, "chunk", lambda l: deep + "\n", 1), "nested deeper"),
            ("not UTF-8", None, "not UTF-8"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                if text is None:
                    path = os.path.join(self.folder, "n5-p0-d0.jsonl")
                    with open(path, "wb") as stream:
                        stream.write(mutated(self.base, "device", field("name", '"Alpha"')).encode()
                                     .replace(b'"Alpha"', b'"Al\xffpha"'))
                else:
                    path = self.plant("n5-p0-d0.jsonl", text)
                status, report, stderr = verdict(self.folder)
                self.assertEqual(status, 1)
                self.assertNotIn("Traceback", stderr)
                row = [d for d in report["devices"] if d["file"] == path]
                self.assertEqual(len(row), 1)
                self.assertIn(reason, "; ".join(texts(row[0])))
                self.assertEqual(row[0]["record_status"], "problem")
                # The slow device is still flagged, and nobody else is.
                self.assertEqual(flagged_places(report), sorted([("n4", 0, 0), (row[0]["node"], row[0]["platform"],
                                                                                row[0]["device"])]))
                self.assertIn("slow: mean 199.50", "; ".join(texts(by_place(report)[("n4", 0, 0)])))
                os.remove(path)

    def test_files_that_are_no_records_end_promptly(self):
        os.mkfifo(os.path.join(self.folder, "fifo.jsonl"))
        os.symlink("/dev/zero", os.path.join(self.folder, "zero.jsonl"))
        os.symlink(os.path.join(FLEET, "n1-p0-d0.jsonl"), os.path.join(self.folder, "link.jsonl"))
        started = time.monotonic()
        status, report, stderr = verdict(self.folder)
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(status, 2, "a file that could not be read at all")
        rows = {os.path.basename(d["file"]): "; ".join(texts(d)) for d in report["devices"] if d["file"]}
        self.assertIn("is not a regular file", rows["fifo.jsonl"])
        self.assertIn("is a symbolic link: not followed", rows["zero.jsonl"])
        self.assertIn("is a symbolic link: not followed", rows["link.jsonl"])
        self.assertIn("fifo.jsonl", stderr)
        # A file name that is not UTF-8 is printed and written escaped.
        for name in ("fifo.jsonl", "zero.jsonl", "link.jsonl"):
            os.remove(os.path.join(self.folder, name))
        odd = os.path.join(os.fsencode(self.folder), b"n\xff-p0-d0.jsonl")
        shutil.copy(os.path.join(FLEET, "n1-p0-d0.jsonl"), odd)
        status, report, _ = verdict(self.folder)
        self.assertIn(os.path.join(self.folder, "n\\xff-p0-d0.jsonl"), [d["file"] for d in report["devices"]])
        done = run_tool(self.folder)
        self.assertEqual((done.returncode, done.stderr), (1, ""))
        os.remove(odd)
        # A line beyond the reader's cap is a problem of that record, found without holding it.
        self.plant("n5-p0-d0.jsonl", mutated(self.base, "chunk", lambda l: l[:-2] + ',"x":"' + "y" * (9 << 20)
                                              + '"}\n', 1))
        status, report, _ = verdict(self.folder)
        self.assertEqual(status, 1)
        self.assertIn("line 8: the line is longer than the cap of 8 MiB",
                      "; ".join(texts(by_place(report)[("n5", 0, 0)])))
        # A record over the size cap is refused whole; the option raises the cap.
        status, report, _ = verdict(FLEET, "--max-record-bytes", "1000")
        self.assertEqual(status, 2)
        self.assertIn("more than the cap of 1000 bytes", texts(report["devices"][0])[0])

    def test_control_characters_never_reach_the_terminal(self):
        forged = "n3\r\x1b[2K\x1b[1A\x1b[2Kn3"
        self.plant("n5-p0-d0.jsonl", mutated(self.base, "run", field("host", json.dumps(forged)))
                   .replace('"name":"Alpha"', '"name":"Alpha\\u009b\\u202e"'))
        done = run_tool(self.folder)
        self.assertEqual(done.returncode, 1)
        for character in "\r\x1b\x9b\u202e":
            self.assertNotIn(character, done.stdout)
        self.assertIn("n3\\r\\x1b[2K\\x1b[1A\\x1b[2Kn3", done.stdout)
        # The verdict escapes nothing (it is JSON) but holds no NaN even from a NaN record.
        self.plant("n6-p0-d0.jsonl", mutated(self.base, "chunk", field("speed_mib_per_ms", "NaN"), 1))
        status, report, _ = verdict(self.folder)
        self.assertIn(forged, [d["node"] for d in report["devices"]])


class PrometheusTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_metrics_pass_promtool(self):
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed (Debian's prometheus package)")
        target = os.path.join(self.folder, "drovantis.prom")
        done = run_tool(FLEET, fault("slow"), fault("memory-fault"), fault("cut-off"), fault("later-version"),
                        "--prometheus", target)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(target) as stream:
            text = stream.read()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        samples = {line.rsplit(" ", 1)[0]: line.rsplit(" ", 1)[1] for line in text.splitlines()
                   if not line.startswith("#")}
        slow = [k for k in samples if k.startswith("drovantis_flagged{") and 'file="slow.jsonl"' in k]
        self.assertEqual([samples[k] for k in slow], ["1"])
        faults = [v for k, v in samples.items() if k.startswith("drovantis_memory_faults{")
                  and 'file="memory-fault.jsonl"' in k]
        self.assertEqual(faults, ["6"])
        healthy = [v for k, v in samples.items() if k.startswith("drovantis_write_speed_mean_bytes_per_second{")
                   and 'node="n1",platform="0",device="0"' in k]
        self.assertEqual(healthy, [repr(399.0 * 2 ** 20 * 1000)])
        self.assertEqual(os.listdir(self.folder), ["drovantis.prom"], "no temporary file is left")

    def test_a_scrape_never_sees_half_a_file(self):
        records = os.path.join(self.folder, "records")
        subprocess.run([sys.executable, GENERATOR, "--template", os.path.join(FLEET, "n1-p0-d0.jsonl"),
                        "--out", records, "--devices", "1500", "--chunks", "2"], check=True, timeout=120)
        metrics = os.path.join(self.folder, "metrics")
        os.mkdir(metrics)
        target = os.path.join(metrics, "drovantis.prom")
        with open(target, "w") as stream:
            stream.write("# old\n")
        seen, stop = [], threading.Event()

        def scrape():
            while not stop.is_set():
                with open(target) as stream:
                    seen.append(stream.read())

        scraper = threading.Thread(target=scrape)
        scraper.start()
        try:
            for _ in range(3):
                run_tool(records, "--prometheus", target)
        finally:
            stop.set()
            scraper.join()
        with open(target) as stream:
            final = stream.read()
        self.assertGreater(len(final), 1 << 20)
        self.assertGreater(len(seen), 10)

        def without_time(text):    # each run stamps the time it wrote the file
            return re.sub(r"\ndrovantis_report_time_seconds [0-9.e+]+\n", "\n", text)
        self.assertRegex(final, r"\ndrovantis_report_time_seconds [0-9.e+]+\n$")
        self.assertEqual({without_time(text) for text in seen} - {"# old\n", without_time(final)}, set(),
                         "a scrape saw a partial file")
        self.assertEqual(os.listdir(metrics), ["drovantis.prom"])


class ScaleTest(unittest.TestCase):
    def test_a_generated_fleet_is_read_in_parallel_and_flags_what_was_planted(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        subprocess.run([sys.executable, GENERATOR, "--template", os.path.join(FLEET, "n1-p0-d0.jsonl"),
                        "--out", folder, "--devices", "2000", "--chunks", "40"], check=True, timeout=120)
        with open(os.path.join(folder, "expected.json")) as stream:
            expected = json.load(stream)
        status, report, _ = verdict(folder, "--jobs", "2")
        self.assertEqual(status, 1)
        flagged = {os.path.basename(d["file"]): "; ".join(texts(d)) for d in report["devices"] if d["flags"]}
        planted = expected["slow"] + expected["slow_region"] + expected["false_chunk"]
        self.assertEqual(sorted(flagged), sorted(planted))
        for name in expected["slow"]:
            self.assertIn("slow: mean", flagged[name])
        for name in expected["slow_region"]:
            self.assertRegex(flagged[name], r"slow region [0-9]+-[0-9]+ MiB at 0\.[45][0-9] of the device's median")
        for name in expected["false_chunk"]:
            self.assertIn("1 failed check", flagged[name])
        self.assertEqual(len(report["devices"]), 2000)


class PlotTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_fleet_chart_fits_one_screen(self):
        records = os.path.join(self.folder, "records")
        subprocess.run([sys.executable, GENERATOR, "--template", os.path.join(FLEET, "n1-p0-d0.jsonl"),
                        "--out", records, "--devices", "1000", "--chunks", "4"], check=True, timeout=120)
        cases = [("ten", [FLEET, fault("slow"), fault("memory-fault"), FIXTURE("streaming")]), ("thousand", [records])]
        for name, paths in cases:
            with self.subTest(name):
                chart = os.path.join(self.folder, name + ".png")
                done = run_tool(*paths, "--plot", chart)
                self.assertEqual(done.returncode, 1, done.stderr)
                width, height = png_size(chart)
                self.assertLessEqual((width, height), (1920, 1080))
                self.assertLessEqual(height, 1080)

    def test_one_devices_chunk_map(self):
        chart = os.path.join(self.folder, "device.png")
        done = run_tool(FLEET, fault("slow-region"), "--plot", chart, "--plot-device", "n4:0:0")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertLessEqual(png_size(chart), (1920, 1080))

    def test_backticks_run_nothing(self):
        # gnuplot runs `...` inside double-quoted strings: a host, a name, the chart's folder
        # and its name carry one each, and none may run. (A folder name holds no slash: the
        # command names the canary through the environment.)
        canary = os.path.join(self.folder, "canary")
        command = "`touch $FLEET_CANARY`"
        records = os.path.join(self.folder, "rec" + command)
        os.mkdir(records)
        with open(os.path.join(FLEET, "n1-p0-d0.jsonl")) as stream:
            text = stream.read()
        text = text.replace('"host":"n1"', '"host":"n1 %s"' % command)
        # A NUL, an escape sequence and a quote in the name must not break the chart either.
        text = text.replace('"name":"Alpha"', '"name":"Evil %s \\u0000\\u001b[2J\\" dev"' % command)
        with open(os.path.join(records, "n1-p0-d0.jsonl"), "w") as stream:
            stream.write(text)
        for extra in ([], ["--plot-device", "n1 %s:0:0" % command]):
            with self.subTest(extra):
                chart = os.path.join(records, "fleet%s.png" % command)
                done = run_tool(records, "--plot", chart, *extra, env={"FLEET_CANARY": canary})
                self.assertEqual(done.returncode, 0, done.stderr)
                png_size(chart)
                self.assertFalse(os.path.exists(canary))
        # The same command does run where a shell sees it: the canary is a real one.
        subprocess.run("echo %s" % command, shell=True, env=dict(os.environ, FLEET_CANARY=canary), check=True,
                       capture_output=True)
        self.assertTrue(os.path.exists(canary))

    def test_no_gnuplot_no_chart(self):
        chart = os.path.join(self.folder, "fleet.png")
        done = run_tool(FLEET, "--plot", chart, env={"GNUPLOT": os.path.join(self.folder, "no-gnuplot")})
        self.assertEqual(done.returncode, 2)
        self.assertIn("gnuplot not found", done.stderr)
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()


def write_run(folder, name, records):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(make_fixtures.lines(records))
    return path


def spread_chunks(count, base, spread, planted=()):
    """`count` chunks at base x (1 + a deterministic spread within +-spread); `planted` maps an
    index to the factor of that chunk instead."""
    planted = dict(planted)
    factors = [planted.get(i, 1.0 + spread * (((i * 7919) % 101) / 50.0 - 1.0)) for i in range(count)]
    return [make_fixtures.chunk_record(i, round(base * f, 4)) for i, f in enumerate(factors)]


def launches_spread(chunks, indices, fastest_over_speed):
    """The chunks with their fastest launch at that many times their speed (the mean of their launches)."""
    for i in indices:
        chunk = chunks[i]
        chunk["fastest_launch_mib_per_ms"] = round(chunk["speed_mib_per_ms"] * fastest_over_speed, 4)
        chunk["duration_ns"]["min"] = chunk["duration_ns"]["mean"] / fastest_over_speed
    return chunks


class SlowRegionTest(unittest.TestCase):
    """A slow region is below 0.8 of the device's median, beyond its own spread of chunks, and
    beyond the spread of its own launches."""

    def test_regions_against_the_devices_own_spread(self):
        cases = [
            # name, chunks, regions expected as (MiB start, MiB end)
            # One repeat on a busy machine: +-40%, with three chunks in a row at 0.62-0.70 of the
            # median, which a fixed share alone would call a region.
            ("noisy one-repeat record", spread_chunks(640, 400.0, 0.4, {100: 0.62, 101: 0.66, 102: 0.70}), []),
            # A quiet record (+-0.5%) with chunks 200-231 a fifth slower (and a hair more).
            ("quiet record, 20% drop over 32 chunks",
             spread_chunks(640, 400.0, 0.005, {i: 0.8 - 0.0001 * (i % 7) for i in range(200, 232)}),
             [(200 * 64, 232 * 64)]),
            # The same drop, whose launches spread widely: each chunk's fastest launch at 1.5 times
            # its speed, back above the median. Its chunks' speeds are the launches' noise.
            ("quiet record, 20% drop, its launches spread widely",
             launches_spread(spread_chunks(640, 400.0, 0.005, {i: 0.8 - 0.0001 * (i % 7) for i in range(200, 232)}),
                             range(200, 232), 1.5), []),
            # The same drop of 15%: beyond the spread, but not below 0.8 of the median.
            ("quiet record, 15% drop", spread_chunks(640, 400.0, 0.005, {i: 0.85 for i in range(200, 232)}), []),
            # A single slow chunk is no region.
            ("quiet record, one chunk at 0.5", spread_chunks(64, 400.0, 0.005, {9: 0.5}), []),
        ]
        for name, chunks, expected in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder)
                write_run(folder, "r1-p0-d0.jsonl", make_fixtures.device_run("r1", 0, chunks=chunks))
                status, report, _ = verdict(folder)
                flags = [f for f in report["devices"][0]["flags"] if f["kind"] == "slow_region"]
                self.assertEqual([(f["mib_start"], f["mib_end"]) for f in flags], expected, texts(report["devices"][0]))
                self.assertEqual(status, 1 if expected else 0)
                for flag in flags:
                    # Both numbers of the rule, in the flag and in its text.
                    self.assertLess(flag["ratio_to_device_median"], 0.8)
                    self.assertGreater(flag["mads_below"], 3)
                    self.assertEqual((flag["share"], flag["mads"], flag["chunks"]), (0.8, 3.0, 32))
                    # ... and beyond its own launches' spread: fastest launches 1/0.98 of the speed.
                    self.assertAlmostEqual(flag["launch_spread_mib_per_ms"], 0.8 * 400 * (1 / 0.98 - 1), delta=0.1)
                    self.assertAlmostEqual(flag["launch_spreads_below"],
                                           (flag["device_median"] * (1 - flag["ratio_to_device_median"]))
                                           / flag["launch_spread_mib_per_ms"], places=6)
                    self.assertGreater(flag["launch_spreads_below"], 1)
                    self.assertIn("at %.2f of the device's median, %.1f MADs below it"
                                  % (flag["ratio_to_device_median"], flag["mads_below"]), flag["text"])

    def test_a_region_needs_as_many_chunks_as_region_chunks_says_and_no_more(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        drop = spread_chunks(640, 400.0, 0.005, {i: 0.8 - 0.0001 * (i % 7) for i in range(200, 232)})
        write_run(folder, "r1-p0-d0.jsonl", make_fixtures.device_run("r1", 0, chunks=drop))
        for fewest, expected in ((32, [(200 * 64, 232 * 64)]), (33, [])):
            with self.subTest(region_chunks=fewest):
                _, report, _ = verdict(folder, "--region-chunks", str(fewest))
                flags = [f for f in report["devices"][0]["flags"] if f["kind"] == "slow_region"]
                self.assertEqual([(f["mib_start"], f["mib_end"]) for f in flags], expected)


class FailClosedTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_outputs_that_are_not_regular_files_are_refused_before_the_report(self):
        import stat as stat_module
        device = os.path.join(self.folder, "full")
        os.mknod(device, 0o666 | stat_module.S_IFCHR, os.makedev(1, 7))   # what /dev/full is, in a scratch folder
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        link = os.path.join(self.folder, "stdout")
        os.symlink("/proc/self/fd/1", link)
        sub = os.path.join(self.folder, "sub")
        os.mkdir(sub)
        cases = [(device, "is a character device, not a regular file"), (fifo, "is a FIFO, not a regular file"),
                 (link, "is a symbolic link, not a regular file"), (sub, "is a folder, not a regular file"),
                 (os.path.join(self.folder, "nowhere", "x"), "no such directory")]
        for option in ("--prometheus", "--plot", "--html"):
            for target, reason in cases:
                with self.subTest(option=option, target=os.path.basename(target)):
                    started = time.monotonic()
                    done = run_tool(FLEET, option, target)
                    self.assertLess(time.monotonic() - started, 60)
                    self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
        self.assertTrue(stat_module.S_ISCHR(os.lstat(device).st_mode))
        self.assertTrue(stat_module.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.readlink(link), "/proc/self/fd/1")
        self.assertEqual(sorted(os.listdir(self.folder)), ["fifo", "full", "stdout", "sub"])

    def test_limits_on_a_fifo_is_refused_not_waited_on(self):
        fifo = os.path.join(self.folder, "limits.json")
        os.mkfifo(fifo)
        done = run_tool(FLEET, "--limits", fifo)
        self.assertEqual(done.returncode, 2)
        self.assertIn("not a regular file", done.stderr)

    def test_huge_figures_are_a_problem_row_never_a_traceback(self):
        # The reader refuses a figure no device could measure, naming its field; the report
        # goes on with the device as a problem row.
        huge = [make_fixtures.chunk_record(i, 1.7e308) for i in range(4)]
        records = make_fixtures.device_run("h1", 0, chunks=huge)
        records[-1]["speed_mean_mib_per_ms"] = 1.7e308      # what drovantis's own mean of them is
        write_run(self.folder, "h1-p0-d0.jsonl", records)
        one = spread_chunks(4, 400.0, 0.01, {2: 1.5e308 / 400.0})
        write_run(self.folder, "h2-p0-d0.jsonl", make_fixtures.device_run("h2", 0, chunks=one))
        status, report, _ = verdict(self.folder)
        self.assertEqual(status, 1)
        rows = by_place(report)
        self.assertEqual(rows[("h1", 0, 0)]["speed_mean_mib_per_ms"], None)
        self.assertEqual(rows[("h1", 0, 0)]["flags"][0]["kind"], "unreadable")
        self.assertIn("is implausible", rows[("h1", 0, 0)]["flags"][0]["text"])
        self.assertEqual(rows[("h2", 0, 0)]["flags"][0]["kind"], "unreadable")
        self.assertIn("is implausible", rows[("h2", 0, 0)]["flags"][0]["text"])
        table_run = run_tool(self.folder)
        self.assertEqual(table_run.returncode, 1, table_run.stderr)
        self.assertNotIn("Traceback", table_run.stderr)
        if shutil.which("gnuplot"):
            chart = os.path.join(self.folder, "h2.png")
            drawn = run_tool(self.folder, "--plot", chart, "--plot-device", "h2:0:0")
            self.assertNotIn("Traceback", drawn.stderr)
            self.assertIn(drawn.returncode, (1, 2), drawn.stderr)

    def test_integers_at_the_readers_edges_never_a_traceback(self):
        # The reader takes an index, a MiB bound or a loop up to 2**53 and any other integer up
        # to 2**63-1, and refuses more; whatever it takes, every output holds (sums of counts
        # capped), and what it refuses is a problem row.
        def chunk(field, value):
            return lambda lines: [r for r in lines if r["record"] == "chunk"][-1].update({field: value})

        def end(field, value):
            return lambda lines: lines[-1].update({field: value})

        def platform(value):
            def change(lines):
                for line in lines:
                    if line["record"] == "device":
                        line["platform_index"] = value
                    elif line["record"] == "platform":
                        line["index"] = value
            return change

        def memory_tests(mismatches):
            def change(lines):
                first = next(r for r in lines if r["record"] == "chunk")
                at = lines.index(first) + 1
                for test in ("address", "walking-ones"):
                    lines.insert(at, make_fixtures.memory_test_record(first, test, mismatches=mismatches, bits=(3,)))
            return change

        place, count = 2 ** 53, 2 ** 63 - 1
        cases = [("chunk %s" % field, chunk(field, value), value == place)
                 for field in ("index", "mib_start", "mib_end", "loop") for value in (place, place + 1, 2 ** 63)]
        cases += [("platform index", platform(value), value == place) for value in (place, 2 ** 63)]
        cases += [("end %s" % field, end(field, value), value == count)
                  for field in ("memory_faults", "exit_status", "memory_fault_words") for value in (count, 2 ** 63)]
        cases += [("two memory tests of 2**63-1 mismatches", memory_tests(count), True)]
        for name, change, taken in cases:
            with self.subTest(name, taken=taken):
                folder = tempfile.mkdtemp(dir=self.folder)
                lines = make_fixtures.device_run("e1", 0)
                change(lines)
                write_run(folder, "e1-p0-d0.jsonl", lines)
                done = run_tool(folder, "--json", "--html", os.path.join(folder, "page.html"), "--history",
                                os.path.join(folder, "history.sqlite"), "--prometheus", os.path.join(folder, "m.prom"))
                self.assertNotIn("Traceback", done.stderr)
                self.assertIn(done.returncode, (0, 1), done.stderr)
                device = json.loads(done.stdout)["devices"][0]
                kinds = [f["kind"] for f in device["flags"]]
                if taken:
                    self.assertNotIn("unreadable", kinds)
                else:
                    self.assertIn("unreadable", kinds)
                    self.assertIn("is implausible", device["flags"][kinds.index("unreadable")]["text"])
                if "memory tests" in name:
                    self.assertEqual(device["memory_faults"], count)
                for output in ("page.html", "history.sqlite", "m.prom"):
                    self.assertTrue(os.path.isfile(os.path.join(folder, output)), output)

    def test_one_name_for_a_device(self):
        # NODE:P:D, or the record file's name, picks the same device for its chart.
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        for name in ("n1:0:1", "n1-p0-d1.jsonl", os.path.join(FLEET, "n1-p0-d1.jsonl")):
            with self.subTest(name):
                chart = os.path.join(self.folder, "one.png")
                done = run_tool(FLEET, "--plot", chart, "--plot-device", name)
                self.assertEqual(done.returncode, 0, done.stderr)
                os.remove(chart)
        status, report, _ = verdict(FLEET)
        self.assertEqual(by_place(report)[("n1", 0, 1)]["label"], "n1:0:1")


class RunsOverTimeTest(unittest.TestCase):
    def test_two_folders_are_two_runs_and_the_metrics_export_the_newest(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        early, late = os.path.join(scratch, "run1"), os.path.join(scratch, "run2")
        os.mkdir(early)
        os.mkdir(late)
        write_run(early, "q1-p0-d0.jsonl", make_fixtures.device_run("q1", 0))
        faulty = make_fixtures.device_run("q1", 0)
        faulty[0]["start_time"] = "2026-12-17T01:00:00Z"
        faulty[-1] = dict(faulty[-1], exit_status=3, reason="memory fault: chunk 1",
                          memory_faults=2, memory_fault_chunks=1)
        # Newest first on the command line: the start time decides, not the order.
        write_run(late, "q1-p0-d0.jsonl", faulty)
        status, report, _ = verdict(late, early)
        self.assertEqual(status, 1)
        self.assertEqual([(d["start_time"], [f["kind"] for f in d["flags"]]) for d in report["devices"]],
                         [("2026-12-16T09:30:00Z", []), ("2026-12-17T01:00:00Z", ["exit_status", "memory_fault"])])
        target = os.path.join(scratch, "m.prom")
        done = run_tool(late, early, "--prometheus", target)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(target) as stream:
            samples = [line for line in stream.read().splitlines() if not line.startswith("#")]
        by_name = {}
        for line in samples:
            by_name.setdefault(line.split("{")[0].split(" ")[0], []).append(line)
        self.assertEqual([line.rsplit(" ", 1)[1] for line in by_name["drovantis_memory_faults"]], ["2"])
        self.assertEqual([line.rsplit(" ", 1)[1] for line in by_name["drovantis_flagged"]], ["1"])
        self.assertEqual(sorted(re.search(r'kind="([a-z_]+)"', line).group(1) for line in by_name["drovantis_flag"]),
                         ["exit_status", "memory_fault"])
        self.assertEqual(len(by_name["drovantis_ratio_to_group_median"]), 1)
        self.assertNotIn("drovantis_drift", by_name)      # a run of one loop has no drift
        self.assertAlmostEqual(float(by_name["drovantis_report_time_seconds"][0].split()[1]), time.time(), delta=300)

    def test_a_quote_in_a_device_name_passes_promtool(self):
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed (Debian's prometheus package)")
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        records = make_fixtures.device_run("n\"9", 0)
        records[2]["name"] = 'Alpha "Pro" \\ 2'
        write_run(scratch, "quoted-p0-d0.jsonl", records)
        target = os.path.join(scratch, "m.prom")
        done = run_tool(scratch, "--prometheus", target)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(target) as stream:
            text = stream.read()
        self.assertIn('node="n\\"9"', text)
        self.assertIn('model="Alpha \\"Pro\\" \\\\\\\\ 2"', text)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


class PageOptionTest(unittest.TestCase):
    def test_html_gets_the_json_report_with_each_devices_chunks_and_group(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        target = os.path.join(scratch, "fleet.html")
        done = run_tool(FLEET, fault("slow-region"), fault("memory-fault"), fault("cut-off"), "--html", target)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(target, encoding="utf-8") as stream:
            text = stream.read()
        data = json.loads(re.search(r'<script type="application/json" id="fleet-data">(.*?)</script>', text,
                                    re.S).group(1))
        _, report, _ = verdict(FLEET, fault("slow-region"), fault("memory-fault"), fault("cut-off"))
        self.assertEqual([d["file"] for d in data["devices"]], [d["file"] for d in report["devices"]])
        # Every device's chunks, as many as the report counts, and its group by the report's groups.
        self.assertEqual([m["n"] for m in data["chunk_maps"]], [d["chunks"] for d in report["devices"]])
        groups = {(g["name"], g["settings"]["check"]): n for n, g in enumerate(report["groups"])}
        self.assertEqual([d["group"] for d in data["devices"]],
                         [groups.get((d["name"], d["settings"]["check"])) if d["ratio_to_group_median"] is not None
                          else None for d in report["devices"]])
        faulty = [m for m, d in zip(data["chunk_maps"], report["devices"]) if d["memory_faults"]][0]
        self.assertEqual(faulty["faults"], [[2, 6]])
        region = [d for d in data["devices"] if d["regions"]][0]
        self.assertEqual(region["regions"][0][1:3], [256, 512])
        self.assertEqual(sorted({f[0] for d in data["devices"] for f in d["flags"]}),
                         ["cut_off", "duplicate", "exit_status", "memory_fault", "slow_region"])

    def test_html_at_a_link_to_a_page_is_refused_and_the_page_left_as_it_is(self):
        # No link is followed (tools/drovantis/files.py): a web server's link points at the page instead.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        real = os.path.join(scratch, "real.html")
        with open(real, "w") as stream:
            stream.write("old")
        link = os.path.join(scratch, "fleet.html")
        os.symlink(real, link)
        done = run_tool(FLEET, "--html", link)
        self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
        self.assertIn("fleet.html is a symbolic link, not a regular file: not replaced", done.stderr)
        self.assertEqual(os.readlink(link), real)
        with open(real, encoding="utf-8") as stream:
            self.assertEqual(stream.read(), "old")
        self.assertEqual(sorted(os.listdir(scratch)), ["fleet.html", "real.html"])
