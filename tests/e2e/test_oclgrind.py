"""Runs on Oclgrind, the OpenCL device simulator, with its API and data-race checks on.

Debian's package ships the driver library but no .icd file, so every test loads it through
a vendor folder of its own. Oclgrind reports what it finds on standard error: any output
there fails the test.
"""
import os
import tempfile
import unittest

from harness import MIB, SELECTED
from real_drivers import (CHECK_SUMMARY, chunk_lines, of_kind, oclgrind_library, parse_report, platform_named,
                          read_records, run, system_icd, system_library, write_vendor_folder)

OCLGRIND = oclgrind_library()
CHECKED = {"OCLGRIND_CHECK_API": "1", "OCLGRIND_DATA_RACES": "1"}
POCL_NAME = b"Portable Computing Language"


@unittest.skipIf(OCLGRIND is None, "oclgrind is not installed (apt-get install oclgrind)")
class OnOclgrind(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-oclgrind-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.record = os.path.join(self.tmp, "run.jsonl")
        self.env = {"OCL_ICD_VENDORS": write_vendor_folder(os.path.join(self.tmp, "vendors"), {"oclgrind": OCLGRIND}),
                    "OCLGRIND_GLOBAL_MEM_SIZE": str(8 * MIB), **CHECKED}

    def test_runs_write_and_check_clean(self):
        # 1 MiB chunks: the simulator takes about a second per launch of one.
        for extra, chunks in ((["--check", "first"], 2), (["--check", "full"], 3), (["--writes", "streaming"], 2)):
            with self.subTest(extra=extra):
                done = run(["-s", "1", "-r", "2", "--chunks", str(chunks), *extra, "--json", self.record],
                           self.env, timeout=180)
                self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
                self.assertIn(b"\t       Global Memory: %d" % (8 * MIB), done.stdout.splitlines())
                self.assertIn(b"allocated %d bytes 0.00 GB" % (chunks * MIB), done.stdout.splitlines())
                lines = chunk_lines(done.stdout)
                self.assertEqual([(int(c[1]), int(c[2]), int(c[3]), c[5]) for c in lines],
                                 [(k, k, k + 1, b"OK") for k in range(chunks)])
                # A simulator is slow, yet every chunk has a figure: its timers are credible.
                self.assertNotIn(b"n/a", b"".join(c[4] for c in lines))
                if "full" in extra:
                    summary = CHECK_SUMMARY.match(done.stdout.splitlines()[-1])
                    self.assertIsNotNone(summary, done.stdout)
                    self.assertEqual((int(summary[1]), int(summary[3]), int(summary[4])),
                                     (2 * chunks * MIB, chunks, chunks))

                records = read_records(self.record)
                build, = of_kind(records, "build")
                self.assertEqual((build["succeeded"], build["log"]), (True, None))
                run_record, = of_kind(records, "run")
                self.assertEqual(run_record["kernel"]["writes"], "streaming" if "streaming" in extra else "normal")
                for chunk in of_kind(records, "chunk"):
                    self.assertEqual((chunk["launches_measured"], chunk["timers_credible"], chunk["ok"]), (2, True, True))
                self.assertEqual(of_kind(records, "end")[0]["chunks_ok"], chunks)

    @unittest.skipUnless(os.environ.get("FAULTMEM_LIB"), "the fault library's path is not set (FAULTMEM_LIB)")
    def test_memory_test_counts_faults_race_free(self):
        # Stuck bits, preloaded over the loader, make the verifying kernels take their
        # atomics; the simulator's race and API checks must find nothing in them.
        env = {**self.env, "LD_PRELOAD": os.environ["FAULTMEM_LIB"],
               "DROVANTIS_FAULTS": "stuck:0:5:3:0;stuck:0:77:9:1;stuck:1:1000:3:0"}
        for faults, status in (("", 0), (env["DROVANTIS_FAULTS"], 3)):
            with self.subTest(faults=faults):
                done = run(["-s", "1", "-r", "1", "--chunks", "2", "--check", "patterns", "--json", self.record],
                           {**env, "DROVANTIS_FAULTS": faults}, timeout=180)
                self.assertEqual(done.status, status, done.describe())
                stderr = done.stderr.splitlines()
                self.assertTrue(all(line.startswith((b"Memory fault: ", b"Measurement failed: ")) for line in stderr),
                                done.stderr)
                tests = of_kind(read_records(self.record), "memory_test")
                self.assertEqual(len(tests), 2 * 9 + 2)
                wrong = {(t["index"], f["offset_bytes"]) for t in tests for f in t["faults"]}
                self.assertEqual(wrong, {(0, 20), (0, 308), (1, 4000)} if faults else set())


    def test_every_operation_clean(self):
        for operation in ("read", "copy", "upload", "download"):
            with self.subTest(operation):
                done = run(["-s", "1", "-r", "1", "--chunks", "2", "--operation", operation, "--json", self.record],
                           self.env, timeout=180)
                self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
                self.assertEqual([c[5] for c in chunk_lines(done.stdout)], [b"OK", b"OK"])

    @unittest.skipUnless(os.environ.get("FAULTMEM_LIB"), "the fault library's path is not set (FAULTMEM_LIB)")
    def test_coalesced_kernels_find_a_wrong_word_at_every_place(self):
        # Oclgrind is no CPU device: its memory test has the coalesced block shape, as a GPU's.
        # Every place of an item's and a group's loads in the first chunk, the last chunk's
        # last word; each found at its offset by the read and by every pattern test.
        from test_memory_faults import block_positions
        local = 256
        first = [0, *block_positions(local).values()]
        last = [MIB // 4 - 1]
        faults = ";".join([f"stuck:0:{w}:1:1" for w in first] + [f"stuck:1:{w}:1:1" for w in last])
        env = {**self.env, "LD_PRELOAD": os.environ["FAULTMEM_LIB"], "DROVANTIS_FAULTS": faults}
        planted = {0: {4 * w for w in first}, 1: {4 * w for w in last}}
        for extra in (["--check", "patterns"], ["--operation", "read"]):
            with self.subTest(extra=extra):
                done = run(["-s", "1", "-r", "1", "--chunks", "2", *extra, "--json", self.record], env, timeout=240)
                self.assertEqual(done.status, 3, done.describe())
                self.assertTrue(all(line.startswith(b"Memory fault: ") for line in done.stderr.splitlines()),
                                done.stderr)
                records = read_records(self.record)
                build, = of_kind(records, "build")
                coalesced = [k for k in build["kernels"] if k["shape"] == "coalesced_block"]
                self.assertEqual({k["local_size"] for k in coalesced}, {local}, build)
                self.assertEqual(len(coalesced), 3 if extra[1] == "patterns" else 1, build)
                if extra[1] == "read":
                    found = [(c["operation_check"]["mismatches"], c["operation_check"]["first_bad_offset_bytes"])
                             for c in of_kind(records, "chunk")]
                    self.assertEqual(found, [(len(first), 0), (1, 4 * last[0])])
                    continue
                for test in of_kind(records, "memory_test"):
                    if test["test"] in ("written", "address", "moving-inversions"):
                        self.assertEqual({f["offset_bytes"] for f in test["faults"]}, planted[test["index"]],
                                         (test["index"], test["test"]))


@unittest.skipIf(OCLGRIND is None, "oclgrind is not installed (apt-get install oclgrind)")
@unittest.skipIf(system_icd("pocl") is None, "PoCL is not installed (pocl-opencl-icd)")
class BesidePocl(unittest.TestCase):
    """Two real platforms in one vendor folder, in the loader's folder order."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-two-")
        self.addCleanup(tmp.cleanup)
        vendors = write_vendor_folder(os.path.join(tmp.name, "vendors"),
                                      {"oclgrind": OCLGRIND, "pocl": system_library("pocl")})
        self.env = {"OCL_ICD_VENDORS": vendors, "OCL_ICD_PLATFORM_SORT": "none",
                    "OCLGRIND_GLOBAL_MEM_SIZE": str(8 * MIB), **CHECKED}
        self.record = os.path.join(tmp.name, "run.jsonl")

    def report(self, args):
        done = run(["--list", *args], self.env)
        self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
        return parse_report(done.stdout, SELECTED), done

    def test_report_numbers_both_and_marks_the_selected_one(self):
        platforms, _ = self.report([])
        self.assertEqual([p.index for p in platforms], [0, 1])
        self.assertEqual({p.name for p in platforms}, {POCL_NAME, b"Oclgrind"})
        self.assertEqual([[d.index for d in p.devices] for p in platforms], [[0], [0]])
        # The first platform by default; then the second by its index.
        for args, chosen in (([], 0), (["-p", "1"], 1), (["-p", "1", "-d", "0"], 1), (["-p", "0"], 0)):
            with self.subTest(args=args):
                platforms, done = self.report(args)
                self.assertEqual([p.selected for p in platforms], [k == chosen for k in (0, 1)])
                self.assertEqual([p.devices[0].selected for p in platforms], [k == chosen for k in (0, 1)])
                self.assertEqual(done.stdout.count(SELECTED), 2)

    def test_run_on_the_second_platform(self):
        platforms, _ = self.report([])
        second = platforms[1]
        done = run(["-p", "1", "-s", "1", "-r", "2", "--chunks", "2", "--json", self.record], self.env, timeout=180)
        self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
        self.assertIn(b"Running Bench test on:" + second.devices[0].name, done.stdout.splitlines())
        self.assertEqual([c[5] for c in chunk_lines(done.stdout)], [b"OK", b"OK"])
        records = read_records(self.record)
        self.assertEqual([(r["index"], r["name"].encode(), r["selected"]) for r in of_kind(records, "platform")],
                         [(p.index, p.name, p.index == 1) for p in platforms])
        device, = [d for d in of_kind(records, "device") if d["selected"]]
        self.assertEqual((device["platform_index"], device["name"].encode()), (1, second.devices[0].name))
        # Oclgrind's memory comes from its variable, PoCL's from its cap.
        oclgrind = platform_named(platforms, b"Oclgrind")
        memory = {d["platform_index"]: d["global_memory_bytes"] for d in of_kind(records, "device")}
        self.assertEqual(memory[oclgrind.index], 8 * MIB)
        self.assertEqual(memory[1 - oclgrind.index], 1 << 30)


if __name__ == "__main__":
    unittest.main()
