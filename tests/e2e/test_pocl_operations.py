"""Every operation on PoCL, capped (16 MiB chunks, two of them, two launches), and the read's and
the copy's own checks catching a word the faultmem library (FAULTMEM_LIB) forces wrong."""
import math
import os
import tempfile
import unittest

import record
from harness import MIB, run_pocl
from test_operations import schema_choices

FAULTMEM = os.environ.get("FAULTMEM_LIB", "")
COUNTED = {"write": 1, "read": 1, "copy": 2, "upload": 1, "download": 1}


class OperationsOnPocl(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-pocl-ops-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def run_recorded(self, args, env=None):
        path = os.path.join(self.tmp, "run.jsonl")
        if os.path.exists(path):
            os.remove(path)
        run = run_pocl([*args, "--json", path], env=env)
        return run, record.read(path)

    def test_every_operation_end_to_end(self):
        for operation, counted in COUNTED.items():
            with self.subTest(operation=operation):
                run, records = self.run_recorded(["-s", "16", "--chunks", "2", "-r", "2", "--operation", operation])
                self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual([chunk["ok"] for chunk in chunks], [True, True])
                for chunk in chunks:
                    self.assertTrue(math.isfinite(chunk["speed_mib_per_ms"]) and chunk["speed_mib_per_ms"] > 0)
                allocation = record.of_kind(records, "allocation")[0]
                self.assertEqual(allocation["held_bytes"], (3 if operation == "copy" else 2) * 16 * MIB)
                if operation != "write":
                    self.assertIn(f"Operation: {operation}, counting {counted} \u00d7 16 MiB per launch\n".encode(),
                                  run.stdout)
                    self.assertEqual({chunk["bytes_per_launch"] for chunk in chunks}, {counted * 16 * MIB})
                    self.assertEqual([chunk["operation_check"]["words"] for chunk in chunks], [4 * MIB] * 2)

    def test_healthy_memory_passes_every_operation_under_every_check(self):
        # The operation's own check reads what its launches left, before the --check (the
        # memory test writes every word) reads the chunk.
        for operation in schema_choices("operation"):
            for check in schema_choices("check"):
                with self.subTest(operation=operation, check=check):
                    run, records = self.run_recorded(["-s", "1", "--chunks", "2", "-r", "2", "--operation", operation,
                                                      "--check", check])
                    self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                    self.assertEqual([chunk["ok"] for chunk in record.of_kind(records, "chunk")], [True, True])

    def test_the_copy_stores_as_writes_asks(self):
        run, records = self.run_recorded(["-s", "1", "--chunks", "1", "-r", "1", "--operation", "copy",
                                          "--writes", "streaming"])
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn("-DDROVANTIS_STREAMING", records[0]["kernel"]["build_options"])

    def test_the_memory_test_runs_after_the_operation(self):
        run, records = self.run_recorded(["-s", "1", "--chunks", "1", "-r", "1", "--operation", "read",
                                          "--check", "patterns"])
        self.assertEqual(run.status, 0, run.describe())
        self.assertTrue(record.of_kind(records, "memory_test"))
        self.assertTrue(record.of_kind(records, "chunk")[0]["operation_check"]["ok"])

    def test_a_forced_word_fails_the_read_and_the_copy(self):
        if not os.path.isfile(FAULTMEM):
            raise AssertionError(f"FAULTMEM_LIB must name the built faultmem library (got {FAULTMEM!r})")
        # Bit 3 of a word stuck at 0: 125 reads 117. Words past a work item's first, so their
        # index is the kernel's to get right; the read's lie early and late in what a work item
        # or a work group reads (words 37 and 45, and the chunk's last), so a kernel that reads
        # part of each shows, whatever its local size. In creation order, the copy's spare is
        # buffer 0; the read's chunks are 0 and 1.
        last = MIB // 4 - 1
        cases = [("read", 37, "stuck:1:37:3:0", [True, False]), ("read", 45, "stuck:1:45:3:0", [True, False]),
                 ("read", last, "stuck:1:%d:3:0" % last, [True, False]), ("copy", 37, "stuck:0:37:3:0", [False, False])]
        for operation, word, fault, oks in cases:
            with self.subTest(operation=operation, fault=fault):
                log = os.path.join(self.tmp, operation + ".log")
                run, records = self.run_recorded(
                    ["-s", "1", "--chunks", "2", "-r", "2", "--operation", operation],
                    env={"LD_PRELOAD": FAULTMEM, "DROVANTIS_FAULTS": fault, "DROVANTIS_FAULTS_LOG": log})
                self.assertTrue(os.path.exists(log), "the library changed no word")
                self.assertEqual(run.status, 3, run.describe())
                self.assertTrue(run.stderr.startswith(b"Memory fault: "), run.stderr)
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual([chunk["ok"] for chunk in chunks], oks)
                check = [chunk for chunk in chunks if not chunk["ok"]][0]["operation_check"]
                self.assertEqual((check["mismatches"], check["first_bad_offset_bytes"], check["first_bad_value"]),
                                 (1, 4 * word, 117))


if __name__ == "__main__":
    unittest.main()
