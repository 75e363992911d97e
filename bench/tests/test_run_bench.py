"""run_bench.py's handling of a busy machine: bounded repeats, and disturbed runs kept out."""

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
        for path, reason in ((hostile, "NaN"), (cut, "cut off")):
            with self.subTest(reason), self.assertRaises(run_bench.BenchError) as caught:
                run_bench.read_record("sample", path)
            self.assertIn(reason, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
