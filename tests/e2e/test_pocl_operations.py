"""Every operation on PoCL, capped (16 MiB chunks, two of them, two launches), each kernel's own
check catching a word the faultmem library (FAULTMEM_LIB) forces wrong in each of its buffers,
and every kernel on Oclgrind with its checks on and on rusticl."""
import math
import os
import tempfile
import unittest

import record
from harness import MIB, run_pocl
from operations_table import COUNTED, NAMES, STREAMS, TRANSFER_CALL, spares
from real_drivers import of_kind, oclgrind_library, read_records, run, system_icd, write_vendor_folder
from test_operations import schema_choices

FAULTMEM = os.environ.get("FAULTMEM_LIB", "")
KERNELS = tuple(name for name in NAMES if name not in TRANSFER_CALL)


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
        for operation in NAMES:
            counted = COUNTED[operation]
            with self.subTest(operation=operation):
                run, records = self.run_recorded(["-s", "16", "--chunks", "2", "-r", "2", "--operation", operation])
                self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual([chunk["ok"] for chunk in chunks], [True, True])
                for chunk in chunks:
                    self.assertTrue(math.isfinite(chunk["speed_mib_per_ms"]) and chunk["speed_mib_per_ms"] > 0)
                allocation = record.of_kind(records, "allocation")[0]
                self.assertEqual(allocation["held_bytes"], (2 + spares(operation)) * 16 * MIB)
                if operation != "write":
                    self.assertIn(f"Operation: {operation}, counting {counted} \u00d7 16 MiB per launch\n".encode(),
                                  run.stdout)
                    self.assertEqual({chunk["bytes_per_launch"] for chunk in chunks}, {counted * 16 * MIB})
                    # Every word of what the operation left; a dot's two arrays and one sum
                    # per work group, of 16 uint4 per item.
                    words = 4 * MIB
                    if operation == "dot":
                        local_size = record.of_kind(records, "build")[0]["kernels"][0]["local_size"]
                        words = 2 * 4 * MIB + 16 * MIB // (256 * local_size)
                    self.assertEqual([chunk["operation_check"]["words"] for chunk in chunks], [words] * 2)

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

    def test_streaming_stores_build_and_check_where_a_kernel_stores_an_array(self):
        for operation in sorted(STREAMS):
            with self.subTest(operation=operation):
                run, records = self.run_recorded(["-s", "1", "--chunks", "1", "-r", "1", "--operation", operation,
                                                  "--writes", "streaming"])
                self.assertEqual(run.status, 0, run.describe())
                self.assertIn("-DDROVANTIS_STREAMING", records[0]["kernel"]["build_options"])
                self.assertTrue(record.of_kind(records, "chunk")[0]["operation_check"]["ok"])

    def test_the_memory_test_runs_after_the_operation(self):
        # After the operation's own check: a read's fold or a dot's arrays are its, not the
        # memory test's patterns.
        for operation in (name for name in KERNELS if name != "write"):
            with self.subTest(operation=operation):
                run, records = self.run_recorded(["-s", "1", "--chunks", "1", "-r", "1", "--operation", operation,
                                                  "--check", "patterns"])
                self.assertEqual(run.status, 0, run.describe())
                self.assertTrue(record.of_kind(records, "memory_test"))
                self.assertTrue(record.of_kind(records, "chunk")[0]["operation_check"]["ok"])

    def test_a_forced_word_fails_every_kernel_in_each_of_its_buffers(self):
        if not os.path.isfile(FAULTMEM):
            raise AssertionError(f"FAULTMEM_LIB must name the built faultmem library (got {FAULTMEM!r})")
        # Bit 3 of a word stuck at 0 and of the next stuck at 1, in one buffer: every word of
        # a buffer holds one value, so exactly one of the two is wrong. Words past a work
        # item's first, so their index is the kernel's to get right; the read's lie early and
        # late in what a work item or a work group reads (words 37 and 45, and the chunk's
        # last), so a kernel that reads part of each shows, whatever its local size. Buffers in
        # creation order: the spares, the two chunks, then a kernel's result.
        last = MIB // 4 - 1
        cases = []
        for operation in (name for name in KERNELS if name != "write"):
            held = spares(operation)
            for buffer in range(held + 2 + (operation in ("read", "dot"))):
                role = "spare" if buffer < held else "chunk" if buffer < held + 2 else "result"
                # A dot's result holds one sum per work group: several on a 1 MiB chunk.
                for word in (1,) if role == "result" else (37, 45, last - 1) if operation == "read" else (37,):
                    cases.append((operation, buffer, role, word))
        for operation, buffer, role, word in cases:
            if (operation, role) == ("read", "result"):
                continue   # the fold's own two words: a wrong count is the test driver's case
            with self.subTest(operation=operation, buffer=buffer, role=role, word=word):
                log = os.path.join(self.tmp, f"{operation}-{buffer}.log")
                fault = f"stuck:{buffer}:{word}:3:0;stuck:{buffer}:{word + 1}:3:1"
                run, records = self.run_recorded(
                    ["-s", "1", "--chunks", "2", "-r", "2", "--operation", operation],
                    env={"LD_PRELOAD": FAULTMEM, "DROVANTIS_FAULTS": fault, "DROVANTIS_FAULTS_LOG": log})
                self.assertTrue(os.path.exists(log), "the library changed no word")
                self.assertEqual(run.status, 3, run.describe())
                self.assertTrue(run.stderr.startswith(b"Memory fault: "), run.stderr)
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                chunk = buffer - spares(operation)
                self.assertEqual([c["ok"] for c in chunks], [c != chunk for c in (0, 1)] if role == "chunk"
                                 else [False, False])
                for bad in (c for c in chunks if not c["ok"]):
                    self.assertTrue(bad["check"]["ok"])
                    check = bad["operation_check"]
                    self.assertEqual(check["mismatches"], 1, check)
                    self.assertIn(check["first_bad_offset_bytes"], (4 * word, 4 * word + 4), check)


SMALL_RUN = ["-s", "1", "--chunks", "2", "-r", "2"]


class KernelsOnOtherDrivers(unittest.TestCase):
    """Every kernel of the table through two more compilers: Oclgrind (its API and data-race
    checks on: anything it says on standard error fails) and Mesa's rusticl (by the host's
    clock, as its event timers report 1 ns)."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-ops-drivers-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.record = os.path.join(self.tmp, "run.jsonl")

    def each_kernel_runs_clean(self, env, args, timeout):
        for operation in KERNELS:
            with self.subTest(operation=operation):
                done = run([*SMALL_RUN, *args, "--operation", operation, "--json", self.record], env, timeout=timeout)
                self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
                records = read_records(self.record)
                chunks = of_kind(records, "chunk")
                self.assertEqual([chunk["ok"] for chunk in chunks], [True, True])
                if operation != "write":
                    self.assertEqual({chunk["bytes_per_launch"] for chunk in chunks}, {COUNTED[operation] * MIB})
                    self.assertEqual([chunk["operation_check"]["mismatches"] for chunk in chunks], [0, 0])
                self.assertEqual(of_kind(records, "allocation")[0]["held_bytes"], (2 + spares(operation)) * MIB)

    @unittest.skipIf(oclgrind_library() is None, "oclgrind is not installed (apt-get install oclgrind)")
    def test_on_oclgrind_with_its_checks_on(self):
        env = {"OCL_ICD_VENDORS": write_vendor_folder(os.path.join(self.tmp, "vendors"),
                                                      {"oclgrind": oclgrind_library()}),
               "OCLGRIND_GLOBAL_MEM_SIZE": str(8 * MIB), "OCLGRIND_CHECK_API": "1", "OCLGRIND_DATA_RACES": "1"}
        self.each_kernel_runs_clean(env, [], timeout=240)

    @unittest.skipIf(system_icd("rusticl") is None, "rusticl is not installed (mesa-opencl-icd)")
    def test_on_rusticl(self):
        self.each_kernel_runs_clean({"OCL_ICD_VENDORS": "rusticl.icd", "RUSTICL_ENABLE": "llvmpipe"},
                                    ["--clock", "host"], timeout=120)


if __name__ == "__main__":
    unittest.main()
