"""Device timers judged against physics and the host's clock, and --clock host."""
import os
import re
import tempfile
import unittest

import record
from harness import run_fake

MS = 1_000_000   # ns

# One chunk of 1 MiB, two timed launches: the device's durations and the host's waits are
# each row's own.
def scenario(duration_ns, wait_ns=0):
    waits = f"waits 2x{wait_ns}\n" if wait_ns else ""
    return f"platform\ndevice\ntimer_resolution 7\nglobal_mem 1048576\ndurations 2x{duration_ns}\n{waits}"

FIGURE = re.compile(rb"Chunk:   0 \(   0-   1\)MB Speed: (\S+) GByte/s OK\n")

# (what, device ns per launch, host wait ns per launch, figure or None for n/a, verdict).
# Host brackets are the wait plus the driver's and the program's own overhead: tens of
# microseconds, but milliseconds on a busy machine, which the margins leave room for.
ROWS = [
    ("at 90909 MiB/ms, under the fastest credible", 11, 0, b"90909.09", "credible"),
    ("at 111111 MiB/ms, faster than any memory", 9, 0, None, "faster than any memory"),
    ("1 ns launches", 1, 0, None, "faster than any memory"),
    ("host well under 1 ms per launch: not compared", 1000, 0, b"1000.00", "credible"),
    ("host at 1 ms per launch, device at a thousandth", 1000, MS, None, "under a hundredth of the host's clock"),
    ("device above a hundredth of the host", 40_000, 2 * MS, b"25.00", "credible"),
    ("device under a hundredth of the host", 15_000, 2 * MS, None, "under a hundredth of the host's clock"),
    ("a fast GPU's 100 us inside a 2 ms wait", 100_000, 2 * MS, b"10.00", "credible"),
    ("device 5% above the host's 2 ms at most", 2_100_000, 2 * MS, b"0.48", "credible"),
    ("device at thrice the host", 6_000_000, 2 * MS, None, "more than 10% above the host's clock"),
]


class DeviceTimers(unittest.TestCase):
    def test_each_side_of_each_rule(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            for what, duration, wait, figure, verdict in ROWS:
                with self.subTest(what):
                    run = run_fake(["-s", "1", "-r", "2", "--json", path], scenario(duration, wait))
                    shown = FIGURE.search(run.stdout)
                    self.assertIsNotNone(shown, run.describe())
                    self.assertEqual(shown[1], figure or b"n/a")
                    (chunk,) = record.of_kind(record.read(path), "chunk")
                    self.assertEqual((chunk["timers_verdict"], chunk["timers_credible"]), (verdict, verdict == "credible"))
                    self.assertEqual(chunk["device_sum_ns"], 2 * duration)
                    self.assertGreaterEqual(chunk["host_sum_ns"], 2 * wait)
                    if figure:
                        self.assertEqual((run.stderr, run.status), (b"", 0))
                        continue
                    self.assertEqual(run.status, 2)
                    self.assertEqual(chunk["speed_mib_per_ms"], None)
                    self.assertRegex(run.stderr.decode(), (
                        r"\AMeasurement failed: the device's event timers are not credible on 1 of 1 chunk: "
                        rf"chunk 0's 2 launches took {2 * duration} ns by the device's timers and \d+ ns by the "
                        rf"host's clock \({re.escape(verdict)}; timer resolution 7 ns\); "
                        r"--clock host measures without them\n\Z"))

    def test_host_clock_measures_without_the_device_timers(self):
        run = run_fake(["-s", "1", "-r", "2", "--clock", "host", "--json", "-"], scenario(1, 2 * MS))
        (chunk,) = record.of_kind(record.parse(run.stdout), "chunk")
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual((chunk["clock"], chunk["timers_credible"], chunk["timers_verdict"]), ("host", None, None))
        # 1 MiB per (2 ms of waiting plus the overhead): the host's figure, not the device's.
        self.assertLess(chunk["speed_mib_per_ms"], 0.5)
        self.assertGreater(chunk["speed_mib_per_ms"], 0.2)
        self.assertEqual(chunk["duration_ns"]["mean"], chunk["host_sum_ns"] / 2)

    def test_host_clock_keeps_the_chunk_lines(self):
        run = run_fake(["-s", "1", "-r", "2", "--clock", "host"], scenario(1, 2 * MS))
        self.assertRegex(run.stdout.splitlines()[-1], rb"^Chunk:   0 \(   0-   1\)MB Speed: 0\.\d\d GByte/s OK$")


if __name__ == "__main__":
    unittest.main()
