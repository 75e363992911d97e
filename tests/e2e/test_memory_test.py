"""--check patterns on the scripted test driver, whose storage emulates the memory test's
kernels by name: the fault lines, their cap, the record's fault map, and which exit status
a fault, a failed measurement or both give."""
import json
import re
import time
import unittest

from harness import MIB, run_fake

THREE_CHUNKS = "platform\ndevice\nglobal_mem 3145725\n"
ARGS = ["-s", "1", "-r", "1", "--check", "patterns", "--fill-seed", "1"]
# The tests that verify every word twice: a pattern, then its inverse.
TWO_PASSES = {"moving-inversions", "background-2", "background-4", "background-8", "background-16"}


def records_of(run):
    return [json.loads(line) for line in run.stdout.splitlines()]


def failure_lines(run):
    return [line for line in run.stdout.splitlines() if line.startswith((b"Check failed:", b"... and "))]


class FaultMap(unittest.TestCase):
    def test_a_stuck_bit_and_a_wrong_read_are_mapped_and_told_apart(self):
        scenario = THREE_CHUNKS + "stuck_bit 1 4096 17 0\ntransient 2 64 3\n"
        run = run_fake(ARGS, scenario)
        self.assertEqual(run.status, 3, run.describe())
        # Two bad words, one of them seen by eight tests; the wrong read is transient.
        self.assertEqual(run.stderr, b"Memory fault: platform 0 device 0 (Fake Device 0.0): 2 of 3 chunks read back FALSE "
                                     b"in the memory test (2 bad words in "
                                     b"2 chunks, read wrong 9 times by 9 tests, 1 persistent and 1 transient); first: "
                                     b"the inverse-address test read 0xfffdefff instead of 0xffffefff at byte 4096 of "
                                     b"chunk 1, 1 MiB + 4096 from the first chunk\n")
        words = [line.rsplit(b" ", 1)[1] for line in run.stdout.splitlines() if line.startswith(b"Chunk:")]
        self.assertEqual(words, [b"OK", b"FALSE", b"FALSE"])
        # Bit 17 of the word at byte 4096 is 1 in ~4096 and in 0xaaaaaaaa, 0 in 4096, 125 and 0x55555555.
        lines = failure_lines(run)
        self.assertEqual(len(lines), len(set(lines)))
        for line in [
            b"Check failed: chunk   1 (   1-   2)MB inverse-address: 1 of 262144 words wrong, first at byte 4096 of chunk 1, "
            b"1 MiB + 4096 from the first chunk: "
            b"0xfffdefff instead of 0xffffefff, failing bits 17",
            b"Check failed: chunk   1 (   1-   2)MB moving-inversions: 1 of 262144 words wrong, first at byte 4096 of chunk 1, "
            b"1 MiB + 4096 from the first chunk: "
            b"0xaaa8aaaa instead of 0xaaaaaaaa, failing bits 17",
            b"Check failed: chunk   2 (   2-   3)MB written: 1 of 262144 words wrong, first at byte 64 of chunk 2, "
            b"2 MiB + 64 from the first chunk: "
            b"0x00000075 instead of 0x0000007d, failing bits 3 (1 right when read again)"]:
            self.assertIn(line, lines)
        self.assertEqual({line.split(b")MB ")[1].split(b":")[0] for line in lines if b"chunk   0 " in line}, set())
        self.assertRegex(run.stdout.splitlines()[-1], rb"^Checked 31457280 bytes in \d+\.\d\d s: 1 of 3 chunks OK$")

        records = records_of(run_fake(ARGS + ["--json", "-"], scenario))
        tests = {(t["index"], t["test"]): t for t in records if t["record"] == "memory_test"}
        self.assertEqual(len(tests), 3 * 9 + 3, "every test on every chunk, and the pass across them")
        stuck = tests[(1, "inverse-address")]
        self.assertEqual(stuck["faults"], [{"offset_bytes": 4096, "device_offset_bytes": MIB + 4096, "expected": 0xffffefff, "read": 0xfffdefff,
                                            "xor": 1 << 17, "read_again": 0xfffdefff, "transient": False}])
        self.assertEqual((stuck["mismatches"], stuck["persistent"], stuck["transient"]), (1, 1, 0))
        self.assertEqual(stuck["failing_bits"], [1 if b == 17 else 0 for b in range(32)])
        wrong_read = tests[(2, "written")]
        self.assertEqual((wrong_read["faults"][0]["read_again"], wrong_read["transient"]), (125, 1))
        end = records[-1]
        self.assertEqual((end["exit_status"], end["memory_faults"], end["memory_fault_chunks"], end["transient_faults"]),
                         (3, 9, 2, 1))
        self.assertEqual((end["memory_fault_words"], end["memory_fault_words_exact"], end["transient_fault_words"]),
                         (2, True, 1))

    def test_at_most_twenty_lines_then_how_many_more(self):
        # A stuck first word in each of 25 chunks fails every test of each.
        scenario = "platform\ndevice\nglobal_mem 26214375\n" + "".join(f"corrupt {k} 0 7\n" for k in range(25))
        run = run_fake(ARGS, scenario)
        self.assertEqual(run.status, 3, run.describe())
        lines = failure_lines(run)
        self.assertEqual(len(lines), 21)
        shown = {int(line.split()[3]) for line in lines[:20]}
        self.assertEqual(lines[-1], b"... and %d more chunks" % (25 - len(shown)))

    def test_the_seed_reproduces_every_stream(self):
        def keys(args):
            records = records_of(run_fake(args + ["--json", "-"], THREE_CHUNKS))
            return records[0]["seed"], [t["key"] for t in records if t["record"] == "memory_test"]
        seeded = keys(ARGS)
        self.assertEqual(seeded, keys(ARGS))
        self.assertEqual(seeded[0], 1)
        self.assertEqual(len(set(seeded[1])), 6, "a key per chunk in each pass, the same for every test of a chunk")
        drawn = [keys(ARGS[:-2])[0] for _ in range(3)]
        self.assertGreater(len(set(drawn)), 1, "a run without --fill-seed draws its own")
        other = keys(ARGS[:-1] + ["2"])
        self.assertEqual(other[0], 2)
        self.assertEqual([a == b for a, b in zip(seeded[1], other[1])], [False] * len(seeded[1]),
                         "another seed, other keys for every chunk and pass")

    def test_a_test_keeps_the_first_sixteen_of_more(self):
        # Seventeen stuck words in chunk 1: every test counts them all and lists sixteen.
        scenario = THREE_CHUNKS + "".join(f"corrupt 1 {64 * k} 7\n" for k in range(17))
        records = records_of(run_fake(ARGS + ["--json", "-"], scenario))
        for test in (t for t in records if t["record"] == "memory_test" and t["index"] == 1):
            with self.subTest(test["test"]):
                self.assertEqual(test["mismatches"], 17 * (2 if test["test"] in TWO_PASSES else 1))
                self.assertEqual(len(test["faults"]), 16)
                self.assertEqual([f["read"] for f in test["faults"]], [7] * 16)
                self.assertTrue(all(f["device_offset_bytes"] == MIB + f["offset_bytes"] for f in test["faults"]))
        # Each line counts a word once: moving inversions and the backgrounds read each wrong in
        # both their passes, and kept 16 of those reads, so they know at least 17 words.
        lines = failure_lines(run_fake(ARGS, scenario))
        counts = dict(re.search(rb"MB (\S+): (.*?) of 262144 words wrong", line).groups() for line in lines)
        self.assertEqual(counts, {b"written": b"17", b"address": b"17", b"inverse-address": b"17",
                                  b"random": b"17", b"cross-chunk": b"17",
                                  **{name.encode(): b"at least 17" for name in TWO_PASSES}})
        end = records[-1]
        # Each test listed 16 of the 17; one pass alone counted all of them.
        self.assertEqual((end["memory_fault_words"], end["memory_fault_words_exact"]), (17, False))


class Statuses(unittest.TestCase):
    CASES = [
        # what, scenario lines, status, standard error
        ("a read that fails is a failed measurement", "fail clEnqueueReadBuffer 2\n", 2,
         b"Measurement failed: 1 of 3 chunks read back FALSE in the memory test\n"),
        ("a verifying launch that fails too", "fail clEnqueueNDRangeKernel 4\n", 2,
         b"Measurement failed: 1 of 3 chunks read back FALSE in the memory test\n"),
        ("a fault and a failed measurement: both, the fault first", "corrupt 0 20 117\nfail clGetEventProfilingInfo *\n", 3,
         b"Memory fault: platform 0 device 0 (Fake Device 0.0): 1 of 3 chunks read back FALSE in the memory test (1 bad "
         b"word in 1 chunk, read wrong 15 times by "
         b"10 tests, all persistent); first: the written test read 0x00000075 instead of 0x0000007d at byte 20 of chunk 0, "
         b"0 MiB + 20 from the first chunk\n"
         b"Measurement failed: 3 of 3 chunks had no measured launch\n"),
        # The first verifying launches of chunk 0's written, address and inverse-address
        # tests fail, so the flip is first seen by moving inversions' first pass; its
        # second pass's launch fails: what the first pass read stays read.
        ("moving inversions keep what their first pass read when the second fails",
         "transient 0 64 3\n" + "".join(f"fail clEnqueueNDRangeKernel {n}\n" for n in (3, 5, 7, 10)), 3,
         b"Memory fault: platform 0 device 0 (Fake Device 0.0): 1 of 3 chunks read back FALSE in the memory test (1 bad word in 1 chunk, read wrong 1 time by "
         b"1 test, all transient); first: the moving-inversions test read 0xaaaaaaa2 instead of 0xaaaaaaaa at byte 64 "
         b"of chunk 0, 0 MiB + 64 from the first chunk\n"),
        ("no kernel: every chunk's FALSE follows from it", "fail clCreateKernel 1\n", 2,
         b"Measurement failed: the kernel could not be created (status -5)\n"),
    ]

    def test_table(self):
        for what, lines, status, stderr in self.CASES:
            with self.subTest(what):
                run = run_fake(ARGS, THREE_CHUNKS + lines)
                self.assertEqual((run.status, run.stderr), (status, stderr), run.describe())

    def test_no_fade_wait_on_chunks_the_test_could_not_write(self):
        started = time.monotonic()
        run = run_fake(ARGS + ["--fade", "30", "--json", "-"], THREE_CHUNKS + "build_status -11\n")
        self.assertLess(time.monotonic() - started, 20, "the fade test waited for nothing")
        self.assertEqual(run.status, 2, run.describe())
        fades = [t for t in records_of(run) if t["record"] == "memory_test" and t["test"] == "fade"]
        self.assertEqual([(t["index"], t["ok"], t["read_status"], t["waited_ns"]) for t in fades],
                         [(k, False, -11, 0) for k in range(3)])

    def test_a_verifier_that_returns_without_running_never_passes(self):
        # Launch 3 is chunk 0's written test's verify: it returns success and runs nothing,
        # so it finds nothing wrong; its items, counted by the kernel, say it did not run.
        for what, inert, bad in (("one verifying launch", "3", [0]), ("every launch", "*", [0, 1, 2])):
            with self.subTest(what):
                run = run_fake(ARGS + ["--json", "-"], THREE_CHUNKS + f"inert clEnqueueNDRangeKernel {inert}\n")
                self.assertEqual((run.status, run.stderr),
                                 (2, f"Measurement failed: {len(bad)} of 3 chunks read back FALSE in the memory "
                                     f"test\n".encode()), run.describe())
                tests = [t for t in records_of(run) if t["record"] == "memory_test"]
                short = [t for t in tests if "items_ran" in t]
                self.assertEqual({t["index"] for t in short}, set(bad))
                self.assertTrue(all((t["ok"], t["mismatches"], t["items_ran"], t["items_launched"]) ==
                                    (False, 0, 0, MIB // 64) for t in short))
                self.assertTrue(all(t["ok"] for t in tests if "items_ran" not in t))
                if inert == "3":
                    self.assertEqual([t["test"] for t in short], ["written"])
        run = run_fake(ARGS, THREE_CHUNKS + "inert clEnqueueNDRangeKernel 3\n")
        self.assertEqual(failure_lines(run), [b"Check failed: chunk   0 (   0-   1)MB written: its kernel returned "
                                              b"having run 0 of 16384 work items"])

    def test_a_failed_call_names_itself_in_its_line(self):
        run = run_fake(ARGS, THREE_CHUNKS + "fail clEnqueueReadBuffer 2\n")
        self.assertEqual(failure_lines(run)[0],
                         b"Check failed: chunk   0 (   0-   1)MB written: clEnqueueReadBuffer failed with status -5")


if __name__ == "__main__":
    unittest.main()
