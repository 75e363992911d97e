"""scripts/plot_chunks.py on saved real runs (text and record) and on input it must refuse."""

import io
import json
import os
import shutil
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
sys.path.insert(0, str(ROOT / "tools"))
UMASK = os.umask(0)
os.umask(UMASK)

import drovantis_plot_chunks as plot_chunks  # noqa: E402  (scripts/plot_chunks.py links to it)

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

    def test_an_operation_line_before_the_chunks_and_nowhere_else(self):
        line = "Operation: copy, counting 2 \u00d7 128 MiB per launch"
        run = plot_chunks.parse_output(REPORT + BENCH_HEAD + [line] + CHUNKS)
        self.assertEqual((run.operation, len(run.chunks)), ("copy", 16))
        self.assertIsNone(plot_chunks.parse_output(SAMPLE_LINES).operation)
        with self.assertRaises(plot_chunks.ParseError) as caught:
            plot_chunks.parse_output(REPORT + BENCH_HEAD + CHUNKS[:1] + [line] + CHUNKS[1:])
        self.assertEqual(caught.exception.number, len(REPORT + BENCH_HEAD) + 2)

    def test_check_lines_before_any_chunk_or_misshapen_are_refused(self):
        cases = {
            "before the chunks": (BENCH_HEAD + self.CHECK_LINES[2:] + CHUNKS, 3),
            "phase not one word": (SAMPLE_LINES + [self.CHECK_LINES[0].replace("written:", "written twice:")],
                              len(SAMPLE_LINES) + 1),
            "summary without seconds": (SAMPLE_LINES + ["Checked 4294967296 bytes: 16 of 16 chunks OK"],
                                        len(SAMPLE_LINES) + 1),
        }
        for name, (lines, number) in cases.items():
            with self.subTest(name):
                with self.assertRaises(plot_chunks.ParseError) as caught:
                    plot_chunks.parse_output(lines)
                self.assertEqual(caught.exception.number, number)


RECORD_LINES = RECORD_SAMPLE.read_text().splitlines()
RUSTICL_SAMPLE = ROOT / "bench" / "samples" / "rusticl-llvmpipe-s16-r3.jsonl"


def record_lines(chunks, end=True):
    """The real record with its chunk lines replaced by 64 MiB chunks of the given
    (speed, ok, fastest_ns, slowest_ns) and its check lines left out."""
    items = [json.loads(line) for line in RECORD_LINES]
    template = next(i for i in items if i["record"] == "chunk")
    lines = [i for i in items if i["record"] not in ("chunk", "check", "end")]
    for index, (speed, ok, fastest_ns, slowest_ns) in enumerate(chunks):
        chunk = json.loads(json.dumps(template))
        chunk.update(index=index, mib_start=64 * index, mib_end=64 * index + 64, speed_mib_per_ms=speed, ok=ok)
        chunk["duration_ns"].update(min=fastest_ns, max=slowest_ns)
        lines.append(chunk)
    if end:
        lines.append(next(i for i in items if i["record"] == "end"))
    return [json.dumps(line) for line in lines]


def as_stream(lines):
    return io.BytesIO(("\n".join(lines) + "\n").encode())


# 64 MiB chunks: 4e6 ns is 16 MiB/ms, 8e6 ns is 8 MiB/ms.
SMALL_RECORD = [(10.0, True, 4e6, 8e6), (None, True, None, None), (12.0, False, 4e6, 6.4e6)]


class Records(unittest.TestCase):
    def test_real_record_matches_its_chunk_lines(self):
        run = plot_chunks.parse_input("\n".join(RECORD_LINES))
        recorded = [json.loads(line) for line in RECORD_LINES if '"record":"chunk"' in line]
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

    def test_ranges_na_false_and_cut_off(self):
        run = plot_chunks.parse_record(as_stream(record_lines(SMALL_RECORD, end=False)))
        self.assertEqual([(c.speed, c.ok, c.slowest, c.fastest) for c in run.chunks],
                         [(10.0, True, 8.0, 16.0), (None, True, None, None), (12.0, False, 10.0, 16.0)])
        self.assertTrue(run.cut_off)
        script, tables, texts = plot_chunks.chart(run)
        self.assertEqual(tables["ranges"], [(32.0, 10.0, 8.0, 16.0), (160.0, 12.0, 10.0, 16.0)])
        self.assertIn("record cut off", texts["title_notes_1"])
        self.assertEqual((len(tables["na"]), len(tables["false"]), texts["mean_text"]), (1, 1, "mean 11.00 MiB/ms"))
        self.assertIn("set yrange [0:%r]" % (16.0 * 1.12), script)
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "small.png")
            done = run_script(["-o", png], stdin_text="\n".join(record_lines(SMALL_RECORD)) + "\n")
            self.assertEqual(done.returncode, 0, done.stderr)
            png_size(png)

    def test_rejected_timers_set_no_scale_and_no_legend_entry(self):
        # rusticl's event timers say 1 ns per launch: the program rejects them (n/a chunks);
        # speeds made of those durations must neither scale the chart nor be drawn.
        run = plot_chunks.parse_record(str(RUSTICL_SAMPLE))
        self.assertEqual(run.exit_status, 2)
        self.assertTrue(all(c.speed is None and c.fastest is None for c in run.chunks))
        script, tables, texts = plot_chunks.chart(run)
        self.assertIn("set yrange [0:1.0]", script)
        self.assertEqual(tables["ranges"], [])
        self.assertNotIn("launch", script)
        self.assertIn("exit status 2: the device's event timers are not credible", texts["title_notes_1"])
        # A trusted chunk among them scales by its own speed, not by a rejected one's durations.
        lines = RUSTICL_SAMPLE.read_text().splitlines()
        chunk = json.loads(lines[-2])
        chunk.update(speed_mib_per_ms=5.0, timers_credible=False)
        lines[-2] = json.dumps(chunk)
        script, tables, _ = plot_chunks.chart(plot_chunks.parse_record(as_stream(lines)))
        self.assertIn("set yrange [0:%r]" % (5.0 * 1.12), script)
        self.assertEqual(tables["ranges"], [])
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "rusticl.png")
            done = run_script(["-o", png, str(RUSTICL_SAMPLE)])
            self.assertEqual(done.returncode, 0, done.stderr)

    def test_failed_build_is_noted(self):
        lines = record_lines([(None, False, None, None)])
        at = next(i for i, line in enumerate(lines) if '"record": "build"' in line)
        build = json.loads(lines[at])
        build.update(status=-11, succeeded=False, log="1 error generated.")
        lines[at] = json.dumps(build)
        run = plot_chunks.parse_record(as_stream(lines))
        self.assertEqual(run.build_errors, [(-11, "1 error generated.")])

    def test_bad_records_are_named(self):
        good = record_lines(SMALL_RECORD)
        first = next(i for i, line in enumerate(good) if '"record": "chunk"' in line)
        chunk = json.loads(good[first])
        build = next(i for i, line in enumerate(good) if '"record": "build"' in line)

        def replaced(at, **fields):
            lines = list(good)
            item = json.loads(lines[at])
            item.update(fields)
            lines[at] = json.dumps(item).replace('"@big@"', "1" + "0" * 400)
            return lines

        cases = {
            "not JSON": (good[:first + 1] + ["Chunk:   1 (  64- 128)MB Speed: 1.00 GByte/s OK"] + good[first + 1:],
                         first + 2),
            "no record kind": (good[:first + 1] + ['{"index": 1}'] + good[first + 2:], first + 2),
            "another format": ([good[0].replace('"format_version": 1', '"format_version": 2')] + good[1:], 1),
            "chunk without its speed": (good[:first] + [json.dumps({k: v for k, v in chunk.items()
                                                                    if k != "speed_mib_per_ms"})]
                                        + good[first + 1:], first + 1),
            "chunk skipped": (good[:first + 1] + good[first + 2:], first + 2),
            "two records pasted": (good + good, len(good) + 1),
            "build status as text": (replaced(build, status="0"), build + 1),
            "build status null": (replaced(build, status=None), build + 1),
            "mib_end 10**400": (replaced(first, mib_end="@big@"), first + 1),
            "speed NaN": ([line.replace('"speed_mib_per_ms": 10.0', '"speed_mib_per_ms": NaN') for line in good],
                          first + 1),
        }
        for name, (lines, number) in cases.items():
            with self.subTest(name):
                with self.assertRaises(plot_chunks.ParseError) as caught:
                    plot_chunks.parse_record(as_stream(lines))
                self.assertEqual(caught.exception.number, number)
                with tempfile.TemporaryDirectory() as out:
                    done = run_script(["-o", os.path.join(out, "c.png")], stdin_text="\n".join(lines) + "\n")
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("line %d:" % number, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertEqual(os.listdir(out), [])
        with self.assertRaises(plot_chunks.ParseError) as caught:
            plot_chunks.parse_record(as_stream(good[:first] + good[-1:]))
        self.assertIn("no chunk results", str(caught.exception))


sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402


def real_run(args, scenario):
    """drovantis on the scripted driver: its standard output and error as one text (as
    `2>&1` gives them), and its record."""
    if not (harness.DROVANTIS and harness.FAKECL):
        raise unittest.SkipTest("DROVANTIS_BIN and FAKECL_LIB are not set")
    with tempfile.TemporaryDirectory() as folder:
        record = os.path.join(folder, "run.jsonl")
        done = harness.run_fake(["--chunks", "4", "-s", "16", "-r", "2", "--json", record] + args, scenario)
        with open(record) as saved:
            return done, done.stdout.decode() + done.stderr.decode(), saved.read()


def marked_places(run):
    return [[(c.index, c.ok, c.fault) for c in loop if c.marked] for loop in run.loops]


class LoopsAndFaultsOfRealRuns(unittest.TestCase):
    """drovantis's own text and record with loops and faults, read alike and drawn."""

    # Chunk 1's word at 4096 stuck (every test sees it), chunk 2's bit 3 at byte 64 stuck at 1
    # (tests that write a 0 there see it): the same places in every loop.
    FAULTS = "platform\ndevice\ncorrupt 1 4096 7\nstuck_bit 2 64 3 1\n"
    CASES = {
        "three loops, clean": (["--loops", "3"], "platform\ndevice\n", 0, [[], [], []]),
        "memory test over two loops": (["--loops", "2", "--check", "patterns"], FAULTS, 3,
                                       [[(1, False, True), (2, False, True)]] * 2),
        # The full check finds chunk 2's bit only in the pattern it writes over a chunk whose
        # line already said OK: a fault all the same.
        "full check over two loops": (["--loops", "2", "--check", "full"], FAULTS, 3,
                                      [[(1, False, True), (2, True, True)]] * 2),
        "first word only": (["--loops", "2"], "platform\ndevice\ncorrupt 3 0 9\n", 3,
                            [[(3, False, True)]] * 2),
    }

    def test_text_and_record_give_the_same_loops_and_faults(self):
        for name, (args, scenario, status, marked) in self.CASES.items():
            with self.subTest(name):
                done, text, record = real_run(args, scenario)
                self.assertEqual(done.status, status, done.describe())
                from_text = plot_chunks.parse_input(text)
                from_record = plot_chunks.parse_input(record)
                loops = int(args[1])
                for run in (from_text, from_record):
                    self.assertEqual(len(run.loops), loops)
                    self.assertEqual([[c.index for c in loop] for loop in run.loops], [[0, 1, 2, 3]] * loops)
                    if name != "first word only":   # a wrong first word is no counted word in the text
                        self.assertEqual(marked_places(run), marked)
                self.assertEqual([[c.speed for c in loop] for loop in from_text.loops],
                                 [[c.speed for c in loop] for loop in from_record.loops])
                head, notes = plot_chunks._title(from_text)
                self.assertIn("loops 1-%d of %d" % (loops, loops), head)
                if status == 3:
                    self.assertIn("Memory fault: ", " ".join(notes))
                    script, tables, _ = plot_chunks.chart(from_text)
                    # Every loop a line of its own, the crosses over the faulty places named in the legend.
                    self.assertEqual([t for t in tables if t.startswith("loop")], ["loop%d" % n for n in
                                                                                 range(1, loops + 1)])
                    self.assertEqual(sorted(x for x, _ in tables["marks"]),
                                     sorted({8.0 + 16 * index for loop in marked for index, _, _ in loop}))
                    self.assertRegex(script, r"'marks\.dat' [^\n]* title 'FALSE or wrong words")
                with tempfile.TemporaryDirectory() as out:
                    for source, text_in in (("text", text), ("record", record)):
                        png = os.path.join(out, source + ".png")
                        drawn = run_script(["-o", png], stdin_text=text_in)
                        self.assertEqual(drawn.returncode, 0, drawn.stderr)
                        width, height = png_size(png)
                        self.assertEqual(width, 1280)
                        self.assertGreaterEqual(height, 640)

    def test_a_run_the_watchdog_ended_inside_a_chunk(self):
        # The second loop's first wait never returns: the chunk line stays unended, and
        # standard error's last words follow on it.
        done, text, record = real_run(["--loops", "2", "--timeout", "1"], "platform\ndevice\nblock clWaitForEvents 9\n")
        self.assertEqual(done.status, 2, done.describe())
        self.assertIn("MBMeasurement failed: ", text)
        for source in (text, record):
            run = plot_chunks.parse_input(source)
            self.assertEqual([len(loop) for loop in run.loops], [4, 0] if source is text else [4])
            head, notes = plot_chunks._title(run)
            self.assertIn("did not finish in 1 s", " ".join(notes))
            self.assertIn(", loop 1 of 2,", head)
        self.assertEqual((plot_chunks.parse_input(text).unfinished_loop, plot_chunks.parse_input(text).unfinished),
                         (2, (0, 0, 16)))
        with tempfile.TemporaryDirectory() as out:
            drawn = run_script(["-o", os.path.join(out, "watchdog.png")], stdin_text=text)
            self.assertEqual(drawn.returncode, 0, drawn.stderr)

    def test_one_loop_chosen(self):
        done, text, record = real_run(["--loops", "3", "--check", "patterns"], self.FAULTS)
        self.assertEqual(done.status, 3, done.describe())
        run = plot_chunks.parse_input(record)
        run.drawn_loop = 2
        head, _ = plot_chunks._title(run)
        self.assertIn("loop 2 of 3", head)
        _, tables, _ = plot_chunks.chart(run)
        self.assertEqual([len(tables["ok"]), len(tables["false"])], [2, 2])   # loop 2's chunks as bars
        with tempfile.TemporaryDirectory() as out:
            for loop, status, said in (("2", 0, ""), ("4", 1, "no loop 4: the input holds loops 1-3"),
                                       ("0", 2, "--loop counts from 1")):
                with self.subTest(loop=loop):
                    png = os.path.join(out, "loop%s.png" % loop)
                    drawn = run_script(["-o", png, "--loop", loop], stdin_text=text)
                    self.assertEqual(drawn.returncode, status, drawn.stderr)
                    self.assertIn(said, drawn.stderr)
                    self.assertEqual(os.path.exists(png), status == 0)


LOOPED = REPORT + BENCH_HEAD + ["Loop 1 of 2"] + CHUNKS[:3] + ["Loop 2 of 2"] + CHUNKS[:3]


class LoopLines(unittest.TestCase):
    def test_an_interrupted_loop_is_drawn_and_said(self):
        lines = (LOOPED[:-1] + [CHUNKS[2].split(" Speed:")[0] + " interrupted",
                                "Interrupted: SIGINT in chunk 2 of 3, loop 2"])
        run = plot_chunks.parse_output(lines)
        self.assertEqual([len(loop) for loop in run.loops], [3, 2])
        self.assertEqual((run.unfinished, run.unfinished_loop), ((2, 256, 384), 2))
        _, notes = plot_chunks._title(run)
        self.assertIn("loop 2 has 2 of 3 chunks; run ended inside chunk 2 (256-384 MiB) of loop 2", " ".join(notes))
        self.assertIn("Interrupted: SIGINT", " ".join(notes))

    def test_many_loops_are_drawn_as_a_band_between_the_first_and_the_last(self):
        lines = list(REPORT + BENCH_HEAD)
        for loop in range(1, 11):
            chunks = CHUNKS[:3] if loop != 4 else with_chunk(CHUNKS[:3], 1, speed="n/a")
            if loop == 7:   # slow and wrong once: its cross stands above every loop there
                chunks = with_chunk(chunks, 2, speed="1.00", check="FALSE")
            lines += ["Loop %d of 10" % loop] + chunks
        run = plot_chunks.parse_output(lines)
        _, tables, _ = plot_chunks.chart(run)
        [(x, y)] = tables["marks"]
        self.assertEqual(x, 320.0)
        self.assertGreater(y, float(CHUNKS[2].split("Speed: ")[1].split()[0]))
        self.assertEqual(sorted(t for t in tables if t.startswith("loop")), ["loop1", "loop10"])
        speeds = [float(line.split("Speed: ")[1].split()[0]) for line in CHUNKS[:3]]
        self.assertEqual(tables["spread"], [(64.0 + 128 * k, 1.0 if k == 2 else speeds[k], speeds[k])
                                            for k in range(3)])
        # Loop 4's chunk 1 has no speed: a hatched band there, and no loop's line through it.
        self.assertEqual(tables["na"], [(192.0, 128, tables["na"][0][2])])
        run.drawn_loop = 4
        _, tables, _ = plot_chunks.chart(run)
        self.assertEqual([row[0] for row in tables["na"]], [192.0])
        lines[len(REPORT + BENCH_HEAD) + 1:len(REPORT + BENCH_HEAD) + 4] = with_chunk(CHUNKS[:3], 1, speed="n/a")
        _, tables, _ = plot_chunks.chart(plot_chunks.parse_output(lines))
        self.assertEqual(tables["loop1"][1], ())

    def test_misplaced_loop_lines_are_refused(self):
        start = len(REPORT + BENCH_HEAD)
        cases = {
            "loop skipped": (LOOPED[:start + 4] + ["Loop 3 of 2"] + CHUNKS[:3], start + 5),
            "loop 1 twice": (LOOPED[:start + 4] + ["Loop 1 of 2"] + CHUNKS[:3], start + 5),
            "loop count changed": (LOOPED[:start + 4] + ["Loop 2 of 3"] + CHUNKS[:3], start + 5),
            "loop without chunks": (LOOPED[:start + 1] + ["Loop 2 of 2"] + CHUNKS[:3], start + 2),
            "loop line after plain chunks": (REPORT + BENCH_HEAD + CHUNKS[:3] + ["Loop 2 of 2"], start + 4),
            "later loop elsewhere": (LOOPED[:-1] + [CHUNKS[3]], len(LOOPED)),
            "check of an unmeasured chunk": (LOOPED + [FullCheckLines.CHECK_LINES[0]], len(LOOPED) + 1),
        }
        for name, (lines, number) in cases.items():
            with self.subTest(name):
                with self.assertRaises(plot_chunks.ParseError) as caught:
                    plot_chunks.parse_output(lines)
                self.assertEqual(caught.exception.number, number)


class Titles(unittest.TestCase):
    def test_a_long_subtitle_is_wrapped_whole(self):
        reason = "; ".join("chunk %d's launches failed with status -5 after %d words" % (k, 1000 * k)
                           for k in range(14))
        self.assertGreater(len(reason), 800)
        lines = record_lines(SMALL_RECORD)
        end = json.loads(lines[-1])
        end.update(exit_status=2, reason=reason)
        run = plot_chunks.parse_record(as_stream(lines[:-1] + [json.dumps(end)]))
        script, _, texts = plot_chunks.chart(run)
        notes = [texts["title_notes_%d" % n] for n in range(1, len(texts))
                 if "title_notes_%d" % n in texts]
        self.assertGreater(len(notes), 2)
        self.assertTrue(all(len(note) <= plot_chunks.TITLE_COLUMNS for note in notes), notes)
        self.assertIn(reason, " ".join(notes))
        self.assertIn('title_notes_%d\nset xlabel' % len(notes), script)
        # The plot keeps its height: the chart grows by the lines past three.
        height = plot_chunks.chart_height(texts)
        self.assertEqual(height, plot_chunks.HEIGHT + plot_chunks.TITLE_LINE_PX * (len(notes) - 2))
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "long.png")
            done = run_script(["-o", png], stdin_text="\n".join(lines[:-1] + [json.dumps(end)]) + "\n")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(png_size(png), (1280, height))


class ExtremeNumbers(unittest.TestCase):
    """Finite numbers at the ends of what a float holds: each is drawn (as n/a where no axis
    can hold it) or refused by the reader with its line and field named; never a traceback."""

    def test_tiny_durations_and_huge_speeds(self):
        cases = {
            "fastest launch 5e-324 ns": ([(10.0, True, 5e-324, 8e6)], 1, 10.0),
            "every speed 1.7e308": ([(1.7e308, True, 4e6, 8e6)] * 3, 0, None),
            "one speed 1.5e308": ([(10.0, True, 4e6, 8e6), (1.5e308, True, 4e6, 8e6)], 1, 10.0),
        }
        for name, (chunks, speeds, mean) in cases.items():
            with self.subTest(name):
                lines = record_lines(chunks)
                with tempfile.TemporaryDirectory() as out:
                    png = os.path.join(out, "extreme.png")
                    done = run_script(["-o", png], stdin_text="\n".join(lines) + "\n")
                    self.assertNotIn("Traceback", done.stderr)
                    try:
                        run = plot_chunks.parse_record(as_stream(lines))
                    except plot_chunks.ParseError as refused:
                        first = next(i for i, line in enumerate(lines) if '"record": "chunk"' in line)
                        self.assertIn("implausible", str(refused))
                        self.assertGreaterEqual(refused.number, first + 1)
                        self.assertEqual((done.returncode, os.listdir(out)), (1, []))
                        continue
                    self.assertEqual(len(run.speeds()), speeds)
                    self.assertEqual(run.mean_speed(), mean)
                    self.assertTrue(all(c.fastest is None or c.fastest < 1e12 for c in run.chunks))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    png_size(png)


class NoCommandFromInput(unittest.TestCase):
    """Backticks in what the chart shows or where it goes never run a command (real gnuplot)."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="plot-chunks-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.canary = os.path.join(self.folder, "canary")

    def hostile(self, text):
        # No slash in the command, so that it can be part of a folder's name.
        return text.replace("CANARY", "`touch $PLOT_CANARY`")

    def test_device_name_host_output_folder_and_working_directory(self):
        lines = record_lines(SMALL_RECORD)
        device = next(i for i, line in enumerate(lines) if '"selected": true' in line and '"record": "device"' in line)
        named = list(lines)
        item = json.loads(named[device])
        item["name"] = self.hostile('Evil CANARY dev " . system("touch CANARY") . "\x1b[2K')
        named[device] = json.dumps(item)
        hosted = list(lines)
        item = json.loads(hosted[0])
        item["host"] = self.hostile("n3 CANARY")
        hosted[0] = json.dumps(item)
        odd_folder = os.path.join(self.folder, self.hostile("out CANARY"))
        os.mkdir(odd_folder)
        cases = {
            "device name": (named, os.path.join(self.folder, "a.png"), self.folder),
            "host": (hosted, os.path.join(self.folder, "b.png"), self.folder),
            "output folder": (lines, os.path.join(odd_folder, "c.png"), self.folder),
            "working directory": (lines, "d.png", odd_folder),
        }
        for name, (text, target, cwd) in cases.items():
            with self.subTest(name):
                if os.path.exists(self.canary):
                    os.remove(self.canary)
                done = subprocess.run([sys.executable, str(SCRIPT), "-o", target], input="\n".join(text) + "\n",
                                      text=True, capture_output=True, cwd=cwd, timeout=120,
                                      env=dict(os.environ, PLOT_CANARY=self.canary))
                self.assertEqual(done.returncode, 0, done.stderr)
                png_size(os.path.join(cwd, target))
                self.assertFalse(os.path.exists(self.canary))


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
        "a chunk index of 5000 digits": (SAMPLE_LINES[:12] + [CHUNKS[0].replace("Chunk:   0", "Chunk: " + "9" * 5000)]
                                         + CHUNKS[1:], 13),
        "non-ASCII digits": (SAMPLE_LINES[:12] + [CHUNKS[0].replace("Chunk:   0", "Chunk:   \u0660")] + CHUNKS[1:], 13),
        "a build status of 5000 digits": (REPORT + ["error:" + "1" * 5000 + " info:x"] + BENCH_HEAD + CHUNKS, 11),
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
                text = lines[number - 1]
                self.assertIn(repr(text if len(text) <= 200 else text[:200] + "..."), done.stderr)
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
            self.assertEqual(done.returncode, 2)
            self.assertIn("gnuplot not found", done.stderr)
            done = run_script(["-o", png, str(SAMPLE)], env=dict(os.environ, GNUPLOT="false"))
            self.assertEqual(done.returncode, 2)
            self.assertIn("gnuplot failed", done.stderr)
            done = run_script(["-o", os.path.join(out, "missing", "chart.png"), str(SAMPLE)])
            self.assertEqual(done.returncode, 2)
            self.assertIn("no such directory", done.stderr)
            self.assertEqual(os.listdir(out), [])

    def test_unreadable_input_file(self):
        with tempfile.TemporaryDirectory() as out:
            done = run_script(["-o", os.path.join(out, "chart.png"), os.path.join(out, "absent.txt")])
            self.assertEqual(done.returncode, 1)
            self.assertIn("cannot be opened", done.stderr)
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
