"""Real memory made to misbehave under the program's own kernels on PoCL.

The faultmem library (FAULTMEM_LIB), preloaded over the OpenCL loader, forces bits, copies
words onto other words, flips a bit when another word is written, flips one bit for one
read, bridges two bits of a word and lets a bit leak when its word is left unwritten,
between the commands PoCL runs; DROVANTIS_FAULTS names the faults (the syntax is at the
top of tests/faultmem/src/faultList.hpp). Every chunk is 1 MiB: 262144 words.
"""
from __future__ import annotations

import functools
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

from harness import DROVANTIS, MIB, pocl_env, run_pocl
from real_drivers import CHECK_SUMMARY, of_kind, parse_records, read_records

FAULTMEM = os.environ.get("FAULTMEM_LIB", "")
CHUNK_WORDS = MIB // 4
PATTERN_TESTS = {"written", "address", "inverse-address", "moving-inversions", "random", "background-2",
                 "background-4", "background-8", "background-16", "cross-chunk"}
# The tests that verify every word twice: a pattern, then its inverse.
TWO_PASSES = {"moving-inversions", "background-2", "background-4", "background-8", "background-16", "fade"}


def faulty_run(args: list[str], faults: str, log: str):
    if not os.path.isfile(FAULTMEM):
        raise AssertionError(f"FAULTMEM_LIB must name the built faultmem library (got {FAULTMEM!r})")
    return run_pocl(args, env={"LD_PRELOAD": FAULTMEM, "DROVANTIS_FAULTS": faults, "DROVANTIS_FAULTS_LOG": log})


def read_log(path: str) -> str:
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


@functools.lru_cache(maxsize=None)
def knows_patterns() -> bool:
    """Whether the binary offers `--check patterns`, as its help's --check entry says."""
    run = run_pocl(["--help"])
    entry = re.search(rb"--check .*?(?=\n  -|\Z)", run.stdout, re.S)
    return entry is not None and b"patterns" in entry[0]


class FaultsTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-faults-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.log = os.path.join(self.tmp, "faults.log")

    def assert_faults_acted(self, faults: str):
        # A fault the library never applied proves nothing about the program.
        self.assertTrue(read_log(self.log), f"the library never changed a word for {faults!r}: did it see the "
                                            "chunks and the kernels by the names it expects?")


# ---- the full check (mapped reads of the kernel's value, then each chunk's own fill) ----

@dataclass(frozen=True)
class FullCase:
    name: str
    faults: str
    chunk: int
    pass_: str    # "written": the chunk's own line; "pattern": the pass after every chunk was filled
    word: int
    read: int     # the value the first bad word shows


# 125 is 0b1111101 and chunk k's fill 0x80000000 | k: these are the faults the two passes can
# see. A bit stuck at 0 in bits 7..30, and a word aliasing another of its own chunk, they cannot.
FULL_CASES = [
    FullCase("stuck at 1 in bit 3, which 125 holds", "stuck:0:5:3:1", 0, "pattern", 5, 0x80000008),
    FullCase("stuck at 0 in bit 3", "stuck:1:1000:3:0", 1, "written", 1000, 0x75),
    FullCase("one cell for two chunks", "cross:0:77:1", 0, "pattern", 77, 0x80000001),
    FullCase("coupled words", "couple:1:10:9:250000", 1, "written", 250000, 0x27d),
]


class FullCheckSeesFaults(FaultsTest):
    def test_faults_the_full_check_can_see(self):
        for case in FULL_CASES:
            with self.subTest(case.name, faults=case.faults):
                record = os.path.join(self.tmp, case.name + ".jsonl")
                if os.path.exists(self.log):
                    os.remove(self.log)
                run = faulty_run(["-s", "1", "--chunks", "2", "-r", "1", "--check", "full", "--json", record],
                                 case.faults, self.log)
                self.assert_faults_acted(case.faults)
                # A data mismatch exits 3 from the round that brings the memory test; 2 before it.
                status, line = (3, b"Memory fault: ") if knows_patterns() else (2, b"Measurement failed: ")
                self.assertEqual(run.status, status, run.describe())
                self.assertTrue(run.stderr.startswith(line), run.stderr)

                failed = [l for l in run.stdout.splitlines() if l.startswith(b"Check failed:")]
                self.assertTrue(any(re.match(rb"Check failed: chunk +%d \(" % case.chunk, l) and
                                    b"byte %d" % (4 * case.word) in l for l in failed), run.stdout)
                summary = CHECK_SUMMARY.match(run.stdout.splitlines()[-1])
                self.assertIsNotNone(summary, run.stdout)
                self.assertEqual((summary[3], summary[4]), (b"1", b"2"))

                records = read_records(record)
                checked = of_kind(records, "chunk") if case.pass_ == "written" else of_kind(records, "check")
                bad = [(c["index"], c["check"]["mismatches"] if "check" in c else c["mismatches"]) for c in checked]
                self.assertEqual(bad, [(k, 1 if k == case.chunk else 0) for k in range(2)])
                found, = [c.get("check", c) for c in checked if c["index"] == case.chunk]
                self.assertEqual((found["first_bad_offset_bytes"], found["first_bad_value"]),
                                 (4 * case.word, case.read))


class FaultListMistakes(FaultsTest):
    def test_a_fault_that_cannot_be_made_stops_the_run(self):
        # Better than a run that passes for want of a fault.
        for faults, message in (("stuk:0:5:3:1", b"unknown fault 'stuk'"),
                                ("stuck:0:5:32:1", b"a bit is 0 to 31"),
                                ("alias:0:5", b"expected alias:CHUNK:WORD:FROM"),
                                ("stuck:0:262144:3:1", b"word 262144 is beyond buffer 0"),
                                ("bridge:0:5:3:3", b"a bridge joins two different bits"),
                                ("bridge:0:5:32:3", b"a bit is 0 to 31"),
                                ("leak:0:5:3:2:100", b"a bit leaks to 0 or 1"),
                                ("leak:0:5:3:1", b"expected leak:CHUNK:WORD:BIT:VALUE:MS")):
            with self.subTest(faults=faults):
                run = faulty_run(["-s", "1", "--chunks", "1", "-r", "1"], faults, self.log)
                self.assertEqual(run.status, 87, run.describe())
                self.assertIn(b"faultmem: ", run.stderr)
                self.assertIn(message, run.stderr)


# ---- the memory test on the device ----------------------------------------------------

@dataclass(frozen=True)
class PatternCase:
    name: str
    faults: str
    chunks: tuple[int, ...]   # where the wrong word may show (a cross fault: in either chunk)
    word: int                 # the word that reads wrong
    bit: int | None           # a bit that must be counted among the failing bits
    transient: bool = False
    reads_word: int | None = None  # an alias: the word shows the offset of the word it reads
    test: str | None = None        # where only one test can see the fault
    # A flip on every write of another word undoes itself on the next one: whether the
    # word reads right again then depends on the test, and is not judged.
    judge_transient: bool = True
    caught_by: str | None = None   # a test that finds the fault whatever the seed (others may too)


PATTERN_CASES = [
    PatternCase("stuck at 0 in a middle bit", "stuck:1:123457:17:0", (1,), 123457, 17),
    PatternCase("stuck at 1 in the last word", "stuck:2:262143:30:1", (2,), CHUNK_WORDS - 1, 30),
    PatternCase("a word reads a word far away", "alias:0:3:250001", (0,), 3, None, reads_word=250001),
    PatternCase("one cell for the first word of two chunks", "cross:0:0:2", (0, 2), 0, None, test="cross-chunk"),
    PatternCase("writing a word flips a bit of another", "couple:1:100:5:200000", (1,), 200000, 5,
                judge_transient=False),
    PatternCase("one wrong read", "transient:2:4242:9", (2,), 4242, 9, transient=True),
]

# Bit B reads A AND B: wrong only where a test's word has A = 0 and B = 1. Each word here has
# A and B equal in its offset (so the address tests, which hold the offset and its
# complement, never see it), and each pair is told apart by one background or the
# checkerboard whatever the seed; the random tests may see it too, or not.
BRIDGE_CASES = [
    PatternCase("bits 10 and 12 at word 0", "bridge:1:0:10:12", (1,), 0, 12, caught_by="background-2"),
    PatternCase("bits 10 and 12 at a word whose offset has both", "bridge:1:1280:10:12", (1,), 1280, 12,
                caught_by="background-2"),
    PatternCase("bit 10 reads 12 AND 10", "bridge:0:77:12:10", (0,), 77, 10, caught_by="background-2"),
    PatternCase("bits 0 and 4", "bridge:2:1:4:0", (2,), 1, 0, caught_by="background-4"),
    PatternCase("bits 0 and 8", "bridge:2:4242:0:8", (2,), 4242, 8, caught_by="background-8"),
    PatternCase("bits 3 and 19", "bridge:1:100000:3:19", (1,), 100000, 19, caught_by="background-16"),
    PatternCase("bits 3 and 4, odd and even, in the last word", "bridge:2:262143:3:4", (2,), CHUNK_WORDS - 1, 4,
                caught_by="moving-inversions"),
    PatternCase("bits 31 and 0, odd and even", "bridge:0:5:31:0", (0,), 5, 0, caught_by="moving-inversions"),
]

PATTERNS_RUN = ["-s", "1", "--chunks", "3", "-r", "1", "--check", "patterns", "--json", "-"]
# The faults' own finishes and reads fall inside a launch's host bracket, which a busy
# machine can stretch past what the device's timers are held to: runs that are about the
# memory test alone take the host's clock.
MEMORY_ONLY_RUN = PATTERNS_RUN + ["--clock", "host"]


class MemoryTestOnDevice(FaultsTest):
    @classmethod
    def setUpClass(cls):
        if not knows_patterns():
            raise unittest.SkipTest("this drovantis has no --check patterns (its --help does not offer it)")

    def test_a_clean_run_passes_every_test(self):
        run = faulty_run(PATTERNS_RUN, "", self.log)
        self.assertEqual((run.stderr, run.status), (b"", 0), run.describe())
        records = parse_records(run.stdout)
        tests = of_kind(records, "memory_test")
        for k in range(3):
            self.assertLessEqual(PATTERN_TESTS, {t["test"] for t in tests if t["index"] == k}, f"chunk {k}")
        self.assertEqual([(t["index"], t["test"]) for t in tests if not t["ok"] or t["mismatches"] != 0], [])
        for t in tests:
            self.assertEqual((t["words"], t["failing_bits"], t["faults"]), (CHUNK_WORDS, [0] * 32, []))
        self.assertEqual([c["ok"] for c in of_kind(records, "chunk")], [True] * 3)
        end, = of_kind(records, "end")
        self.assertEqual((end["exit_status"], end["memory_faults"], end["memory_fault_chunks"],
                          end["transient_faults"]), (0, 0, 0, 0))
        self.assertEqual(read_log(self.log), "", "no fault was asked for")

    def test_each_fault_is_caught_and_mapped(self):
        for case in PATTERN_CASES:
            with self.subTest(case.name, faults=case.faults):
                if os.path.exists(self.log):
                    os.remove(self.log)
                run = faulty_run(PATTERNS_RUN, case.faults, self.log)
                self.assert_faults_acted(case.faults)
                self.assert_caught(case, run)

    def test_words_the_fade_test_reads_wrong_too_count_once(self):
        # Bit 1 of an even word is 1 in the checkerboard, bit 17 of an odd word in its
        # inverse: each of the fade test's two reads finds one, after every other test did.
        faults = "stuck:1:1000:1:0;stuck:1:123457:17:0"
        run = faulty_run(MEMORY_ONLY_RUN + ["--fade", "0"], faults, self.log)
        self.assert_faults_acted(faults)
        self.assertEqual(run.status, 3, run.describe())
        records = parse_records(run.stdout)
        tests = of_kind(records, "memory_test")
        fade, = [t for t in tests if t["test"] == "fade" and t["mismatches"]]
        self.assertEqual((fade["index"], fade["mismatches"], sorted(f["offset_bytes"] for f in fade["faults"])),
                         (1, 2, [4000, 4 * 123457]))
        end, = of_kind(records, "end")
        self.assertEqual((end["memory_faults"], end["memory_fault_words"], end["memory_fault_chunks"]),
                         (sum(t["mismatches"] for t in tests), 2, 1))

    def test_bridged_bits_are_caught_by_their_test_with_every_seed(self):
        for case in BRIDGE_CASES:
            for seed in ("1", "4000000000", None):
                with self.subTest(case.name, faults=case.faults, seed=seed):
                    if os.path.exists(self.log):
                        os.remove(self.log)
                    run = faulty_run(MEMORY_ONLY_RUN + (["--fill-seed", seed] if seed else []), case.faults, self.log)
                    self.assert_faults_acted(case.faults)
                    self.assert_caught(case, run)

    def assert_caught(self, case: PatternCase, run):
        context = f"{run.describe()}\nfaults log:\n{read_log(self.log)[-2000:]}"
        self.assertEqual(run.status, 3, context)
        stderr = run.stderr.splitlines()
        self.assertTrue(stderr and stderr[0].startswith(b"Memory fault: "), context)
        self.assertFalse(any(l.startswith(b"Measurement failed: ") for l in stderr), context)

        records = parse_records(run.stdout)
        failing = [t for t in of_kind(records, "memory_test") if t["mismatches"] > 0]
        self.assertTrue(failing, context)
        # The fault shows where it is and nowhere else.
        self.assertLessEqual({t["index"] for t in failing}, set(case.chunks), context)
        # Each fault here spoils one word: every verifying pass that sees it finds that word
        # alone (moving inversions reads every word twice, and a coupling fires on both writes).
        for t in failing:
            passes = 2 if t["test"] in TWO_PASSES else 1
            self.assertFalse(t["ok"], t)
            self.assertIn(t["mismatches"], range(1, passes + 1), t)
            self.assertEqual((len(t["faults"]), t["persistent"] + t["transient"]), (t["mismatches"],) * 2, t)
            self.assertEqual({f["offset_bytes"] for f in t["faults"]}, {t["faults"][0]["offset_bytes"]}, t)
            for fault in t["faults"]:
                self.assertEqual(fault["xor"], fault["expected"] ^ fault["read"], fault)
            self.assertEqual(t["failing_bits"],
                             [sum(f["xor"] >> b & 1 for f in t["faults"]) for b in range(32)], t)

        at_word = [(t, t["faults"][0]) for t in failing]
        self.assertEqual({f["offset_bytes"] for t, f in at_word}, {4 * case.word}, context)
        for t, fault in at_word:
            if case.judge_transient:
                self.assertEqual(fault["transient"], case.transient, fault)
                if case.transient:
                    self.assertEqual(fault["read_again"], fault["expected"], fault)
                else:
                    self.assertNotEqual(fault["read_again"], fault["expected"], fault)
            if case.bit is not None:
                self.assertGreaterEqual(t["failing_bits"][case.bit], 1, t)
                if case.reads_word is None and not case.test:
                    self.assertEqual(fault["xor"], 1 << case.bit, fault)
            if case.test:
                self.assertEqual(t["test"], case.test, t)
        if case.caught_by:
            self.assertIn(case.caught_by, {t["test"] for t in failing}, context)
        if case.reads_word is not None:
            # Under the address pattern the word shows which word it reads.
            self.assertIn(4 * case.reads_word, [f["read"] for t, f in at_word if t["test"] == "address"], at_word)

        transients = sum(t["transient"] for t in failing)
        if case.judge_transient:
            self.assertEqual(transients, 1 if case.transient else 0, failing)
        if case.transient:
            self.assertEqual(sum(t["persistent"] for t in failing), 0, failing)

        # A chunk's line covers every test of that chunk; the pass across chunks ends the loop.
        chunks = of_kind(records, "chunk")
        own = {t["index"] for t in failing if t["test"] != "cross-chunk"}
        self.assertEqual([c["ok"] for c in chunks], [k not in own for k in range(3)], context)
        end, = of_kind(records, "end")
        self.assertEqual(end["exit_status"], 3)
        self.assertEqual((end["memory_fault_chunks"], end["transient_faults"]),
                         (len({t["index"] for t in failing}), transients))
        self.assertEqual(end["memory_faults"], sum(t["mismatches"] for t in failing))
        # However many tests saw it, a bad word counts once; its offset from the first chunk
        # is its chunk's place plus its offset there.
        bad = {(t["index"], f["offset_bytes"]) for t in failing for f in t["faults"]}
        self.assertEqual(end["memory_fault_words"], len(bad), context)
        if case.judge_transient:
            self.assertEqual(end["transient_fault_words"], len(bad) if case.transient else 0, context)
        for t in failing:
            for fault in t["faults"]:
                self.assertEqual(fault["device_offset_bytes"], t["index"] * MIB + fault["offset_bytes"], fault)


# ---- the fade test: cells that leak when left alone -------------------------------------

class FadeTest(FaultsTest):
    """--fade 2 leaves every chunk alone for 2 s under the checkerboard, then under its inverse;
    a bit leaking after 1.5 s unwritten is caught there and only there."""

    @classmethod
    def setUpClass(cls):
        if not knows_patterns():
            raise unittest.SkipTest("this drovantis has no --check patterns (its --help does not offer it)")

    def test_a_leaking_bit_is_caught_by_the_fade_test_alone(self):
        # Word 100 is even: bit 5 is 1 in 0xaaaaaaaa, the first wait's, and 0 in the second's.
        for value, wait, expected, read in ((0, 1, 0xaaaaaaaa, 0xaaaaaa8a), (1, 2, 0x55555555, 0x55555575)):
            faults = f"leak:1:100:5:{value}:1500"
            with self.subTest(leaks_to=value):
                if os.path.exists(self.log):
                    os.remove(self.log)
                unwaited = faulty_run(MEMORY_ONLY_RUN, faults, self.log)
                self.assertEqual((unwaited.status, unwaited.stderr), (0, b""), unwaited.describe())
                self.assertNotIn("leaked", read_log(self.log), "no word went 1.5 s unwritten without --fade")

                started = time.monotonic()
                run = faulty_run(MEMORY_ONLY_RUN + ["--fade", "2"], faults, self.log)
                self.assertGreaterEqual(time.monotonic() - started, 4, "two waits of 2 s")
                self.assert_faults_acted(faults)
                self.assertEqual(run.status, 3, run.describe())
                self.assertTrue(run.stderr.startswith(b"Memory fault: "), run.stderr)
                tests = of_kind(parse_records(run.stdout), "memory_test")
                fades = [t for t in tests if t["test"] == "fade"]
                self.assertEqual([t["index"] for t in fades], [0, 1, 2])
                for t in fades:
                    self.assertEqual((t["fade_s"], t["finished"], t["words"]), (2, True, CHUNK_WORDS), t)
                    self.assertGreaterEqual(t["waited_ns"], 4_000_000_000, t)
                    self.assertLess(t["check_ns"], t["waited_ns"], "a chunk's time is its own, the wait apart")
                self.assertEqual([t["test"] for t in tests if t["mismatches"]], ["fade"], run.stdout[-2000:])
                fault, = fades[1]["faults"]
                self.assertEqual((fault["offset_bytes"], fault["expected"], fault["read"], fault["transient"]),
                                 (400, expected, read, False))
                self.assertIn(f"leaked before drovantis_pattern_verify: 0x{expected:08x} -> 0x{read:08x}",
                              read_log(self.log))
                self.assertEqual(read_log(self.log).count("leaked"), 1, f"only after wait {wait}")
                # The word the fade test alone read wrong counts once, in its chunk.
                end, = of_kind(parse_records(run.stdout), "end")
                self.assertEqual((end["memory_faults"], end["memory_fault_words"], end["memory_fault_chunks"],
                                  end["transient_faults"], end["verdict"]), (1, 1, 1, 0, "memory_fault"))


    def test_a_signal_in_the_wait_ends_the_run_at_once_and_never_passes(self):
        with tempfile.TemporaryDirectory(prefix="drovantis-fade-") as tmp:
            path = os.path.join(tmp, "run.jsonl")
            proc = subprocess.Popen([DROVANTIS, *PATTERNS_RUN[:-2], "--fade", "60", "--json", path],
                                    env=pocl_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                # The wait begins once the pass across chunks has read its last chunk.
                deadline = time.monotonic() + 60
                while not os.path.exists(path) or open(path).read().count('"cross-chunk"') < 3:
                    self.assertIsNone(proc.poll(), "the run ended before its fade test")
                    self.assertLess(time.monotonic(), deadline, "no fade test began")
                    time.sleep(0.02)
                time.sleep(0.5)
                sent = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                stdout, stderr = proc.communicate(timeout=30)
                took = time.monotonic() - sent
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
            self.assertEqual(proc.returncode, -signal.SIGTERM, stderr)
            self.assertLess(took, 1.0, "the run ends within a second of the signal")
            self.assertEqual(stderr, b"Interrupted: SIGTERM in the fade test's wait\n")
            self.assertIn(b"Check failed: chunk   0 (   0-   1)MB fade: not finished: a signal cut its wait short\n",
                          stdout)
            records = read_records(path)
            fades = [t for t in of_kind(records, "memory_test") if t["test"] == "fade"]
            self.assertEqual([(t["index"], t["ok"], t["finished"], t["words"]) for t in fades],
                             [(k, False, False, 0) for k in range(3)])
            self.assertTrue(all(0 < t["waited_ns"] < 60_000_000_000 for t in fades), fades)
            end, = of_kind(records, "end")
            self.assertEqual((end["exit_status"], end["verdict"], end["ended_by"], end["where"], end["loops_done"]),
                             (143, "interrupted", "signal", "the fade test's wait", 0))


# ---- the verifying kernels' own edges: every lane, the result buffer's last slot ---------

# Bit 1 is 0 in 125 and in every word's offset (a multiple of 4): stuck at 1 there, a word
# is wrong in the written and the address test alike.
def stuck_at_one(words, chunk=1, bit=1):
    return ";".join(f"stuck:{chunk}:{w}:{bit}:1" for w in words)


class VerifierEdges(FaultsTest):
    @classmethod
    def setUpClass(cls):
        if not knows_patterns():
            raise unittest.SkipTest("this drovantis has no --check patterns (its --help does not offer it)")

    def run_patterns(self, faults):
        run = faulty_run(PATTERNS_RUN, faults, self.log)
        self.assert_faults_acted(faults)
        self.assertEqual(run.status, 3, run.describe())
        return {(t["index"], t["test"]): t for t in of_kind(parse_records(run.stdout), "memory_test")}

    def test_every_lane_and_word_of_a_work_item_is_verified(self):
        # Work item k verifies words 16k to 16k + 15: one wrong word in each of 64 work items,
        # each at another of its 16 places.
        for planted in ([16 * k + k % 16 for k in range(64)], [64 * k for k in range(17)]):
            with self.subTest(words=len(planted)):
                tests = self.run_patterns(stuck_at_one(planted))
                for name in ("written", "address"):
                    test = tests[(1, name)]
                    self.assertEqual(test["mismatches"], len(planted), name)
                    self.assertEqual(test["failing_bits"], [len(planted) if b == 1 else 0 for b in range(32)], name)
                    # The result buffer keeps 16; each kept value is the word as read, untouched
                    # by the words found after the buffer was full.
                    self.assertEqual(len(test["faults"]), 16, name)
                    for fault in test["faults"]:
                        self.assertIn(fault["offset_bytes"] // 4, planted, fault)
                        self.assertEqual((fault["xor"], fault["read_again"]), (2, fault["read"]), fault)

    def test_moving_inversions_leaves_a_word_it_read_wrong(self):
        # Word 1000 is even: 0xaaaaaaaa has bit 1, so a bit stuck at 0 there fails the
        # inverting pass itself, which must not give that word the next pattern.
        tests = self.run_patterns("stuck:1:1000:1:0")
        fault, = tests[(1, "moving-inversions")]["faults"]
        self.assertEqual((fault["offset_bytes"], fault["expected"], fault["read"]), (4000, 0xaaaaaaaa, 0xaaaaaaa8))
        self.assertEqual(fault["read_again"], fault["read"])


if __name__ == "__main__":
    unittest.main()


# ---- the coalesced block: every place of a word its shape could miss ----------------------

def block_positions(local: int, lanes: int = 4, chunk_words: int = CHUNK_WORDS) -> dict[str, int]:
    """Word indexes of each place in a chunk the coalesced block shape could get wrong: item i
    of group g loads vectors g * 16 * local + i + k * local (k = 0..15), `lanes` words each."""
    block = 16 * local  # vectors
    return {
        "the first word of an item's first load": lanes * 5,
        "the last word of an item's first load": lanes * 6 - 1,
        "the last word of an item's last load": lanes * (5 + 15 * local) + lanes - 1,
        "the first word of a group's block": lanes * block,
        "the last word of a group's block": lanes * 2 * block - 1,
        "the first word of the chunk's last group": chunk_words - lanes * block,
        "the last word of the chunk": chunk_words - 1,
    }


def run_local_size(records, role):
    build, = of_kind(records, "build")
    kernel, = [k for k in build["kernels"] if k["role"] == role]
    return kernel["local_size"]


class ReadFindsEveryPlace(FaultsTest):
    def test_a_wrong_word_at_every_place_is_found_at_its_offset(self):
        # Four chunks of 1 MiB, one wrong word in each: the first chunk's first word, the last
        # chunk's last, and every place of a work item's and a group's loads between them.
        # PoCL's is a CPU device: the read's shape there loads 16 words at a time, in the
        # shape's own local size, which PoCL allows; the record must say so.
        local, lanes = 256, 16
        places = list(block_positions(local, lanes).items())
        plans = [[("the first word of the first chunk", 0)] + places[0:3],
                 places[3:7]]  # the chunk's last word in the last chunk
        for plan in plans:
            with self.subTest(places=[name for name, _ in plan]):
                faults = ";".join(f"stuck:{chunk}:{word}:1:1" for chunk, (_, word) in enumerate(plan))
                run = faulty_run(["-s", "1", "--chunks", "4", "-r", "2", "--operation", "read", "--json", "-"],
                                 faults, self.log)
                self.assert_faults_acted(faults)
                self.assertEqual(run.status, 3, run.describe())
                records = parse_records(run.stdout)
                self.assertEqual(run_local_size(records, "operation"), local)
                build, = of_kind(records, "build")
                self.assertEqual(build["kernels"][0]["shape"], "coalesced_block_uint16")
                found = [(c["operation_check"]["mismatches"], c["operation_check"]["first_bad_offset_bytes"],
                          c["operation_check"]["first_bad_value"]) for c in of_kind(records, "chunk")]
                self.assertEqual(found, [(1, 4 * word, 127) for _, word in plan], [name for name, _ in plan])
