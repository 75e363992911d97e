"""The JSON Lines record: written beside the text, or in its place, from the same results."""
import os
import tempfile
import unittest

import record
from harness import MIB, run_fake

# Three chunks of 1 MiB, the second one corrupted: figures, a FALSE chunk and a failed run.
# No launch lasts over 1 ms, so however late a busy host wakes, none outlasts its bracket.
THREE_CHUNKS = """
platform
name Record CL
device
name Record Device
global_mem 3145725
durations 2x250000 2x500000 2x1000000
readback 1 7
"""
ARGS = ["-s", "1", "-r", "2"]


class RecordCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="record-")
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "run.jsonl")

    def run_with_record(self, args, scenario, env=None):
        run = run_fake(args + ["--json", self.path], scenario, env)
        return run, record.read(self.path)


class BesideTheText(RecordCase):
    SCENARIOS = {
        "three chunks, one corrupted": THREE_CHUNKS,
        "build failure": "platform\ndevice\nglobal_mem 2097152\nbuild_status -11\nbuild_log bad\\n\n",
        "no chunk": "platform\ndevice\nglobal_mem 0\n",
        "refusals and failed launches": "platform\ndevice\nglobal_mem 5242875\nfail clCreateBuffer 2\n"
                                        "fail clEnqueueNDRangeKernel 3\nfail clGetEventProfilingInfo 7\n",
        "two platforms": "platform\ndevice\nglobal_mem 0\nplatform\ndevice\nglobal_mem 1048576\ndevice\n",
    }

    def test_text_is_the_same_byte_for_byte(self):
        for what, scenario in self.SCENARIOS.items():
            with self.subTest(what):
                plain = run_fake(ARGS + ["-p", "-1"], scenario)
                run, records = self.run_with_record(ARGS + ["-p", "-1"], scenario)
                self.assertEqual((run.stdout, run.stderr, run.status), (plain.stdout, plain.stderr, plain.status))
                self.assertEqual(run.leaks(), {})
                kinds = [r["record"] for r in records]
                self.assertEqual((kinds[0], kinds[-1]), ("run", "end"))
                self.assertEqual(records[-1]["exit_status"], run.status)

    def test_figures_are_the_texts(self):
        run, records = self.run_with_record(ARGS, THREE_CHUNKS)
        chunks = record.assert_chunks_tell_the_text(self, run.stdout, records)
        self.assertEqual([c["speed_mib_per_ms"] for c in chunks], [4.0, 2.0, 1.0])
        self.assertEqual([c["duration_ns"]["mean"] for c in chunks], [2.5e5, 5e5, 1e6])
        self.assertAlmostEqual(chunks[0]["speed_gb_per_s"], 4 * 1.048576)
        self.assertEqual([c["read_back"] for c in chunks], [125, 7, 125])
        self.assertEqual(chunks[1]["check"]["first_bad_value"], 7)
        end = records[-1]
        self.assertEqual((end["exit_status"], end["chunks"], end["chunks_ok"], end["chunks_na"]), (3, 3, 2, 0))
        self.assertEqual(end["reason"], "1 of 3 chunks read back FALSE")
        self.assertEqual((end["memory_faults"], end["memory_fault_words"], end["memory_fault_chunks"]), (1, 1, 1))
        self.assertEqual(run.stderr, b"Memory fault: platform 0 device 0 (Record Device): " + end["reason"].encode() +
                         b"; first: chunk 1\n")
        self.assertAlmostEqual(end["speed_mean_mib_per_ms"], 7 / 3)
        self.assertEqual((end["speed_min_mib_per_ms"], end["speed_max_mib_per_ms"]), (1.0, 4.0))

    def test_fastest_launch_and_mean_of_one_chunk(self):
        run, records = self.run_with_record(["-s", "1", "-r", "3"],
                                            "platform\ndevice\nglobal_mem 1048575\ndurations 250000 500000 1000000\n")
        (chunk,) = record.of_kind(records, "chunk")
        self.assertAlmostEqual(chunk["fastest_launch_mib_per_ms"], 4.0)
        self.assertAlmostEqual(chunk["speed_mib_per_ms"], 12 / 7)
        self.assertEqual(run.status, 0)

    def test_end_mean_leaves_out_na_chunks(self):
        # The second chunk's one timed launch fails (its untimed launch is call 3): n/a, not 0.
        run, records = self.run_with_record(["-s", "1", "-r", "1"],
                                            "platform\ndevice\nglobal_mem 3145725\ndurations 250000 500000\n"
                                            "fail clEnqueueNDRangeKernel 4\n")
        self.assertEqual([c["speed_mib_per_ms"] for c in record.of_kind(records, "chunk")], [4.0, None, 2.0])
        end = records[-1]
        self.assertEqual((end["chunks_na"], end["speed_mean_mib_per_ms"]), (1, 3.0))
        self.assertEqual(run.status, 2)

    def test_a_drivers_line_feed_never_forges_a_line(self):
        forged = "Evil\\nChunk:   0 (   0-   1)MB Speed: 999.00 GByte/s OK\\e[2K"
        run, records = self.run_with_record(["-s", "1", "-r", "1"],
                                            f"platform\nname {forged}\ndevice\nname {forged}\nglobal_mem 2097150\n")
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(sum(line.startswith(b"Chunk:") for line in run.stdout.splitlines()), 2)
        self.assertNotIn(b"\x1b[2K", run.stdout)
        self.assertIn(b"Device Name: Evil\\nChunk:   0 (   0-   1)MB Speed: 999.00 GByte/s OK\\x1b[2K", run.stdout)
        (device,) = record.of_kind(records, "device")
        self.assertEqual(device["name"], "Evil\nChunk:   0 (   0-   1)MB Speed: 999.00 GByte/s OK\x1b[2K")

    def test_report_and_run_facts(self):
        _, records = self.run_with_record(ARGS + ["--chunks", "2", "--clock", "host"], THREE_CHUNKS)
        first = records[0]
        self.assertEqual((first["tool"], first["version"], first["format_version"]), ("drovantis", "0.91", 1))
        self.assertEqual(first["argv"], ARGS + ["--chunks", "2", "--clock", "host", "--json", self.path])
        self.assertEqual(first["options"]["chunks"], 2)
        self.assertEqual(first["kernel"]["name"], "membench_write")
        self.assertEqual(len(first["kernel"]["source"]), 103)
        self.assertRegex(first["start_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        (device,) = record.of_kind(records, "device")
        self.assertEqual((device["name"], device["selected"], device["global_memory_bytes"]),
                         ("Record Device", True, 3145725))
        allocation = record.of_kind(records, "allocation")[0]
        self.assertEqual((allocation["attempts"], allocation["accepted"], allocation["chunk_limit"]), (2, 2, 2))
        self.assertEqual({c["clock"] for c in record.of_kind(records, "chunk")}, {"host"})

    def test_failed_calls_and_refusals_are_counted(self):
        scenario = "platform\ndevice\nglobal_mem 3145725\nfail clCreateBuffer 2 -61\nfail clEnqueueNDRangeKernel 3\n"
        _, records = self.run_with_record(ARGS, scenario)
        allocation = record.of_kind(records, "allocation")[0]
        self.assertEqual(allocation["refused"], [{"attempt": 1, "create_status": -61, "size_status": -38}])
        first = record.of_kind(records, "chunk")[0]
        self.assertEqual((first["launches_attempted"], first["launches_measured"]), (2, 1))
        self.assertEqual(first["failed_calls"], [{"call": "clEnqueueNDRangeKernel", "status": -5, "count": 1}])


class InPlaceOfTheText(unittest.TestCase):
    def test_standard_output_holds_only_the_record(self):
        run = run_fake(ARGS + ["--json", "-"], THREE_CHUNKS)
        records = record.parse(run.stdout)
        self.assertEqual([r["record"] for r in records],
                         ["run", "platform", "device", "build", "allocation", "chunk", "chunk", "chunk", "end"])
        self.assertEqual((run.status, run.stderr), (3, b"Memory fault: platform 0 device 0 (Record Device): 1 of 3 chunks "
                                                       b"read back FALSE; first: chunk 1\n"))

    def test_a_selection_error_still_ends_the_record(self):
        run = run_fake(["--json", "-", "-p", "3"], THREE_CHUNKS)
        records = record.parse(run.stdout)
        self.assertEqual([r["record"] for r in records], ["run", "end"])
        self.assertEqual((records[-1]["exit_status"], records[-1]["reason"]), (1, "Platform nr:3 not found"))

    @unittest.skipIf(os.environ.get("DROVANTIS_SANITIZED"),
                     "AddressSanitizer's operator new ends the process instead of throwing std::bad_alloc")
    def test_exhausted_memory_still_ends_the_record(self):
        run = run_fake(["--json", "-"] + ARGS, THREE_CHUNKS + "build_status -11\noversize clGetProgramBuildInfo 1\n")
        records = record.parse(run.stdout)
        self.assertEqual(records[-1]["record"], "end")
        self.assertEqual((records[-1]["exit_status"], run.stderr), (1, b"Unknown error!\n"))
        self.assertEqual(run.leaks(), {})

    def test_an_existing_file_is_replaced(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "old.jsonl")
            with open(path, "w") as f:
                f.write("not a record\n" * 1000)
            run_fake(ARGS + ["--json", path], THREE_CHUNKS)
            self.assertEqual(record.read(path)[0]["record"], "run")


if __name__ == "__main__":
    unittest.main()
