"""Runs on the real CPU driver, PoCL, its memory capped at 1 GiB."""
import re
import unittest

from harness import SELECTED, run_pocl

CHUNK = re.compile(rb"^Chunk: +(\d+) \( *(\d+)- *(\d+)\)MB Speed: (\d+\.\d\d) GByte/s (OK|FALSE)$")


class OnPocl(unittest.TestCase):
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

    def test_chunks_above_the_largest_allocation_are_refused(self):
        # Under a 1 GiB cap PoCL's largest allocation is 256 MiB.
        run = run_pocl(["-s", "512", "-r", "1"])
        self.assertEqual((run.stderr, run.status), (b"", 0))
        bench = run.stdout.split(b"\t       Available: 1\n")[-1]
        self.assertTrue(bench.startswith(b"Problem !!!\nProblem !!!\nallocated 0 bytes 0.00 GB\nRunning Bench test on:"),
                        bench)
        self.assertNotIn(b"Chunk:", bench)


if __name__ == "__main__":
    unittest.main()
