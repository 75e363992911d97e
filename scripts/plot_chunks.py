#!/usr/bin/env python3
"""Draw drovantis's chunk speeds across the device's memory as a PNG.

    drovantis -s 128 -r 30 | scripts/plot_chunks.py -o chunks.png
    scripts/plot_chunks.py -o chunks.png run.txt
    drovantis -s 128 -r 30 --json run.jsonl && scripts/plot_chunks.py -o chunks.png run.jsonl

(installed as drovantis-plot-chunks). Reads drovantis's standard output, or its JSON Lines
record (input whose first non-blank line starts with "{"). x is the chunk's place in device
memory (MiB), y its speed in MiB per ms (what drovantis labels "GByte/s"). Chunks whose
read-back was wrong ("FALSE") are drawn in red with a cross above them; chunks without a
speed ("n/a") get a hatched band of full height. The dashed line is the mean of the chunks
that have a speed. From a record each chunk with a speed also gets a thin line from its
slowest to its fastest launch; durations that no figure uses (n/a chunks, timers the
program rejected) are not drawn and do not set the scale. Drawing is done by gnuplot
(pngcairo terminal); set GNUPLOT to use another binary.

What is understood, line by line (blank lines and a trailing CR are ignored):
  * the report: "[N] Platform name: ..." lines and the tab-indented device lines below
    them; the selected platform and device name the chart;
  * "Problem !!!" (a refused allocation: counted), "allocated N bytes X GB",
    "Running Bench test on:NAME", and "Operation: NAME, counting K × S MiB per launch"
    (an operation other than the write) before the chunks;
  * "error:STATUS info:LOG", a failed kernel build. Its log may run over several lines:
    every line after it is taken as log until a line that can follow a build in
    drovantis's output ("Problem !!!", "allocated ...", "Running Bench test on:...", a
    chunk line) or another "error:" line. Outside such a log an unknown line is an error;
  * "Chunk: N (A- B)MB Speed: S GByte/s OK|FALSE", S a number or "n/a". Chunks must come
    in order from 0 with adjacent places, so two runs pasted together are refused. The
    last line alone may be a chunk that has its place but no result (a run that ended
    inside that chunk); it is shown in the title;
  * after the chunk lines, what a full check adds: "Check failed: chunk N (A- B)MB
    written|pattern: ..." and "Checked N bytes in S s: N of M chunks OK" (skipped: the
    chunk lines already carry OK or FALSE).
A record is read by the strict record reader (drovantis_records): a line it refuses stops
the script. Of the record the chart uses "platform" and "device" (the selected ones name
it), "allocation" (refused attempts), "build" (a failed build), "chunk" (in order, as
above; with several loops, the first loop's) and "end" (a failed run's status and reason
go into the title). A record without its "end" line was cut off, which the title says.

Anything else stops the script: the line's number and text go to stderr, the exit status
is 2, and no file is created. Input without any chunk result is refused the same way.
Exit status: 0 the chart was drawn, 2 the input could not be read or the chart not drawn.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Iterable, List, Optional, Tuple

HERE = os.path.dirname(os.path.realpath(__file__))
for _folder in (HERE, os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "share", "drovantis", "python")):
    if os.path.isfile(os.path.join(_folder, "drovantis_records.py")):
        sys.path.insert(0, os.path.abspath(_folder))
        break
import drovantis_gnuplot  # noqa: E402
import drovantis_records  # noqa: E402

SELECTED_MARKER = "\x1b[1;32m <-- selected \x1b[0m"
DEVICE_LABELS = (
    "Type", "Vendor", "Max Compute Units", "Global Memory", "Max Clock Frequency",
    "Max Alloc. Memory", "Local Memory", "Available",
)

# ASCII digits only, and bounded: a number of thousands of digits is no line of drovantis.
PLATFORM_RE = re.compile(r"^\[([0-9]{1,9})\] Platform name: (.*?) vendor:.* version:.*$", re.ASCII)
DEVICE_NAME_RE = re.compile(r"^\t\[([0-9]{1,9})\] Device Name: (.*)$", re.ASCII)
DEVICE_PROPERTY_RE = re.compile(r"^\t {7}(%s): .*$" % "|".join(re.escape(l) for l in DEVICE_LABELS), re.ASCII)
ALLOCATED_RE = re.compile(r"^allocated ([0-9]{1,20}) bytes [0-9]{1,12}\.[0-9][0-9] GB$", re.ASCII)
RUNNING_RE = re.compile(r"^Running Bench test on:(.*)$", re.ASCII)
OPERATION_RE = re.compile("^Operation: ([a-z]{1,20}), counting ([0-9]{1,9}) \u00d7 ([0-9]{1,4}) MiB per launch$")
BUILD_ERROR_RE = re.compile(r"^error:(-?[0-9]{1,11}) info:(.*)$", re.ASCII)
CHECK_FAILED_RE = re.compile(r"^Check failed: chunk +[0-9]{1,9} \( *[0-9]{1,12}- *[0-9]{1,12}\)MB "
                             r"(written|pattern):.*$", re.ASCII)
CHECKED_RE = re.compile(r"^Checked [0-9]{1,20} bytes in [0-9]{1,12}\.[0-9][0-9] s: [0-9]{1,9} of [0-9]{1,9} "
                        r"chunks OK$", re.ASCII)
PROBLEM = "Problem !!!"
WIDTH, HEIGHT = 1280, 640


@dataclass
class Chunk:
    index: int
    start_mib: int
    end_mib: int
    speed: Optional[float]  # MiB per ms; None for "n/a"
    ok: bool
    slowest: Optional[float] = None  # from a record: the slowest and fastest launch, MiB per ms
    fastest: Optional[float] = None


@dataclass
class Run:
    platform: Optional[str] = None
    device: Optional[str] = None        # the selected device of the report
    bench_device: Optional[str] = None  # from "Running Bench test on:"
    operation: Optional[str] = None     # from "Operation: NAME, ...": none for the write
    allocated_bytes: Optional[int] = None
    refused: int = 0
    build_errors: List[Tuple[int, str]] = field(default_factory=list)
    chunks: List[Chunk] = field(default_factory=list)
    unfinished: Optional[Tuple[int, int, int]] = None  # index, start, end
    from_record: bool = False
    cut_off: bool = False  # a record without its "end" line
    exit_status: Optional[int] = None   # from a record's end line
    reason: Optional[str] = None
    loops: int = 1                      # loops the record holds; the first is drawn

    def speeds(self) -> List[float]:
        return [c.speed for c in self.chunks if c.speed is not None]

    def mean_speed(self) -> Optional[float]:
        speeds = self.speeds()
        return sum(speeds) / len(speeds) if speeds else None


class ParseError(Exception):
    def __init__(self, reason: str, number: Optional[int] = None, text: Optional[str] = None):
        self.reason = reason
        self.number = number
        self.text = text
        super().__init__(str(self))

    def __str__(self) -> str:
        if self.number is None:
            return self.reason
        if self.text is None:
            return "line %d: %s" % (self.number, self.reason)
        # repr escapes control characters: a driver's string cannot move the cursor.
        shown = self.text if len(self.text) <= 200 else self.text[:200] + "..."
        return "line %d: %s: %r" % (self.number, self.reason, shown)


def _unmarked(text: str) -> Tuple[str, bool]:
    if text.endswith(SELECTED_MARKER):
        return text[: -len(SELECTED_MARKER)], True
    return text, False


def _ends_build_log(line: str) -> bool:
    return (line == PROBLEM or ALLOCATED_RE.match(line) is not None or RUNNING_RE.match(line) is not None
            or BUILD_ERROR_RE.match(line) is not None or line.startswith("Chunk:"))


def parse_output(lines: Iterable[str]) -> Run:
    """The run that drovantis's standard output describes; ParseError names a bad line."""
    run = Run()
    in_build_log = False
    pending_place: Optional[Tuple[int, str]] = None  # a chunk line without its result
    for number, raw in enumerate(lines, start=1):
        line = raw.rstrip("\n").rstrip("\r")
        if not line.strip():
            continue
        if pending_place is not None:
            raise ParseError("chunk without a result before the end of the output", *pending_place)
        if in_build_log:
            if not _ends_build_log(line):
                status, log = run.build_errors[-1]
                run.build_errors[-1] = (status, log + "\n" + line)
                continue
            in_build_log = False

        unmarked, selected = _unmarked(line)
        match = PLATFORM_RE.match(unmarked)
        if match:
            if selected:
                run.platform = match.group(2)
            continue
        match = DEVICE_NAME_RE.match(line)
        if match:
            name, selected = _unmarked(match.group(2))
            if selected:
                run.device = name
            continue
        if DEVICE_PROPERTY_RE.match(line):
            continue
        if line == PROBLEM:
            run.refused += 1
            continue
        match = ALLOCATED_RE.match(line)
        if match:
            run.allocated_bytes = int(match.group(1))
            continue
        match = RUNNING_RE.match(line)
        if match:
            run.bench_device = match.group(1)
            continue
        match = OPERATION_RE.match(line)
        if match and not run.chunks:
            run.operation = match.group(1)
            continue
        match = BUILD_ERROR_RE.match(line)
        if match:
            run.build_errors.append((int(match.group(1)), match.group(2)))
            in_build_log = True
            continue
        chunk = drovantis_records.parse_text_chunk(line)
        if chunk is not None:
            _check_place(run, chunk.index, chunk.mib_start, chunk.mib_end, number, line)
            if chunk.finished:
                run.chunks.append(Chunk(chunk.index, chunk.mib_start, chunk.mib_end, chunk.speed, chunk.ok))
            else:
                run.unfinished = (chunk.index, chunk.mib_start, chunk.mib_end)
                pending_place = (number, line)
            continue
        if run.chunks and (CHECK_FAILED_RE.match(line) or CHECKED_RE.match(line)):
            continue
        raise ParseError("not a line of drovantis's output", number, line)

    if not run.chunks:
        raise ParseError("no chunk results in the input")
    return run


def _speed_of(mib: int, duration_ns: Optional[float]) -> Optional[float]:
    return mib / (duration_ns / 1e6) if duration_ns is not None and duration_ns > 0 else None


def parse_record(source, **caps) -> Run:
    """The run that a record describes (a path or a binary stream, read by the strict
    reader); ParseError names what it refused."""
    run = Run(from_record=True)
    reader = drovantis_records.Records(source, **caps)
    for item in reader:
        kind = item["record"]
        if kind == "platform" and item["selected"]:
            run.platform = item["name"]
        elif kind == "device" and item["selected"]:
            run.device = run.bench_device = item["name"]
        elif kind == "allocation":
            run.refused = len(item["refused"])
            run.allocated_bytes = item["held_bytes"]
        elif kind == "build" and not item["succeeded"]:
            run.build_errors.append((item["status"], item["log"] or ""))
        elif kind == "chunk":
            loop = item.get("loop", 1)
            run.loops = max(run.loops, loop)
            if loop != 1:
                continue
            index, start, end = item["index"], item["mib_start"], item["mib_end"]
            _check_place(run, index, start, end, reader.last_line, None)
            speed = item["speed_mib_per_ms"]
            chunk = Chunk(index, start, end, speed, item["ok"])
            # The band shows the launches the figure was made of: none for an n/a chunk or
            # timers the program did not trust.
            if speed is not None and item["timers_credible"] is not False:
                chunk.slowest = _speed_of(end - start, item["duration_ns"]["max"])
                chunk.fastest = _speed_of(end - start, item["duration_ns"]["min"])
            run.chunks.append(chunk)
        elif kind == "end":
            run.exit_status, run.reason = item["exit_status"], item["reason"]
    if reader.status in (drovantis_records.PROBLEM, drovantis_records.LATER_FORMAT):
        problem = reader.problem
        raise ParseError(problem.reason, problem.line)
    run.cut_off = reader.status == drovantis_records.CUT_OFF
    if not run.chunks:
        raise ParseError("no chunk results in the input")
    return run


class _Replayed:
    """A binary stream whose first lines were read already: they are given again first."""

    def __init__(self, head: List[bytes], rest):
        self.head, self.rest = head, rest

    def readline(self, limit: int = -1) -> bytes:
        return self.head.pop(0) if self.head else self.rest.readline(limit)


def parse_stream(stream, max_bytes: int = drovantis_records.MAX_BYTES) -> Run:
    """A record or drovantis's text output, told apart by the first non-blank line."""
    head: List[bytes] = []
    first = b""
    try:
        for _, body, whole in drovantis_records.lines(stream, max_bytes):
            head.append(body + (b"\n" if whole else b""))
            if body.strip():
                first = body
                break
        if first.lstrip().startswith(b"{"):
            return parse_record(_Replayed(head, stream), max_bytes=max_bytes)
        texts = (body.decode("utf-8", errors="replace")
                 for _, body, _ in drovantis_records.lines(_Replayed(head, stream), max_bytes))
        return parse_output(texts)
    except drovantis_records.Refused as refused:
        raise ParseError(refused.problem.reason, refused.problem.line) from None


def parse_input(text: str) -> Run:
    import io
    return parse_stream(io.BytesIO(text.encode("utf-8", errors="surrogateescape")))


def _check_place(run: Run, index: int, start: int, end: int, number: int, line: Optional[str]) -> None:
    expected = len(run.chunks)
    if index != expected:
        raise ParseError("chunk %d where chunk %d was due" % (index, expected), number, line)
    if end <= start:
        raise ParseError("chunk ends before it starts", number, line)
    if run.chunks and start != run.chunks[-1].end_mib:
        raise ParseError("chunk does not start where chunk %d ended (%d MiB)"
                         % (expected - 1, run.chunks[-1].end_mib), number, line)


def _title(run: Run) -> Tuple[str, str]:
    """The title's first line and its notes (empty when there are none)."""
    device = run.bench_device or run.device or "unknown device"
    sizes = sorted({c.end_mib - c.start_mib for c in run.chunks})
    size = "%d MiB" % sizes[0] if len(sizes) == 1 else "mixed sizes"
    mean = run.mean_speed()
    head = "drovantis on %s: %d chunks of %s, mean %s" % (
        drovantis_records.printable(device, 100), len(run.chunks), size,
        "%.2f MiB/ms" % mean if mean is not None else "n/a")
    notes = []
    false_count = sum(1 for c in run.chunks if not c.ok)
    na_count = sum(1 for c in run.chunks if c.speed is None)
    if false_count:
        notes.append("%d FALSE" % false_count)
    if na_count:
        notes.append("%d n/a" % na_count)
    if run.refused:
        notes.append("%d allocation%s refused" % (run.refused, "" if run.refused == 1 else "s"))
    for status, _ in run.build_errors:
        notes.append("kernel build failed (status %d)" % status)
    if run.unfinished:
        notes.append("run ended inside chunk %d (%d-%d MiB)" % run.unfinished)
    if run.loops > 1:
        notes.append("loop 1 of %d drawn" % run.loops)
    if run.cut_off:
        notes.append("record cut off (no end line)")
    if run.exit_status:
        notes.append("exit status %d%s" % (run.exit_status,
                                           ": " + drovantis_records.printable(run.reason, 110) if run.reason else ""))
    return head, ", ".join(notes)


def chart(run: Run) -> Tuple[str, dict, dict]:
    """The gnuplot script, its tables and its texts (every text goes through data)."""
    heights = run.speeds() + [c.fastest for c in run.chunks if c.fastest is not None]
    top = max(heights) * 1.12 if heights and max(heights) > 0 else 1.0
    right = run.unfinished[2] if run.unfinished else run.chunks[-1].end_mib

    def row(c: Chunk, height: float):
        return ((c.start_mib + c.end_mib) / 2, c.end_mib - c.start_mib, float(height))

    tables = {
        "ok": [row(c, c.speed) for c in run.chunks if c.speed is not None and c.ok],
        "false": [row(c, c.speed) for c in run.chunks if c.speed is not None and not c.ok],
        "na": [row(c, top) for c in run.chunks if c.speed is None and c.ok],
        "nafalse": [row(c, top) for c in run.chunks if c.speed is None and not c.ok],
        "marks": [((c.start_mib + c.end_mib) / 2, max(c.speed or 0.0, c.fastest or 0.0) + top * 0.035)
                  for c in run.chunks if not c.ok],
        # x, the bar's top, the slowest and the fastest launch: a line where they differ.
        "ranges": [((c.start_mib + c.end_mib) / 2, c.speed, c.slowest, c.fastest) for c in run.chunks
                   if c.slowest is not None and c.fastest is not None and c.fastest > c.slowest],
    }
    styles = {
        "ok": "using 1:3:2 with boxes fs solid 0.8 border lc rgb '#1f4e79' lc rgb '#3b75af' title 'OK'",
        "false": "using 1:3:2 with boxes fs solid 0.85 lc rgb '#d62728' title 'FALSE (read-back wrong)'",
        "na": "using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#8c8c8c' title 'n/a (no speed)'",
        "nafalse": "using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#d62728' title 'n/a and FALSE'",
        "ranges": "using 1:3:(0):($4-$3) with vectors nohead lw 1 lc rgb '#40c05000' "
                  "title 'slowest to fastest launch'",
        "marks": "using 1:2 with points pt 2 ps 1.6 lw 2 lc rgb '#d62728' notitle",
    }
    elements = ["'%s.dat' %s" % (name, styles[name]) for name in styles if tables[name]]
    mean = run.mean_speed()
    texts = {}
    head, notes = _title(run)
    texts["title_head"] = head
    if mean is not None:
        texts["mean_text"] = "mean %.2f MiB/ms" % mean
        elements.append("%r with lines dt 2 lw 2 lc rgb '#333333' title mean_text" % mean)
    title = "title_head"
    if notes:
        texts["title_notes"] = notes
        title = 'title_head . "\\n" . title_notes'

    script = [
        "set title %s" % title,
        "set xlabel 'place in device memory (MiB)'",
        "set ylabel 'write speed (MiB/ms, printed as GByte/s)'",
        "set xrange [0:%d]" % right,
        "set yrange [0:%r]" % top,
        "set grid ytics lc rgb '#dddddd'",
        # Right of the plot, one entry a line: away from the title and the x axis's label.
        "set key outside right top vertical Left reverse samplen 2 spacing 1.4",
        "set samples 2",
    ]
    if run.unfinished:
        index, start, end = run.unfinished
        texts["unfinished_text"] = "chunk %d unfinished" % index
        script.append("set object 1 rect from %d,0 to %d,%r fs pattern 5 transparent noborder fc rgb '#bbbbbb'"
                      % (start, end, top))
        script.append("set label 1 unfinished_text at %r,%r center rotate by 90 front" % ((start + end) / 2, top / 2))
    script.append("plot " + ", \\\n     ".join(elements))
    return "\n".join(script) + "\n", tables, texts


def draw(run: Run, png_path: str) -> None:
    """Writes the chart to png_path, or raises drovantis_gnuplot.GnuplotError leaving no file behind."""
    script, tables, texts = chart(run)
    drovantis_gnuplot.draw_png(png_path, script, width=WIDTH, height=HEIGHT, tables=tables, texts=texts)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw drovantis's chunk speeds as a PNG.",
                                     epilog="Exit status: 0 drawn, 2 the input could not be read or the "
                                            "chart not drawn.")
    parser.add_argument("input", nargs="?", default="-",
                        help="drovantis's standard output or its --json record, saved "
                             "(default: read standard input)")
    parser.add_argument("-o", "--output", required=True, help="PNG file to write")
    parser.add_argument("--max-bytes", type=int, default=drovantis_records.MAX_BYTES, metavar="N",
                        help="refuse input larger than N bytes (default 256 MiB)")
    args = parser.parse_args(argv)
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "plot_chunks.py"
    where = "standard input" if args.input == "-" else drovantis_records.printable(args.input)
    if not args.output:
        parser.error("-o needs a file name")
    try:
        if args.input == "-":
            run = parse_stream(sys.stdin.buffer, args.max_bytes)
        else:
            with drovantis_records.open_file(args.input, args.max_bytes) as stream:
                run = parse_stream(stream, args.max_bytes)
        draw(run, args.output)
    except drovantis_records.Refused as refused:
        print("%s: %s: %s" % (prog, where, refused.problem), file=sys.stderr)
        return 2
    except ParseError as error:
        print("%s: %s: %s" % (prog, where, error), file=sys.stderr)
        return 2
    except (drovantis_gnuplot.GnuplotError, OSError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        print("%s: %s" % (prog, drovantis_records.printable(reason)), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
