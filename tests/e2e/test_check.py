"""--check full: every word of every chunk, then a pattern of each chunk's own; and a run killed midway."""
import os
import tempfile
import unittest

import record
from harness import MIB, run_fake, start_fake

WORDS = MIB // 4
THREE_CHUNKS = "platform\ndevice\nglobal_mem 3145725\n"
FULL = ["-s", "1", "-r", "1", "--check", "full"]


def pattern(k):
    return 0x80000000 | k


def written_line(k, count, offset, value):
    return (b"Check failed: chunk %3d (%4d-%4d)MB written: %d of %d words wrong, first at byte %d of chunk %d, %d MiB + %d "
            b"from the first chunk: 0x%08x instead of 0x0000007d" % (k, k, k + 1, count, WORDS, offset, k, k, offset, value))


def pattern_line(k, count, offset, value, fill=b""):
    return (b"Check failed: chunk %3d (%4d-%4d)MB pattern:%s %d of %d words wrong, first at byte %d of chunk %d, %d MiB + %d "
            b"from the first chunk: 0x%08x instead of 0x%08x" % (k, k, k + 1, fill, count, WORDS, offset, k, k, offset, value,
                                                                  pattern(k)))


def after_chunk_lines(run):
    lines = run.stdout.splitlines()
    last = max(i for i, line in enumerate(lines) if line.startswith(b"Chunk:"))
    return lines[last + 1:]


class FullCheck(unittest.TestCase):
    def run_full(self, directives, args=FULL):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.jsonl")
            run = run_fake(args + ["--json", path], THREE_CHUNKS + directives)
            self.assertEqual(run.leaks(), {})
            return run, record.read(path)

    def words(self, run):
        return [line.rsplit(b" ", 1)[1] for line in run.stdout.splitlines() if line.startswith(b"Chunk:")]

    def test_clean_chunks(self):
        run, records = self.run_full("")
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual(self.words(run), [b"OK"] * 3)
        (summary,) = after_chunk_lines(run)
        self.assertRegex(summary, rb"^Checked 6291456 bytes in \d+\.\d\d s: 3 of 3 chunks OK$")
        for chunk in record.of_kind(records, "chunk"):
            self.assertEqual((chunk["check"]["mode"], chunk["check"]["words"], chunk["check"]["mismatches"]),
                             ("full", WORDS, 0))
        checks = record.of_kind(records, "check")
        self.assertEqual([(c["pattern"], c["words"], c["mismatches"]) for c in checks],
                         [(pattern(k), WORDS, 0) for k in range(3)])
        self.assertIsNotNone(records[-1]["check_ns"])

    def test_a_stuck_word_anywhere(self):
        for where, offset in (("first", 0), ("middle", MIB // 2), ("last", MIB - 4)):
            with self.subTest(where):
                run, records = self.run_full(f"corrupt 1 {offset} 7\n")
                self.assertEqual(self.words(run), [b"OK", b"FALSE", b"OK"])
                self.assertEqual(after_chunk_lines(run)[:2], [written_line(1, 1, offset, 7), pattern_line(1, 1, offset, 7)])
                self.assertRegex(after_chunk_lines(run)[2], rb": 2 of 3 chunks OK$")
                self.assertEqual((run.status, run.stderr), (3, b"Memory fault: platform 0 device 0 (Fake Device 0.0): 1 of 3 "
                                                               b"chunks read back FALSE in the "
                                                               b"full check (1 bad word in 1 chunk, read wrong 2 times by 2 checks); "
                                                               b"1 of 3 chunks lost their own pattern in the full check; first: chunk 1\n"))
                chunk = record.of_kind(records, "chunk")[1]["check"]
                self.assertEqual((chunk["mismatches"], chunk["first_bad_offset_bytes"], chunk["first_bad_value"]), (1, offset, 7))

    def test_the_first_word_alone_misses_the_middle(self):
        run = run_fake(["-s", "1", "-r", "1"], THREE_CHUNKS + f"corrupt 1 {MIB // 2} 7\n")
        self.assertEqual((self.words(run), run.status), ([b"OK"] * 3, 0))

    def test_chunks_that_share_memory(self):
        run, records = self.run_full("share 0 2\n")
        self.assertEqual(self.words(run), [b"OK"] * 3, "both hold what the kernel wrote")
        self.assertEqual(after_chunk_lines(run)[0], pattern_line(0, WORDS, 0, pattern(2)))
        self.assertEqual(run.status, 3)
        self.assertEqual([c["ok"] for c in record.of_kind(records, "check")], [False, True, True])

    def test_a_failed_map_or_fill(self):
        run, _ = self.run_full("fail clEnqueueMapBuffer 1\n")
        self.assertEqual(self.words(run), [b"FALSE", b"OK", b"OK"])
        self.assertEqual(after_chunk_lines(run)[0], b"Check failed: chunk   0 (   0-   1)MB written: read failed with "
                                                    b"status -5 after 0 words")
        self.assertEqual(run.status, 2)

        run, _ = self.run_full("fail clEnqueueFillBuffer 2\n")
        self.assertEqual(after_chunk_lines(run)[0], pattern_line(1, WORDS, 0, 125, b" fill failed with status -5"))
        self.assertEqual(run.status, 2)

    def test_host_memory_stays_bounded(self):
        run = run_fake(["-s", "100", "-r", "1", "--check", "full", "--chunks", "1"], "platform\ndevice\n")
        self.assertEqual(run.status, 0, run.stderr)
        maps = [(c.split("offset=")[1].split()[0], c.split("size=")[1].split()[0]) for c in run.calls_named("clEnqueueMapBuffer")]
        self.assertEqual(maps, [("0", "67108864"), ("67108864", "37748736")] * 2)


class KilledMidway(unittest.TestCase):
    def test_leaves_whole_lines_of_the_chunks_done(self):
        # -r 1: chunk k's launches are enqueues 2k+1 (untimed) and 2k+2; the 7th is chunk 3's.
        with tempfile.TemporaryDirectory() as tmp, \
                start_fake(["-s", "1", "-r", "1", "--json", os.path.join(tmp, "run.jsonl")],
                           "platform\ndevice\nglobal_mem 5242875\nblock clEnqueueNDRangeKernel 7\n") as started:
            started.wait_for_call("blocked")
            killed = started.kill()
            self.assertEqual(killed.status, -9)
            with open(os.path.join(tmp, "run.jsonl"), "rb") as f:
                data = f.read()
        records = record.parse(data, complete=False)
        self.assertEqual([c["index"] for c in record.of_kind(records, "chunk")], [0, 1, 2])
        self.assertNotEqual(records[-1]["record"], "end", "a record without its end was cut off")


if __name__ == "__main__":
    unittest.main()
