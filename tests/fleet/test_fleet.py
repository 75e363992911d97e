"""drovantis-fleet on fixture records, and the record schema against the same fixtures.

The fixtures (fixtures/, written by make_fixtures.py) are a healthy fleet of three nodes
with two device models each, and one file per fault; each test reads the fleet plus at most
one fault, so that a flag is seen on its own.
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema

import make_fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
SCHEMA_PATH = os.path.join(ROOT, "docs", "record.schema.json")
FLEET = os.path.join(make_fixtures.FIXTURES, "fleet")
FAULTS = os.path.join(make_fixtures.FIXTURES, "faults")


def fault(name):
    return os.path.join(FAULTS, name + ".jsonl")


def run_tool(*args, env=None):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **(env or {})))


def verdict(*args):
    done = run_tool("--json", *args)
    return done.returncode, json.loads(done.stdout), done.stderr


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
        for path, text in make_fixtures.cases().items():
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
        self.assertEqual(kinds, {"run", "platform", "device", "build", "allocation", "chunk", "check", "end"})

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


class FleetReportTest(unittest.TestCase):
    def test_a_healthy_fleet_of_two_models_passes(self):
        status, report, _ = verdict(FLEET)
        self.assertEqual(status, 0)
        self.assertEqual(len(report["devices"]), 6)
        self.assertEqual([d["flags"] for d in report["devices"]], [[]] * 6)
        # Beta runs at a thirtieth of Alpha: compared with its own model it is not slow.
        self.assertEqual(sorted(report["models"]), ["Alpha", "Beta"])
        beta = by_place(report)[("n2", 0, 1)]
        self.assertEqual((beta["name"], beta["chunks"], beta["failed_checks"], beta["exit_status"], beta["ended"]),
                         ("Beta", 4, 0, 0, True))
        self.assertAlmostEqual(beta["speed_mean_mib_per_ms"], 11.97, places=2)
        self.assertEqual((beta["speed_min_mib_per_ms"], beta["speed_max_mib_per_ms"]), (11.88, 12.12))

    def test_each_fault_flags_its_device_alone(self):
        cases = [
            ("slow", ("n4", 0, 0), "slow: mean 199.50 below 0.9 of the Alpha median 399.00"),
            ("false-chunk", ("n4", 0, 0), "1 failed check"),
            ("false-chunk", ("n4", 0, 0), "exit status 2: 1 of 4 chunks read back FALSE"),
            ("check-mismatch", ("n4", 0, 0), "1 failed check"),
            ("na-chunk", ("n4", 0, 0), "1 n/a chunk"),
            ("cut-off", ("n4", 0, 0), "cut off: no end line"),
            ("torn-line", ("n4", 0, 1), "cut off inside its last line"),
            ("selection-error", ("n4", 0, 5), "exit status 1: no device 5 on platform 0"),
            ("later-version", ("n4", None, None), "later-version.jsonl: format_version 2 is later than 1"),
        ]
        for name, place, flag in cases:
            with self.subTest(name):
                status, report, _ = verdict(FLEET, fault(name))
                self.assertEqual(status, 1)
                devices = by_place(report)
                self.assertEqual(len(devices), 7)
                self.assertIn(flag, "; ".join(devices[place]["flags"]))
                self.assertEqual([p for p, d in devices.items() if d["flags"]], [place])

    def test_what_a_cut_off_record_still_tells(self):
        status, report, _ = verdict(fault("torn-line"))
        device = report["devices"][0]
        self.assertEqual((status, device["ended"], device["exit_status"], device["chunks"]), (1, False, None, 3))

    def test_a_later_format_version_is_named_and_not_read(self):
        done = run_tool(FLEET, fault("later-version"))
        self.assertEqual(done.returncode, 1)
        self.assertIn(fault("later-version"), done.stderr)
        self.assertIn("format_version 2", done.stderr)
        row = [line for line in done.stdout.splitlines() if "later-version" in line]
        self.assertEqual(len(row), 1)
        self.assertNotIn("399", row[0])

    def test_share_sets_how_slow_is_too_slow(self):
        self.assertEqual(verdict(FLEET, fault("slow"), "--share", "0.4")[0], 0)
        self.assertEqual(verdict(FLEET, fault("slow"), "--share", "0.6")[0], 1)

    def test_missing_devices(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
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
                flagged = [p for p, d in by_place(report).items() if d["flags"]]
                self.assertEqual(sorted(flagged), missing)
                for place in missing:
                    self.assertEqual(by_place(report)[place]["flags"], ["no record"])

    def test_the_table(self):
        done = run_tool(FLEET, fault("slow"))
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["node", "p", "d", "device", "chunks", "mean", "min", "max",
                                            "failed", "n/a", "exit", "ended", "flags"])
        slow = [line for line in lines if line.startswith("n4")]
        self.assertEqual(len(slow), 1)
        self.assertEqual(slow[0].split()[:12], ["n4", "0", "0", "Alpha", "4", "199.50", "198.00", "202.00",
                                                "0", "0", "0", "yes"])
        self.assertIn("slow: mean 199.50", slow[0])
        self.assertEqual(lines[-1], "7 devices, 1 flagged")
        self.assertIn("Alpha: median 399.00 MiB/ms over 4 devices", lines)

    def test_usage_errors_and_empty_folders(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        cases = [
            ([os.path.join(empty, "nowhere")], 2),
            ([FLEET, "--share", "0"], 2),
            ([FLEET, "--share", "1.5"], 2),
            ([FLEET, "--share", "nine"], 2),
            ([FLEET, "--devices-per-node", "0"], 2),
            ([FLEET, "--nodes", "n1"], 2),
            ([], 2),
            ([empty], 1),
        ]
        for args, status in cases:
            with self.subTest(args):
                done = run_tool(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr)


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_chart_is_a_png(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        chart = os.path.join(self.folder, "fleet.png")
        done = run_tool(FLEET, fault("false-chunk"), fault("na-chunk"), "--plot", chart)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(chart, "rb") as stream:
            self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")

    def test_no_gnuplot_no_chart(self):
        chart = os.path.join(self.folder, "fleet.png")
        done = run_tool(FLEET, "--plot", chart, env={"GNUPLOT": os.path.join(self.folder, "no-gnuplot")})
        self.assertEqual(done.returncode, 2)
        self.assertIn("gnuplot not found", done.stderr)
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
