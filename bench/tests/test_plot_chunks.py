"""scripts/plot_chunks.py on saved real runs (text and record) and on input it must refuse."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "plot_chunks.py"
SAMPLE = ROOT / "bench" / "samples" / "pocl-cpu-2gib-s128-r30.txt"
DEFAULT_SAMPLE = ROOT / "bench" / "samples" / "pocl-cpu-default-s128-r100.txt"
RECORD_SAMPLE = ROOT / "bench" / "samples" / "pocl-cpu-1gib-s128-r3-check-full.jsonl"
sys.path.insert(0, str(SCRIPT.parent))
UMASK = os.umask(0)
os.umask(UMASK)

import plot_chunks  # noqa: E402

SAMPLE_LINES = SAMPLE.read_text().splitlines()
REPORT = SAMPLE_LINES[:10]   # platform line and one device block
BENCH_HEAD = SAMPLE_LINES[10:12]  # "allocated ..." and "Running Bench test on:..."
CHUNKS = SAMPLE_LINES[12:]


def run_script(args, stdin_text=None, env=None):
    return subprocess.run([sys.executable, str(SCRIPT)] + args, input=stdin_text, text=True,
                          capture_output=True, env=env, timeout=120)


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class RealSample(unittest.TestCase):
    def test_sample_is_read_whole(self):
        run = plot_chunks.parse_output(SAMPLE_LINES)
        self.assertEqual(run.platform, "Portable Computing Language")
        self.assertTrue(run.device.startswith("pthread-"))
        self.assertEqual(run.bench_device, run.device)
        self.assertEqual(run.allocated_bytes, 2 * 1024 ** 3)
        self.assertEqual(len(run.chunks), 16)
        self.assertEqual((run.chunks[0].start_mib, run.chunks[-1].end_mib), (0, 2048))
        self.assertEqual(run.chunks[0].speed, 12.19)
        self.assertTrue(all(c.ok and c.speed is not None for c in run.chunks))
        self.assertEqual((run.refused, run.build_errors, run.unfinished), (0, [], None))

    def test_default_run_sample_past_the_column_widths(self):
        # 172 chunks over 21.5 GiB: places of five digits overflow their 4-wide columns.
        run = plot_chunks.parse_output(DEFAULT_SAMPLE.read_text().splitlines())
        self.assertEqual(len(run.chunks), 172)
        self.assertEqual((run.chunks[-1].start_mib, run.chunks[-1].end_mib), (21888, 22016))
        self.assertEqual(run.allocated_bytes, 172 * 128 * 2 ** 20)

    def test_chart_from_file_and_from_pipe(self):
        with tempfile.TemporaryDirectory() as out:
            from_file = os.path.join(out, "file.png")
            done = run_script(["-o", from_file, str(SAMPLE)])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(png_size(from_file), (1280, 640))
            self.assertEqual(os.stat(from_file).st_mode & 0o077, 0o666 & ~UMASK & 0o077)

            from_pipe = os.path.join(out, "pipe.png")
            done = run_script(["-o", from_pipe], stdin_text=SAMPLE.read_text())
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(png_size(from_pipe), (1280, 640))


def with_chunk(lines, index, speed=None, check=None):
    """The sample's chunk lines with one chunk's speed text or check word replaced."""
    changed = list(lines)
    line = changed[index]
    if speed is not None:
        head, rest = line.split(" Speed: ")
        line = head + " Speed: " + speed + " GByte/s " + rest.rsplit(" ", 1)[1]
    if check is not None:
        line = line.rsplit(" ", 1)[0] + " " + check
    changed[index] = line
    return changed


class TroubledRuns(unittest.TestCase):
    """Output that drovantis really writes when things go wrong is drawn, not refused."""

    BUILD_LOG = ["error:-11 info:<kernel>:2:5: error: use of undeclared identifier 'x'",
                 "\tdst[no] = x;",
                 "\t          ^",
                 "1 error generated."]

    def troubled_lines(self):
        chunks = with_chunk(CHUNKS, 2, speed="n/a")
        chunks = with_chunk(chunks, 4, check="FALSE")
        chunks = with_chunk(chunks, 6, speed="n/a", check="FALSE")
        return (REPORT + self.BUILD_LOG + ["Problem !!!"] + BENCH_HEAD + chunks
                + ["Chunk:  16 (2048-2176)MB"])

    def test_build_log_na_false_refused_and_unfinished_chunk(self):
        run = plot_chunks.parse_output(self.troubled_lines())
        self.assertEqual(run.build_errors, [(-11, "\n".join(self.BUILD_LOG)[len("error:-11 info:"):])])
        self.assertEqual(run.refused, 1)
        self.assertEqual(len(run.chunks), 16)
        self.assertEqual([(c.index, c.speed, c.ok) for c in run.chunks if c.speed is None or not c.ok],
                         [(2, None, True), (4, 12.93, False), (6, None, False)])
        self.assertEqual(run.unfinished, (16, 2048, 2176))
        self.assertAlmostEqual(run.mean_speed(), sum(run.speeds()) / 14)

    def test_troubled_run_is_drawn(self):
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "troubled.png")
            done = run_script(["-o", png], stdin_text="\n".join(self.troubled_lines()))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(png_size(png), (1280, 640))

    def test_every_chunk_without_speed_is_drawn(self):
        chunks = CHUNKS
        for index in range(len(chunks)):
            chunks = with_chunk(chunks, index, speed="n/a", check="FALSE")
        run = plot_chunks.parse_output(REPORT + BENCH_HEAD + chunks)
        self.assertIsNone(run.mean_speed())
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "none.png")
            done = run_script(["-o", png], stdin_text="\n".join(chunks))
            self.assertEqual(done.returncode, 0, done.stderr)
            png_size(png)

    def test_crlf_and_blank_lines_are_ignored(self):
        text = "\r\n".join(SAMPLE_LINES[:12] + [""] + CHUNKS) + "\r\n\r\n"
        run = plot_chunks.parse_output(text.split("\n"))
        self.assertEqual(len(run.chunks), 16)
        self.assertEqual(run.bench_device, run.device)


class FullCheckLines(unittest.TestCase):
    """What --check full prints after the chunk lines is skipped; nowhere else is it taken."""

    CHECK_LINES = [
        "Check failed: chunk   4 ( 512- 640)MB written: 3 of 33554432 words wrong, first at byte 64: "
        "0x00000000 instead of 0x0000007d",
        "Check failed: chunk  15 (1920-2048)MB pattern: read failed with status -5 after 0 words",
        "Checked 4294967296 bytes in 1.23 s: 14 of 16 chunks OK",
    ]

    def test_check_lines_after_the_chunks(self):
        run = plot_chunks.parse_output(SAMPLE_LINES + self.CHECK_LINES)
        self.assertEqual(len(run.chunks), 16)
        self.assertEqual(run.chunks[-1].end_mib, 2048)

    def test_check_lines_before_any_chunk_or_misshapen_are_refused(self):
        cases = {
            "before the chunks": (BENCH_HEAD + self.CHECK_LINES[2:] + CHUNKS, 3),
            "unknown phase": (SAMPLE_LINES + [self.CHECK_LINES[0].replace("written:", "later:")],
                              len(SAMPLE_LINES) + 1),
            "summary without seconds": (SAMPLE_LINES + ["Checked 4294967296 bytes: 16 of 16 chunks OK"],
                                        len(SAMPLE_LINES) + 1),
        }
        for name, (lines, number) in cases.items():
            with self.subTest(name):
                with self.assertRaises(plot_chunks.ParseError) as caught:
                    plot_chunks.parse_output(lines)
                self.assertEqual(caught.exception.number, number)


def record_lines(chunks, end=True, **changed_chunk):
    """A small record: run, device, build, allocation, the given chunks, end."""
    lines = [
        {"record": "run", "format_version": 1, "tool": "drovantis"},
        {"record": "platform", "index": 0, "name": "Test Platform", "selected": True},
        {"record": "device", "platform_index": 0, "index": 0, "selected": False, "name": "other device"},
        {"record": "device", "platform_index": 0, "index": 1, "selected": True, "name": "test device"},
        {"record": "build", "status": 0, "succeeded": True, "log": None},
        {"record": "allocation", "chunk_bytes": 64 * 2 ** 20, "refused": [{"attempt": 4}], "held_bytes": 3 * 2 ** 26},
    ]
    for index, (speed, ok, fastest_ns, slowest_ns) in enumerate(chunks):
        lines.append({"record": "chunk", "index": index, "mib_start": 64 * index, "mib_end": 64 * index + 64,
                      "speed_mib_per_ms": speed, "ok": ok,
                      "duration_ns": {"mean": None, "min": fastest_ns, "max": slowest_ns}})
    if end:
        lines.append({"record": "end", "exit_status": 0})
    return [json.dumps(line) for line in lines]


# 64 MiB chunks: 4e6 ns is 16 MiB/ms, 8e6 ns is 8 MiB/ms.
SMALL_RECORD = [(10.0, True, 4e6, 8e6), (None, True, None, None), (12.0, False, 4e6, 6.4e6)]


class Records(unittest.TestCase):
    def test_real_record_matches_its_chunk_lines(self):
        lines = RECORD_SAMPLE.read_text().splitlines()
        run = plot_chunks.parse_input("\n".join(lines))
        recorded = [json.loads(line) for line in lines if '"record":"chunk"' in line]
        self.assertTrue(run.from_record)
        self.assertFalse(run.cut_off)
        self.assertEqual(run.device, "pthread-skylake-avx512-Intel(R) Xeon(R) Processor")
        self.assertEqual([c.speed for c in run.chunks], [r["speed_mib_per_ms"] for r in recorded])
        for chunk in run.chunks:
            self.assertLessEqual(chunk.slowest, chunk.speed)
            self.assertLessEqual(chunk.speed, chunk.fastest)
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "record.png")
            done = run_script(["-o", png, str(RECORD_SAMPLE)])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(png_size(png), (1280, 640))

    def test_bands_na_false_and_cut_off(self):
        run = plot_chunks.parse_record(record_lines(SMALL_RECORD, end=False))
        self.assertEqual([(c.speed, c.ok, c.slowest, c.fastest) for c in run.chunks],
                         [(10.0, True, 8.0, 16.0), (None, True, None, None), (12.0, False, 10.0, 16.0)])
        self.assertEqual((run.device, run.refused, run.cut_off), ("test device", 1, True))
        script = plot_chunks.gnuplot_script(run, "/dev/null")
        self.assertIn("$bands << EOD\n32 10.0 16 48 8.0 16.0\n160 12.0 144 176 10.0 16.0\nEOD", script)
        self.assertIn("record cut off", script)
        self.assertIn("$na << EOD", script)
        self.assertIn("$false << EOD", script)
        self.assertIn("mean 11.00 MiB/ms", script)
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "small.png")
            done = run_script(["-o", png], stdin_text="\n".join(record_lines(SMALL_RECORD)) + "\n")
            self.assertEqual(done.returncode, 0, done.stderr)
            png_size(png)

    def test_failed_build_is_noted(self):
        lines = record_lines([(None, False, None, None)])
        lines[4] = json.dumps({"record": "build", "status": -11, "succeeded": False, "log": "1 error generated."})
        run = plot_chunks.parse_record(lines)
        self.assertEqual(run.build_errors, [(-11, "1 error generated.")])

    def test_bad_records_are_named(self):
        good = record_lines(SMALL_RECORD)
        chunk = json.loads(good[6])
        cases = {
            "not JSON": (good[:7] + ["Chunk:   1 (  64- 128)MB Speed: 1.00 GByte/s OK"] + good[7:], 8),
            "no record kind": (good[:7] + ['{"index": 1}'] + good[8:], 8),
            "another format": ([good[0].replace('"format_version": 1', '"format_version": 2')] + good[1:], 1),
            "chunk without its speed": (good[:6] + [json.dumps({k: v for k, v in chunk.items()
                                                                if k != "speed_mib_per_ms"})] + good[7:], 7),
            "chunk skipped": (good[:7] + good[8:], 8),
            "two records pasted": (good + good, len(good) + 1),
        }
        for name, (lines, number) in cases.items():
            with self.subTest(name):
                with self.assertRaises(plot_chunks.ParseError) as caught:
                    plot_chunks.parse_record(lines)
                self.assertEqual(caught.exception.number, number)
        with self.assertRaises(plot_chunks.ParseError) as caught:
            plot_chunks.parse_record(good[:6] + good[-1:])
        self.assertIn("no chunk results", str(caught.exception))


class RefusedOutput(unittest.TestCase):
    """Each case: the input lines, and the line number (1-based) the message must name."""

    GARBAGE = "Segmentation fault (core dumped)"
    CASES = {
        "unknown line among chunks": (SAMPLE_LINES[:15] + [GARBAGE] + SAMPLE_LINES[15:], 16),
        "unknown device property": (REPORT[:4] + ["\t       Colour: blue"] + REPORT[4:] + BENCH_HEAD + CHUNKS, 5),
        "two runs pasted together": (SAMPLE_LINES + CHUNKS[:2], len(SAMPLE_LINES) + 1),
        "chunk skipped": (SAMPLE_LINES[:14] + SAMPLE_LINES[15:], 15),
        "chunk place not adjacent": (SAMPLE_LINES[:13] + [CHUNKS[1].replace("( 128- 256)", "( 130- 258)")]
                                     + SAMPLE_LINES[14:], 14),
        "chunk without result mid-run": (SAMPLE_LINES[:13] + ["Chunk:   1 ( 128- 256)MB"] + SAMPLE_LINES[14:], 14),
        "speed missing": (SAMPLE_LINES[:12] + [CHUNKS[0].replace("12.19 ", "")] + CHUNKS[1:], 13),
        "check word unknown": (with_chunk(SAMPLE_LINES, 13, check="MAYBE"), 14),
        "unknown line once the build log has ended": (
            REPORT + ["error:-11 info:bad kernel", "  more log"] + BENCH_HEAD + [GARBAGE] + CHUNKS, 15),
    }

    def test_bad_lines_are_named_and_no_picture_is_made(self):
        for name, (lines, number) in self.CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                png = os.path.join(out, "chart.png")
                done = run_script(["-o", png], stdin_text="\n".join(lines) + "\n")
                self.assertEqual(done.returncode, 1)
                self.assertIn("line %d:" % number, done.stderr)
                self.assertIn(repr(lines[number - 1]), done.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_input_without_chunk_results(self):
        for name, text in {"empty": "", "report only": "\n".join(REPORT + BENCH_HEAD),
                           "all refused": "\n".join(REPORT + ["Problem !!!"] * 3 + ["allocated 0 bytes 0.00 GB"])
                           }.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                png = os.path.join(out, "chart.png")
                done = run_script(["-o", png], stdin_text=text)
                self.assertEqual(done.returncode, 1)
                self.assertIn("no chunk results", done.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_nothing_is_left_when_drawing_fails(self):
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "chart.png")
            done = run_script(["-o", png, str(SAMPLE)], env=dict(os.environ, GNUPLOT="/nonexistent/gnuplot"))
            self.assertEqual(done.returncode, 1)
            self.assertIn("gnuplot not found", done.stderr)
            done = run_script(["-o", png, str(SAMPLE)], env=dict(os.environ, GNUPLOT="false"))
            self.assertEqual(done.returncode, 1)
            self.assertIn("gnuplot failed", done.stderr)
            done = run_script(["-o", os.path.join(out, "missing", "chart.png"), str(SAMPLE)])
            self.assertEqual(done.returncode, 1)
            self.assertIn("no such directory", done.stderr)
            self.assertEqual(os.listdir(out), [])

    def test_unreadable_input_file(self):
        with tempfile.TemporaryDirectory() as out:
            done = run_script(["-o", os.path.join(out, "chart.png"), os.path.join(out, "absent.txt")])
            self.assertEqual(done.returncode, 1)
            self.assertIn("cannot read", done.stderr)
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
