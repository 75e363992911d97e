"""Long runs on the scripted driver: loops and their drift, the time limit, stop signals,
the watchdog of --timeout, and the progress line on a terminal."""
import functools
import os
import pty
import re
import signal
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
import record
from harness import run_fake, start_fake, start_fake_command

# Four chunks of 1 MiB at -s 1.
FOUR_CHUNKS = """
platform
device
global_mem 4194304
"""
SMALL = ["-s", "1", "-r", "2"]


def ms(*per_loop):
    """`durations` for -r 2 over four chunks: one duration per chunk of each loop, in
    quarters of a ms, so that no launch of up to 4 outlasts 1 ms: however late a busy host
    wakes, no launch then outlasts its bracket."""
    items = " ".join(f"2x{int(d * 0.25e6)}" for loop in per_loop for d in loop)
    return f"durations {items}\n"


def end_of(records):
    return record.of_kind(records, "end")[0]


class Loops(unittest.TestCase):
    def test_one_loop_prints_as_ever(self):
        plain = run_fake(SMALL, FOUR_CHUNKS)
        looped = run_fake(SMALL + ["--loops", "1"], FOUR_CHUNKS)
        self.assertEqual((looped.stdout, looped.stderr, looped.status), (plain.stdout, b"", 0))
        self.assertNotIn(b"Loop ", plain.stdout)

    def test_three_loops_with_the_full_check_measure_every_chunk_again(self):
        # Chunk 1 has a stuck word: it fails in every loop, and the run counts each.
        text = FOUR_CHUNKS + "corrupt 1 4096 7\n"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            run = run_fake(SMALL + ["--loops", "3", "--check", "full", "--json", path], text)
            records = record.read(path)
        self.assertEqual(run.status, 3, run.describe())
        # One bad word, read wrong by both passes of every loop.
        self.assertEqual(run.stderr, b"Memory fault: platform 0 device 0 (Fake Device 0.0): 3 of 12 chunks read back FALSE "
                                     b"in the full check (1 bad word in 1 "
                                     b"chunk, read wrong 6 times by 6 checks); "
                                     b"3 of 12 chunks lost their own pattern in the full check; first: chunk 1\n")
        lines = run.stdout.splitlines()
        bench = lines[lines.index(b"Running Bench test on:Fake Device 0.0") + 1:]
        # Each loop: its line, its four chunk lines, both passes' failures, its own summary.
        for loop in range(3):
            part = bench[loop * 8:(loop + 1) * 8]
            self.assertEqual(part[0], f"Loop {loop + 1} of 3".encode())
            self.assertEqual([line[:24] for line in part[1:5]],
                             [f"Chunk:   {k} (   {k}-   {k + 1})MB".encode() for k in range(4)])
            self.assertTrue(part[2].endswith(b" FALSE"), part[2])
            self.assertTrue(part[5].startswith(b"Check failed: chunk   1 (   1-   2)MB written: "), part[5])
            self.assertTrue(part[6].startswith(b"Check failed: chunk   1 (   1-   2)MB pattern: "), part[6])
            self.assertRegex(part[7], rb"^Checked 8388608 bytes in \d+\.\d\d s: 3 of 4 chunks OK$")
        self.assertEqual(bench[24], b"Drift: loop 3 ran at 1.00 of loop 1 (slowest chunk 0 at 1.00)")
        self.assertEqual(len(bench), 25)
        chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
        self.assertEqual([(c["loop"], c["index"]) for c in chunks], [(l, k) for l in (1, 2, 3) for k in range(4)])
        self.assertEqual(len(record.of_kind(records, "check")), 12)
        end = end_of(records)
        self.assertEqual((end["loops_done"], end["chunks"], end["chunks_ok"], end["ended_by"], end["drift"],
                          end["degraded"]), (3, 12, 9, "completed", 1.0, False))
        self.assertEqual(record.of_kind(records, "run")[0]["options"]["loops"], 3)

    def test_drift_of_the_last_loop(self):
        # (durations of each loop's chunks, the drift line, the record's drift, degraded)
        cases = [
            (ms([1] * 4, [1] * 4, [1, 1, 4, 1]),
             b"Drift: loop 3 ran at 0.81 of loop 1 (slowest chunk 2 at 0.25): degraded", 0.8125, True),
            (ms([1] * 4, [1] * 4, [1.1] * 4),
             b"Drift: loop 3 ran at 0.91 of loop 1 (slowest chunk 0 at 0.91)", 1 / 1.1, False),
            (ms([2] * 4, [1] * 4, [2.5] * 4),   # the middle loop does not count
             b"Drift: loop 3 ran at 0.80 of loop 1 (slowest chunk 0 at 0.80): degraded", 0.8, True),
            (ms([1, 1, 2, 1], [1] * 4, [1, 1, 1, 1]),   # faster is not degraded
             b"Drift: loop 3 ran at 1.14 of loop 1 (slowest chunk 0 at 1.00)", 8 / 7, False),
        ]
        for durations, line, drift, degraded in cases:
            with self.subTest(line=line):
                run = run_fake(SMALL + ["--loops", "3", "--json", "-"], FOUR_CHUNKS + durations)
                self.assertEqual((run.stderr, run.status), (b"", 0), "drift never changes the status")
                end = end_of(record.parse(run.stdout))
                self.assertAlmostEqual(end["drift"], drift)
                self.assertIs(end["degraded"], degraded)
                text = run_fake(SMALL + ["--loops", "3"], FOUR_CHUNKS + durations)
                self.assertEqual(text.stdout.splitlines()[-1], line)

    def test_no_drift_without_figures(self):
        run = run_fake(["-s", "1", "-r", "0", "--loops", "2", "--json", "-"], FOUR_CHUNKS)
        self.assertEqual(run.status, 0, run.describe())
        end = end_of(record.parse(run.stdout))
        self.assertEqual((end["loops_done"], end["drift"], end["degraded"]), (2, None, None))


# Each timed launch's wait takes 100 ms on the host: a chunk at -r 2 takes 0.2 s, eight 1.6 s.
SLOW = FOUR_CHUNKS.replace("4194304", "8388608") + "waits 1000x100000000\ndurations 1000x100000000\n"


class TimeLimit(unittest.TestCase):
    def test_the_limit_ends_the_run_at_a_chunk_boundary(self):
        started = time.monotonic()
        # The limit leaves a start-up ten times as slow as a quiet machine's time for the first
        # chunk, and ends the run long before its eighth.
        run = run_fake(SMALL + ["--time-limit", "0.5", "--json", "-"], SLOW)
        took = time.monotonic() - started
        self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
        records = record.parse(run.stdout)
        chunks = record.of_kind(records, "chunk")
        self.assertTrue(1 <= len(chunks) < 8, len(chunks))
        self.assertTrue(all(c["launches_attempted"] == 2 for c in chunks), "no chunk is cut short")
        end = end_of(records)
        self.assertEqual((end["ended_by"], end["exit_status"], end["where"], end["loops_done"], end["chunks"]),
                         ("time_limit", 0, None, 0, len(chunks)))
        self.assertEqual(record.of_kind(records, "run")[0]["options"]["time_limit_s"], 0.5)
        self.assertLess(took, 5)

    def test_loops_until_the_limit(self):
        # Loops of 10 ms: a second leaves room for many, however slow the start.
        text = FOUR_CHUNKS.replace("4194304", "2097152") + "waits 100000x5000000\ndurations 100000x5000000\n"
        run = run_fake(["-s", "1", "-r", "1", "--loops", "0", "--time-limit", "1"], text)
        self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
        loops = [line for line in run.stdout.splitlines() if line.startswith(b"Loop ")]
        self.assertGreaterEqual(len(loops), 3)
        self.assertEqual(loops, [f"Loop {k}".encode() for k in range(1, len(loops) + 1)])
        self.assertRegex(run.stdout.splitlines()[-1], rb"^Drift: loop \d+ ran at 1\.00 of loop 1 ")


# The first timed launch waits 1 s: time enough to send a signal while it runs, and a
# second to spare of the guard's grace of 2 s, which a sanitized build on a busy machine
# needs to end the run itself, with its chunk line. The device's timers agree, and the
# second launch's 1 us fits any host's bracket, so they stay credible.
WAITING = FOUR_CHUNKS + "waits 1000000000\ndurations 1000000000 1000\n"


class StopSignals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "run.jsonl")

    def test_a_signal_ends_the_run_after_the_launch_in_progress(self):
        for number, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)):
            with self.subTest(signal=number.name), start_fake(SMALL + ["--json", self.path], WAITING) as started:
                started.wait_for_call("clWaitForEvents")
                started.proc.send_signal(number)
                run = started.wait()
                self.assertEqual(run.status, -number, "killed by the signal, as a shell would see 128 + n")
                self.assertEqual(run.stderr, f"Interrupted: {number.name} in chunk 0, the 1st of 4, loop 1\n".encode())
                self.assertTrue(run.stdout.endswith(b"Running Bench test on:Fake Device 0.0\n"
                                                    b"Chunk:   0 (   0-   1)MB interrupted\n"), run.stdout[-200:])
                self.assertEqual(len(run.calls_named("clWaitForEvents")), 1, "no launch after the signal")
                records = record.read(self.path)
                self.assertEqual(record.of_kind(records, "chunk"), [])
                end = end_of(records)
                self.assertEqual((end["exit_status"], end["ended_by"], end["signal"], end["where"]),
                                 (status, "signal", number.name, "chunk 0, the 1st of 4, loop 1"))

    def test_a_second_signal_ends_the_process_at_once(self):
        with start_fake(SMALL + ["--json", self.path], FOUR_CHUNKS + "block clWaitForEvents 3\n") as started:
            started.wait_for_call("clWaitForEvents") and started.wait_for_call("blocked")
            started.proc.send_signal(signal.SIGTERM)
            first = time.monotonic()
            time.sleep(0.1)
            self.assertIsNone(started.proc.poll(), "the first signal waits for the launch in progress")
            # A batch system may deliver one SIGTERM twice within moments: the same request.
            started.proc.send_signal(signal.SIGTERM)
            time.sleep(0.1)
            self.assertIsNone(started.proc.poll(), "a SIGTERM repeated within a second is the same request")
            # Half a second inside both bounds, for a busy machine's late wake-ups: a second after
            # the first was taken (before it, a repeat is the same request), and the first's
            # grace of 2 s (after it, the guard ends the run itself, with its end line).
            time.sleep(max(0.0, first + 1.5 - time.monotonic()))
            started.proc.send_signal(signal.SIGTERM)
            run = started.wait()
        self.assertEqual(run.status, -signal.SIGTERM)
        records = record.read(self.path, complete=False)
        self.assertEqual(len(record.of_kind(records, "chunk")), 1, "the lines written stay whole")
        self.assertEqual(record.of_kind(records, "end"), [])

    def test_another_signal_ends_the_process_at_once(self):
        with start_fake(SMALL + ["--json", self.path], FOUR_CHUNKS + "block clWaitForEvents 3\n") as started:
            started.wait_for_call("clWaitForEvents") and started.wait_for_call("blocked")
            started.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            started.proc.send_signal(signal.SIGINT)
            run = started.wait()
        self.assertEqual(run.status, -signal.SIGINT)
        self.assertEqual(record.of_kind(record.read(self.path, complete=False), "end"), [])

    def test_an_ignored_signal_stays_ignored(self):
        # As under nohup: the shell ignores SIGTERM, and exec keeps it ignored.
        argv = ["sh", "-c", 'trap "" TERM; exec "$0" "$@"', harness.DROVANTIS, *SMALL, "--json", self.path]
        with start_fake_command(argv, WAITING) as started:
            started.wait_for_call("clWaitForEvents")
            started.proc.send_signal(signal.SIGTERM)
            run = started.wait()
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual(end_of(record.read(self.path))["ended_by"], "completed")

    def test_a_signal_never_reaches_a_compiler_inside_the_driver(self):
        # A driver whose compiler has a handler of its own fails its build on a signal that
        # reaches it. The run keeps the signal from every thread it calls the driver in, and
        # acts on it once the build has returned. The build takes 1 s, as WAITING's launch: time
        # to send the signal while it compiles, and a second of the guard's grace to spare.
        with start_fake(SMALL + ["--json", self.path], FOUR_CHUNKS + "build_catches_signals 1000\n") as started:
            started.wait_for_call("compiling")
            started.proc.send_signal(signal.SIGTERM)
            run = started.wait(timeout=20)
        self.assertEqual(run.status, -signal.SIGTERM, run.describe())
        self.assertEqual(run.stderr, b"Interrupted: SIGTERM in the kernel's build\n")
        builds = [line for line in run.calls if line.startswith("clBuildProgram") and "->" in line]
        self.assertTrue(builds and all("signal_in_build=0 " in line for line in builds), builds)
        end = end_of(record.read(self.path))
        self.assertEqual((end["verdict"], end["ended_by"], end["where"]), ("interrupted", "signal", "the kernel's build"))


class Watchdog(unittest.TestCase):
    def test_a_call_that_never_returns_ends_the_run(self):
        # (what blocks, further options, the step named, where the run stood, the text's last piece)
        cases = [
            ("clWaitForEvents 3", [], "chunk 1's timed launch 1", "chunk 1, the 2nd of 4, loop 1", b"Chunk:   1 (   1-   2)MB"),
            ("clEnqueueReadBuffer 1", [], "chunk 0's read-back", "chunk 0, the 1st of 4, loop 1", b"Chunk:   0 (   0-   1)MB"),
            ("clEnqueueMapBuffer 2", ["--check", "full"], "chunk 1's check", "chunk 1, the 2nd of 4, loop 1",
             b"Chunk:   1 (   1-   2)MB"),
            ("clEnqueueMapBuffer 5", ["--check", "full"], "the final check over every chunk",
             "the final check over every chunk", b"Chunk:   3 (   3-   4)MB Speed: 1.00 GByte/s OK\n"),
            ("clWaitForEvents 9", ["--loops", "2"], "chunk 0's timed launch 1 in loop 2", "chunk 0, the 1st of 4, loop 2",
             b"Loop 2 of 2\nChunk:   0 (   0-   1)MB"),
        ]
        for block, options, step, where, last in cases:
            with self.subTest(block=block), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.jsonl")
                started = time.monotonic()
                run = run_fake(SMALL + options + ["--timeout", "0.5", "--json", path],
                               FOUR_CHUNKS + f"block {block}\n", timeout=20)
                took = time.monotonic() - started
                self.assertEqual(run.status, 2, run.describe())
                self.assertEqual(run.stderr, f"Measurement failed: {step} did not finish in 0.5 s\n".encode())
                self.assertTrue(run.stdout.endswith(last), run.stdout[-200:])
                self.assertTrue(run.calls[-1].endswith(" blocked"), run.calls[-1])
                self.assertLess(took, 5)
                records = record.read(path)
                end = end_of(records)
                self.assertEqual((end["exit_status"], end["ended_by"], end["reason"], end["where"], end["signal"]),
                                 (2, "timeout", f"{step} did not finish in 0.5 s", where, None))
                self.assertEqual(record.of_kind(records, "run")[0]["options"]["timeout_s"], 0.5)

    def test_calls_that_return_in_time_do_not_trip_it(self):
        # Waits of 150 ms against a timeout of 1 s, which leaves a busy machine's slowest call
        # (the full check's map, tens of ms under a sanitizer) room too; eight of them outlast
        # the timeout, which each call's own time must be held to.
        run = run_fake(SMALL + ["--timeout", "1", "--check", "full"],
                       FOUR_CHUNKS + "waits 8x150000000\ndurations 8x150000000\n")
        self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())


# A stuck word in the first chunk: the memory test finds it in chunk 0's tests, before
# chunk 1's check makes its sixth wait.
FAULT_THEN_BLOCK = FOUR_CHUNKS + "corrupt 0 0 12345\nblock clWaitForEvents 6\n"
PATTERNS = ["--check", "patterns", "-s", "1", "-r", "2"]
FIRST_FAULT = (b"Memory fault: platform 0 device 0 (Fake Device 0.0): 1 of 1 chunk read back FALSE in the memory test "
               b"(1 bad word in 1 chunk, read wrong 14 "
               b"times by 9 tests, all persistent); first: the written test read 0x00003039 instead of 0x0000007d at "
               b"byte 0 of chunk 0, 0 MiB + 0 from the first chunk\n")


def entry_points(calls):
    """(function, ordinal) of the first and the last call of every function in a call log:
    the first and last place each entry point is used, which are often different steps."""
    counts = {}
    for call in calls:
        name = call.split(" ", 1)[0]
        counts[name] = counts.get(name, 0) + 1
    return sorted({(name, which) for name, count in counts.items() for which in (1, count)})


class EveryCallWatched(unittest.TestCase):
    """A call that never returns, wherever the run makes it, ends the run in time with its record."""

    def test_each_entry_point_blocked_in_turn(self):
        timeout = 1.0
        cases = []
        for check in ("first", "full", "patterns"):
            clean = run_fake(SMALL + ["--check", check], FOUR_CHUNKS)
            self.assertEqual((clean.stderr, clean.status), (b"", 0), clean.describe())
            cases += [(check, name, which) for name, which in entry_points(clean.calls)]

        def blocked(case):
            """What the run left, how long it took to end once the call blocked, its end line."""
            check, name, which = case
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.jsonl")
                args = SMALL + ["--check", check, "--timeout", str(timeout), "--json", path]
                with start_fake(args, FOUR_CHUNKS + f"block {name} {which}\n") as started:
                    try:
                        started.wait_for_call(" blocked", timeout=15)
                        since = time.monotonic()
                        run = started.wait(timeout=15)
                    except AssertionError as hang:
                        return case, hang, None, None
                    took = time.monotonic() - since
                try:
                    end = end_of(record.read(path))
                except AssertionError as error:
                    end = error
            return case, run, took, end

        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(blocked, cases))
        for (check, name, which), run, took, end in results:
            with self.subTest(check=check, block=f"{name} {which}"):
                self.assertIsInstance(run, harness.Run, run)
                self.assertTrue(run.calls and run.calls[-1].startswith(name) and run.calls[-1].endswith(" blocked"),
                                run.describe())
                self.assertEqual(run.status, 2, run.describe())
                self.assertRegex(run.stderr, rb"\AMeasurement failed: [^\n]+ did not finish in 1 s\n\Z")
                self.assertLess(took, timeout + 2)
                self.assertIsInstance(end, dict, f"the record ends whole: {end}")
                self.assertEqual((end["exit_status"], end["ended_by"], end["verdict"]), (2, "timeout", "measurement_failed"))
                self.assertEqual(end["reason"].encode(), run.stderr[len(b"Measurement failed: "):-1])
        print(f"\nwatched calls: {len(cases)} runs, each with one call that never returns")

    def test_a_fault_found_before_a_timeout_wins(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            run = run_fake(PATTERNS + ["--timeout", "1", "--json", path], FAULT_THEN_BLOCK, timeout=30)
            end = end_of(record.read(path))
        self.assertEqual(run.status, 3, run.describe())
        self.assertEqual(run.stderr, FIRST_FAULT + b"Measurement failed: chunk 1's check did not finish in 1 s\n")
        self.assertEqual((end["exit_status"], end["verdict"], end["ended_by"], end["where"], end["memory_faults"]),
                         (3, "memory_fault", "timeout", "chunk 1, the 2nd of 4, loop 1", 14))

    def test_a_fault_found_before_a_signal_is_in_the_end_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            with start_fake(PATTERNS + ["--json", path], FAULT_THEN_BLOCK) as started:
                started.wait_for_call("blocked")
                started.proc.send_signal(signal.SIGTERM)
                run = started.wait()
            end = end_of(record.read(path))
        self.assertEqual(run.status, -signal.SIGTERM, run.describe())
        self.assertEqual(run.stderr, FIRST_FAULT + b"Interrupted: SIGTERM in chunk 1, the 2nd of 4, loop 1\n")
        self.assertEqual((end["exit_status"], end["verdict"], end["ended_by"], end["signal"], end["where"]),
                         (143, "memory_fault", "signal", "SIGTERM", "chunk 1, the 2nd of 4, loop 1"))

    def test_a_signal_into_a_call_that_never_returns(self):
        # No --timeout: the guard still acts on the signal once its grace has passed.
        # (what blocks, where the end line says the run stood)
        cases = [("clCreateBuffer 2", "allocating chunk 1"), ("clBuildProgram 1", "the kernel's build"),
                 ("clGetDeviceInfo 3", "the device listing's clGetDeviceInfo")]
        for block, where in cases:
            with self.subTest(block=block), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.jsonl")
                with start_fake(SMALL + ["--json", path], FOUR_CHUNKS + f"block {block}\n") as started:
                    started.wait_for_call("blocked")
                    sent = time.monotonic()
                    started.proc.send_signal(signal.SIGTERM)
                    run = started.wait(timeout=20)
                    took = time.monotonic() - sent
                self.assertEqual(run.status, -signal.SIGTERM, run.describe())
                self.assertGreater(took, 1.9, "the run's thread has its grace to act on the signal itself")
                self.assertLess(took, 2 + 3)
                self.assertEqual(run.stderr, f"Interrupted: SIGTERM in {where}\n".encode())
                end = end_of(record.read(path))
                self.assertEqual((end["exit_status"], end["verdict"], end["ended_by"], end["signal"], end["where"],
                                  end["reason"]), (143, "interrupted", "signal", "SIGTERM", where, None))

    def test_a_time_limit_that_ends_the_run_before_any_chunk(self):
        run = run_fake(SMALL + ["--time-limit", "1e-9", "--json", "-"], FOUR_CHUNKS)
        self.assertEqual(run.status, 2, run.describe())
        self.assertEqual(run.stderr, b"Measurement failed: the time limit ended the run before any chunk was measured\n")
        end = end_of(record.parse(run.stdout))
        self.assertEqual((end["exit_status"], end["verdict"], end["ended_by"], end["chunks"]),
                         (2, "measurement_failed", "time_limit", 0))


def run_on_terminal(args, text, signal_in_wait=None):
    """Runs drovantis with standard error on a pseudo-terminal and standard output on a
    pipe; returns (stdout, what the terminal received, status). With `signal_in_wait`, that
    signal is sent once the first wait has begun."""
    with tempfile.TemporaryDirectory(prefix="fakecl-") as tmp:
        env = harness._fake_env(tmp, text)
        master, slave = pty.openpty()
        proc = subprocess.Popen([harness.DROVANTIS, *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        if signal_in_wait is not None:
            deadline = time.monotonic() + 20
            while not any(line.startswith("clWaitForEvents") for line in harness._read_calls(tmp)):
                assert proc.poll() is None and time.monotonic() < deadline, "no wait began"
                time.sleep(0.02)
            proc.send_signal(signal_in_wait)
        received = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:   # EIO: the program closed its end
                break
            if not piece:
                break
            received += piece
        os.close(master)
        stdout = proc.stdout.read()
        proc.stdout.close()
        return stdout, received, proc.wait(timeout=30)


class OnATerminal(unittest.TestCase):
    def test_progress_line_is_drawn_and_cleared(self):
        stdout, terminal, status = run_on_terminal(SMALL + ["--loops", "2"], FOUR_CHUNKS)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, run_fake(SMALL + ["--loops", "2"], FOUR_CHUNKS).stdout, "standard output is untouched")
        drawn = re.findall(rb"\r\x1b\[K(chunk [^\r]*)\r\x1b\[K", terminal)
        self.assertEqual(len(drawn), 8, terminal)
        self.assertRegex(drawn[0], rb"^chunk 0, the 1st of 4, loop 1 of 2, 0:\d\d elapsed$")
        self.assertRegex(drawn[5], rb"^chunk 1, the 2nd of 4, loop 2 of 2, 0:\d\d elapsed, about 0:\d\d left$")
        self.assertRegex(terminal, rb"\r\x1b\[KResult: [^\r]*: PASS\r\n\Z", "cleared, then the bottom line")

    def test_stray_words_are_named_on_a_terminal_only(self):
        args = ["-s", "1", "-r", "1", "chunks", "16"]
        stdout, terminal, status = run_on_terminal(args, FOUR_CHUNKS)
        self.assertEqual(status, 0)
        self.assertTrue(terminal.startswith(b"drovantis: ignoring chunks 16 (options begin with - or --)\r\n"),
                        terminal)
        plain = run_fake(args, FOUR_CHUNKS)
        self.assertEqual((plain.stdout, plain.stderr, plain.status), (stdout, b"", 0))

    def test_the_bottom_line_says_what_the_run_found(self):
        figures = "mean 1.00, min 1.00, max 1.00 GByte/s as in the chunk lines (MiB/ms), or 1.05, 1.05, 1.05 GB/s"
        patterns = ["--check", "patterns", "--fill-seed", "1"]
        cases = [
            ("pass", [], "", 0, f"{figures}: PASS"),
            ("the card beside the name", [], "extensions cl_khr_pci_bus_info\npci 0 0x41 0 0\n", 0,
             f"{figures}: PASS", " (device 0000:41:00.0)"),
            ("stuck bits and a stuck word, seen by several tests", patterns,
             "stuck_bit 1 4096 17 0\nstuck_bit 2 64 3 1\ncorrupt 2 128 7\n", 3,
             f"{figures}: FAULT: 3 bad words in 2 chunks, all persistent: replace or drain"),
            ("a lone transient flip", patterns, "transient 2 64 3\n", 3,
             f"{figures}: FAULT: 1 transient flip: run --check patterns --loops 3 to confirm"),
            ("a stuck bit beside a flip", patterns, "stuck_bit 1 4096 17 0\ntransient 2 64 3\n", 3,
             f"{figures}: FAULT: 2 bad words in 2 chunks, 1 persistent and 1 transient: replace or drain"),
            ("the full check cannot tell a flip", ["--check", "full"], "corrupt 1 4096 7\n", 3,
             f"{figures}: FAULT: 1 bad word in 1 chunk: drain, or run --check patterns to tell a stuck word from "
             "a transient flip"),
            ("an operation other than the write, named with its counting", ["--operation", "copy"], "", 0,
             "copy, counted 2 \u00d7 1 MiB per launch, mean 2.00, min 2.00, max 2.00 GByte/s as in the chunk lines "
             "(MiB/ms), or 2.10, 2.10, 2.10 GB/s: PASS"),
            ("nothing measured", [], "fail clGetEventProfilingInfo *\n", 2,
             "no figure: FAILED: could not measure: 4 of 4 chunks had no measured launch"),
            # A card that corrects its own errors: its pass means no uncorrectable fault.
            ("ECC on", [], "ecc 1\n", 0, f"{figures}: PASS (ECC on: corrected faults are not seen)"),
            ("ECC on, a fault it did not correct", patterns, "ecc 1\nstuck_bit 1 4096 17 0\n", 3,
             f"{figures}: FAULT: 1 bad word in 1 chunk, all persistent: replace or drain"),
            ("ECC off", [], "ecc 0\n", 0, f"{figures}: PASS"),
            ("ECC not answered", [], "fail ecc\n", 0, f"{figures}: PASS"),
        ]
        for what, args, directives, status, result, *card in cases:
            with self.subTest(what):
                stdout, terminal, shown_status = run_on_terminal(SMALL + args, FOUR_CHUNKS + directives)
                self.assertEqual(shown_status, status)
                line = f"Result: Fake Device 0.0{''.join(card)}, {result}".encode()
                self.assertEqual(terminal.split(b"\r\x1b[K")[-1].split(b"\r\n")[-2:], [line, b""], terminal[-400:])
                self.assertEqual(terminal.count(b"Result: "), 1)
                # Scripts see what they always saw: no bottom line, the same output.
                plain = run_fake(SMALL + args, FOUR_CHUNKS + directives)
                timeless = functools.partial(re.sub, rb"bytes in \d+\.\d\d s", b"bytes in - s")
                self.assertEqual((timeless(plain.stdout), plain.status), (timeless(stdout), status))
                self.assertNotIn(b"Result: ", plain.stderr)

    def test_the_bottom_line_on_standard_output_when_asked(self):
        figures = "mean 1.00, min 1.00, max 1.00 GByte/s as in the chunk lines (MiB/ms), or 1.05, 1.05, 1.05 GB/s"
        cases = [
            ("pass", "", 0, f"{figures}: PASS"),
            ("nothing measured", "fail clGetEventProfilingInfo *\n", 2,
             "no figure: FAILED: could not measure: 4 of 4 chunks had no measured launch"),
        ]
        for what, directives, status, result in cases:
            with self.subTest(what):
                plain = run_fake(SMALL, FOUR_CHUNKS + directives)
                asked = run_fake(SMALL + ["--bottom-line"], FOUR_CHUNKS + directives)
                self.assertEqual((asked.stdout, asked.status),
                                 (plain.stdout + f"Result: Fake Device 0.0, {result}\n".encode(), status))
                self.assertEqual(asked.stderr, plain.stderr)
                # On a terminal, once: on standard output, not again on standard error.
                stdout, terminal, shown_status = run_on_terminal(SMALL + ["--bottom-line"], FOUR_CHUNKS + directives)
                self.assertEqual((stdout, shown_status), (asked.stdout, status))
                self.assertNotIn(b"Result: ", terminal)

    def test_the_bottom_line_of_an_interrupted_run(self):
        stdout, terminal, status = run_on_terminal(SMALL, WAITING, signal_in_wait=signal.SIGINT)
        self.assertEqual(status, -signal.SIGINT)
        self.assertTrue(stdout.endswith(b"Chunk:   0 (   0-   1)MB interrupted\n"), stdout[-200:])
        self.assertTrue(terminal.endswith(b"Interrupted: SIGINT in chunk 0, the 1st of 4, loop 1\r\n"
                                          b"Result: Fake Device 0.0, no figure: INTERRUPTED: SIGINT in chunk 0, the "
                                          b"1st of 4, loop 1, nothing found wrong before it\r\n"), terminal[-400:])

    def test_the_fade_tests_wait_is_shown_and_counts_toward_the_time_limit(self):
        args = SMALL + ["--check", "patterns", "--fill-seed", "1", "--fade", "1"]
        stdout, terminal, status = run_on_terminal(args + ["--loops", "0", "--time-limit", "1"], FOUR_CHUNKS)
        self.assertEqual(status, 0, terminal[-400:])
        waits = re.findall(rb"\r\x1b\[K(fade wait [^\r]*)", terminal)
        self.assertRegex(waits[0], rb"^fade wait 1 of 2, loop 1, 0:00 of 0:01 waited, 0:\d\d elapsed$")
        self.assertIn(b"fade wait 2 of 2, loop 1, 0:00 of 0:01 waited", b"\n".join(waits))
        self.assertRegex(terminal, rb"\r\x1b\[KResult: [^\r]*: PASS\r\n\Z", "cleared, then the bottom line")
        # Its two seconds of waiting used the limit up: no second loop began.
        self.assertEqual(stdout.count(b"Loop "), 1, stdout)
        self.assertIn(b"Checked ", stdout)

    def test_no_progress_when_standard_error_is_a_file(self):
        run = run_fake(SMALL + ["--loops", "2", "--time-limit", "100"], FOUR_CHUNKS)
        self.assertEqual((run.stderr, run.status), (b"", 0))


if __name__ == "__main__":
    unittest.main()
