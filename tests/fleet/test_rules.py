"""The fleet package's rules and figures, on devices made in the test: each rule's flag, its
kind and its numbers, and the map's colour of a device that is not healthy."""

import math
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import drovantis_records as records  # noqa: E402
from drovantis import fleet, limits, rules  # noqa: E402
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
                d = fleet.read_device(os.path.join(fixtures, name), records.MAX_BYTES, 8, 3.0)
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
