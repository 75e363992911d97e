"""run_bench.py's handling of a busy machine (bounded repeats, disturbed runs kept out), its strict
reading of records, and the memory test's figures computed from a small record."""

import io
import json
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import run_bench  # noqa: E402


def fake_run(others_cpu, wall=2.0):
    return {"child": run_bench.Child(0, "", "", wall, 0, 1.0, others_cpu), "value": others_cpu}


class BusyMachine(unittest.TestCase):
    def test_disturbed_runs_are_repeated_up_to_the_bound_then_marked(self):
        cases = {  # others' CPU seconds of successive 2 s runs -> runs made, repeats, marked
            "quiet at once": ([0.0], 1, 0, False),
            "quiet on the second try": ([1.0, 0.1], 2, 1, False),
            "busy throughout": ([1.0, 1.0, 1.0, 0.0], 3, 2, True),
            "clock noise below zero counts as quiet": ([-0.05], 1, 0, False),
        }
        for name, (others, runs, repeated, marked) in cases.items():
            with self.subTest(name):
                meter = run_bench.Meter(attempts=3, busy_limit=0.10)
                queue = list(others)
                result = meter.measure(name, lambda: fake_run(queue.pop(0)))
                self.assertEqual((meter.runs, meter.repeated, result["busy"], meter.disturbed),
                                 (runs, repeated, marked, int(marked)))

    def test_disturbed_figures_stay_out_unless_nothing_else_is_left(self):
        mixed = [dict(value=v, busy=b) for v, b in ((10.0, False), (3.0, True), (12.0, False))]
        self.assertEqual(run_bench.values_of(mixed, lambda r: r["value"]), ([10.0, 12.0], False))
        busy = [dict(value=3.0, busy=True)]
        self.assertEqual(run_bench.values_of(busy, lambda r: r["value"]), ([3.0], True))


SAMPLE = Path(__file__).resolve().parents[1] / "samples" / "pocl-cpu-1gib-s128-r3-check-full.jsonl"


class Files(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="run-bench-")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_saved_output_never_follows_a_planted_link(self):
        victim = os.path.join(self.folder, "victim")
        with open(victim, "w") as out:
            out.write("precious")
        planted = os.path.join(self.folder, "normal-text-round1.txt")
        os.symlink(victim, planted)
        with self.assertRaises(FileExistsError):
            run_bench.save_new(planted, b"output")
        with open(victim) as kept:
            self.assertEqual(kept.read(), "precious")
        run_bench.save_new(os.path.join(self.folder, "new.txt"), b"output")

    def test_records_are_read_strictly(self):
        kinds = run_bench.read_record("sample", str(SAMPLE))
        self.assertEqual(len(kinds["chunk"]), 8)
        hostile = os.path.join(self.folder, "nan.jsonl")
        text = SAMPLE.read_text()
        with open(hostile, "w") as out:
            out.write(text.replace('"speed_mib_per_ms":', '"speed_mib_per_ms":NaN,"x":', 1))
        cut = os.path.join(self.folder, "cut.jsonl")
        with open(cut, "w") as out:
            out.write(text[:text.rindex('{"record":"end"')])
        huge = os.path.join(self.folder, "huge.jsonl")
        with open(huge, "w") as out:
            out.write(text.replace('"speed_mib_per_ms":', '"speed_mib_per_ms":1.7e308,"x":'))
        for path, reason in ((hostile, "NaN"), (cut, "cut off"), (huge, "speed_mib_per_ms is implausible")):
            with self.subTest(reason), self.assertRaises(run_bench.BenchError) as caught:
                run_bench.read_record("sample", path)
            self.assertIn(reason, str(caught.exception))


PATTERNS = Path(__file__).resolve().parent / "fixtures" / "patterns-3-chunks-1mib.jsonl"
GIB_PER_MIB = 1 / 1024


def patterns_kinds(edit=None):
    """The fixture's lines by kind, each line first passed through `edit` when given."""
    kinds = {}
    for line in PATTERNS.read_text().splitlines():
        item = json.loads(line)
        if edit:
            edit(item)
        kinds.setdefault(item["record"], []).append(item)
    return kinds


class MemoryTestFigures(unittest.TestCase):
    """The fixture: three 1 MiB chunks; written tests of 0.5, 0.125 and 0.1 ms (2, 8 and 10
    MiB/ms), the other tests 0.25 ms each but moving-inversions 0.5 ms, random writes at 4, 6
    and 8 MiB/ms beside the constant kernel's 8, 10 and 12, and cross-chunk 0.25 ms a chunk."""

    def test_figures_of_a_record(self):
        kinds = run_bench.read_record("fixture", str(PATTERNS), run_bench.record_validator())
        got = run_bench.patterns_figures(kinds)
        suite_ns = 500000 + 125000 + 100000 + 3 * (250000 * 3 + 500000) + 3 * 250000
        first_ns = 500000 + 250000 * 3 + 500000
        expected = {
            "verify_mib_per_ms": 8.0,         # the median: the first chunk's 2 also built the kernel
            "verify_first_mib_per_ms": 2.0,
            "random_mib_per_ms": 6.0,
            "random_vs_constant": 0.6,
            "suite_ns": suite_ns,
            "suite_s_per_gib": suite_ns / 1e9 / (3 * GIB_PER_MIB),
            "suite_first_chunk_s": first_ns / 1e9,
            "suite_rest_s_per_gib": (suite_ns - first_ns) / 1e9 / (2 * GIB_PER_MIB),
        }
        self.assertEqual(set(got), set(expected))
        for name, value in expected.items():
            self.assertAlmostEqual(got[name], value, msg=name)

    def test_a_record_the_figures_cannot_come_from(self):
        def failed_test(item):
            if item["record"] == "memory_test" and item["index"] == 1 and item["test"] == "address":
                item["ok"] = False

        def no_time(item):
            if item["record"] == "memory_test" and item["test"] == "written":
                item["check_ns"] = 0

        cases = {
            "a failed test": (failed_test, "(1, 'address')"),
            "a verify that took no time": (no_time, "check_ns"),
        }
        for name, (edit, reason) in cases.items():
            with self.subTest(name), self.assertRaises(run_bench.BenchError) as caught:
                run_bench.patterns_figures(patterns_kinds(edit))
            self.assertIn(reason, str(caught.exception))
        kinds = patterns_kinds()
        kinds["memory_test"] = [t for t in kinds["memory_test"] if not (t["test"] == "written" and t["index"] == 0)]
        with self.assertRaisesRegex(run_bench.BenchError, "2 written tests for 3 chunks"):
            run_bench.patterns_figures(kinds)
        del kinds["memory_test"]
        with self.assertRaisesRegex(run_bench.BenchError, "no memory_test lines"):
            run_bench.patterns_figures(kinds)


class FiguresARecordLacks(unittest.TestCase):
    """Records the reader accepts that leave a figure unknown: n/a in the table, no traceback."""

    def test_missing_sums_and_random_figures_are_na(self):
        def edit(item):
            if item["record"] == "chunk":
                item.pop("random_speed_mib_per_ms", None)
                if item["index"] == 1:
                    item["device_sum_ns"] = None
        kinds = patterns_kinds(edit)
        clocks = run_bench.same_launches(kinds)
        self.assertIsNone(clocks["device_mib_per_ms"])
        self.assertGreater(clocks["host_mib_per_ms"], 0)
        got = run_bench.patterns_figures(kinds)
        self.assertEqual((got["random_mib_per_ms"], got["random_vs_constant"]), (None, None))
        self.assertAlmostEqual(got["verify_mib_per_ms"], 8.0)

        lacking = drovantis_result(**dict(got, device_mib_per_ms=None, device_ns=None, host_ns=None))
        rounds = [dict(plain=drovantis_result(), recorded=lacking, streaming=lacking, full=lacking,
                       host=host_result(), read=host_result(), wide=host_result(), patterns=lacking,
                       patterns_streaming=lacking, **operation_results())]
        table = run_bench.figures(TABLE_SETTINGS, rounds, quiet_meter())
        rows = {row[0].strip(): row for row in table["rows"]}
        self.assertEqual(rows["same launches, device timers (record)"][1:4], (None, None, None))
        self.assertEqual(rows["random pattern writes, normal (record)"][1], None)
        self.assertEqual(rows["1 drovantis --writes normal, text figure, no --json"][1], 10.0)
        goals = {label: (value, met) for label, value, _, met in table["goals"]}
        self.assertEqual(goals["random pattern writes / constant kernel, streaming, same run"], (None, False))
        out = io.StringIO()
        run_bench.print_table(table, out)
        printed = out.getvalue()
        self.assertRegex(printed, r"same launches, device timers \(record\) +n/a +n/a +n/a")
        self.assertRegex(printed, r"random pattern writes / constant kernel, streaming, same run +n/a +goal >= 0.90 +n/a")


TABLE_SETTINGS = run_bench.argparse.Namespace(memory_limit=1, affinity=False, size=1, repeats=2, quick=True,
                                              busy_limit=0.1, suite_before=0.385)


def quiet_meter():
    meter = run_bench.Meter(attempts=1, busy_limit=0.1)
    meter.shares, meter.runs = [0.0], 1
    return meter


def drovantis_result(busy=False, **figures):
    result = dict(speed=10.0, chunks=3, device="fixture device", wall_s=1.0, rss_bytes=3 * 2 ** 20,
                  device_mib_per_ms=10.0, host_mib_per_ms=10.0, device_ns=3e8, host_ns=3e8, record_speed=10.0,
                  record_wall_s=1.0, check_ns=0, chunk_bytes=2 ** 20, check_mib_per_ms=10.0, busy=busy)
    result.update(figures)
    return result


def host_result(wide=10.0, busy=False):
    method = dict(mib_per_ms=20.0, instructions="fixture loops")
    return dict(threads=2, normal=method, memset=method, stream=method, read=method, copy=method, busy=busy,
                read_wide=dict(mib_per_ms=wide, instructions="fixture loads"))


def operation_results(busy=False):
    """The operations' runs and their yardsticks (memcpy 20 MiB/ms, counted twice; the host's
    arrays 10 MiB/ms each, which scale and dot reach)."""
    arrays = dict(threads=2, busy=busy, **{name: dict(mib_per_ms=10.0) for name in run_bench.ARRAYS})
    return dict(op_read=drovantis_result(busy, record_speed=9.0), op_copy=drovantis_result(busy, record_speed=18.0),
                op_upload=drovantis_result(busy, record_speed=9.0), op_download=drovantis_result(busy, record_speed=5.0),
                op_scale=drovantis_result(busy, record_speed=10.0), op_add=drovantis_result(busy, record_speed=9.0),
                op_triad=drovantis_result(busy, record_speed=9.5), op_dot=drovantis_result(busy, record_speed=11.0),
                host_copy=host_result(busy=busy), host_copy_1=host_result(busy=busy), host_arrays=arrays)


class Table(unittest.TestCase):
    def test_memory_test_rows_and_goals_come_from_the_undisturbed_runs(self):
        figures = run_bench.patterns_figures(patterns_kinds())
        quiet = drovantis_result(check_ns=5225000, record_wall_s=2.0, **figures)
        # A busy round whose figures would move every row and goal if they counted.
        busy = drovantis_result(busy=True, check_ns=1, record_wall_s=9.0, **dict(
            figures, verify_mib_per_ms=100.0, random_vs_constant=5.0, suite_s_per_gib=100.0))
        rounds = []
        for patterns, wide in ((quiet, host_result(wide=10.0)), (busy, host_result(wide=1.0, busy=True))):
            rounds.append(dict(plain=drovantis_result(), recorded=drovantis_result(), streaming=drovantis_result(),
                               full=drovantis_result(record_wall_s=1.0), host=host_result(), read=host_result(),
                               wide=wide, patterns=patterns, patterns_streaming=patterns,
                               **operation_results(busy=patterns["busy"])))
        settings = TABLE_SETTINGS
        meter = run_bench.Meter(attempts=1, busy_limit=0.1)
        meter.shares, meter.runs = [0.0, 1.0], 2
        table = run_bench.figures(settings, rounds, meter)
        rows = {row[0].strip(): (row[1], row[-1]) for row in table["rows"]}
        self.assertEqual(rows["6 --check patterns: verify read (written test), normal"], (8.0, False))
        self.assertEqual(rows["host read, 2 threads, fixture loads, every word of a chunk"], (10.0, False))
        self.assertEqual(rows["wall time, --check patterns"], (2.0, False))
        self.assertAlmostEqual(rows["suite's cost per GiB tested, normal"][0], figures["suite_s_per_gib"])
        goals = {label: (value, met) for label, value, _, met in table["goals"]}
        self.assertEqual(goals["verify read, normal run / host read, 2 threads, fixture loads, every word of a chunk"],
                         (0.8, False))
        self.assertEqual(goals["random pattern writes / constant kernel, streaming, same run"], (0.6, False))
        # A transfer beside one thread's memcpy counted once, the copy beside all threads' counted twice.
        wide_read = "host read, 2 threads, fixture loads, every word of a chunk"
        self.assertEqual([goals[label] for label in (
            "--operation read / " + wide_read, "--operation copy / host memcpy, all threads",
            "--operation upload / host memcpy, 1 thread", "--operation download / host memcpy, 1 thread")],
            [(0.9, False), (0.9, False), (0.9, True), (0.5, False)])
        # Each of BabelStream's four beside the host's loop of the same name: 0.95 of it.
        self.assertEqual([goals["--operation %s / host %s, all threads" % (name, name)] for name in run_bench.ARRAYS],
                         [(1.0, True), (0.9, False), (0.95, True), (1.1, True)])
        self.assertEqual(rows["drovantis --operation triad (record)"], (9.5, False))
        self.assertEqual(rows["host triad, 2 threads"], (10.0, False))
        ratios = dict(table["ratios"])
        self.assertEqual(ratios["--check patterns wall / --check full wall (of the medians)"], "2.000")

    def test_clpeak_beside_ours_raises_the_read_limit_and_judges_the_transfers(self):
        peer = run_bench.clpeak_figures(CLPEAK_OUTPUT)
        mib = run_bench.GBPS_IN_MIB_PER_MS
        self.assertEqual(peer["global_best_width"], "float8")
        self.assertAlmostEqual(peer["global_best"], 14.05 * mib)
        self.assertEqual((peer["write_buffer"], peer["read_buffer"]), (1.43 * mib, 3.02 * mib))
        for broken in ("", CLPEAK_OUTPUT.split("    Transfer")[0]):
            with self.assertRaises(run_bench.BenchError):
                run_bench.clpeak_figures(broken)
        # clpeak's best (20 MiB/ms) above the host's read (10): the read is held to it.
        peer = dict(global_best=20.0, global_best_width="float16", write_buffer=10.0, read_buffer=5.0, busy=False)
        rounds = [dict(plain=drovantis_result(), recorded=drovantis_result(), streaming=drovantis_result(),
                       full=drovantis_result(), host=host_result(), read=host_result(), wide=host_result(wide=10.0),
                       patterns=drovantis_result(**dict(PATTERN_FIGURES, verify_mib_per_ms=19.0,
                                                        suite_s_per_gib=0.1925)),
                       patterns_streaming=drovantis_result(**dict(PATTERN_FIGURES, verify_mib_per_ms=17.0)),
                       clpeak=peer, op_read_at_peer=drovantis_result(record_speed=19.0),
                       op_upload_at_peer=drovantis_result(record_speed=9.5),
                       op_download_at_peer=drovantis_result(record_speed=4.0), **operation_results())]
        table = run_bench.figures(TABLE_SETTINGS, rounds, quiet_meter())
        rows = {row[0].strip(): row[1] for row in table["rows"]}
        self.assertEqual(rows["8 clpeak --global-bandwidth, best width (float16)"], 20.0)
        goals = {label: (value, met) for label, value, _, met in table["goals"]}
        best = "the better of the host read and clpeak's best"
        self.assertEqual(goals["--operation read / " + best], (0.45, False))
        self.assertEqual(goals["verify read, normal run / " + best], (0.95, True))
        self.assertEqual(goals["verify read, streaming run / the same"], (0.85, False))
        self.assertEqual(goals["suite's cost per GiB, normal / 0.385 s/GiB before"], (0.5, True))
        self.assertEqual(goals["--operation upload / clpeak enqueueWriteBuffer"], (0.9, False))
        self.assertEqual(goals["--operation download / clpeak enqueueReadBuffer"], (1.0, True))
        # Beside clpeak on its own buffer size (a quarter of the fixture's 1 GiB device).
        self.assertEqual(rows["drovantis --operation download -s 256, clpeak's size (record)"], 4.0)
        self.assertEqual([goals["--operation %s -s 256 / %s, the same size" % (operation, name)] for operation, name in (
            ("read", "clpeak's best"), ("upload", "clpeak enqueueWriteBuffer"), ("download", "clpeak enqueueReadBuffer"))],
            [(0.95, True), (0.95, True), (0.8, False)])


PATTERN_FIGURES = dict(verify_first_mib_per_ms=1.0, random_mib_per_ms=1.0, random_vs_constant=1.0,
                       suite_s_per_gib=0.2, suite_first_chunk_s=0.1, suite_rest_s_per_gib=0.2)

# Debian's clpeak 1.1.2 on PoCL 3.1 (a busy machine's figures).
CLPEAK_OUTPUT = """
Platform: Portable Computing Language
  Device: pthread-haswell-AMD EPYC
    Driver version  : 3.1+debian (Linux x64)
    Compute units   : 8
    Clock frequency : 2445 MHz

    Global memory bandwidth (GBPS)
      float   : 4.75
      float2  : 6.09
      float4  : 5.40
      float8  : 14.05
      float16 : 11.74

    Transfer bandwidth (GBPS)
      enqueueWriteBuffer              : 1.43
      enqueueReadBuffer               : 3.02
      enqueueWriteBuffer non-blocking : 1.42
      enqueueReadBuffer non-blocking  : 6.37
      enqueueMapBuffer(for read)      : 1446.70
        memcpy from mapped ptr        : 4.03
      enqueueUnmap(after write)       : 2132.98
        memcpy to mapped ptr          : 1.22
"""


if __name__ == "__main__":
    unittest.main()
