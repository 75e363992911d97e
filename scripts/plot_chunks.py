#!/usr/bin/env python3
"""Draw drovantis's chunk speeds across the device's memory as a PNG.

    drovantis -s 128 -r 30 | scripts/plot_chunks.py -o chunks.png
    scripts/plot_chunks.py -o chunks.png run.txt
    drovantis -s 128 -r 30 --json run.jsonl && scripts/plot_chunks.py -o chunks.png run.jsonl

Reads drovantis's standard output, or its JSON Lines record (input whose first non-blank
line starts with "{"). From a record each chunk also gets a band from its slowest to its
fastest launch (duration_ns max and min turned into speeds). x is the chunk's place in device memory (MiB), y its
speed in MiB per ms (what drovantis labels "GByte/s"). Chunks whose read-back was wrong
("FALSE") are drawn in red with a cross above them; chunks without a speed ("n/a") get a
hatched grey band of full height. The dashed line is the mean of the chunks that have a
speed. Drawing is done by gnuplot (pngcairo terminal); set GNUPLOT to use another binary.

What is understood, line by line (blank lines and a trailing CR are ignored):
  * the report: "[N] Platform name: ..." lines and the tab-indented device lines below
    them; the selected platform and device name the chart;
  * "Problem !!!" (a refused allocation: counted), "allocated N bytes X GB", and
    "Running Bench test on:NAME";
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
A record is read by its "record" kinds: "device" (the selected one names the chart),
"allocation" (refused attempts), "build" (a failed build and its log), "chunk" (in order,
as above) and "end"; other kinds are skipped. A record without its "end" line was cut off,
which the title says.
Anything else stops the script: the line's number and text go to stderr, the exit status
is 1, and no file is created. Input without any chunk result is refused the same way.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Iterable, List, Optional, Tuple

SELECTED_MARKER = "\x1b[1;32m <-- selected \x1b[0m"
DEVICE_LABELS = (
    "Type", "Vendor", "Max Compute Units", "Global Memory", "Max Clock Frequency",
    "Max Alloc. Memory", "Local Memory", "Available",
)

PLATFORM_RE = re.compile(r"^\[(\d+)\] Platform name: (.*?) vendor:.* version:.*$")
DEVICE_NAME_RE = re.compile(r"^\t\[(\d+)\] Device Name: (.*)$")
DEVICE_PROPERTY_RE = re.compile(r"^\t {7}(%s): .*$" % "|".join(re.escape(l) for l in DEVICE_LABELS))
ALLOCATED_RE = re.compile(r"^allocated (\d+) bytes \d+\.\d\d GB$")
RUNNING_RE = re.compile(r"^Running Bench test on:(.*)$")
BUILD_ERROR_RE = re.compile(r"^error:(-?\d+) info:(.*)$")
CHUNK_PLACE = r"^Chunk: +(\d+) \( *(-?\d+)- *(-?\d+)\)MB"
CHUNK_RE = re.compile(CHUNK_PLACE + r" Speed: (n/a|-?\d+(?:\.\d+)?) GByte/s (OK|FALSE)$")
CHUNK_PLACE_RE = re.compile(CHUNK_PLACE + r"$")
CHECK_FAILED_RE = re.compile(r"^Check failed: chunk +\d+ \( *\d+- *\d+\)MB (written|pattern):.*$")
CHECKED_RE = re.compile(r"^Checked \d+ bytes in \d+\.\d\d s: \d+ of \d+ chunks OK$")
MIB = 2 ** 20
PROBLEM = "Problem !!!"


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
    allocated_bytes: Optional[int] = None
    refused: int = 0
    build_errors: List[Tuple[int, str]] = field(default_factory=list)
    chunks: List[Chunk] = field(default_factory=list)
    unfinished: Optional[Tuple[int, int, int]] = None  # index, start, end
    from_record: bool = False
    cut_off: bool = False  # a record without its "end" line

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
        match = BUILD_ERROR_RE.match(line)
        if match:
            run.build_errors.append((int(match.group(1)), match.group(2)))
            in_build_log = True
            continue
        match = CHUNK_RE.match(line)
        if match:
            index, start, end = (int(match.group(g)) for g in (1, 2, 3))
            _check_place(run, index, start, end, number, line)
            speed = None if match.group(4) == "n/a" else float(match.group(4))
            run.chunks.append(Chunk(index, start, end, speed, match.group(5) == "OK"))
            continue
        match = CHUNK_PLACE_RE.match(line)
        if match:
            index, start, end = (int(match.group(g)) for g in (1, 2, 3))
            _check_place(run, index, start, end, number, line)
            run.unfinished = (index, start, end)
            pending_place = (number, line)
            continue
        if run.chunks and (CHECK_FAILED_RE.match(line) or CHECKED_RE.match(line)):
            continue
        raise ParseError("not a line of drovantis's output", number, line)

    if not run.chunks:
        raise ParseError("no chunk results in the input")
    return run


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _speed_of(mib: float, duration_ns) -> Optional[float]:
    return mib / (duration_ns / 1e6) if _is_number(duration_ns) and duration_ns > 0 else None


def parse_record(lines: Iterable[str]) -> Run:
    """The run that a drovantis JSON Lines record describes; ParseError names a bad line."""
    run = Run(from_record=True)
    ended = False
    for number, raw in enumerate(lines, start=1):
        line = raw.rstrip("\n").rstrip("\r")
        if not line.strip():
            continue
        if ended:
            raise ParseError("a line after the record's end", number, line)
        try:
            item = json.loads(line)
        except ValueError:
            raise ParseError("not a JSON line", number, line) from None
        if not isinstance(item, dict) or not isinstance(item.get("record"), str):
            raise ParseError("not a record line (no \"record\" kind)", number, line)
        kind = item["record"]
        try:
            if kind == "run":
                if item["format_version"] != 1:
                    raise ParseError("record format %r, not 1" % item["format_version"], number, line)
            elif kind == "platform":
                if item["selected"]:
                    run.platform = item["name"]
            elif kind == "device":
                if item["selected"]:
                    run.device = item["name"]
                    run.bench_device = item["name"]
            elif kind == "allocation":
                run.refused = len(item["refused"])
                run.allocated_bytes = item["held_bytes"]
            elif kind == "build":
                if not item["succeeded"]:
                    run.build_errors.append((item["status"], item["log"] or ""))
            elif kind == "chunk":
                index, start, end = item["index"], item["mib_start"], item["mib_end"]
                if not all(isinstance(v, int) for v in (index, start, end)):
                    raise ParseError("chunk place is not whole numbers", number, line)
                _check_place(run, index, start, end, number, line)
                speed = item["speed_mib_per_ms"]
                if speed is not None and not _is_number(speed):
                    raise ParseError("chunk speed is not a number", number, line)
                durations = item["duration_ns"]
                run.chunks.append(Chunk(index, start, end, speed, item["ok"] is True,
                                        slowest=_speed_of(end - start, durations["max"]),
                                        fastest=_speed_of(end - start, durations["min"])))
            elif kind == "end":
                ended = True
        except (KeyError, TypeError):
            raise ParseError("a %s line without the fields it must have" % kind, number, line) from None
    run.cut_off = not ended
    if not run.chunks:
        raise ParseError("no chunk results in the input")
    return run


def parse_input(text: str) -> Run:
    """A record or drovantis's text output, told apart by the first non-blank line."""
    lines = text.split("\n")
    first = next((line for line in lines if line.strip()), "")
    return parse_record(lines) if first.lstrip().startswith("{") else parse_output(lines)


def _check_place(run: Run, index: int, start: int, end: int, number: int, line: str) -> None:
    expected = len(run.chunks)
    if index != expected:
        raise ParseError("chunk %d where chunk %d was due" % (index, expected), number, line)
    if end <= start:
        raise ParseError("chunk ends before it starts", number, line)
    if run.chunks and start != run.chunks[-1].end_mib:
        raise ParseError("chunk does not start where chunk %d ended (%d MiB)"
                         % (expected - 1, run.chunks[-1].end_mib), number, line)


def _gnuplot_text(text: str) -> str:
    """A double-quoted gnuplot string, so that a newline can be written as \\n."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + escaped + '"'


def _title(run: Run) -> str:
    device = run.bench_device or run.device or "unknown device"
    sizes = sorted({c.end_mib - c.start_mib for c in run.chunks})
    size = "%d MiB" % sizes[0] if len(sizes) == 1 else "mixed sizes"
    mean = run.mean_speed()
    head = "drovantis on %s: %d chunks of %s, mean %s" % (
        device, len(run.chunks), size, "%.2f MiB/ms" % mean if mean is not None else "n/a")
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
    if run.cut_off:
        notes.append("record cut off (no end line)")
    return head + ("\n" + ", ".join(notes) if notes else "")


def gnuplot_script(run: Run, png_path: str) -> str:
    speeds = run.speeds()
    top = max(speeds) * 1.15 if speeds and max(speeds) > 0 else 1.0
    right = run.chunks[-1].end_mib
    if run.unfinished:
        right = run.unfinished[2]

    def block(name: str, rows: List[str]) -> str:
        return "$%s << EOD\n%s\nEOD\n" % (name, "\n".join(rows))

    def row(c: Chunk, height: float) -> str:
        return "%g %g %r" % ((c.start_mib + c.end_mib) / 2, c.end_mib - c.start_mib, height)

    groups = {
        "ok": [row(c, c.speed) for c in run.chunks if c.speed is not None and c.ok],
        "false": [row(c, c.speed) for c in run.chunks if c.speed is not None and not c.ok],
        "na": [row(c, top) for c in run.chunks if c.speed is None and c.ok],
        "nafalse": [row(c, top) for c in run.chunks if c.speed is None and not c.ok],
    }
    # The fastest launch sets the top when a record gives one.
    fastest = [c.fastest for c in run.chunks if c.fastest is not None]
    if fastest and max(fastest) * 1.15 > top:
        top = max(fastest) * 1.15
    groups["na"] = [row(c, top) for c in run.chunks if c.speed is None and c.ok]
    groups["nafalse"] = [row(c, top) for c in run.chunks if c.speed is None and not c.ok]
    marks = [row(c, max(c.speed or 0.0, c.fastest or 0.0) + top * 0.04)
             for c in run.chunks if not c.ok]
    # x, y, x from, x to, y from, y to: a band over the middle half of the chunk.
    bands = ["%g %r %g %g %r %r" % ((c.start_mib + c.end_mib) / 2, c.speed or c.slowest,
                                    c.start_mib + (c.end_mib - c.start_mib) / 4,
                                    c.end_mib - (c.end_mib - c.start_mib) / 4, c.slowest, c.fastest)
             for c in run.chunks if c.slowest is not None and c.fastest is not None]
    elements = []
    if groups["ok"]:
        elements.append("$ok using 1:3:2 with boxes fs solid 0.75 border lc rgb '#1f4e79' "
                        "lc rgb '#3b75af' title 'OK'")
    if groups["false"]:
        elements.append("$false using 1:3:2 with boxes fs solid 0.8 lc rgb '#d62728' "
                        "title 'FALSE (read-back wrong)'")
    if groups["na"]:
        elements.append("$na using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#8c8c8c' "
                        "title 'n/a (no speed)'")
    if groups["nafalse"]:
        elements.append("$nafalse using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#d62728' "
                        "title 'n/a and FALSE'")
    if bands:
        elements.append("$bands using 1:2:3:4:5:6 with boxxyerror fs solid 0.55 noborder lc rgb '#f0a030' "
                        "title 'slowest to fastest launch'")
    if marks:
        elements.append("$marks using 1:3 with points pt 2 ps 1.6 lw 2 lc rgb '#d62728' notitle")
    mean = run.mean_speed()
    if mean is not None:
        elements.append("%r with lines dt 2 lw 2 lc rgb '#333333' title %s"
                        % (mean, _gnuplot_text("mean %.2f MiB/ms" % mean)))

    script = [
        "set terminal pngcairo size 1280,640 font 'sans,11' noenhanced",
        "set output %s" % _gnuplot_text(png_path),
        "set title %s" % _gnuplot_text(_title(run)),
        "set xlabel 'place in device memory (MiB)'",
        "set ylabel 'write speed (MiB/ms, printed as GByte/s)'",
        "set xrange [0:%d]" % right,
        "set yrange [0:%r]" % top,
        "set grid ytics lc rgb '#dddddd'",
        "set key outside bottom center horizontal",
        "set boxwidth 0.92 relative",
        "set samples 2",
    ]
    if run.unfinished:
        index, start, end = run.unfinished
        script.append("set object 1 rect from %d,0 to %d,%r fs pattern 5 transparent noborder fc rgb '#bbbbbb'"
                      % (start, end, top))
        script.append("set label 1 %s at %r,%r center rotate by 90 front"
                      % (_gnuplot_text("chunk %d unfinished" % index), (start + end) / 2, top / 2))
    for name in ("ok", "false", "na", "nafalse"):
        if groups[name]:
            script.append(block(name, groups[name]))
    if bands:
        script.append(block("bands", bands))
    if marks:
        script.append(block("marks", marks))
    script.append("plot " + ", \\\n     ".join(elements))
    return "\n".join(script) + "\n"


def draw(run: Run, png_path: str) -> None:
    """Writes the chart to png_path, or raises RuntimeError leaving no file behind."""
    gnuplot = os.environ.get("GNUPLOT", "gnuplot")
    if shutil.which(gnuplot) is None:
        raise RuntimeError("gnuplot not found (%s); install gnuplot-nox" % gnuplot)
    directory = os.path.dirname(os.path.abspath(png_path))
    if not os.path.isdir(directory):
        raise RuntimeError("no such directory: %s" % directory)
    handle, temporary = tempfile.mkstemp(prefix=".plot_chunks-", suffix=".png", dir=directory)
    os.close(handle)
    try:
        done = subprocess.run([gnuplot], input=gnuplot_script(run, temporary), text=True,
                              capture_output=True, timeout=60)
        with open(temporary, "rb") as drawn:
            is_png = drawn.read(8) == b"\x89PNG\r\n\x1a\n"
        if done.returncode != 0 or not is_png:
            raise RuntimeError("gnuplot failed (status %d): %s" % (done.returncode, done.stderr.strip()))
        if done.stderr.strip():
            print("gnuplot: " + done.stderr.strip(), file=sys.stderr)
        # mkstemp makes the file private; the chart gets the mode any new file would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, png_path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw drovantis's chunk speeds as a PNG.")
    parser.add_argument("input", nargs="?", default="-",
                        help="drovantis's standard output or its --json record, saved "
                             "(default: read standard input)")
    parser.add_argument("-o", "--output", required=True, help="PNG file to write")
    args = parser.parse_args(argv)
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "plot_chunks.py"
    source = args.input
    try:
        if source == "-":
            text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
        else:
            with open(source, "rb") as stream:
                text = stream.read().decode("utf-8", errors="replace")
    except OSError as error:
        print("%s: cannot read %s: %s" % (prog, source, error.strerror), file=sys.stderr)
        return 1
    try:
        run = parse_input(text)
        draw(run, args.output)
    except ParseError as error:
        where = "standard input" if source == "-" else source
        print("%s: %s: %s" % (prog, where, error), file=sys.stderr)
        return 1
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
        print("%s: %s" % (prog, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
