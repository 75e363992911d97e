"""Long runs on the real CPU driver, PoCL, capped small: signals into a real run, the time
limit, and loops with the full check."""
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import record
from record import assert_chunks_tell_the_text

# Four chunks of 16 MiB, three timed launches each: a loop takes a fraction of a second.
SMALL = ["-s", "16", "--chunks", "4", "-r", "3"]
# Where a signal finds the run: "chunk 1, the 2nd of 4, loop 3".
WHERE = r"chunk ([0-3]), the ([1-4])(?:st|nd|rd|th) of 4, loop \d+"


class LongRunsOnPocl(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="drovantis-pocl-")
        self.addCleanup(self.tmp.cleanup)
        self.record = os.path.join(self.tmp.name, "run.jsonl")

    def start(self, args):
        """Starts drovantis on PoCL in a session of its own; its output goes to files."""
        out = open(os.path.join(self.tmp.name, "stdout"), "w+b")
        err = open(os.path.join(self.tmp.name, "stderr"), "w+b")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen([harness.DROVANTIS, *args], env=harness.pocl_env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, out, err

    def test_a_signal_ends_a_real_run_with_its_end_line(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                # Loops until the signal, well inside the time limit.
                proc, out, err = self.start(SMALL + ["--loops", "0", "--time-limit", "60", "--json", self.record])
                deadline = time.monotonic() + 30
                while b"Chunk:" not in open(out.name, "rb").read():
                    self.assertIsNone(proc.poll(), "the run ended before its first chunk")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                proc.send_signal(number)
                self.assertEqual(proc.wait(timeout=30), -number)
                err.seek(0)
                shown = re.fullmatch(f"Interrupted: {number.name} in {WHERE}\n".encode(), err.read())
                self.assertIsNotNone(shown)
                self.assertEqual(int(shown[2]), int(shown[1]) + 1, "the chunk as its line numbers it, then as a count")
                records = record.read(self.record)
                end = records[-1]
                self.assertEqual((end["record"], end["ended_by"], end["signal"], end["exit_status"]),
                                 ("end", "signal", number.name, 128 + number))
                self.assertRegex(end["where"], f"^{WHERE}$")
                out.seek(0)
                text = out.read()
                self.assertTrue(text.endswith(b"\n"), "every line the run wrote is whole")

    def test_a_signal_during_the_build_is_an_interruption(self):
        # An empty kernel cache: PoCL compiles both programs, which takes a while after the
        # device report's last line.
        cache = os.path.join(self.tmp.name, "cache")
        os.mkdir(cache)
        out = open(os.path.join(self.tmp.name, "stdout"), "w+b")
        self.addCleanup(out.close)
        proc = subprocess.Popen([harness.DROVANTIS, *SMALL, "--check", "patterns", "--json", self.record],
                                env=harness.pocl_env({"POCL_CACHE_DIR": cache}), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 30
        while b"Available: " not in open(out.name, "rb").read():
            self.assertIsNone(proc.poll(), "the run ended before its device report")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=30), -signal.SIGTERM)
        self.assertRegex(err, rb"\AInterrupted: SIGTERM in [^\n]+\n\Z", "no failed build or measurement is named")
        end = record.read(self.record)[-1]
        self.assertEqual((end["ended_by"], end["verdict"], end["reason"]), ("signal", "interrupted", None))

    def test_the_time_limit_ends_a_real_run_at_a_chunk_boundary(self):
        started = time.monotonic()
        run = harness.run_pocl(SMALL + ["--loops", "1000", "--time-limit", "2", "--json", self.record])
        took = time.monotonic() - started
        self.assertEqual((run.stderr, run.status), (b"", 0))
        records = record.read(self.record)
        chunks = assert_chunks_tell_the_text(self, run.stdout, records)
        self.assertTrue(all(c["launches_measured"] == 3 and c["ok"] for c in chunks))
        end = records[-1]
        self.assertEqual((end["ended_by"], end["exit_status"], end["chunks"]), ("time_limit", 0, len(chunks)))
        self.assertLess(end["loops_done"], 1000)
        self.assertLess(took, 30)

    def test_three_loops_with_the_full_check(self):
        run = harness.run_pocl(SMALL + ["--loops", "3", "--check", "full", "--json", self.record])
        self.assertEqual((run.stderr, run.status), (b"", 0))
        lines = run.stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith(b"Loop ")],
                         [b"Loop 1 of 3", b"Loop 2 of 3", b"Loop 3 of 3"])
        self.assertEqual(len([line for line in lines if re.match(rb"^Checked 134217728 bytes in .* s: 4 of 4 chunks OK$",
                                                                  line)]), 3)
        self.assertRegex(lines[-1], rb"^Drift: loop 3 ran at \d+\.\d\d of loop 1 \(slowest chunk [0-3] at \d+\.\d\d\)")
        records = record.read(self.record)
        chunks = assert_chunks_tell_the_text(self, run.stdout, records)
        self.assertEqual([(c["loop"], c["index"]) for c in chunks], [(l, k) for l in (1, 2, 3) for k in range(4)])
        end = records[-1]
        self.assertEqual((end["loops_done"], end["ended_by"], end["chunks_ok"]), (3, "completed", 12))
        self.assertGreater(end["drift"], 0)


if __name__ == "__main__":
    unittest.main()
