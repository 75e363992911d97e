"""Device timers judged against physics and the host's clock, and --clock host."""
import os
import re
import subprocess
import tempfile
import unittest

import record
from harness import run_fake

MS = 1_000_000   # ns
LAUNCHES = 3

# One chunk of `size_mib` MiB, three timed launches: the device's durations and the host's
# waits are each row's own.
def scenario(duration_ns, wait_ns=0, size_mib=1):
    waits = f"waits {LAUNCHES}x{wait_ns}\n" if wait_ns else ""
    return (f"platform\ndevice\ntimer_resolution 7\nglobal_mem {size_mib << 20}\nmax_alloc {size_mib << 20}\n"
            f"durations {LAUNCHES}x{duration_ns}\n{waits}")

FIGURE = re.compile(rb"Chunk:   0 \( *0- *\d+\)MB Speed: (\S+) GByte/s OK\n")

# (what, chunk MiB, device ns per launch, host wait ns per launch, figure or None for n/a,
# verdict). A busy machine only adds to the host's time around each launch: every row
# holds until the host is at least ten times later than its wait (or than the 1 ms from
# which the host is compared), so no load can turn it.
ROWS = [
    ("at the fastest credible figure", 4095, 40950, 0, b"100000.00", "credible"),
    ("just faster than any memory", 4095, 40949, 0, None, "faster than any memory"),
    ("1 ns launches", 1, 1, 0, None, "faster than any memory"),
    ("device at a hundred-thousandth of a 2 ms wait", 1, 20, 2 * MS, None,
     "under a ten-thousandth of the host's clock"),
    # 2 ms, not a fast GPU's 65 us: a sanitized build on a busy machine wakes a 650 us wait
    # 7 ms late or more, past the ten times this row can take.
    ("a 200 us launch inside a wait 10 times as long", 1, 200_000, 2 * MS, b"5.00", "credible"),
    # A timer in the wrong unit: microseconds read as nanoseconds. The waits of both edges
    # of the shortest bracket are long enough that a load's late wake-ups (tens of ms on a
    # busy machine) leave them ten times inside their rules.
    ("a timer off by 1000: 30 us for 128 MiB in a 30 ms wait", 128, 30_000, 30 * MS, None,
     "under a hundredth of the host's shortest bracket"),
    ("device at a tenth of its 30 ms wait", 128, 3 * MS, 30 * MS, b"42.67", "credible"),
    ("device at its 2 ms wait", 1, 2 * MS, 2 * MS, b"0.50", "credible"),
    ("device at 100 times its 2 ms wait", 1, 200 * MS, 2 * MS, None, "more than 10% above the host's clock"),
]


class DeviceTimers(unittest.TestCase):
    def test_each_side_of_each_rule(self):
        self.check_rows(ROWS)

    def test_both_edges_of_the_shortest_bracket_with_every_cpu_busy(self):
        # As many busy loops as CPUs: a load only lengthens the host's brackets, so the
        # timer off by 1000 stays refused and the honest launches stay 10 times above the floor.
        edges = [row for row in ROWS if "30 ms wait" in row[0]] + [ROWS[-2]]
        busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(os.cpu_count() or 1)]
        try:
            for _ in range(3):
                self.check_rows(edges)
        finally:
            for process in busy:
                process.kill()
                process.wait()

    def check_rows(self, rows):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            for what, size, duration, wait, figure, verdict in rows:
                with self.subTest(what):
                    run = run_fake(["-s", str(size), "-r", str(LAUNCHES), "--json", path],
                                   scenario(duration, wait, size))
                    shown = FIGURE.search(run.stdout)
                    self.assertIsNotNone(shown, run.describe())
                    self.assertEqual(shown[1], figure or b"n/a")
                    (chunk,) = record.of_kind(record.read(path), "chunk")
                    self.assertEqual((chunk["timers_verdict"], chunk["timers_credible"]), (verdict, verdict == "credible"))
                    self.assertEqual(chunk["device_sum_ns"], LAUNCHES * duration)
                    self.assertGreaterEqual(chunk["host_sum_ns"], LAUNCHES * wait)
                    if wait:
                        self.assertLessEqual(chunk["device_to_host"], duration / wait)
                    if figure:
                        self.assertEqual((run.stderr, run.status), (b"", 0))
                        continue
                    self.assertEqual(run.status, 2)
                    self.assertEqual(chunk["speed_mib_per_ms"], None)
                    self.assertRegex(run.stderr.decode(), (
                        r"\AMeasurement failed: the device's event timers are not credible on 1 of 1 chunk: "
                        rf"chunk 0's {LAUNCHES} launches took {LAUNCHES * duration} ns by the device's timers and "
                        rf"\d+ ns by the host's clock \({re.escape(verdict)}; timer resolution 7 ns\); "
                        r"--clock host measures without them\n\Z"))

    def test_host_clock_measures_without_the_device_timers(self):
        run = run_fake(["-s", "1", "-r", str(LAUNCHES), "--clock", "host", "--json", "-"], scenario(1, 2 * MS))
        (chunk,) = record.of_kind(record.parse(run.stdout), "chunk")
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual((chunk["clock"], chunk["timers_credible"], chunk["timers_verdict"]), ("host", None, None))
        # 1 MiB per (2 ms of waiting plus the overhead, however busy the host): the host's
        # figure, never the device's 1 ns.
        self.assertLess(chunk["speed_mib_per_ms"], 0.5)
        self.assertGreater(chunk["speed_mib_per_ms"], 0.02)
        self.assertAlmostEqual(chunk["duration_ns"]["mean"], chunk["host_sum_ns"] / LAUNCHES)

    def test_host_clock_keeps_the_chunk_lines(self):
        run = run_fake(["-s", "1", "-r", str(LAUNCHES), "--clock", "host"], scenario(1, 2 * MS))
        self.assertRegex(run.stdout.splitlines()[-1], rb"^Chunk:   0 \(   0-   1\)MB Speed: 0\.\d\d GByte/s OK$")


if __name__ == "__main__":
    unittest.main()
