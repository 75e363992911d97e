"""Every operation of the table on the fake driver: the figure from its own byte count, its
own check catching a wrong word, its record fields, and a failed call that is never taken
for a memory fault."""
import json
import os
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import record
from harness import MIB, Run, run_fake, start_fake
from test_faults import sweep_every_failing_call
from test_long_runs import entry_points

OPERATIONS = ("write", "read", "copy", "upload", "download")
# The call each launch makes, timed or not.
LAUNCH_CALL = {"write": "clEnqueueNDRangeKernel", "read": "clEnqueueNDRangeKernel",
               "copy": "clEnqueueNDRangeKernel", "upload": "clEnqueueWriteBuffer",
               "download": "clEnqueueReadBuffer"}


def device(chunks, size_mib, *directives):
    """A device that holds exactly `chunks` chunks of `size_mib` (a copy's spare takes one of them)."""
    memory = chunks * (size_mib * MIB - 1)
    return "\n".join(["platform", "device", f"global_mem {memory}", f"max_alloc {size_mib * MIB}", *directives]) + "\n"


def run_operation(operation, size_mib, repeats, scenario, *more):
    """The run with its record on a file beside the text."""
    with tempfile.TemporaryDirectory(prefix="drovantis-ops-") as tmp:
        path = os.path.join(tmp, "run.jsonl")
        run = run_fake(["-s", str(size_mib), "-r", str(repeats), "--operation", operation, "--json", path, *more],
                       scenario)
        records = record.read(path) if os.path.exists(path) else []
    return run, records


class Figures(unittest.TestCase):
    def test_each_figure_from_its_own_byte_count(self):
        # operation, MiB per chunk, launches, durations (ns), expected MiB/ms of every chunk
        cases = [
            ("write", 1, 2, "2x1000000", 1.0),
            ("read", 2, 4, "4x500000", 4.0),
            ("copy", 1, 2, "1000000 3000000", 1.0),     # 2 x 1 MiB in 2 ms on average
            ("copy", 4, 1, "2000000", 4.0),
            ("upload", 4, 1, "2000000", 2.0),
            ("download", 1, 2, "250000 750000", 2.0),
        ]
        for operation, size, launches, durations, expected in cases:
            with self.subTest(operation=operation, size=size):
                # Every wait lasts as long as the longest launch, so the host's clock never
                # brackets a launch more briefly than the device says it took: on a busy
                # machine the test driver's own copying can take a millisecond or two.
                longest = max(int(item.split("x")[-1]) for item in durations.split())
                scenario = device(2 if operation == "copy" else 1, size, f"durations {durations}",
                                  f"waits {launches + 1}x{longest}")
                run, records = run_operation(operation, size, launches, scenario)
                self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                self.assertEqual(run.leaks(), {})
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual(len(chunks), 1)
                self.assertAlmostEqual(chunks[0]["speed_mib_per_ms"], expected, places=9)
                # The untimed launch and every timed one, through the operation's own call.
                timed = [c for c in run.calls_named(LAUNCH_CALL[operation]) if "event=yes" in c]
                self.assertEqual(len(timed), launches)
                counted = 2 if operation == "copy" else 1
                line = f"Operation: {operation}, counting {counted} \u00d7 {size} MiB per launch\n".encode()
                if operation == "write":
                    self.assertNotIn(b"Operation:", run.stdout)
                    self.assertNotIn("bytes_per_launch", chunks[0])
                    self.assertNotIn("operation", records[0]["options"])
                else:
                    self.assertIn(b"\n" + line + b"Chunk:   0 ", run.stdout)
                    self.assertEqual(chunks[0]["bytes_per_launch"], counted * size * MIB)
                    self.assertEqual(records[0]["options"]["operation"], operation)
                    self.assertTrue(chunks[0]["operation_check"]["ok"])

    def test_a_copy_holds_its_spare_first_and_counts_it(self):
        run, records = run_operation("copy", 1, 1, device(3, 1))
        self.assertEqual(run.status, 0, run.describe())
        creates = run.calls_named("clCreateBuffer")
        self.assertEqual(len(creates), 3, "the spare, then as many chunks as the rest holds")
        allocation = record.of_kind(records, "allocation")[0]
        self.assertEqual((allocation["accepted"], allocation["spares"], allocation["held_bytes"]), (2, 1, 3 * MIB))
        self.assertIn(b"allocated 3145728 bytes", run.stdout)
        # The copy kernel writes the spare (argument 0) from the chunk (argument 1).
        spare = creates[0].rsplit(" ", 1)[1]
        self.assertTrue(any(f"index=0 size=8 value={spare}" in c for c in run.calls_named("clSetKernelArg")))

    def test_transfers_build_no_kernel_and_use_one_pinned_buffer(self):
        for operation in ("upload", "download"):
            with self.subTest(operation=operation):
                run, records = run_operation(operation, 1, 2, device(2, 1))
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(run.calls_named("clBuildProgram"), [])
                self.assertIsNone(records[0]["kernel"])
                pinned = [c for c in run.calls_named("clCreateBuffer") if "flags=0x11 " in c]
                self.assertEqual(len(pinned), 1, "one host buffer for every chunk")
                both = [c for c in run.calls_named("clEnqueueMapBuffer") if " flags=0x3 " in c]
                self.assertEqual(len(both), 1, "mapped once, for reading and writing")


def schema_choices(option):
    """The values the record's schema allows an option of the run line: the program's own lists."""
    schema = json.loads((Path(__file__).resolve().parents[2] / "docs" / "record.schema.json").read_text())
    return schema["$defs"]["run"]["properties"]["options"]["properties"][option]["enum"]


class EveryCheckOfEveryOperation(unittest.TestCase):
    def test_healthy_memory_passes_every_operation_under_every_check(self):
        # The operation's own check reads what its launches left, before the --check (the
        # memory test writes every word) reads the chunk.
        for operation in schema_choices("operation"):
            for check in schema_choices("check"):
                with self.subTest(operation=operation, check=check):
                    run, records = run_operation(operation, 1, 2, device(3, 1) + "waits 6x1000000\n",
                                                 "--chunks", "2", "--check", check)
                    self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                    chunks = record.of_kind(records, "chunk")
                    self.assertEqual([chunk["ok"] for chunk in chunks], [True, True])
                    self.assertEqual(record.of_kind(records, "end")[0]["verdict"], "pass")


class WrongWords(unittest.TestCase):
    def test_each_operation_catches_a_word_it_did_not_get(self):
        # Bit 3 of the word at byte 40 stuck at 0: 125 reads 117. Buffers in creation order:
        # the copy's spare first, the transfers' host buffer after the chunks.
        cases = [("read", 1, "chunk"), ("copy", 0, "spare"), ("upload", 1, "chunk"), ("download", 1, "chunk")]
        for operation, buffer, where in cases:
            with self.subTest(operation=operation, fault_in=where):
                scenario = device(3 if operation == "copy" else 2, 1, f"stuck_bit {buffer} 40 3 0")
                run, records = run_operation(operation, 1, 2, scenario)
                self.assertEqual(run.status, 3, run.describe())
                self.assertRegex(run.stderr, rb"\AMemory fault: ")
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                oks = [chunk["ok"] for chunk in chunks]
                # The chunk the fault is in, or every chunk copied into the faulty spare.
                self.assertEqual(oks, [False, False] if where == "spare" else [True, False])
                bad = [chunk for chunk in chunks if not chunk["ok"]][0]
                self.assertTrue(bad["check"]["ok"], "the first word, which --check reads, is right")
                self.assertEqual((bad["operation_check"]["mismatches"], bad["operation_check"]["first_bad_offset_bytes"],
                                  bad["operation_check"]["first_bad_value"]), (1, 40, 117))
                self.assertEqual(record.of_kind(records, "end")[0]["exit_status"], 3)

    def test_a_launch_that_stores_nothing_fails_its_chunk(self):
        # The kernel's launches succeed and store nothing: what the chunk or the spare held
        # before them must not pass for what they store.
        for operation in ("write", "copy"):
            with self.subTest(operation=operation):
                run, records = run_operation(operation, 1, 2, device(3, 1, "inert clEnqueueNDRangeKernel *"))
                self.assertEqual(run.status, 3, run.describe())
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual({chunk["ok"] for chunk in chunks}, {False})
                if operation == "copy":
                    self.assertEqual({chunk["operation_check"]["mismatches"] for chunk in chunks}, {MIB // 4})

    def test_a_read_counts_a_wrong_word_once_however_many_launches_saw_it(self):
        run, records = run_operation("read", 1, 5, device(1, 1, "stuck_bit 0 8 0 0", "stuck_bit 0 4096 0 0"))
        self.assertEqual(run.status, 3, run.describe())
        check = record.of_kind(records, "chunk")[0]["operation_check"]
        self.assertEqual((check["mismatches"], check["first_bad_offset_bytes"], check["first_bad_value"]), (2, 8, 124))


class FaultSweep(unittest.TestCase):
    def test_every_call_failing_in_every_operation(self):
        """A failed call ends with 0, 1 or 2 and a whole record, never with a memory fault."""
        for operation in OPERATIONS[1:]:
            sweep_every_failing_call(self, ["-s", "1", "-r", "2", "--chunks", "2", "--operation", operation,
                                            "--json", "-"], device(3, 1), operation)


class EveryCallWatched(unittest.TestCase):
    def test_each_entry_point_of_each_operation_blocked_in_turn(self):
        """A call that never returns, wherever an operation makes it, ends the run in time with its record."""
        scenario = device(3, 1)
        cases = []
        for operation in OPERATIONS[1:]:
            args = ["-s", "1", "-r", "2", "--chunks", "2", "--operation", operation]
            clean = run_fake(args, scenario)
            self.assertEqual((clean.stderr, clean.status), (b"", 0), clean.describe())
            cases += [(operation, name, which) for name, which in entry_points(clean.calls)]

        def blocked(case):
            operation, name, which = case
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.jsonl")
                args = ["-s", "1", "-r", "2", "--chunks", "2", "--operation", operation, "--timeout", "1",
                        "--json", path]
                with start_fake(args, scenario + f"block {name} {which}\n") as started:
                    try:
                        started.wait_for_call(" blocked", timeout=15)
                        run = started.wait(timeout=15)
                    except AssertionError as hang:
                        return case, hang, None
                try:
                    end = record.of_kind(record.read(path), "end")[0]
                except AssertionError as error:
                    end = error
            return case, run, end

        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(blocked, cases))
        for (operation, name, which), run, end in results:
            with self.subTest(operation=operation, block=f"{name} {which}"):
                self.assertIsInstance(run, Run, run)
                self.assertEqual(run.status, 2, run.describe())
                self.assertRegex(run.stderr, rb"\AMeasurement failed: [^\n]+ did not finish in 1 s\n\Z")
                self.assertIsInstance(end, dict, f"the record ends whole: {end}")
                self.assertEqual((end["exit_status"], end["ended_by"], end["verdict"]), (2, "timeout", "measurement_failed"))
        print(f"\noperations' watched calls: {len(cases)} runs, each with one call that never returns")


if __name__ == "__main__":
    unittest.main()
