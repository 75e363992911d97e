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
from operations_table import COUNTED, NAMES, STREAMS, launch_call, spares
from test_faults import sweep_every_failing_call
from test_long_runs import entry_points

OPERATIONS = NAMES
# Every operation with a check of its own: all but the write, which --check judges.
CHECKED = tuple(name for name in NAMES if name != "write")


def device(chunks, size_mib, *directives):
    """A device that holds exactly `chunks` chunks of `size_mib` (an operation's spares take some of them)."""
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
    def test_the_table_names_every_operation_once(self):
        self.assertEqual(len(set(NAMES)), len(NAMES))
        self.assertEqual(set(COUNTED), set(NAMES), "every operation has its byte count stated")

    def test_each_figure_from_its_own_byte_count(self):
        # MiB per chunk, launches, durations (ns), MiB/ms of every chunk for one chunk counted
        shapes = [(1, 2, "2x1000000", 1.0), (2, 4, "4x500000", 4.0), (1, 2, "1000000 3000000", 0.5),
                  (4, 1, "2000000", 2.0)]
        cases = [(operation, *shape) for operation in OPERATIONS for shape in shapes]
        for operation, size, launches, durations, per_chunk in cases:
            with self.subTest(operation=operation, size=size, durations=durations):
                # Every wait lasts as long as the longest launch, so the host's clock never
                # brackets a launch more briefly than the device says it took: on a busy
                # machine the test driver's own copying can take a millisecond or two.
                longest = max(int(item.split("x")[-1]) for item in durations.split())
                scenario = device(1 + spares(operation), size, f"durations {durations}",
                                  f"waits {launches + 1}x{longest}")
                run, records = run_operation(operation, size, launches, scenario)
                self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                self.assertEqual(run.leaks(), {})
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual(len(chunks), 1)
                counted = COUNTED[operation]
                self.assertAlmostEqual(chunks[0]["speed_mib_per_ms"], counted * per_chunk, places=9)
                # The untimed launch and every timed one, through the operation's own call.
                timed = [c for c in run.calls_named(launch_call(operation)) if "event=yes" in c]
                self.assertEqual(len(timed), launches)
                allocation = record.of_kind(records, "allocation")[0]
                self.assertEqual(allocation["held_bytes"], (1 + spares(operation)) * size * MIB)
                self.assertIn(b"allocated %d bytes" % ((1 + spares(operation)) * size * MIB), run.stdout)
                line = f"Operation: {operation}, counting {counted} \u00d7 {size} MiB per launch\n".encode()
                if operation == "write":
                    self.assertNotIn(b"Operation:", run.stdout)
                    self.assertNotIn("bytes_per_launch", chunks[0])
                    self.assertNotIn("operation", records[0]["options"])
                    self.assertNotIn("spares", allocation)
                    continue
                self.assertIn(b"\n" + line + b"Chunk:   0 ", run.stdout)
                self.assertEqual(chunks[0]["bytes_per_launch"], counted * size * MIB)
                self.assertEqual(records[0]["options"]["operation"], operation)
                self.assertEqual(chunks[0]["operation_check"]["ok"], True)
                self.assertEqual((chunks[0]["operation_check"]["buffer"], chunks[0]["operation_check"]["argument"]),
                                 (None, None))
                if spares(operation):
                    self.assertEqual((allocation["spares"], allocation["spare_status"]), (spares(operation), None))
                else:
                    self.assertNotIn("spares", allocation)

    def test_spares_come_first_and_are_counted(self):
        for operation in (name for name in OPERATIONS if spares(name)):
            with self.subTest(operation=operation):
                held = spares(operation)
                run, records = run_operation(operation, 1, 1, device(held + 2, 1))
                self.assertEqual(run.status, 0, run.describe())
                creates = run.calls_named("clCreateBuffer")
                # The spares, then as many chunks as the rest holds; a dot's sums after them.
                self.assertEqual(len(creates), held + 2 + (operation == "dot"), creates)
                allocation = record.of_kind(records, "allocation")[0]
                self.assertEqual((allocation["accepted"], allocation["spares"], allocation["held_bytes"]),
                                 (2, held, (held + 2) * MIB))
                self.assertIn(b"allocated %d bytes" % ((held + 2) * MIB), run.stdout)

    def test_a_spare_the_device_refuses_fails_the_measurement(self):
        for operation in (name for name in OPERATIONS if spares(name)):
            with self.subTest(operation=operation):
                run, records = run_operation(operation, 1, 1, device(3, 1, "fail clCreateBuffer 1"))
                self.assertEqual(run.status, 2, run.describe())
                allocation = record.of_kind(records, "allocation")[0]
                self.assertEqual((allocation["spares"], allocation["spare_status"]), (0, -5))
                self.assertTrue(all(not chunk["ok"] for chunk in record.of_kind(records, "chunk")))

    def test_writes_reach_the_stores_of_an_array_only(self):
        for operation in (name for name in OPERATIONS if name not in ("upload", "download", "write")):
            with self.subTest(operation=operation):
                run, records = run_operation(operation, 1, 1, device(1 + spares(operation), 1), "--writes", "streaming")
                self.assertEqual(run.status, 0, run.describe())
                options = records[0]["kernel"]["build_options"]
                self.assertEqual("-DDROVANTIS_STREAMING" in options, operation in STREAMS, options)
                self.assertIn("-DDROVANTIS_EXPECTED=125u", options)
                self.assertEqual(records[0]["kernel"]["writes"], "streaming")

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
                    scenario = device(2 + spares(operation), 1) + "waits 6x1000000\n"
                    run, records = run_operation(operation, 1, 2, scenario, "--chunks", "2", "--check", check)
                    self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
                    chunks = record.of_kind(records, "chunk")
                    self.assertEqual([chunk["ok"] for chunk in chunks], [True, True])
                    self.assertEqual(record.of_kind(records, "end")[0]["verdict"], "pass")


class WrongWords(unittest.TestCase):
    def test_each_operation_catches_a_wrong_word_in_each_of_its_buffers(self):
        """Every buffer an operation's clean run creates, in turn, with one word reading 7, a
        word no operation leaves: a spare's or a result's fails every chunk, a chunk's its own.
        A transfer's host buffer is the host's memory, which the test driver cannot spoil."""
        cases = []
        for operation in CHECKED:
            scenario = device(2 + spares(operation), 1)
            clean, _ = run_operation(operation, 1, 2, scenario)
            self.assertEqual(clean.status, 0, clean.describe())
            for k, create in enumerate(clean.calls_named("clCreateBuffer")):
                if "flags=0x11 " not in create:
                    cases.append((operation, k, int(create.split(" size=")[1].split(" ")[0]), scenario))
        for operation, k, size, scenario in cases:
            held = spares(operation)
            role = "spare" if k < held else "chunk" if k < held + 2 else "result"
            with self.subTest(operation=operation, buffer=k, role=role):
                # Past the first word, which --check reads, inside a small result.
                offset = 40 if size == MIB else 0
                run, records = run_operation(operation, 1, 2, scenario + f"corrupt {k} {offset} 7\n")
                self.assertEqual(run.status, 3, run.describe())
                self.assertRegex(run.stderr, rb"\AMemory fault: ")
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                oks = [chunk["ok"] for chunk in chunks]
                self.assertEqual(oks, [k != held, k != held + 1] if role == "chunk" else [False, False])
                for bad in (chunk for chunk in chunks if not chunk["ok"]):
                    self.assertTrue(bad["check"]["ok"], "the first word, which --check reads, is right")
                    check = bad["operation_check"]
                    self.assertGreaterEqual(check["mismatches"], 1)
                    if role != "result":
                        self.assertEqual(check["first_bad_offset_bytes"], offset, check)
                self.assertEqual(record.of_kind(records, "end")[0]["exit_status"], 3)

    def test_the_word_a_check_shows_is_the_one_the_row_computes(self):
        # Bit 3 of the word at byte 40 stuck at 0 in the buffer named, and what the check then
        # shows: where it lies among the operation's arguments, and the word it read there.
        spare_word = 0xa5a5a5a5
        cases = [
            ("read", 1, "chunk", 0, 125 & ~8),
            ("copy", 0, "spare", 0, 125 & ~8),
            ("upload", 1, "chunk", 1, 125 & ~8),
            ("download", 1, "host_buffer", 1, 125 & ~8),   # the chunk's word, moved into the host buffer
            ("scale", 1, "spare", 0, (3 * (125 & ~8)) & 0xffffffff),   # b = 3 c, c the chunk
            ("add", 2, "spare", 2, (125 & ~8) + spare_word),           # c = a + b, a the chunk
            ("triad", 2, "spare", 0, (125 & ~8) + 3 * spare_word & 0xffffffff),   # a = b + 3 c, b the chunk
            ("dot", 1, "chunk", 0, 125 & ~8),               # both arrays read back word by word
        ]
        for operation, buffer, role, argument, shown in cases:
            with self.subTest(operation=operation):
                scenario = device(2 + spares(operation), 1, f"stuck_bit {buffer} 40 3 0")
                run, records = run_operation(operation, 1, 2, scenario)
                self.assertEqual(run.status, 3, run.describe())
                bad = [chunk for chunk in record.of_kind(records, "chunk") if not chunk["ok"]][0]["operation_check"]
                self.assertEqual((bad["mismatches"], bad["first_bad_offset_bytes"], bad["first_bad_value"],
                                  bad["buffer"], bad["argument"]), (1, 40, shown & 0xffffffff, role, argument))

    def test_a_launch_that_stores_nothing_fails_its_chunk(self):
        # The kernel's launches succeed and store nothing: what the chunk, a spare or the sums
        # held before them must not pass for what they store.
        for operation in ("write", "copy", "scale", "add", "triad", "dot"):
            with self.subTest(operation=operation):
                run, records = run_operation(operation, 1, 2, device(2 + spares(operation), 1,
                                                                     "inert clEnqueueNDRangeKernel *"))
                self.assertEqual(run.status, 3, run.describe())
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                self.assertEqual({chunk["ok"] for chunk in chunks}, {False})
                if operation == "dot":
                    self.assertTrue(all(chunk["operation_check"]["mismatches"] >= 1 for chunk in chunks))
                elif operation != "write":
                    self.assertEqual({chunk["operation_check"]["mismatches"] for chunk in chunks}, {MIB // 4})

    def test_a_read_whose_launches_ran_nothing_is_a_failed_measurement(self):
        # The fold of a kernel that ran nothing reads as one that found nothing: only the
        # kernel's own count of the items that ran tells them apart.
        for directives, status in (((), 0), (("inert clEnqueueNDRangeKernel *",), 2)):
            with self.subTest(directives=directives):
                run, records = run_operation("read", 1, 2, device(2, 1, *directives), "--chunks", "2")
                self.assertEqual(run.status, status, run.describe())
                build, = record.of_kind(records, "build")
                launched = 3 * build["kernels"][0]["global_size"]  # the untimed launch and two timed
                chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
                checks = [chunk["operation_check"] for chunk in chunks]
                self.assertEqual([(c["ok"], c["mismatches"], c.get("items_ran"), c.get("items_launched"))
                                  for c in checks],
                                 [(True, 0, None, None) if status == 0 else (False, 0, 0, launched)] * 2)
                if status:
                    self.assertIn(b"read back FALSE", run.stdout + run.stderr)

    def test_a_read_counts_a_wrong_word_once_however_many_launches_saw_it(self):
        run, records = run_operation("read", 1, 5, device(1, 1, "stuck_bit 0 8 0 0", "stuck_bit 0 4096 0 0"))
        self.assertEqual(run.status, 3, run.describe())
        check = record.of_kind(records, "chunk")[0]["operation_check"]
        self.assertEqual((check["mismatches"], check["first_bad_offset_bytes"], check["first_bad_value"]), (2, 8, 124))


class FaultSweep(unittest.TestCase):
    def test_every_call_failing_in_every_operation(self):
        """A failed call ends with 0, 1 or 2 and a whole record, never with a memory fault."""
        for operation in CHECKED:
            sweep_every_failing_call(self, ["-s", "1", "-r", "2", "--chunks", "2", "--operation", operation,
                                            "--json", "-"], device(3, 1), operation)


class EveryCallWatched(unittest.TestCase):
    def test_each_entry_point_of_each_operation_blocked_in_turn(self):
        """A call that never returns, wherever an operation makes it, ends the run in time with its record."""
        scenario = device(3, 1)
        cases = []
        for operation in CHECKED:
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
