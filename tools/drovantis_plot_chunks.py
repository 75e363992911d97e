#!/usr/bin/env python3
"""Draw drovantis's chunk speeds across the device's memory as a PNG.

    drovantis -s 128 -r 30 | scripts/plot_chunks.py -o chunks.png
    scripts/plot_chunks.py -o chunks.png run.txt
    drovantis -s 128 -r 30 --json run.jsonl && scripts/plot_chunks.py -o chunks.png run.jsonl
    drovantis --loops 3 --check patterns 2>&1 | scripts/plot_chunks.py -o chunks.png --loop 2

(installed as drovantis-plot-chunks; scripts/plot_chunks.py in a source checkout). Reads drovantis's standard output (its standard error
may be mixed in), or its JSON Lines record (input whose first non-blank line starts with
"{"). x is the chunk's place in device memory (MiB), y its speed in MiB per ms (what
drovantis labels "GByte/s").

One loop is drawn as bars: chunks whose read-back was wrong ("FALSE") in red, chunks without
a speed ("n/a") as a hatched band of full height. Several loops (--loops N) are drawn as one
line per loop in a colour of its own (up to 8 loops; beyond that the first and the last loop
as lines and the band between every chunk's slowest and fastest loop); --loop N draws that
loop alone, as bars, and the title says which. Whatever is drawn, a chunk that read back
FALSE or where a check found wrong words (a memory fault) gets a red cross above it, named
in the legend. The dashed line is the mean of the drawn chunks that have a speed. From a
record each chunk of a single drawn loop also gets a thin line from its slowest to its
fastest launch; durations that no figure uses (n/a chunks, timers the program rejected, a
speed that is not a finite number) are not drawn and do not set the scale. Drawing is done
by gnuplot (pngcairo terminal); set GNUPLOT to use another binary.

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
  * "Loop N" or "Loop N of M", before each loop's chunk lines: loops come in order from 1;
  * "Chunk: N (A- B)MB Speed: S GByte/s OK|FALSE", S a number or "n/a". Within a loop,
    chunks must come in order from 0 with adjacent places, and a later loop's chunks must
    have the first loop's places, so two runs pasted together are refused. A chunk that
    has its place but no result (a run killed inside it), or that says "interrupted" (a
    signal ended the run there), may only be followed by the run's last words (below); it
    is shown in the title;
  * after a chunk line, what the checks add: "Check failed: chunk N (A- B)MB TEST: ..."
    (a check that found wrong words marks chunk N of that loop as a memory fault),
    "... and N more chunks", "Checked N bytes in S s: N of M chunks OK", and "Drift: ...";
  * what drovantis writes to standard error when it ends: "Memory fault: ...",
    "Measurement failed: ..." and "Interrupted: ...": shown in the title, also where they
    follow an unended chunk line on the same line (standard error mixed in).
A record is read by the strict record reader (drovantis_records): a line it refuses stops
the script. Of the record the chart uses "platform" and "device" (the selected ones name
it), "allocation" (refused attempts), "build" (a failed build), "chunk" (in order, as
above, for every loop), "check" and "memory_test" (the chunks where words came back wrong)
and "end" (a failed run's status and reason go into the title). A record without its
"end" line was cut off, which the title says.

Anything else stops the script: the line's number and text go to stderr, the exit status
is 1, and no file is created. Input without any chunk result is refused the same way.
Exit status: 0 the chart was drawn, 1 the input could not be read (or holds no such
--loop), 2 a usage error or the chart could not be drawn (gnuplot, the output's folder).
"""

import argparse
import math
import os
import re
import sys
import textwrap
from dataclasses import dataclass, field
from typing import Iterable, List, Optional, Set, Tuple

# Installed, the modules are on python3's own path (<prefix>/lib/python3/dist-packages) and
# drovantis-plot-chunks runs main(), pyproject.toml's entry point; from a source checkout,
# scripts/plot_chunks.py is a link to this file, and Python looks first in the folder of the
# file a link names: tools/, beside the modules.
import drovantis_gnuplot
import drovantis_records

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
LOOP_RE = re.compile(r"^Loop ([0-9]{1,12})(?: of ([0-9]{1,12}))?$", re.ASCII)
# The full check's phases ("written", "pattern") and the memory test's tests ("address",
# "cross-chunk", "background-2", ...): lowercase words and numbers joined by hyphens.
CHECK_FAILED_RE = re.compile(r"^Check failed: chunk +([0-9]{1,9}) \( *[0-9]{1,12}- *[0-9]{1,12}\)MB "
                             r"([a-z]{1,20}(?:-[a-z0-9]{1,20}){0,3}):( .*)$", re.ASCII)
WRONG_WORDS_RE = re.compile(r"^ [1-9][0-9]{0,19} of [0-9]{1,20} words wrong", re.ASCII)
MORE_CHUNKS_RE = re.compile(r"^\.\.\. and [0-9]{1,9} more chunks$", re.ASCII)
CHECKED_RE = re.compile(r"^Checked [0-9]{1,20} bytes in [0-9]{1,12}\.[0-9][0-9] s: [0-9]{1,9} of [0-9]{1,9} "
                        r"chunks OK$", re.ASCII)
DRIFT_RE = re.compile(r"^Drift: loop [0-9]{1,12} ran at .*$", re.ASCII)
LAST_WORDS_RE = re.compile(r"^(Memory fault|Measurement failed|Interrupted): (.*)$")
# A run that ends inside a chunk leaves its line unended; with standard error mixed in, the
# last words follow on the same line.
GLUED_RE = re.compile(r"^(Chunk: +[0-9]{1,9} \( *[0-9]{1,12}- *[0-9]{1,12}\)MB)"
                      r"((?:Memory fault|Measurement failed|Interrupted): .*)$", re.ASCII)
INTERRUPTED_SUFFIX = " interrupted"
PROBLEM = "Problem !!!"
WIDTH, HEIGHT = 1280, 640
TITLE_LINE_PX = 17     # a title line of the 11-point font: the chart grows by it past 3 lines
# A run's reason names every cause it found; past this many characters (9 lines) the rest is
# "...": the plot keeps its room.
REASON_CHARS = 1000
TITLE_COLUMNS = 112   # characters of the title's font that fit either side of the plot's middle, with room to spare
LOOP_COLOURS = ("#3b75af", "#ef8636", "#519e3e", "#8d69b8", "#84584e", "#d57dbf", "#7f7f7f", "#bcbc35")
FAULT_COLOUR = "#d62728"
# No device writes faster (10^12 MiB/ms is a thousand times beyond today's fastest memory);
# a record may still hold such a figure, and gnuplot cannot scale an axis near the largest float.
DRAWABLE_SPEED = 1e12


@dataclass
class Chunk:
    index: int
    start_mib: int
    end_mib: int
    speed: Optional[float]  # MiB per ms; None for "n/a"
    ok: bool
    slowest: Optional[float] = None  # from a record: the slowest and fastest launch, MiB per ms
    fastest: Optional[float] = None
    loop: int = 1
    fault: bool = False  # a check found wrong words in it (a memory fault)

    @property
    def marked(self) -> bool:
        return self.fault or not self.ok


@dataclass
class Run:
    platform: Optional[str] = None
    device: Optional[str] = None        # the selected device of the report
    bench_device: Optional[str] = None  # from "Running Bench test on:"
    operation: Optional[str] = None     # from "Operation: NAME, ...": none for the write
    allocated_bytes: Optional[int] = None
    refused: int = 0
    build_errors: List[Tuple[int, str]] = field(default_factory=list)
    loops: List[List[Chunk]] = field(default_factory=list)  # loops[0] is loop 1
    planned_loops: Optional[int] = None  # "of M" of the loop lines; None when not said
    unfinished: Optional[Tuple[int, int, int]] = None  # index, start, end
    unfinished_loop: int = 1
    from_record: bool = False
    cut_off: bool = False  # a record without its "end" line
    exit_status: Optional[int] = None   # from a record's end line
    reason: Optional[str] = None
    last_words: List[str] = field(default_factory=list)  # "Memory fault: ..." and the like
    drawn_loop: Optional[int] = None    # None: every loop
    undrawable: int = 0                 # speeds of a record beyond DRAWABLE_SPEED, drawn as n/a

    @property
    def chunks(self) -> List[Chunk]:
        """The chunks of loop 1: every loop has their places."""
        return self.loops[0] if self.loops else []

    def drawn(self) -> List[List[Chunk]]:
        if self.drawn_loop is not None:
            return [self.loops[self.drawn_loop - 1]]
        return [loop for loop in self.loops if loop]

    def speeds(self) -> List[float]:
        return [c.speed for loop in self.drawn() for c in loop if c.speed is not None]

    def mean_speed(self) -> Optional[float]:
        speeds = self.speeds()
        # Each term divided first: a sum of speeds near the largest float cannot overflow.
        return math.fsum(s / len(speeds) for s in speeds) if speeds else None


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
            or BUILD_ERROR_RE.match(line) is not None or line.startswith("Chunk:")
            or LAST_WORDS_RE.match(line) is not None)


def _current(run: Run) -> List[Chunk]:
    if not run.loops:
        run.loops.append([])
    return run.loops[-1]


def _start_loop(run: Run, number: int, planned: Optional[int], at: int, line: str) -> None:
    """A "Loop N" line: loops come in order from 1, each with chunk lines, and every loop line
    of a run gives the same count."""
    due = len(run.loops) + 1
    if number != due or (run.loops and not run.loops[-1]):
        raise ParseError("loop %d where loop %d was due" % (number, due), at, line)
    if run.loops and run.planned_loops != planned:
        raise ParseError("loop count does not match the earlier loop lines", at, line)
    if planned is not None and planned < number:
        raise ParseError("loop %d of fewer loops" % number, at, line)
    run.planned_loops = planned
    run.loops.append([])


def parse_output(lines: Iterable[str]) -> Run:
    """The run that drovantis's standard output describes; ParseError names a bad line."""
    run = Run()
    in_build_log = False
    loop_lines = False
    pending_place: Optional[Tuple[int, str]] = None  # a chunk line without its result
    for number, raw in enumerate(lines, start=1):
        line = raw.rstrip("\n").rstrip("\r")
        if not line.strip():
            continue
        glued = GLUED_RE.match(line)
        if glued:
            line = glued.group(1)
            run.last_words.append(glued.group(2))
        match = LAST_WORDS_RE.match(line)
        if match and not in_build_log:
            run.last_words.append(line)
            continue
        if pending_place is not None:
            raise ParseError("chunk without a result before the end of the output", *pending_place)
        if in_build_log:
            if not _ends_build_log(line):
                status, log = run.build_errors[-1]
                run.build_errors[-1] = (status, log + "\n" + line)
                continue
            in_build_log = False
            match = LAST_WORDS_RE.match(line)
            if match:
                run.last_words.append(line)
                continue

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
        match = LOOP_RE.match(line)
        if match:
            if run.loops and not loop_lines:
                raise ParseError("a loop line after chunk lines of no loop", number, line)
            loop_lines = True
            _start_loop(run, int(match.group(1)), None if match.group(2) is None else int(match.group(2)),
                        number, line)
            continue
        interrupted = line.endswith(INTERRUPTED_SUFFIX)
        chunk = drovantis_records.parse_text_chunk(line[: -len(INTERRUPTED_SUFFIX)] if interrupted else line)
        if chunk is not None and not (interrupted and chunk.finished):
            _check_place(run, chunk.index, chunk.mib_start, chunk.mib_end, number, line)
            if chunk.finished:
                _current(run).append(Chunk(chunk.index, chunk.mib_start, chunk.mib_end, chunk.speed, chunk.ok,
                                           loop=len(run.loops)))
            else:
                run.unfinished = (chunk.index, chunk.mib_start, chunk.mib_end)
                run.unfinished_loop = max(len(run.loops), 1)
                pending_place = (number, line)
            continue
        if run.loops and run.loops[-1]:
            match = CHECK_FAILED_RE.match(line)
            if match:
                index = int(match.group(1))
                if index >= len(run.loops[-1]):
                    raise ParseError("a check of chunk %d, which this loop did not measure" % index, number, line)
                if WRONG_WORDS_RE.match(match.group(3)):
                    run.loops[-1][index].fault = True
                continue
            if MORE_CHUNKS_RE.match(line) or CHECKED_RE.match(line) or DRIFT_RE.match(line):
                continue
        raise ParseError("not a line of drovantis's output", number, line)

    if not run.chunks:
        raise ParseError("no chunk results in the input")
    return run


def _speed_of(mib: int, duration_ns: Optional[float]) -> Optional[float]:
    """MiB per ms, or None where the duration gives no finite speed (a duration so short
    that the speed is beyond any float)."""
    if duration_ns is None or not duration_ns > 0:
        return None
    speed = mib / duration_ns * 1e6
    return speed if speed <= DRAWABLE_SPEED else None


def parse_record(source, **caps) -> Run:
    """The run that a record describes (a path or a binary stream, read by the strict
    reader); ParseError names what it refused."""
    run = Run(from_record=True)
    reader = drovantis_records.Records(source, **caps)
    faults: Set[Tuple[int, int]] = set()  # (loop, chunk index) where words came back wrong
    for item in reader:
        kind = item["record"]
        if kind == "run":
            loops = (item.get("options") or {}).get("loops")
            run.planned_loops = loops if isinstance(loops, int) and loops > 0 else None
        elif kind == "platform" and item["selected"]:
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
            if loop == len(run.loops) + 1:
                run.loops.append([])
            elif loop != len(run.loops):
                raise ParseError("a chunk of loop %d after loop %d" % (loop, len(run.loops)), reader.last_line)
            index, start, end = item["index"], item["mib_start"], item["mib_end"]
            _check_place(run, index, start, end, reader.last_line, None)
            speed = item["speed_mib_per_ms"]
            if speed is not None and not speed <= DRAWABLE_SPEED:
                run.undrawable += 1
                speed = None
            chunk = Chunk(index, start, end, speed, item["ok"], loop=loop)
            check = item.get("check")
            if isinstance(check, dict) and (check.get("mismatches") or 0) > 0:
                chunk.fault = True
            # The band shows the launches the figure was made of: none for an n/a chunk or
            # timers the program did not trust.
            if speed is not None and item["timers_credible"] is not False:
                chunk.slowest = _speed_of(end - start, item["duration_ns"]["max"])
                chunk.fastest = _speed_of(end - start, item["duration_ns"]["min"])
            run.loops[-1].append(chunk)
        elif kind == "check" and item["mismatches"] > 0:
            faults.add((max(len(run.loops), 1), item["index"]))
        elif kind == "memory_test" and item["mismatches"] > 0:
            faults.add((item.get("loop", 1), item["index"]))
        elif kind == "end":
            run.exit_status, run.reason = item["exit_status"], item["reason"]
    if reader.status in (drovantis_records.PROBLEM, drovantis_records.LATER_FORMAT):
        problem = reader.problem
        raise ParseError(problem.reason, problem.line)
    run.cut_off = reader.status == drovantis_records.CUT_OFF
    if not run.chunks:
        raise ParseError("no chunk results in the input")
    for loop, index in faults:
        if loop <= len(run.loops) and index < len(run.loops[loop - 1]):
            run.loops[loop - 1][index].fault = True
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
    current = run.loops[-1] if run.loops else []
    expected = len(current)
    if index != expected:
        raise ParseError("chunk %d where chunk %d was due" % (index, expected), number, line)
    if end <= start:
        raise ParseError("chunk ends before it starts", number, line)
    if len(run.loops) > 1:
        first = run.chunks
        if index >= len(first) or (first[index].start_mib, first[index].end_mib) != (start, end):
            raise ParseError("chunk %d is not where loop 1 had it" % index, number, line)
    elif current and start != current[-1].end_mib:
        raise ParseError("chunk does not start where chunk %d ended (%d MiB)"
                         % (expected - 1, current[-1].end_mib), number, line)


def _chunk_list(indices: List[int], limit: int = 8) -> str:
    shown = ", ".join(str(i) for i in indices[:limit])
    return shown + (" and %d more" % (len(indices) - limit) if len(indices) > limit else "")


def _title(run: Run) -> Tuple[str, List[str]]:
    """The title's first line and its notes, wrapped to the chart's width (none: [])."""
    device = run.bench_device or run.device or "unknown device"
    sizes = sorted({c.end_mib - c.start_mib for c in run.chunks})
    size = "%d MiB" % sizes[0] if len(sizes) == 1 else "mixed sizes"
    mean = run.mean_speed()
    drawn = run.drawn()
    loops_seen = len([loop for loop in run.loops if loop])
    of = " of %d" % run.planned_loops if run.planned_loops else ""
    if run.drawn_loop is not None:
        which = ", loop %d%s" % (run.drawn_loop, of)
    elif loops_seen > 1:
        which = ", loops 1-%d%s" % (loops_seen, of)
    elif run.planned_loops and run.planned_loops > 1:   # ended before loop 2 had a chunk
        which = ", loop 1%s" % of
    else:
        which = ""
    head = "drovantis on %s: %d chunks of %s%s, mean %s" % (
        drovantis_records.printable(device, 100), len(run.chunks), size, which,
        "%.2f MiB/ms" % mean if mean is not None else "n/a")
    notes = []
    results = [c for loop in drawn for c in loop]
    per = " chunk result%s" if len(drawn) > 1 else ""
    false_count = sum(1 for c in results if not c.ok)
    na_count = sum(1 for c in results if c.speed is None)
    if false_count:
        notes.append("%d FALSE%s" % (false_count, per % ("" if false_count == 1 else "s") if per else ""))
    if na_count:
        notes.append("%d n/a%s" % (na_count, per % ("" if na_count == 1 else "s") if per else ""))
    for loop in drawn:
        if loop and len(loop) < len(run.chunks):   # a time limit or a signal ended it early
            notes.append("loop %d has %d of %d chunks" % (loop[0].loop, len(loop), len(run.chunks)))
    faulty = sorted({c.index for c in results if c.fault})
    if faulty:
        notes.append("wrong words (a memory fault) in chunk%s %s" % ("" if len(faulty) == 1 else "s",
                                                                   _chunk_list(faulty)))
    if run.undrawable:
        notes.append("%d speed%s above %g MiB/ms (beyond any device) drawn as n/a"
                     % (run.undrawable, "" if run.undrawable == 1 else "s", DRAWABLE_SPEED))
    if run.refused:
        notes.append("%d allocation%s refused" % (run.refused, "" if run.refused == 1 else "s"))
    for status, _ in run.build_errors:
        notes.append("kernel build failed (status %d)" % status)
    if run.unfinished:
        index, start, end = run.unfinished
        notes.append("run ended inside chunk %d (%d-%d MiB)%s" % (
            index, start, end, " of loop %d" % run.unfinished_loop if len(run.loops) > 1 else ""))
    if run.cut_off:
        notes.append("record cut off (no end line)")
    if run.exit_status:
        notes.append("exit status %d%s" % (run.exit_status,
                                           ": " + drovantis_records.printable(run.reason, REASON_CHARS) if run.reason else ""))
    for words in run.last_words:
        notes.append(drovantis_records.printable(words, REASON_CHARS))
    text = "; ".join(notes)
    return head, textwrap.wrap(text, TITLE_COLUMNS, break_on_hyphens=False) if text else []


def _finite_top(value: float) -> float:
    return value if math.isfinite(value) else sys.float_info.max


def chart(run: Run) -> Tuple[str, dict, dict]:
    """The gnuplot script, its tables and its texts (every text goes through data)."""
    drawn = run.drawn()
    results = [c for loop in drawn for c in loop]
    single = len(drawn) == 1
    heights = [c.speed for c in results if c.speed is not None]
    if single:
        heights += [c.fastest for c in results if c.fastest is not None]
    top = _finite_top(max(heights) * 1.12) if heights and max(heights) > 0 else 1.0
    right = max(run.unfinished[2] if run.unfinished else 0, run.chunks[-1].end_mib)

    def middle(c: Chunk) -> float:
        return (c.start_mib + c.end_mib) / 2

    def row(c: Chunk, height: float):
        return (middle(c), c.end_mib - c.start_mib, float(height))

    # One cross per chunk place, above the highest drawn result there (of any loop).
    highest = {}
    for c in results:
        highest[c.index] = max(highest.get(c.index, 0.0), c.speed or 0.0, c.fastest or 0.0 if single else 0.0)
    marked = {c.index: highest[c.index] for c in results if c.marked}
    by_index = {c.index: c for c in run.chunks}
    tables = {"marks": [(middle(by_index[i]), min(height + top * 0.035, top * 0.985))
                        for i, height in sorted(marked.items())]}
    elements = []
    if single:
        loop = drawn[0]
        tables.update({
            "ok": [row(c, c.speed) for c in loop if c.speed is not None and c.ok],
            "false": [row(c, c.speed) for c in loop if c.speed is not None and not c.ok],
            "na": [row(c, top) for c in loop if c.speed is None and c.ok],
            "nafalse": [row(c, top) for c in loop if c.speed is None and not c.ok],
            # x, the bar's top, the slowest and the fastest launch: a line where they differ.
            "ranges": [(middle(c), c.speed, c.slowest, c.fastest) for c in loop
                       if c.slowest is not None and c.fastest is not None and c.fastest > c.slowest],
        })
        styles = {
            "ok": "using 1:3:2 with boxes fs solid 0.8 border lc rgb '#1f4e79' lc rgb '#3b75af' title 'OK'",
            "false": "using 1:3:2 with boxes fs solid 0.85 lc rgb '%s' title 'FALSE (read-back wrong)'" % FAULT_COLOUR,
            "na": "using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#8c8c8c' title 'n/a (no speed)'",
            "nafalse": "using 1:3:2 with boxes fs pattern 4 transparent lc rgb '%s' title 'n/a and FALSE'"
                       % FAULT_COLOUR,
            "ranges": "using 1:3:(0):($4-$3) with vectors nohead lw 1 lc rgb '#40c05000' "
                      "title 'slowest to fastest launch'",
        }
        elements += ["'%s.dat' %s" % (name, styles[name]) for name in styles if tables[name]]
    else:
        shown = list(range(len(drawn))) if len(drawn) <= len(LOOP_COLOURS) else [0, len(drawn) - 1]
        if len(drawn) > len(LOOP_COLOURS):
            spans = []
            for index in range(len(run.chunks)):
                speeds = [loop[index].speed for loop in drawn if index < len(loop) and loop[index].speed is not None]
                spans.append((middle(run.chunks[index]), min(speeds), max(speeds)) if speeds else ())
            tables["spread"] = spans
            elements.append("'spread.dat' using 1:2:3 with filledcurves fs solid 0.35 noborder "
                            "lc rgb '#9ecae1' title 'slowest to fastest loop'")
        na = sorted({c.index for c in results if c.speed is None})
        if na:
            tables["na"] = [row(by_index[i], top) for i in na]
            elements.append("'na.dat' using 1:3:2 with boxes fs pattern 4 transparent lc rgb '#8c8c8c' "
                            "title 'n/a (no speed) in a loop'")
        for position in shown:
            loop = drawn[position]
            name = "loop%d" % loop[0].loop
            # An empty row is a blank line: the loop's line breaks at a chunk without a speed.
            tables[name] = [(middle(c), c.speed) if c.speed is not None else () for c in loop]
            elements.append("'%s.dat' using 1:2 with linespoints lw 2 pt 7 ps 0.7 lc rgb '%s' title '%s'"
                            % (name, LOOP_COLOURS[position % len(LOOP_COLOURS)], "loop %d" % loop[0].loop))
    if tables["marks"]:
        elements.append("'marks.dat' using 1:2 with points pt 2 ps 1.6 lw 2 lc rgb '%s' "
                        "title 'FALSE or wrong words (a memory fault)'" % FAULT_COLOUR)
    mean = run.mean_speed()
    texts = {}
    head, notes = _title(run)
    # A long device name wraps too: what does not fit the first line leads the notes.
    head_lines = textwrap.wrap(head, TITLE_COLUMNS, break_on_hyphens=False) or [head]
    notes = head_lines[1:] + notes
    texts["title_head"] = head_lines[0]
    if mean is not None:
        texts["mean_text"] = "mean %.2f MiB/ms" % mean
        elements.append("%r with lines dt 2 lw 2 lc rgb '#333333' title mean_text" % mean)
    title = "title_head"
    for number, note in enumerate(notes, start=1):
        texts["title_notes_%d" % number] = note
        title += ' . "\\n" . title_notes_%d' % number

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
    drovantis_gnuplot.draw_png(png_path, script, width=WIDTH, height=chart_height(texts), tables=tables, texts=texts)


def chart_height(texts: dict) -> int:
    lines = sum(1 for name in texts if name.startswith("title_"))
    return HEIGHT + TITLE_LINE_PX * max(0, lines - 3)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw drovantis's chunk speeds as a PNG.",
                                     epilog="Exit status: 0 drawn, 1 the input could not be read, 2 a usage "
                                            "error or the chart could not be drawn.")
    parser.add_argument("input", nargs="?", default="-",
                        help="drovantis's standard output or its --json record, saved "
                             "(default: read standard input)")
    parser.add_argument("-o", "--output", required=True, help="PNG file to write")
    parser.add_argument("--loop", type=int, metavar="N",
                        help="draw loop N alone (default: every loop the input holds)")
    parser.add_argument("--max-bytes", type=int, default=drovantis_records.MAX_BYTES, metavar="N",
                        help="refuse input larger than N bytes (default 256 MiB)")
    args = parser.parse_args(argv)
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "plot_chunks.py"
    where = "standard input" if args.input == "-" else drovantis_records.printable(args.input)
    if not args.output:
        parser.error("-o needs a file name")
    if args.loop is not None and args.loop < 1:
        parser.error("--loop counts from 1")
    try:
        if args.input == "-":
            run = parse_stream(sys.stdin.buffer, args.max_bytes)
        else:
            with drovantis_records.open_file(args.input, args.max_bytes) as stream:
                run = parse_stream(stream, args.max_bytes)
        if args.loop is not None:
            loops = len([loop for loop in run.loops if loop])
            if args.loop > loops:
                raise ParseError("no loop %d: the input holds %s" % (
                    args.loop, "loop 1 only" if loops == 1 else "loops 1-%d" % loops))
            run.drawn_loop = args.loop
    except drovantis_records.Refused as refused:
        print("%s: %s: %s" % (prog, where, refused.problem), file=sys.stderr)
        return 1
    except ParseError as error:
        print("%s: %s: %s" % (prog, where, error), file=sys.stderr)
        return 1
    except OSError as error:
        print("%s: %s: %s" % (prog, where, drovantis_records.printable(error.strerror or str(error))),
              file=sys.stderr)
        return 1
    try:
        draw(run, args.output)
    except (drovantis_gnuplot.GnuplotError, OSError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        print("%s: %s" % (prog, drovantis_records.printable(reason)), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
