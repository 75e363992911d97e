"""Every OpenCL call of an ordinary run made to fail, one at a time, and exhausted host memory.

The sweep is driven by the call log of a clean run, so a call the program starts making
later is swept without anyone listing it here.
"""
import os
import re
import unittest
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import record
from harness import MIB, SELECTED, run_fake

MARK = b"(" + re.escape(SELECTED) + b")?"

# Two platforms; the selected device, on the second, takes three chunks of 1 MiB.
ORDINARY = """
platform
device
global_mem 0
platform
device
global_mem 3145725
durations 3x400000 3x500000 3x600000
"""
ARGS = ["-p", "1", "-s", "1", "-r", "3"]

LINE = re.compile(b"|".join([
    rb"\[\d+\] Platform name: .* vendor:.* version:.*" + MARK,
    rb"\t\[\d+\] Device Name: .*" + MARK,
    rb"\t       Type: \d+ \(GPU: 4, CPU: 2\)",
    rb"\t       Vendor: .*",
    rb"\t       (Max Compute Units|Global Memory|Max Clock Frequency|Max Alloc\. Memory|Local Memory|Available): \d+",
    rb"error:-\d+ info:",
    rb"Problem !!!",
    rb"allocated (?P<bytes>\d+) bytes \d+\.\d\d GB",
    rb"Running Bench test on:.*",
    rb"Chunk: +\d+ \( *\d+- *\d+\)MB Speed: (\d+\.\d\d|n/a) GByte/s (OK|FALSE)",
]))

SELECTION_ERRORS = {b"Runtime error:No OpenCL Devices found\n"}


def ordinals(calls):
    """Each logged call with its ordinal among the calls of its function."""
    seen = Counter()
    for call in calls:
        seen[call.split(" ", 1)[0]] += 1
        yield call, str(seen[call.split(" ", 1)[0]])


def faults(calls):
    """(function, ordinal) of every call in the log, then (function, '*') of every function."""
    for call, which in ordinals(calls):
        yield call.split(" ", 1)[0], which
    for name in dict.fromkeys(call.split(" ", 1)[0] for call in calls):
        yield name, "*"


def unbalanced_by_the_fault(run):
    """The counts a failed retain or release leaves behind, which no caller can mend:
    a failed release keeps its reference, a failed retain never took one."""
    expected = Counter()
    for call in run.calls:
        name, rest = call.split(" ", 1)
        if name.startswith(("clRetain", "clRelease")) and call.endswith("-> -5"):
            handle = rest.split("=", 1)[1].split()[0]
            expected[handle] += 1 if name.startswith("clRelease") else -1
    return dict(expected)


def attempts_expected(run):
    """Three, unless the memory query that sizes the allocation failed."""
    sizing = [c for c in run.calls_named("clGetDeviceInfo") if "param=GLOBAL_MEM_SIZE" in c][-1]
    return 0 if sizing.endswith("-> -5") else 3


class FaultSweep(unittest.TestCase):
    def check_sound(self, run):
        """What every run must be, whichever call failed."""
        self.assertIn(run.status, (0, 1, 2))
        self.assertEqual(run.leaks(), unbalanced_by_the_fault(run))
        if run.status == 1:
            self.assertIn(run.stderr, SELECTION_ERRORS)
            self.assertEqual(run.stdout, b"")
            return
        lines = run.stdout.splitlines()
        # A run that shows no figure, a FALSE chunk, a failed build or no chunk at all did not
        # measure what it set out to, and says so; any other run ends well.
        chunk_lines = [line for line in lines if line.startswith(b"Chunk:")]
        shows_failure = (not chunk_lines or any(line.startswith(b"error:") for line in lines)
                         or any(line.endswith(b" FALSE") or b" n/a " in line for line in chunk_lines))
        if shows_failure:
            self.assertEqual(run.status, 2, run.describe())
            self.assertRegex(run.stderr, rb"\AMeasurement failed: [^\n]+\n\Z")
        else:
            self.assertEqual((run.stderr, run.status), (b"", 0))
        for line in lines:
            self.assertRegex(line, LINE)
        summary = [LINE.fullmatch(line)["bytes"] for line in lines if line.startswith(b"allocated ")]
        self.assertEqual(len(summary), 1)
        chunks = [line for line in lines if line.startswith(b"Chunk:")]
        self.assertEqual(len(chunks) * MIB, int(summary[0]), "one line per chunk allocated")
        self.assertEqual(len(chunks) + lines.count(b"Problem !!!"), attempts_expected(run), "every attempt is made")

    def test_every_call_failing(self):
        clean = run_fake(ARGS, ORDINARY)
        self.check_sound(clean)
        self.assertEqual(clean.stdout.count(b" OK\n"), 3)
        swept = 0
        for name, which in faults(clean.calls):
            with self.subTest(fail=f"{name} {which}"):
                run = run_fake(ARGS, ORDINARY + f"fail {name} {which}\n")
                self.check_sound(run)
                self.assertTrue(any(f"-> -5" in c for c in run.calls_named(name)), "the fault was injected")
                swept += 1
        print(f"\nfault sweep: {swept} runs, each with one injected fault")

    def test_failure_of_the_selection_is_reported(self):
        for which in ("1", "2"):
            with self.subTest(which=which):
                run = run_fake(ARGS, ORDINARY + f"fail clGetDeviceIDs {which}\n")
                self.assertEqual((run.stdout, run.stderr, run.status),
                                 (b"", b"Runtime error:No OpenCL Devices found\n", 1))


# Two chunks of 1 MiB under every test of the memory test, the record on standard output.
MEMORY_TEST = """
platform
device
global_mem 2097152
"""
MEMORY_TEST_ARGS = ["-s", "1", "-r", "2", "--check", "patterns", "--json", "-"]
VERDICTS = {0: "pass", 1: "error", 2: "measurement_failed"}


def sweep_every_failing_call(test, args, scenario, what):
    """Each call of a clean run of `args` on `scenario` failed in turn: a failed call is never
    taken for a memory fault, and the record (on standard output) always ends, its verdict
    the status's."""
    clean = run_fake(args, scenario)
    test.assertEqual((clean.stderr, clean.status), (b"", 0), clean.describe())
    cases = list(faults(clean.calls))
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(lambda case: run_fake(args, scenario + "fail %s %s\n" % case), cases))
    for (name, which), run in zip(cases, runs):
        with test.subTest(what=what, fail=f"{name} {which}"):
            test.assertTrue(any("-> -5" in c for c in run.calls_named(name)), "the fault was injected")
            test.assertIn(run.status, VERDICTS, run.describe())
            end = record.of_kind(record.parse(run.stdout), "end")[0]
            test.assertEqual((end["exit_status"], end["verdict"]), (run.status, VERDICTS[run.status]))
            test.assertEqual(end["memory_faults"], 0)
            test.assertEqual(run.leaks(), unbalanced_by_the_fault(run))
    print(f"\n{what}'s fault sweep: {len(cases)} runs, each with one injected fault")


class FaultSweepOfTheMemoryTest(unittest.TestCase):
    def test_every_call_failing(self):
        """A failed call is never taken for a memory fault, and the record always ends."""
        sweep_every_failing_call(self, MEMORY_TEST_ARGS, MEMORY_TEST, "the memory test")


# The kernel does not build, so the build log is fetched too.
FAILED_BUILD = ORDINARY + "build_status -11\nbuild_log line 1: oops\n"


@unittest.skipIf(os.environ.get("DROVANTIS_SANITIZED"),
                 "AddressSanitizer's operator new ends the process instead of throwing std::bad_alloc")
class ExhaustedHostMemory(unittest.TestCase):
    """An answer too large to allocate, given to each size query of a run in turn."""

    def test_every_size_query_oversized(self):
        clean = run_fake(ARGS, FAILED_BUILD)
        size_queries = [(c.split(" ", 1)[0], n) for c, n in ordinals(clean.calls) if " size=0 " in c]
        self.assertGreater(len(size_queries), 10)
        for name, which in size_queries:
            with self.subTest(oversize=f"{name} {which}"):
                run = run_fake(ARGS, FAILED_BUILD + f"oversize {name} {which}\n")
                self.assertEqual((run.stderr, run.status), (b"Unknown error!\n", 1))
                self.assertTrue(clean.stdout.startswith(run.stdout), "what was written stays, nothing after")
                self.assertTrue(run.stdout == b"" or run.stdout.endswith(b"\n"))
                self.assertEqual(run.leaks(), {}, "everything is released before the line")
        print(f"\nexhausted memory: {len(size_queries)} runs, one oversized answer each")

    def test_report_lines_before_the_failure_stay(self):
        run = run_fake(["-r", "1"], "platform\ndevice\ndevice\noversize vendor\n")
        clean = run_fake(["-r", "1"], "platform\ndevice\ndevice\n")
        kept = b"".join(clean.stdout.splitlines(keepends=True)[:1 + 9 + 2])   # up to the second device's type
        self.assertEqual((run.stdout, run.stderr, run.status), (kept, b"Unknown error!\n", 1))


if __name__ == "__main__":
    unittest.main()
