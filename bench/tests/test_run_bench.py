"""run_bench.py's handling of a busy machine: bounded repeats, and disturbed runs kept out."""

import sys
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


if __name__ == "__main__":
    unittest.main()
