"""Runs on Mesa's rusticl with its llvmpipe CPU device.

Its event timers report 1 ns for every launch, so a run on them must fail the
measurement rather than print a figure; the host's clock measures without them.
"""
import os
import re
import tempfile
import unittest

from harness import MIB
from real_drivers import CHECK_SUMMARY, chunk_lines, of_kind, read_records, run, system_icd

RUSTICL = {"OCL_ICD_VENDORS": "rusticl.icd", "RUSTICL_ENABLE": "llvmpipe"}
SMALL = ["-s", "16", "-r", "2", "--chunks", "2"]
INCREDIBLE = re.compile(
    rb"^Measurement failed: the device's event timers are not credible on 2 of 2 chunks: "
    rb"chunk 0's 2 launches took (\d+) ns by the device's timers and (\d+) ns by the host's clock "
    rb"\((.+); timer resolution (\d+) ns\); --clock host measures without them\n$")


@unittest.skipIf(system_icd("rusticl") is None, "rusticl is not installed (mesa-opencl-icd)")
class OnRusticl(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-rusticl-")
        self.addCleanup(tmp.cleanup)
        self.record = os.path.join(tmp.name, "run.jsonl")

    def test_device_timers_are_refused(self):
        done = run([*SMALL, "--json", self.record], RUSTICL)
        self.assertEqual(done.status, 2, done.describe())
        self.assertIn(b"Running Bench test on:llvmpipe", done.stdout)
        # The kernel's writes are right; only the timing is not.
        self.assertEqual([(c[4], c[5]) for c in chunk_lines(done.stdout)], [(b"n/a", b"OK")] * 2)
        failed = INCREDIBLE.match(done.stderr)
        self.assertIsNotNone(failed, done.stderr)

        records = read_records(self.record)
        chunks = of_kind(records, "chunk")
        self.assertEqual([(c["timers_credible"], c["speed_mib_per_ms"], c["ok"]) for c in chunks],
                         [(False, None, True)] * 2)
        first = chunks[0]
        self.assertEqual((int(failed[1]), int(failed[2])), (first["device_sum_ns"], first["host_sum_ns"]))
        self.assertEqual(failed[3].decode(), first["timers_verdict"])
        device, = of_kind(records, "device")
        self.assertEqual(int(failed[4]), device["timer_resolution_ns"])
        end, = of_kind(records, "end")
        self.assertEqual((end["exit_status"], end["chunks_na"], end["speed_mean_mib_per_ms"]), (2, 2, None))

    def test_host_clock_measures(self):
        for extra in ([], ["--check", "full"]):
            with self.subTest(extra=extra):
                done = run([*SMALL, "--clock", "host", *extra, "--json", self.record], RUSTICL)
                self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
                lines = chunk_lines(done.stdout)
                self.assertEqual([c[5] for c in lines], [b"OK", b"OK"])
                for line in lines:
                    # A CPU device on a shared 2-core machine: slow, but a real figure.
                    self.assertTrue(0.1 <= float(line[4]) <= 100, line[0])
                if extra:
                    summary = CHECK_SUMMARY.match(done.stdout.splitlines()[-1])
                    self.assertIsNotNone(summary, done.stdout)
                    self.assertEqual((int(summary[1]), summary[3], summary[4]), (2 * 2 * 16 * MIB, b"2", b"2"))
                    self.assertEqual([c["mismatches"] for c in of_kind(read_records(self.record), "check")], [0, 0])
                chunks = of_kind(read_records(self.record), "chunk")
                self.assertEqual([(c["clock"], c["timers_credible"], c["timers_verdict"]) for c in chunks],
                                 [("host", None, None)] * 2)

    def test_every_operation_by_the_hosts_clock(self):
        # A third compiler (Mesa's NIR) for every kernel: each operation's own check passes.
        for operation in ("write", "read", "copy", "upload", "download"):
            with self.subTest(operation):
                done = run([*SMALL, "--clock", "host", "--operation", operation, "--json", self.record], RUSTICL)
                self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
                self.assertEqual([c[5] for c in chunk_lines(done.stdout)], [b"OK", b"OK"])
                records = read_records(self.record)
                self.assertEqual([c["operation_check"]["mismatches"] if operation != "write" else 0
                                  for c in of_kind(records, "chunk")], [0, 0])
                build, = of_kind(records, "build")
                if operation == "read":
                    kernel, = build["kernels"]
                    # llvmpipe is a CPU device: the read's 16-word loads.
                    self.assertEqual((kernel["name"], kernel["shape"]), ("drovantis_read", "coalesced_block_uint16"))
                    self.assertLessEqual(kernel["local_size"], 256)

    def test_memory_test_by_the_hosts_clock(self):
        done = run([*SMALL, "--clock", "host", "--check", "patterns", "--json", self.record], RUSTICL)
        self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
        self.assertEqual([c[5] for c in chunk_lines(done.stdout)], [b"OK", b"OK"])
        summary = CHECK_SUMMARY.match(done.stdout.splitlines()[-1])
        self.assertIsNotNone(summary, done.stdout)
        self.assertEqual((summary[3], summary[4]), (b"2", b"2"))
        records = read_records(self.record)
        tests = of_kind(records, "memory_test")
        self.assertEqual(len(tests), 2 * 9 + 2)
        self.assertTrue(all(t["ok"] and t["mismatches"] == 0 for t in tests))
        # The random words' write speed by the host's clock: a real figure beside the kernel's.
        self.assertTrue(all(c["random_speed_mib_per_ms"] > 0 for c in of_kind(records, "chunk")))


if __name__ == "__main__":
    unittest.main()
