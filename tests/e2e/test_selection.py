"""Platform and device selection by index, and the failures it reports."""
import unittest

from harness import SELECTED, run_fake


# Two platforms: the first with one device, the second with two. Room for one chunk of
# 1 MiB each, so runs are short.
TWO_PLATFORMS = """
platform
device
global_mem 1048576
platform
device
global_mem 1048576
device
global_mem 1048576
"""
SMALL_RUN = ["-s", "1", "-r", "1"]

NO_DEVICES_FIRST = """
platform
platform
device
"""

FAILING_ENUMERATION_FIRST = """
platform
fail devices -5
device
platform
device
"""


def runtime_error(message):
    return b"Runtime error:" + message + b"\n"


# (scenario, arguments, stderr) of every selection that fails.
FAILURES = [
    (None, [], runtime_error(b"No OpenCL Platforms found")),
    (TWO_PLATFORMS, ["-p", "2"], runtime_error(b"Platform nr:2 not found")),
    (TWO_PLATFORMS, ["-p", "-2"], runtime_error(b"Platform nr:-2 not found")),
    (TWO_PLATFORMS, ["-p", "2", "-d", "9"], runtime_error(b"Platform nr:2 not found")),
    (TWO_PLATFORMS, ["-p", "0", "-d", "1"], runtime_error(b"Device nr:1 not found")),  # valid on platform 1
    (TWO_PLATFORMS, ["-p", "1", "-d", "2"], runtime_error(b"Device nr:2 not found")),
    (TWO_PLATFORMS, ["-d", "-3"], runtime_error(b"Device nr:-3 not found")),
    (NO_DEVICES_FIRST, [], runtime_error(b"No OpenCL Devices found")),       # no fallback to platform 1
    (FAILING_ENUMERATION_FIRST, [], runtime_error(b"No OpenCL Devices found")),
]


def unmarked_report(scenario):
    """The whole report of a scenario with nothing marked (platform 1 of each selects)."""
    if scenario is None:
        return b""
    listing = run_fake(["-p", "1", "--list"], scenario)
    assert listing.status == 0, listing.describe()
    return listing.stdout.replace(SELECTED, b"")


class FailedSelection(unittest.TestCase):
    def test_table(self):
        for scenario, args, stderr in FAILURES:
            report = unmarked_report(scenario)
            # A run prints nothing; a listing selects as a run does, but shows what there
            # is before it says what was not found.
            for listing, stdout in (([], b""), (["--list"], report)):
                with self.subTest(args=args + listing, stderr=stderr):
                    run = run_fake(args + listing, scenario)
                    self.assertEqual((run.stdout, run.stderr, run.status), (stdout, stderr, 1))
                    if scenario is not None:
                        self.assertEqual(run.leaks(), {})
                        self.assertIn(b"\t[0] Device Name: Fake Device 1.0\n", report)

    def test_bad_platform_index_never_asks_for_devices(self):
        run = run_fake(["-p", "2", "-d", "9"], TWO_PLATFORMS)
        self.assertEqual(run.calls_named("clGetDeviceIDs"), [])


class Selection(unittest.TestCase):
    def marked(self, run):
        return [line for line in run.stdout.splitlines() if line.endswith(SELECTED)]

    def test_indices_pick_the_marked_entries(self):
        cases = [
            ([], [b"[0] Platform name: Fake Platform 0", b"\t[0] Device Name: Fake Device 0.0"]),
            (["-p", "0", "-d", "0"], [b"[0] Platform name: Fake Platform 0", b"\t[0] Device Name: Fake Device 0.0"]),
            (["-p", "1"], [b"[1] Platform name: Fake Platform 1", b"\t[0] Device Name: Fake Device 1.0"]),
            (["-p", "1", "-d", "1"], [b"[1] Platform name: Fake Platform 1", b"\t[1] Device Name: Fake Device 1.1"]),
        ]
        for args, starts in cases:
            with self.subTest(args=args):
                run = run_fake(args + SMALL_RUN, TWO_PLATFORMS)
                self.assertEqual((run.stderr, run.status), (b"", 0))
                marked = self.marked(run)
                self.assertEqual(len(marked), 2)
                for line, start in zip(marked, starts):
                    self.assertTrue(line.startswith(start), line)
                self.assertIn(b"Running Bench test on:" + starts[1].split(b": ")[1] + b"\n", run.stdout)
                self.assertEqual(run.leaks(), {})

                listing = run_fake(args + ["--list"], TWO_PLATFORMS)
                self.assertEqual((listing.stderr, listing.status), (b"", 0))
                report = b"".join(run.stdout.splitlines(keepends=True)[:1 + 9 + 1 + 9 + 9])
                self.assertEqual(listing.stdout, report, "the same report as the run's, and nothing else")
                for call in ("clCreateBuffer", "clCreateProgramWithSource", "clCreateCommandQueue"):
                    self.assertEqual(listing.calls_named(call), [], call)
                self.assertEqual(listing.leaks(), {})

    def test_failed_context_goes_through_the_run_and_fails_it(self):
        run = run_fake(SMALL_RUN, TWO_PLATFORMS + "fail clCreateContext 1 -6\n")
        self.assertEqual((run.stderr, run.status), (
            b"Measurement failed: no OpenCL context could be created on the device (status -6)\n", 2))
        self.assertEqual(len(self.marked(run)), 2)
        self.assertIn(b"allocated 0 bytes 0.00 GB\n", run.stdout)
        self.assertEqual(run.leaks(), {})


if __name__ == "__main__":
    unittest.main()
