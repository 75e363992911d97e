"""The fleet package's rules and figures, on devices made in the test: each rule's flag, its
kind and its numbers, and the map's colour of a device that is not healthy."""

import ast
import math
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import drovantis_records as records  # noqa: E402
import make_fixtures  # noqa: E402
from drovantis import fleet, history, kinds, limits, rules, settings  # noqa: E402
from drovantis.outputs import charts, prometheus  # noqa: E402


def device(node="n1", mean=400.0, **fields):
    d = fleet.Device("/runs/a/%s-p0-d0.jsonl" % node, node=node, platform=0, device=0, name="Alpha",
                     settings=fleet.Settings("normal", 64, "device", "first", "2-9"), status=records.ENDED,
                     exit_status=0, mean=mean, median=mean, low=mean, high=mean, chunks=4, measured=4)
    for key, value in fields.items():
        setattr(d, key, value)
    return d


def peers():
    return [device("p%d" % i, 400.0 + i) for i in range(5)]


class RulesTest(unittest.TestCase):
    def test_each_rule_gives_its_kind_and_numbers(self):
        cases = [
            # name, device, expected [(kind, {number: value})] (numbers checked where given)
            ("healthy", device(), []),
            ("slow", device(mean=200.0), [("slow", {"group_median": 401.5, "share_limit": 0.9, "mads": 3.0})]),
            ("memory fault", device(exit_status=3, reason="memory fault: chunk 2", memory_faults=6, fault_chunks=1,
                                    fault_tests=["address"], failing_bits=[5]),
             [("exit_status", {"exit_status": 3}), ("memory_fault", {"words": 6, "chunks": 1, "bits": [5]})]),
            ("distinct bad words", device(exit_status=3, memory_faults=8, fault_chunks=2, bad_words=3,
                                          transient_words=0),
             [("exit_status", {}), ("memory_fault", {"bad_words": 3, "words": 8, "transient_words": 0})]),
            ("one transient flip", device(exit_status=3, memory_faults=1, fault_chunks=1, bad_words=1,
                                          transient_words=1),
             [("exit_status", {}), ("memory_fault", {"bad_words": 1, "transient_words": 1})]),
            ("failed measurement", device(exit_status=2, false_chunks=1),
             [("failed_measurement", {"exit_status": 2}), ("failed_checks", {"count": 1})]),
            ("cut off", device(status=records.CUT_OFF, torn=True), [("cut_off", {"torn": True})]),
            ("signal", device(ended_by="signal", signal="SIGTERM", exit_status=143, where="chunk 3"),
             [("interrupted", {"signal": "SIGTERM", "where": "chunk 3"})]),
            ("timeout", device(ended_by="timeout", exit_status=2), [("timed_out", {}), ("failed_measurement", {})]),
            ("time limit", device(ended_by="time_limit", loops_done=2), []),
            ("degraded", device(degraded=True, drift=0.8), [("degraded", {"drift": 0.8})]),
            ("n/a and implausible", device(na_chunks=2, implausible=2),
             [("suspect_figure", {"chunks": 2}), ("na_chunks", {"count": 2})]),
            ("unreadable", device(status=records.PROBLEM, problem="line 3: bad", mean=None),
             [("unreadable", {"problem": "line 3: bad"})]),
            ("missing", fleet.Device(None, node="n9", platform=0, device=1, missing=True), [("missing", {})]),
            ("region", device(regions=[fleet.Region(1, 256, 512, 4, 0.62, 9.5)], mad=2.0),
             [("slow_region", {"mib_start": 256, "ratio_to_device_median": 0.62, "mads_below": 9.5})]),
        ]
        for name, d, expected in cases:
            with self.subTest(name):
                rules.judge(peers() + [d], 0.9, 3.0, [])
                self.assertEqual([f.kind for f in d.flags], [kind for kind, _ in expected], [f.text for f in d.flags])
                for flag, (kind, numbers) in zip(d.flags, expected):
                    self.assertIn(kind, rules.KINDS)
                    self.assertEqual({k: flag.numbers.get(k) for k in numbers}, numbers, flag.text)
                    self.assertEqual(flag.as_json()["text"], flag.text)

    def test_all_transient_needs_a_transient_word_and_no_persistent_one(self):
        # (bad words, transient words, what the flag says of them)
        for bad, transient, said in ((1, 1, "all transient"), (2, 1, "1 transient"), (2, 0, "all persistent"),
                                     (0, 0, "all persistent")):
            with self.subTest(bad_words=bad, transient_words=transient):
                d = device(exit_status=3, memory_faults=2, fault_chunks=2, bad_words=bad, transient_words=transient)
                rules.judge(peers() + [d], 0.9, 3.0, [])
                text = [f.text for f in d.flags if f.kind == "memory_fault"][0]
                self.assertIn(", %s)" % said, text)

    def test_a_second_record_is_a_duplicate_only_in_one_folder(self):
        first, again = device(), device()
        again.path = "/runs/a/again.jsonl"
        elsewhere = device()
        elsewhere.path = "/runs/b/n1-p0-d0.jsonl"
        rules.judge(peers() + [first, again, elsewhere], 0.9, 3.0, [])
        self.assertEqual([[f.kind for f in d.flags] for d in (first, again, elsewhere)], [[], ["duplicate"], []])
        self.assertEqual(again.flags[0].numbers, {"first": "n1-p0-d0.jsonl"})

    def test_an_operation_is_a_setting_of_its_own(self):
        # Reads run at other speeds than writes: a device's read and write runs are never one
        # group, a limit is for the operation it names (write when it names none).
        def run(node, mean, operation):
            d = device(node, mean)
            d.settings = fleet.Settings("normal", 64, "device", "first", "2-9", operation)
            return d
        writes = [run("w%d" % i, 400.0, "write") for i in range(5)]
        reads = [run("w%d" % i, 100.0, "read") for i in range(5)]
        groups = rules.judge(writes + reads, 0.9, 3.0, [limits.Limit("Alpha", None, {}, 300.0, None),
                                                        limits.Limit("Alpha", None, {"operation": "read"}, 50.0, None)])
        self.assertEqual(sorted(g.median for g in groups.values()), [100.0, 400.0])
        self.assertEqual([d.flags for d in writes + reads], [[]] * 10, "a floor for writes is no floor for reads")
        for d in writes + reads:
            d.flags = []
        rules.judge(writes + reads, 0.9, 3.0, [limits.Limit("Alpha", None, {"operation": "read"}, 150.0, None)])
        self.assertEqual([d for d in writes + reads if d.flags], reads)
        self.assertEqual({f.kind for d in reads for f in d.flags}, {"below_floor"})
        self.assertEqual(reads[0].settings.short(), "read: normal 64MiB device first r2-9")
        self.assertEqual(writes[0].settings.short(), "normal 64MiB device first r2-9")
        # The metrics: write runs keep their names and labels; every run has its operation's speed.
        text = prometheus.prometheus_text([writes[0], reads[0]], now=0.0)
        samples = [line for line in text.splitlines() if not line.startswith("#")]
        write_names = [line for line in samples if line.startswith("drovantis_write_speed_mean")]
        self.assertEqual(len(write_names), 1)
        self.assertNotIn("operation=", write_names[0])
        speeds = [line for line in samples if line.startswith("drovantis_speed_mean")]
        self.assertEqual(sorted(line.split('operation="')[1].split('"')[0] for line in speeds), ["read", "write"])


WEEK = 7 * 86400
WOBBLE = (0.004, -0.003, 0.001, -0.005, 0.003, -0.001, 0.005, -0.004)    # a run's noise, week by week


def weekly(means, ended="completed"):
    """A device's weekly runs of these means, the last one judged against the others."""
    return [history.Run("card", False, "n1", 0, 0, "Alpha", "normal/64/device/first/2-9/write", float(week * WEEK),
                        mean, mean, mean, 0, 0, 0, ended if week == len(means) - 1 else "completed", None, b"")
            for week, mean in enumerate(means)]


def history_kinds(means, ended="completed"):
    runs = weekly(means, ended)
    verdict = history.own_judgement(runs[-1], [history.past_of(r) for r in runs[:-1]], 0.95, 3.0, 3)
    return verdict, [f.kind for f in verdict.flags]


class TrendRuleTest(unittest.TestCase):
    def test_a_steady_fall_is_declining_and_noise_is_not(self):
        flat = [100 * (1 + WOBBLE[w % 8]) for w in range(12)]
        falling = [100 * 0.99 ** (w + 1) * (1 + WOBBLE[w % 8]) for w in range(8)]
        cases = [  # name, means (oldest first, the judged run last), kinds of flags
            ("flat", flat + flat[:4], []),
            ("1% a week for 8 weeks", flat[:8] + falling, ["own_history", "declining"]),
            ("1% a week for 4 weeks", flat + falling[:4], ["declining"]),
            ("from its first run", falling + [m * 0.92 for m in falling], ["declining"]),
            ("too few runs", (flat + falling)[-11:], []),
            ("rising", flat[:8] + [100 * 1.01 ** (w + 1) for w in range(8)], []),
            ("a steady card's fall of 2%", [100 * (1 + WOBBLE[w % 8] / 20) for w in range(12)]
             + [100 * (1 - 0.0025 * (w + 1)) for w in range(8)], []),
            ("a fall within the noise", [100 * (1 + 5 * WOBBLE[w % 8]) for w in range(8)]
             + [100 * (1 - 0.001 * (w + 1)) * (1 + 5 * WOBBLE[w % 8]) for w in range(8)], []),
            ("a run a little fast in the fall", flat[:8] + falling[:5] + [falling[4] * 1.005] + falling[6:],
             ["own_history", "declining"]),
            ("a step down, the next run", flat + flat[:4] + [90.0], ["own_history", "declining"]),
            ("a step down, four runs on", flat + flat[:4] + [90.0, 90.2, 89.9, 90.1], ["own_history", "declining"]),
            ("a step down after too few runs to know its level", flat + [90.0, 90.2], ["own_history"]),
            ("a steady card's step of 2%", [100 * (1 + WOBBLE[w % 8] / 20) for w in range(16)] + [98.0] * 3, []),
            ("a step up", flat + flat[:4] + [110.0, 110.2], []),
        ]
        for name, means, kinds in cases:
            with self.subTest(name):
                verdict, found = history_kinds(means)
                self.assertEqual(found, kinds)
        verdict, _ = history_kinds(flat[:8] + falling)
        flag = verdict.flags[1]
        self.assertEqual(flag.text, "declining: -0.99%% a week over 8 runs (p %.2g)" % (1 / math.factorial(8)))
        self.assertAlmostEqual(flag.numbers["percent_per_week"], -1.0, delta=0.1)
        self.assertEqual((flag.numbers["runs"], flag.numbers["p_limit"]), (8, history.TREND_P))
        self.assertAlmostEqual(verdict.trend.at(verdict.trend.last), falling[-1], delta=1.0)
        verdict, _ = history_kinds(flat + flat[:4] + [90.0, 90.2])
        self.assertEqual(verdict.flags[1].text, "declining: its last 2 runs 9.9% below the median of the 16 before them")
        self.assertEqual((verdict.trend.fall.runs, verdict.flags[1].numbers["fall_before"]), (2, 16))
        # A run that did not finish is not judged, and has no trend.
        verdict, found = history_kinds(flat[:8] + falling, ended="signal")
        self.assertEqual((found, verdict.trend), ([], None))


class KindsTest(unittest.TestCase):
    def test_one_table_of_kinds_read_by_the_page_the_map_and_the_metrics(self):
        names = [kind.name for kind in kinds.KINDS]
        self.assertEqual(len(names), len(set(names)))
        self.assertEqual(sorted(kind.rank for kind in kinds.KINDS), list(range(len(names))), "every kind ranked once")
        self.assertEqual({kind.healthcheck for kind in kinds.KINDS} - {kinds.DRAIN, kinds.DRAIN_ON_FAILURE,
                                                                      kinds.NOTHING}, set())
        # The page names no kind of its own: it ranks and colours by the report's table.
        with open(os.path.join(ROOT, "tools", "drovantis", "outputs", "page.html"), encoding="utf-8") as stream:
            page = stream.read()
        self.assertEqual([name for name in names if '"%s"' % name in page or "%s:" % name in page], [])
        self.assertEqual(charts.UNHEALTHY, kinds.SEVERE)
        with self.assertRaises(ValueError):
            rules.Flag("no_such_kind", "a flag of no kind")


class SettingsTest(unittest.TestCase):
    def test_a_later_setting_groups_apart_and_keeps_the_history_key(self):
        plain = device("e0", 400.0)
        known = [device("e%d" % i, 400.0 + i, settings=fleet.Settings("normal", 64, "device", "first", "2-9",
                                                                       ecc=(i % 2 == 0), shape=shape))
                 for i, shape in enumerate((None, None, "coalesced", "coalesced"), start=1)]
        groups = rules.judge([plain] + known, 0.9, 3.0, [])
        self.assertEqual(len(groups), 5, "no setting known and unknown, nor ECC on and off, in one group")
        self.assertEqual([g.settings for _, g in sorted(groups.items())][0], plain.settings)
        # A record without the later settings keeps the key every earlier run was stored under.
        self.assertEqual(plain.settings.history_key(), "normal/64/device/first/2-9/write")
        self.assertEqual(known[2].settings.history_key(), "normal/64/device/first/2-9/write/coalesced/False")
        self.assertEqual(known[0].settings.history_key(), "normal/64/device/first/2-9/write/-/False")
        self.assertEqual(known[3].settings.text(), "normal writes, 64 MiB chunks, device clock, check first, 2-9 "
                                                   "repeats, kernel coalesced, ECC on")
        self.assertEqual(plain.settings.text(), "normal writes, 64 MiB chunks, device clock, check first, 2-9 repeats")
        labels = prometheus.prometheus_text([plain, known[3]], now=0.0)
        self.assertIn('shape="coalesced",ecc="1"', labels)
        self.assertEqual(sum('shape="' in line or 'ecc="' in line for line in labels.splitlines()
                             if '"e0"' in line), 0)
        self.assertEqual(set(limits.LIMIT_FIELDS) - {"device", "device_pattern", "floor_mib_per_ms",
                                                     "peak_mib_per_ms", "note"}, set(settings.LIMITS_NAMES))

    def test_a_record_gives_its_kernel_shape_and_ecc(self):
        folder = tempfile.mkdtemp(prefix="drovantis-settings-")
        self.addCleanup(shutil.rmtree, folder)
        kernel = {"name": "write_chunk", "local_size": 64, "global_size": 4096, "fallback": None}
        for name, ecc, kernels, expected in (
                ("given", True, [dict(kernel, role="pattern_verify", shape="vector_per_item"),
                                 dict(kernel, role="operation", shape="coalesced_block")], ("coalesced_block", True)),
                ("none", None, None, (None, None))):
            lines = make_fixtures.device_run("n1", 0, models=("Alpha", "Alpha"))
            selected = next(r for r in lines if r["record"] == "device" and r["selected"])
            build = next(r for r in lines if r["record"] == "build")
            if ecc is not None:
                selected["ecc"] = ecc
            if kernels is not None:
                build["kernels"] = kernels
            path = os.path.join(folder, name + ".jsonl")
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(make_fixtures.lines(lines))
            d = fleet.read_device(path, records.MAX_BYTES)
            with self.subTest(name):
                self.assertEqual((d.settings.shape, d.settings.ecc), expected)


class FiguresTest(unittest.TestCase):
    def test_figures_stay_finite(self):
        self.assertEqual(fleet.mean_of([1.7e308] * 640), 1.7e308)
        self.assertEqual(fleet.median_of([1.7e308, 1.7e308]), 1.7e308)
        self.assertTrue(math.isfinite(fleet.mad_of([0.0, 1.7e308, 1.7e308], 1.7e308)))

    def test_the_map_never_colours_a_faulty_or_cut_off_device_as_healthy(self):
        faulty = device("f1", 399.0, exit_status=3, memory_faults=1, fault_chunks=1)
        cut = device("c1", 401.0, status=records.CUT_OFF)
        slow = device("s1", 200.0)
        devices = peers() + [faulty, cut, slow]
        groups = rules.judge(devices, 0.9, 3.0, [])
        _, tables, _ = charts.fleet_chart(devices, groups, 0.9, 3.0, 8)
        nodes = sorted({d.node for d in devices}, key=fleet.natural_key)
        colour = {nodes[int(x)]: value for x, y, value in tables["mapcells"]}
        self.assertEqual((colour["f1"], colour["c1"]), (0.0, 0.0))
        median = list(groups.values())[0].median
        self.assertEqual(median, 401.0)   # the cut-off record does not vote
        self.assertAlmostEqual(colour["s1"], 200.0 / median)
        self.assertAlmostEqual(colour["p0"], 400.0 / median)


class DeviceChartTest(unittest.TestCase):
    def test_a_burn_in_is_drawn_over_time(self):
        # Loops side by side in the order they ran, so a device that slows down shows it; one
        # loop is drawn over the device's memory.
        fixtures = os.path.join(ROOT, "tests", "fleet", "fixtures", "faults")
        for name, over_time in (("long-degraded.jsonl", True), ("slow-region.jsonl", False)):
            with self.subTest(name):
                d = fleet.read_device(os.path.join(fixtures, name), records.MAX_BYTES)
                rules.find_regions(d, 3.0, 8)
                script, tables, _ = charts.device_chart([d], {}, 0.9, 3.0, records.MAX_BYTES)
                self.assertEqual(any("loops in the order they ran" in line for line in script), over_time)
                xs = [row[0] for row in tables["d0speeds"]]
                self.assertEqual(xs, sorted(xs), "chunks in the order they ran")
                if over_time:
                    self.assertEqual(int(xs[-1]), (d.loops_done or 1) - 1, "the last chunk stands in the last loop")
                    self.assertTrue(any("'loop 3'" in line for line in script))


class DeviceNameTest(unittest.TestCase):
    def test_one_name_and_the_record_files(self):
        for text, expected in (("n07:0:1", ("n07", 0, 1)), ("n07-p0-d1.jsonl", ("n07", 0, 1)),
                               ("/runs/a/n-7-p2-d3.jsonl", ("n-7", 2, 3)), ("a:b:0:0", ("a:b", 0, 0)),
                               ("n07 p0 d1", None), ("n07:0", None), ("n07-p0-d1.txt", None)):
            with self.subTest(text):
                self.assertEqual(fleet.device_name(text), expected)


if __name__ == "__main__":
    unittest.main()


class PackageLayoutTest(unittest.TestCase):
    """The package's import order is the README's Layout table: a module that imports one the
    table does not let it (one after it) fails here, and so does a module the table leaves out."""

    def test_each_module_imports_only_what_the_readme_allows(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
            rows = [line.strip() for line in stream if line.strip().startswith("| `drovantis/")]
        allowed = {}
        for row in rows:
            modules, _, imports = [cell.strip() for cell in row.strip("|").split("|")]
            names = re.findall(r"`([^`]+)`", modules)
            folder = os.path.dirname(names[0])
            for name in (n for n in names if n.endswith(".py")):
                path = name if "/" in name else os.path.join(folder, name)
                allowed[path] = set() if imports.startswith("nothing") else set(re.findall(r"`([^`]+)`", imports))
        package = os.path.join(ROOT, "tools", "drovantis")
        found = {os.path.relpath(os.path.join(folder, name), os.path.dirname(package))
                 for folder, _, names in os.walk(package) for name in names
                 if name.endswith(".py") and name != "__init__.py"}
        self.assertEqual(found, set(allowed), "the Layout table lists every module of the package")
        for path in sorted(found):
            with open(os.path.join(os.path.dirname(package), path), encoding="utf-8") as stream:
                tree = ast.parse(stream.read())
            imported = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.Import):
                    imported |= {alias.name for alias in node.names}
                elif isinstance(node, ast.ImportFrom):
                    base = node.module or ""
                    imported |= {base + "." + alias.name if base == "drovantis" else base for alias in node.names}
            ours = set()
            for name in imported:
                if name.startswith("drovantis_"):
                    ours.add(name)
                elif name == "drovantis" or name.startswith("drovantis."):
                    ours.add(name.split(".")[-1])
            with self.subTest(path):
                self.assertLessEqual(ours, allowed[path])
