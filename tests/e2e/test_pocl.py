"""Runs on the real CPU driver, PoCL, its memory capped at 1 GiB."""
import os
import re
import subprocess
import tempfile
import unittest

from harness import MIB, SELECTED, run_pocl
from record import assert_chunks_tell_the_text
from real_drivers import CHUNK_LINE as CHUNK
from real_drivers import (CHECK_SUMMARY, PLAIN_SELECTED, chunk_lines, of_kind, parse_report, read_records)


class OnPocl(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="drovantis-pocl-")
        self.addCleanup(self.tmp.cleanup)
        self.record = os.path.join(self.tmp.name, "run.jsonl")

    def test_full_run_writes_every_chunk(self):
        run = run_pocl(["-s", "128", "-r", "5"])
        self.assertEqual((run.stderr, run.status), (b"", 0))
        lines = run.stdout.splitlines()
        self.assertRegex(lines[0], rb"^\[0\] Platform name: Portable Computing Language vendor:.* version:OpenCL ")
        self.assertTrue(lines[0].endswith(SELECTED))
        self.assertTrue(lines[1].startswith(b"\t[0] Device Name: ") and lines[1].endswith(SELECTED))
        self.assertIn(b"\t       Global Memory: 1073741824", lines)
        self.assertIn(b"allocated 1073741824 bytes 1.00 GB", lines)
        device_name = lines[1][len(b"\t[0] Device Name: "):-len(SELECTED)]
        self.assertIn(b"Running Bench test on:" + device_name, lines)
        chunks = [CHUNK.match(line) for line in lines if line.startswith(b"Chunk:")]
        self.assertEqual(len(chunks), 8)
        for k, chunk in enumerate(chunks):
            self.assertIsNotNone(chunk)
            self.assertEqual([int(chunk[1]), int(chunk[2]), int(chunk[3])], [k, 128 * k, 128 * (k + 1)])
            self.assertGreater(float(chunk[4]), 0.0)
            self.assertEqual(chunk[5], b"OK")

    def test_streaming_kernel_compiles_to_non_temporal_stores(self):
        # PoCL keeps each compiled kernel as a shared object: what the stores became shows there.
        def non_temporal_stores(writes):
            cache = os.path.join(self.tmp.name, writes)
            run = run_pocl(["-s", "1", "--chunks", "1", "-r", "1", "--writes", writes], {"POCL_CACHE_DIR": cache})
            self.assertEqual(run.status, 0, run.describe())
            name = "membench_write_streaming" if writes == "streaming" else "membench_write"
            (kernel,) = [os.path.join(folder, f) for folder, _, files in os.walk(cache) for f in files
                         if f == name + ".so"]
            listing = subprocess.run(["objdump", "-d", kernel], capture_output=True, check=True, text=True).stdout
            return len(re.findall(r"\tv?movnt", listing))
        self.assertGreater(non_temporal_stores("streaming"), 0)
        self.assertEqual(non_temporal_stores("normal"), 0)

    def test_chunks_above_the_largest_allocation_fail_the_measurement(self):
        # Under a 1 GiB cap PoCL's largest allocation is 256 MiB: both 512 MiB buffers are refused.
        run = run_pocl(["-s", "512", "-r", "1", "--json", self.record])
        self.assertEqual(run.status, 2, run.describe())
        bench = run.stdout.split(b"\t       Available: 1\n")[-1]
        self.assertTrue(bench.startswith(b"Problem !!!\nProblem !!!\nallocated 0 bytes 0.00 GB\nRunning Bench test on:"),
                        bench)
        self.assertNotIn(b"Chunk:", bench)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(b"Measurement failed: "), run.stderr)
        self.assertIn(b"512 MiB", run.stderr)
        self.assertIn(b"largest allocation is 268435456 bytes", run.stderr)

        records = read_records(self.record)
        allocation, = of_kind(records, "allocation")
        self.assertEqual((allocation["accepted"], len(allocation["refused"]), allocation["held_bytes"]), (0, 2, 0))
        end, = of_kind(records, "end")
        self.assertEqual(end["exit_status"], 2)
        self.assertEqual(end["reason"].encode(), run.stderr[len(b"Measurement failed: "):].rstrip(b"\n"))

    def test_full_check_reads_every_word_of_every_chunk(self):
        # Streaming stores bypass the caches: the full check shows they still reach every word.
        for writes, kernel in (("normal", "membench_write"), ("streaming", "membench_write_streaming")):
            with self.subTest(writes=writes):
                run = run_pocl(["-s", "64", "-r", "2", "--chunks", "3", "--check", "full", "--writes", writes,
                                "--json", self.record])
                self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                self.assertNotIn(b"error:", run.stdout)
                self.assertNotIn(b"Check failed:", run.stdout)
                chunks = chunk_lines(run.stdout)
                self.assertEqual([(c[1], c[4] != b"n/a", c[5]) for c in chunks],
                                 [(b"%d" % k, True, b"OK") for k in range(3)])
                last = run.stdout.splitlines()[-1]
                summary = CHECK_SUMMARY.match(last)
                self.assertIsNotNone(summary, last)
                # Two passes over every chunk: the kernel's value, then each chunk's own pattern.
                self.assertEqual((int(summary[1]), summary[3], summary[4]), (2 * 3 * 64 * MIB, b"3", b"3"))

                records = read_records(self.record)
                run_record, = of_kind(records, "run")
                self.assertEqual(run_record["kernel"]["name"], kernel)
                words = 64 * MIB // 4
                for chunk in of_kind(records, "chunk"):
                    self.assertEqual((chunk["check"]["mode"], chunk["check"]["words"], chunk["check"]["mismatches"]),
                                     ("full", words, 0))
                checks = of_kind(records, "check")
                self.assertEqual([(c["index"], c["words"], c["mismatches"]) for c in checks],
                                 [(k, words, 0) for k in range(3)])
                self.assertEqual(len({c["pattern"] for c in checks}), 3, "each chunk gets a pattern of its own")
                end, = of_kind(records, "end")
                self.assertEqual((end["exit_status"], end["chunks_ok"]), (0, 3))
                self.assertIsNotNone(end["check_ns"])

    def test_record_carries_the_figures_the_text_prints(self):
        run = run_pocl(["-s", "128", "-r", "3", "--chunks", "3", "--json", self.record])
        self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
        records = read_records(self.record)

        device, = of_kind(records, "device")
        self.assertIn(b"\t       Global Memory: %d" % device["global_memory_bytes"], run.stdout.splitlines())
        # PoCL lists none of the identity extensions: each part is there, and null.
        self.assertEqual({key: device[key] for key in ("uuid", "driver_uuid", "pci", "board")},
                         dict.fromkeys(("uuid", "driver_uuid", "pci", "board")))
        allocation, = of_kind(records, "allocation")
        self.assertEqual((allocation["held_bytes"], allocation["chunk_limit"]), (3 * 128 * MIB, 3))
        held = allocation["held_bytes"]
        self.assertIn(f"allocated {held} bytes {held / 2**30:.2f} GB".encode(), run.stdout.splitlines())

        chunks = assert_chunks_tell_the_text(self, run.stdout, records)
        for chunk in chunks:
            self.assertEqual((chunk["clock"], chunk["launches_measured"], chunk["timers_credible"]), ("device", 3, True))
            # The figure is the chunk's MiB over its mean launch in ms.
            self.assertAlmostEqual(chunk["speed_mib_per_ms"], 128 / (chunk["duration_ns"]["mean"] / 1e6), places=6)

        speeds = [c["speed_mib_per_ms"] for c in chunks]
        end, = of_kind(records, "end")
        self.assertEqual((end["exit_status"], end["chunks"], end["chunks_ok"], end["chunks_na"]), (0, 3, 3, 0))
        self.assertAlmostEqual(end["speed_mean_mib_per_ms"], sum(speeds) / 3, places=9)
        self.assertEqual((end["speed_min_mib_per_ms"], end["speed_max_mib_per_ms"]), (min(speeds), max(speeds)))

    def test_no_color_drops_the_marker_escapes(self):
        # Set and not empty turns colour off; set but empty keeps it.
        for value, marker in (("1", PLAIN_SELECTED), ("", SELECTED)):
            with self.subTest(NO_COLOR=value):
                run = run_pocl(["--list"], env={"NO_COLOR": value})
                self.assertEqual((run.stderr, run.status), (b"", 0))
                platform, = parse_report(run.stdout, marker)
                self.assertTrue(platform.selected and platform.devices[0].selected, run.stdout)
                self.assertEqual(run.stdout.count(b"\x1b"), 0 if marker == PLAIN_SELECTED else 4)


if __name__ == "__main__":
    unittest.main()
