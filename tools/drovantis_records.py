"""The one strict reader of drovantis's JSON Lines records and of its text report's chunk lines.

Every tool that reads a record (drovantis-fleet, plot_chunks.py, the bench, the tests) reads
it through this module, so that a hostile or broken record is refused the same way
everywhere: it becomes a problem with a reason, never a traceback and never a silent default.

Where it lives: tools/ in the source tree, beside drovantis_gnuplot.py and the fleet's
package; installed (cmake/packaging.cmake), with them in <prefix>/lib/python3/dist-packages,
on the system Python's path (pyproject.toml describes the same package to pip). A tool in
tools/ finds it beside itself, an installed tool on Python's path; the record's schema is
read from docs/ in the source tree and from <datadir>/drovantis installed (_schema_path()).

Public API (stable):

    FORMAT_VERSION = 1                 the latest record format this reader interprets
    MAX_PLACE = 2**53, MAX_COUNT = 2**63 - 1
                                       the largest index, MiB bound or loop, and the largest
                                       other integer, a line may hold (see Plausibility)
    MAX_BYTES = 256 * 2**20            default cap on a record's size (a caller may raise it)
    MAX_LINE_BYTES = 8 * 2**20         default cap on one line's length
    MAX_DEPTH = 16                     deepest nesting of objects and lists a line may have
    ENDED, CUT_OFF, PROBLEM, LATER_FORMAT
                                       the four final states of a record (strings:
                                       "ended", "cut off", "problem", "later format")

    class Records(source, *, max_bytes=MAX_BYTES, max_line=MAX_LINE_BYTES, keep=None, gather=())
        source: a path (str or os.PathLike) or a binary stream (e.g. sys.stdin.buffer).
        keep: {kind: (field, ...)}: yield only these fields (and "record") of lines of
        these kinds (each chunk's and memory test's loop too); every line is still
        validated whole. Lines of one kind look alike, so a line of a shape already read
        strictly is taken without the JSON parser (see _Shapes): a fleet of records is
        read several times faster, and refused exactly as strictly.
        gather: kinds of keep (not "run") whose lines are not yielded but gathered, for a
        caller that wants their fields as columns: read them with gathered() (after
        iteration, or at any point of it for the lines read so far).
        A path is opened without following a link (O_NOFOLLOW), without blocking on a FIFO
        (O_NONBLOCK), and must be a regular file no larger than max_bytes; a stream is read
        up to max_bytes. Nothing raises for a bad file: opening problems become the status.
        Iterating yields each line's record as a dict, validated (see below), in file order;
        records of unknown kinds are skipped, unknown fields are left in the dict unchecked.
        The file is read line by line and never held whole; it is closed when iteration
        ends (or by close() / a with block). After iteration:
          .status         ENDED: the end line came last;
                          CUT_OFF: no end line (the run was killed), .torn tells whether the
                          last line was cut inside (no newline and not whole JSON);
                          PROBLEM: .problem says why; iteration stopped at that line;
                          LATER_FORMAT: the run line's format_version is above
                          FORMAT_VERSION; nothing of it was yielded (its fields may mean
                          something else); .problem says so.
          .problem        a Problem, or None for ENDED and CUT_OFF
          .torn           bool
          .format_version the run line's format_version (int), or None before it was read
          .later_run_line for LATER_FORMAT: the run line as parsed (strict JSON, but its
                          fields unchecked: pass any text through printable()), else None
          .lines          the number of lines read
          .last_line      the line number of the record yielded (or gathered) last (0 before any)
          .ok             status == ENDED
          .shaped         with keep: the lines taken by a known shape (see below)
        .gathered(kind, fields=None) -> {field: list}
                          a gathered kind's kept fields (or the fields named), each a list of
                          the values of its lines in file order (None where a line lacks an
                          optional field); the values are made when asked for, so a field not
                          asked for costs nothing past its line's check

    class Problem(line, reason)        frozen dataclass; line is the 1-based line number or
                                       None (the file as a whole); str() gives
                                       "line N: reason" or "reason"

    read(source, **caps) -> (list of dict, Records)
        every validated record of a small file at once, and the finished Records.

    open_file(path, max_bytes=MAX_BYTES) -> binary file
        the file opened as Records opens it (no link followed, no FIFO waited on, a
        regular file within max_bytes); raises Refused.
    lines(stream, max_bytes=MAX_BYTES, max_line=MAX_LINE_BYTES)
        -> iterator of (number, line, whole): each line of a binary stream without its
        newline (and a CR before it), whole telling whether it had the newline; read with
        the caps, raising Refused when one is passed. For the text report, say.
    class Refused(Exception)            .problem: the Problem; raised by open_file, lines

    EXIT_NAMES                          drovantis's exit statuses by name: {0: "pass", 1: "error",
                                        2: "measurement failed", 3: "memory fault", 129: "SIGHUP", ...}
    exit_name(status) -> str            a status's name; a negative status (a process a signal
                                        ended, as subprocess gives it) or 128+n names the signal
    VERDICTS                            the end line's verdict values

    class Finding                       what one device's record says it found (see finding())
    finding(source, **caps) -> Finding  the record read to its end: the end line, whether a memory
                                        fault was found (a faulty test or check line, whatever the
                                        end line says, or the end's verdict or fault counts), the faulty
                                        chunks and tests, whether every fault was transient, the
                                        device's name and identity

    check_record(item) -> Optional[str]
        the reason a parsed line is not a valid record of its kind, or None; unknown kinds
        pass. Used by Records; exposed for callers holding a dict.

    parse_line(raw: bytes) -> object
        one line as strict JSON; raises ValueError(reason) (see "strict" below).

    printable(text, limit=None) -> str
        text safe to print on a terminal or in a chart: control characters (C0, DEL, C1,
        line/paragraph separators, bidi controls) become \\n, \\t, \\r or \\xNN / \\uNNNN,
        and a backslash becomes \\\\; with limit, cut to that many characters ending "...".

    class TextChunk(index, mib_start, mib_end, speed_text, ok)
        one chunk line of the text report, "Chunk: N (A- B)MB Speed: S GByte/s OK|FALSE";
        speed_text is "12.19" or "n/a", or None (and ok None) for a line that has its place
        only (a run that ended inside that chunk). Properties: .speed (float or None),
        .finished.
    parse_text_chunk(line: str) -> Optional[TextChunk]
        the chunk line's fields, or None when the line is not a chunk line. ASCII digits
        only, and at most 9 digits of index, 12 of MiB, so a 5000-digit number is no chunk.

Strict JSON: the line is UTF-8 (invalid bytes refused) with no lone surrogate even as an
escape ("\\ud800"); NaN, Infinity and -Infinity are refused, and so are numbers that do not
fit: an integer of magnitude 2**64 or more (10**400), a float that overflows (1e400); a key
given twice in one object is refused; nesting deeper than MAX_DEPTH is refused before the
JSON parser sees the line, so 200,000 nested brackets cannot recurse.

Validation: a line must be an object whose "record" is a string. For the kinds this reader
knows (run, platform, device, build, allocation, chunk, memory_test, check, end) every field
docs/record.schema.json requires must be present, and every known field must have its type:
an integer is an int that is not a bool, a number is a finite int or float that is not a
bool, counts, indices, sizes, durations and speeds are not negative, text is a str, and null
only where the schema allows it.

Plausibility, after the types (implausible(), one table for every way a line is read):
figures beyond what any device could measure are refused as implausible, naming the field:
a speed above 10**9 MiB/ms, a duration above 10**18 ns (about 32 years), a ratio above
10**12, or any of them above 0 but below 10**-9 (ratios 10**-12), so that no sum, mean or
quotient a tool computes from accepted figures can overflow or divide by a number that
underflows; 0 stays legal wherever the schema allows it. Integers too: an index, a MiB
bound or a loop (a chunk's, a memory test's, a check's, a device's and platform's index, the
run's platform, device and loops, the end's loops_done) above 2**53 (MAX_PLACE), and any
other integer of a known field outside a signed 64-bit integer (above 2**63-1, MAX_COUNT),
so that every tool can hold them as they are: in an array of int64, in SQLite's INTEGER, in
the page's script as a double (a tool that sums counts caps the sum at MAX_COUNT). The device's identity fields are
checked for their form (uuid, driver_uuid: 8-4-4-4-12 lowercase hex; pci: dddd:bb:dd.f
lowercase hex, a domain of 4 to 8 digits), so that a tool can name a card by them as they
stand. format_version is the integer 1 (1.0 is refused). Fields added after a kind was first written (loop, seed,
ended_by, ...) are optional. The first line must be the run line of tool "drovantis";
platform and device lines come next, then build, allocation, then the chunk, memory_test
and check lines (a chunk of a later loop may follow a check line), then the end line, which
is last; a second run line is a problem (two records pasted together).
"""

import dataclasses
import errno
import json
import math
import operator
import os
import re
import signal
import stat
import sys
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

FORMAT_VERSION = 1
MAX_BYTES = 256 * 2 ** 20
MAX_LINE_BYTES = 8 * 2 ** 20
MAX_DEPTH = 16
ENDED, CUT_OFF, PROBLEM, LATER_FORMAT = "ended", "cut off", "problem", "later format"

_INTEGER_LIMIT = 2 ** 64


# What any device could measure; the floors keep quotients of accepted figures finite.
MAX_SPEED_MIB_PER_MS = 1e9
MAX_DURATION_NS = 1e18
MAX_RATIO = 1e12
MIN_FIGURE = 1e-9
MIN_RATIO = 1e-12
# What any device could count: an index, a MiB bound or a loop is at most 2**53 (every tool,
# and the page's script, holds it exactly as a double), any other integer fits a signed
# 64-bit integer (an array of them, SQLite's INTEGER).
MAX_PLACE = 2 ** 53
MAX_COUNT = 2 ** 63 - 1
MIN_COUNT = -2 ** 63

# drovantis's exit statuses, named once for every tool (a signal's status is 128 + its number).
EXIT_PASS, EXIT_ERROR, EXIT_FAILED_MEASUREMENT, EXIT_MEMORY_FAULT = 0, 1, 2, 3
EXIT_NAMES = {EXIT_PASS: "pass", EXIT_ERROR: "error", EXIT_FAILED_MEASUREMENT: "measurement failed",
              EXIT_MEMORY_FAULT: "memory fault", 129: "SIGHUP", 130: "SIGINT", 143: "SIGTERM"}
# What a run found, whatever ended it (the end line's verdict); a later version may add one.
VERDICTS = ("pass", "memory_fault", "measurement_failed", "error", "interrupted")


def exit_name(status: int) -> str:
    if status in EXIT_NAMES:
        return EXIT_NAMES[status]
    number = -status if status < 0 else status - 128 if 128 < status < 192 else None
    if number is not None:
        try:
            return signal.Signals(number).name
        except ValueError:
            return "signal %d" % number
    return "exit status %d" % status


@dataclasses.dataclass(frozen=True)
class Problem:
    line: Optional[int]
    reason: str

    def __str__(self) -> str:
        return self.reason if self.line is None else "line %d: %s" % (self.line, self.reason)


# ---------------------------------------------------------------- printing

def _escape_char(ch: str) -> str:
    code = ord(ch)
    named = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\\": "\\\\"}
    if ch in named:
        return named[ch]
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


# C0, DEL, C1, line and paragraph separators, bidi embedding/override/isolate marks, and
# the backslash (so that an escape in the text cannot pass for one we made).
_UNPRINTABLE = re.compile("[\\\\\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")


def printable(text: str, limit: Optional[int] = None) -> str:
    shown = _UNPRINTABLE.sub(lambda m: _escape_char(m.group(0)), str(text))
    if limit is not None and len(shown) > limit:
        shown = shown[:max(0, limit - 3)] + "..."
    return shown


# ---------------------------------------------------------------- strict JSON

def _refuse_constant(name: str):
    raise ValueError("%s is not a number JSON allows" % name)


def _parse_int(text: str) -> int:
    # Checked on the digits first: int() of thousands of digits is slow (or refused).
    if len(text.lstrip("-")) > 20:
        raise ValueError("an integer of %d digits is out of range" % len(text.lstrip("-")))
    value = int(text)
    if abs(value) >= _INTEGER_LIMIT:
        raise ValueError("the integer %s is out of range (2**64 or more)" % text)
    return value


def _parse_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("the number %s is out of range" % printable(text, 40))
    return value


def _unique_keys(pairs):
    item = {}
    for key, value in pairs:
        if key in item:
            raise ValueError("the key %r is given twice" % printable(key, 60))
        item[key] = value
    return item


# Strings are skipped whole (escapes included) so brackets inside them do not count.
_STRING_OR_BRACKET = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|[\[\]{}]')


def _check_depth(text: str) -> None:
    if text.count("[") + text.count("{") <= MAX_DEPTH:
        return          # no deeper than its brackets, inside texts or not
    depth = 0
    for match in _STRING_OR_BRACKET.finditer(text):
        token = match.group(0)
        if token in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                raise ValueError("nested deeper than %d levels" % MAX_DEPTH)
        elif token in "]}":
            depth -= 1


def _surrogate_free(value: Any) -> bool:
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True
    if isinstance(value, dict):
        return all(_surrogate_free(k) and _surrogate_free(v) for k, v in value.items())
    if isinstance(value, list):
        return all(_surrogate_free(v) for v in value)
    return True


# json.loads(text, **these) makes a decoder of them for each line; one does for every line.
_DECODER = json.JSONDecoder(parse_constant=_refuse_constant, parse_int=_parse_int, parse_float=_parse_float,
                            object_pairs_hook=_unique_keys)


def parse_line(raw: bytes) -> Any:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError("not UTF-8 text (byte %d)" % error.start) from None
    _check_depth(text)
    try:
        value = _DECODER.decode(text)
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except ValueError as error:
        raise ValueError("not strict JSON: %s" % printable(str(error), 200)) from None
    # UTF-8 holds no surrogate: only an escape (\uD800) can make one.
    if "\\u" in text and not _surrogate_free(value):
        raise ValueError("holds a lone surrogate (not Unicode text)")
    return value


# ---------------------------------------------------------------- the schema's kinds

def _what(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "the boolean %s" % ("true" if value else "false")
    if isinstance(value, (int, float)):
        return "the number %s" % printable(repr(value), 40)
    if isinstance(value, str):
        return "a text"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


_TYPE_TEST = {
    "integer": _is_int, "number": _is_number, "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool), "array": lambda v: isinstance(v, list),
    "object": lambda v: isinstance(v, dict),
}
_TYPE_WORDS = {"integer": "an integer", "number": "a number", "string": "a text", "boolean": "true or false",
               "array": "a list", "object": "an object"}


@dataclasses.dataclass
class Rule:
    """What a field of a record may hold, as docs/record.schema.json says: its JSON type (one,
    or null beside it), the bounds of a number, a list's elements and length, an object's
    required and optional fields. The schema's enums, constants and text patterns describe
    values, not types: a reader of format 1 takes a value it does not know yet, so they are
    the schema's own (the tests hold every line drovantis writes to them)."""
    kind: str                                  # a key of _TYPE_TEST, or "any"
    nullable: bool = False
    minimum: Optional[float] = None
    maximum: Optional[float] = None
    exclusive_minimum: Optional[float] = None
    items: Optional["Rule"] = None
    min_items: Optional[int] = None
    max_items: Optional[int] = None
    required: Dict[str, "Rule"] = dataclasses.field(default_factory=dict)
    optional: Dict[str, "Rule"] = dataclasses.field(default_factory=dict)

    @property
    def bounded(self) -> bool:
        """Whether a number must meet more than a lower bound of 0 or 1."""
        return self.maximum is not None or self.exclusive_minimum is not None

    def check(self, value: Any, path: str) -> Optional[str]:
        if value is None and self.nullable:
            return None
        if self.kind == "any":
            return None
        if not _TYPE_TEST[self.kind](value):
            return "%s must be %s, not %s" % (path, _TYPE_WORDS[self.kind], _what(value))
        if self.kind in ("integer", "number"):
            if isinstance(value, int) and not MIN_COUNT <= value <= MAX_COUNT:
                return "%s is implausible: %s is beyond what any device could count (a signed 64-bit integer)" % (
                    path, printable(repr(value), 40))
            if self.minimum is not None and value < self.minimum:
                return "%s must be at least %s, not %s" % (path, _bound(self.minimum), printable(repr(value), 40))
            if self.exclusive_minimum is not None and value <= self.exclusive_minimum:
                return "%s must be above %s, not %s" % (path, _bound(self.exclusive_minimum),
                                                        printable(repr(value), 40))
            if self.maximum is not None and value > self.maximum:
                return "%s must be at most %s, not %s" % (path, _bound(self.maximum), printable(repr(value), 40))
        elif self.kind == "array":
            if self.min_items is not None and len(value) < self.min_items:
                return "%s must have at least %d elements, not %d" % (path, self.min_items, len(value))
            if self.max_items is not None and len(value) > self.max_items:
                return "%s must have at most %d elements, not %d" % (path, self.max_items, len(value))
            if self.items is not None:
                for position, element in enumerate(value):
                    reason = self.items.check(element, "%s[%d]" % (path, position))
                    if reason:
                        return reason
        elif self.kind == "object":
            prefix = path + "." if path else ""
            for name, inner in self.required.items():
                if name not in value:
                    return "%s%s is missing" % (prefix, name)
                reason = inner.check(value[name], prefix + name)
                if reason:
                    return reason
            for name, inner in self.optional.items():
                if name in value:
                    reason = inner.check(value[name], prefix + name)
                    if reason:
                        return reason
        return None


def _bound(number: float) -> str:
    return "%d" % number if float(number).is_integer() else "%g" % number


_JSON_TYPE = {bool: "boolean", int: "integer", float: "number", str: "string", list: "array", dict: "object"}

# ---------------------------------------------------------------- plausibility

_SPEED = (MIN_FIGURE, MAX_SPEED_MIB_PER_MS, "MiB/ms")
_GB_PER_S = (MIN_FIGURE, MAX_SPEED_MIB_PER_MS * 2 ** 20 / 1e6, "GB/s")
_DURATION = (MIN_FIGURE, MAX_DURATION_NS, "ns")
_RATIO = (MIN_RATIO, MAX_RATIO, "")
_DURATIONS = tuple((("duration_ns", name), _DURATION) for name in ("mean", "min", "max", "median", "stddev"))
# kind -> (field path, (floor, ceiling, unit)): every measured figure a tool sums or divides.
_FIGURES = {
    "chunk": _DURATIONS + (
        (("device_sum_ns",), _DURATION), (("host_sum_ns",), _DURATION), (("device_to_host",), _RATIO),
        (("speed_mib_per_ms",), _SPEED), (("speed_gb_per_s",), _GB_PER_S), (("fastest_launch_mib_per_ms",), _SPEED),
        (("random_speed_mib_per_ms",), _SPEED), (("check", "check_ns"), _DURATION)),
    "memory_test": ((("write_speed_mib_per_ms",), _SPEED), (("check_ns",), _DURATION)),
    "check": ((("check_ns",), _DURATION),),
    "end": ((("speed_mean_mib_per_ms",), _SPEED), (("speed_min_mib_per_ms",), _SPEED),
            (("speed_max_mib_per_ms",), _SPEED), (("check_ns",), _DURATION), (("wall_time_ns",), _DURATION),
            (("drift",), _RATIO)),
}
_UUID = (re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", re.ASCII),
         "a UUID (8-4-4-4-12 lowercase hex)")
_PCI = (re.compile(r"[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]", re.ASCII),
        "a PCI address (dddd:bb:dd.f, the domain 4 to 8 digits)")
# kind -> the fields that place a line (indices, MiB bounds, loops): at most MAX_PLACE.
_PLACES = {
    "run": (("options", "platform"), ("options", "device"), ("options", "loops")),
    "platform": (("index",),), "device": (("platform_index",), ("index",)),
    "chunk": (("index",), ("mib_start",), ("mib_end",), ("loop",)),
    "memory_test": (("index",), ("mib_start",), ("mib_end",), ("loop",)),
    "check": (("index",),), "end": (("loops_done",),),
}
_PLACE_KEYS = frozenset(path[-1] for paths in _PLACES.values() for path in paths)
# kind -> field -> the form its text must have (null where the device does not offer it).
_FORMS = {"device": {"uuid": _UUID, "driver_uuid": _UUID, "pci": _PCI}}


def implausible(item: dict) -> Optional[str]:
    """Why a line of a known kind, whose fields have their types, holds a figure no device
    could measure or an identity of the wrong form; None when it holds neither."""
    kind = item.get("record")
    for path, (floor, ceiling, unit) in _FIGURES.get(kind, ()):
        value = item
        for name in path:
            value = value.get(name) if isinstance(value, dict) else None
        if _is_number(value) and (value > ceiling or 0 < value < floor):
            return "%s is implausible: %s%s is %s what any device could measure (%g to %g)" % (
                ".".join(path), printable(repr(value), 40), " " + unit if unit else "",
                "above" if value > ceiling else "below", floor, ceiling)
    for path in _PLACES.get(kind, ()):
        value = item
        for name in path:
            value = value.get(name) if isinstance(value, dict) else None
        if _is_int(value) and value > MAX_PLACE:
            return "%s is implausible: %d is above what any device could place (2**53)" % (".".join(path), value)
    for name, (form, words) in _FORMS.get(kind, {}).items():
        value = item.get(name)
        if value is not None and not (isinstance(value, str) and form.fullmatch(value)):
            return "%s must be %s or null, not %s" % (name, words, printable(repr(value), 60))
    return None


def _rule(node: Any, defs: Dict[str, Any]) -> Rule:
    """One schema node as a Rule: $ref and allOf followed, const and enum taken as the type
    of their values."""
    if node is True or node == {}:
        return Rule("any")
    node = dict(node)
    while "$ref" in node:
        target = defs[node.pop("$ref").rsplit("/", 1)[-1]]
        node = dict(target, **node)
    for part in node.pop("allOf", []):
        merged = dict(defs[part["$ref"].rsplit("/", 1)[-1]] if "$ref" in part else part)
        properties = dict(merged.get("properties", {}))
        properties.update({k: v for k, v in node.get("properties", {}).items() if v is not True})
        required = list(merged.get("required", [])) + [r for r in node.get("required", [])
                                                        if r not in merged.get("required", [])]
        node = dict(merged, **{k: v for k, v in node.items() if k not in ("properties", "required")},
                    properties=properties, required=required)
    if "type" in node:
        types = node["type"] if isinstance(node["type"], list) else [node["type"]]
    elif "const" in node:
        types = [_JSON_TYPE[type(node["const"])] if node["const"] is not None else "null"]
    elif "enum" in node:
        types = sorted({_JSON_TYPE[type(v)] if v is not None else "null" for v in node["enum"]})
    else:
        types = ["any"]
    nullable = "null" in types
    types = [t for t in types if t != "null"]
    if set(types) == {"integer", "number"}:
        types = ["number"]
    if len(types) != 1:
        raise ValueError("a field of more than one type: %s" % types)
    rule = Rule(types[0], nullable, node.get("minimum"), node.get("maximum"), node.get("exclusiveMinimum"),
                min_items=node.get("minItems"), max_items=node.get("maxItems"))
    if "items" in node:
        rule.items = _rule(node["items"], defs)
    if rule.kind == "object":
        required = node.get("required", [])
        for name, inner in node.get("properties", {}).items():
            (rule.required if name in required else rule.optional)[name] = _rule(inner, defs)
    return rule


def _schema_path() -> Optional[str]:
    """docs/record.schema.json in the source tree; installed, <datadir>/drovantis/record.schema.json
    beside the reader's <prefix>/lib/python3/dist-packages (or a virtual environment's
    lib/python3.N/site-packages), or above the Slurm job's copy of the reader."""
    here = os.path.dirname(os.path.realpath(__file__))
    for path in (os.path.join(here, "..", "docs", "record.schema.json"),
                 os.path.join(here, "..", "..", "..", "share", "drovantis", "record.schema.json"),
                 os.path.join(here, "..", "record.schema.json")):
        if os.path.isfile(path):
            return os.path.abspath(path)
    return None


def _load_kinds() -> Tuple[Dict[str, Rule], Optional[str]]:
    path = _schema_path()
    if path is None:
        return {}, "the record schema (record.schema.json) is not installed beside the reader"
    try:
        with open(path, "rb") as stream:
            schema = parse_line(stream.read())
        defs = schema["$defs"]
        kinds = {}
        for choice in schema["oneOf"]:
            name = choice["$ref"].rsplit("/", 1)[-1]
            kinds[defs[name]["properties"]["record"]["const"]] = _rule(defs[name], defs)
        return kinds, None
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
        return {}, "the record schema %s cannot be read: %s" % (printable(path), printable(str(error), 200))


# Every kind of line, with its fields: read from the schema once, when the module loads. A
# reader without its schema refuses every record (SCHEMA_PROBLEM says why) rather than
# taking one on trust.
KINDS, SCHEMA_PROBLEM = _load_kinds()

# Where each kind may stand; platform and device lines interleave, and so do a loop's
# chunk and memory_test lines.
_LOOPED = ("chunk", "memory_test")     # kinds whose lines name their loop
_RANK = {"run": 0, "platform": 1, "device": 1, "build": 2, "allocation": 3, "chunk": 4, "memory_test": 4,
         "check": 5, "end": 6}


def check_record(item: Any) -> Optional[str]:
    if not isinstance(item, dict):
        return "not a record: a line must be a JSON object, not %s" % _what(item)
    kind = item.get("record")
    if not isinstance(kind, str):
        return "not a record: its \"record\" kind must be a text, not %s" % _what(kind)
    if SCHEMA_PROBLEM is not None:
        return SCHEMA_PROBLEM
    rule = KINDS.get(kind)
    if rule is None:
        return None
    reason = rule.check(item, "") or implausible(item)
    return None if reason is None else "%s line: %s" % (printable(kind, 40), reason)


# ---------------------------------------------------------------- lines by the hundred thousand

class _Shapes:
    """Chunk and memory_test lines by the hundred thousand look alike; for a caller that
    keeps only a few fields of them (Records' keep), a line of a shape already read strictly
    is taken without the JSON parser.

    The first line of a kind is read strictly; its keys in order and what each value is
    become a pattern, chosen field by field from the field's Rule so that it admits only
    values the strict reader admits there: null only where the learned line had null, an
    integer of at most 18 digits only where the field takes any integer of that sign class
    (and is not a speed), a number without an exponent, 0 or from 1e-8 up, below 1e16 (1e9
    for a speed or a ratio) only where the field takes any number from 0 up, ASCII text without quotes or escapes, lists
    of counts of the length the field allows, objects of the same keys, and the very text
    of anything else. A later line that matches a pattern whole is therefore one the strict
    reader takes (its keys are the learned line's, once each, in an object no deeper), and
    its kept fields are read from the pattern's captures; any other line is read strictly,
    and its shape learned in turn. What a pattern admits depends on the line it was learned
    from only, so the readers of one keep share their shapes (shared()): a fleet's records
    are alike too, and each record after the first is read without the JSON parser from its
    first chunk on. A reader learns at most PER_KIND shapes a kind, and a kind keeps at most
    SHARED of them."""

    PER_KIND = 16
    SHARED = 64
    KEY = re.compile(r"[a-z_0-9]{1,64}", re.ASCII)
    STRING = rb'"[\x20\x21\x23-\x5b\x5d-\x7e]*+"'
    COUNT = rb"(?:0|[1-9][0-9]{0,17})"
    POSITIVE = rb"[1-9][0-9]{0,17}"
    # An index, a MiB bound or a loop below 10**15, under MAX_PLACE (2**53) as implausible() wants.
    PLACE = rb"(?:0|[1-9][0-9]{0,14})"
    POSITIVE_PLACE = rb"[1-9][0-9]{0,14}"
    # The numbers a pattern admits are ones implausible() admits too: no exponent, none
    # between 0 and 1e-8, at most 16 digits before the point (below 1e16), and at most 9 for a
    # speed or a ratio (below 1e9). A line with any other number is read strictly, and judged
    # exactly there.
    FRACTION = rb"(?:0(?:\.0{1,20})?+|0\.0{0,7}[1-9][0-9]{0,19}|[1-9][0-9]{0,%d}(?:\.[0-9]{1,20})?+)"
    FIGURE = FRACTION % 15
    SPEED = FRACTION % 8
    SPEED_KEY = re.compile(r"(?:.*_per_m?s|drift|device_to_host)", re.ASCII)

    _shared: Dict[tuple, "_Shapes"] = {}

    def __init__(self, keep: Dict[str, Tuple[str, ...]]):
        self.keep = keep
        # kind -> [(fullmatch, names, converters, where the loop is)]: the kept fields captured,
        # in the line's order, and what makes a value of each capture.
        self.known: Dict[str, list] = {kind: [] for kind in keep}
        self.prefixes = [(('{"record":"%s",' % kind).encode(), kind, self.known[kind]) for kind in keep]

    @classmethod
    def shared(cls, keep: Dict[str, Tuple[str, ...]]) -> "_Shapes":
        key = tuple(sorted((kind, tuple(fields)) for kind, fields in keep.items()))
        shapes = cls._shared.get(key)
        if shapes is None:
            shapes = cls._shared[key] = cls(keep)
        return shapes

    @staticmethod
    def _literal(value) -> bytes:
        return re.escape(json.dumps(value, separators=(",", ":")).encode())

    def _value(self, value, rule: Optional[Rule], kept: bool, key: str = ""):
        """(pattern without captures, converter of its text) of the value of `key`, or None
        when no pattern is safe for it."""
        rule = rule if rule is not None else Rule("any")
        if value is None:
            return b"null", None
        if isinstance(value, bool):
            return (rb"(?:true|false)" if kept else self._literal(value)), b"true".__eq__
        if isinstance(value, int):
            if (value < 0 or rule.bounded or rule.kind not in ("integer", "number", "any")
                    or self.SPEED_KEY.fullmatch(key)):
                return self._literal(value), int
            place = key in _PLACE_KEYS
            if rule.minimum is None or rule.minimum <= 0:
                return (self.PLACE if place else self.COUNT), int
            if rule.minimum <= 1:
                return (self.POSITIVE_PLACE if place else self.POSITIVE), int
            return self._literal(value), int
        if isinstance(value, float):
            if rule.bounded or rule.kind not in ("number", "any") or (rule.minimum or 0) > 0:
                return None
            return (self.SPEED if self.SPEED_KEY.fullmatch(key) else self.FIGURE), float
        if isinstance(value, str):
            return (self.STRING if kept else self._literal(value)), _ascii_text
        if isinstance(value, list):
            if not value:
                return rb"\[\]", _counts
            items = rule.items if rule.items is not None else Rule("any")
            if (not all(_is_int(v) and v >= 0 for v in value) or items.bounded
                    or items.kind not in ("integer", "number", "any") or (items.minimum or 0) > 0):
                return None
            if not rule.min_items and rule.max_items is None:
                return rb"\[%s(?:,%s)*+\]" % (self.COUNT, self.COUNT), _counts
            if rule.min_items == rule.max_items == len(value):
                return rb"\[%s(?:,%s){%d}\]" % (self.COUNT, self.COUNT, len(value) - 1), _counts
            return None
        if isinstance(value, dict) and not kept:
            parts = []
            for key, inner in value.items():
                part = self._value(inner, rule.required.get(key) or rule.optional.get(key), False, key)
                if part is None or not self.KEY.fullmatch(key):
                    return None
                parts.append(b'"%s":%s' % (key.encode(), part[0]))
            return rb"\{" + b",".join(parts) + rb"\}", None
        return None

    def learn(self, item: dict) -> bool:
        """Learns the shape of a line the strict reader took; whether it did."""
        kind = item["record"]
        known = self.known.get(kind)
        # A run line is always read strictly: it tells the record's format.
        if known is None or len(known) >= self.SHARED or kind not in KINDS or kind == "run":
            return False
        rule, keep = KINDS[kind], self.keep[kind]
        parts, fields = [], []
        for key, value in item.items():
            if key == "record":
                continue
            kept = key in keep
            part = self._value(value, rule.required.get(key) or rule.optional.get(key), kept, key)
            if part is None or not self.KEY.fullmatch(key):
                return False
            pattern, convert = part
            if kept:
                fields.append((key, _null if value is None else convert))
                pattern = b"(%s)" % pattern
            parts.append(b'"%s":%s' % (key.encode(), pattern))
        prefix = b'\\{"record":"%s",' % kind.encode()
        names = tuple(name for name, _ in fields)
        # The line as read, its newline (and a CR before it) still on: a line without one may be torn.
        known.append((re.compile(prefix + b",".join(parts) + rb"\}\r?\n").fullmatch, names,
                      tuple(convert for _, convert in fields),
                      names.index("loop") if "loop" in names and kind in _LOOPED else None))
        return True


def _null(_: bytes) -> None:
    return None


def _unique(names: Tuple[str, ...]) -> Tuple[str, ...]:
    return tuple(dict.fromkeys(names))


def _ascii_text(raw: bytes) -> str:
    return raw[1:-1].decode("ascii")


def _counts(raw: bytes) -> List[int]:
    return [int(v) for v in raw[1:-1].split(b",") if v]


# ---------------------------------------------------------------- files

class Refused(Exception):
    def __init__(self, problem: Problem):
        super().__init__(str(problem))
        self.problem = problem


def _size(count: int) -> str:
    return "%d MiB" % (count // 2 ** 20) if count >= 2 ** 20 and count % 2 ** 20 == 0 else "%d bytes" % count


def open_file(path: Union[str, os.PathLike], max_bytes: int = MAX_BYTES):
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP:  # O_NOFOLLOW met a link
            raise Refused(Problem(None, "is a symbolic link: not followed")) from None
        raise Refused(Problem(None, "cannot be opened: %s" % (error.strerror or error))) from None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(Problem(None, "is not a regular file"))
        if info.st_size > max_bytes:
            raise Refused(Problem(None, "is %d bytes, more than the cap of %s"
                                   % (info.st_size, _size(max_bytes))))
        os.set_blocking(descriptor, True)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def _body(raw: bytes) -> bytes:
    """A line as read without its newline, and a CR before it."""
    body = raw[:-1] if raw.endswith(b"\n") else raw
    return body[:-1] if body.endswith(b"\r") else body


def lines(stream, max_bytes: int = MAX_BYTES, max_line: int = MAX_LINE_BYTES) -> Iterator[Tuple[int, bytes, bool]]:
    total = 0
    number = 0
    while True:
        try:
            raw = stream.readline(max_line + 2)
        except OSError as error:
            raise Refused(Problem(number + 1, "cannot be read: %s" % (error.strerror or error))) from None
        if not raw:
            return
        number += 1
        total += len(raw)
        if total > max_bytes:
            raise Refused(Problem(number, "the input is larger than the cap of %s" % _size(max_bytes)))
        whole = raw.endswith(b"\n")
        body = _body(raw)
        if len(body) > max_line:
            raise Refused(Problem(number, "the line is longer than the cap of %s" % _size(max_line)))
        yield number, body, whole


class Records:
    def __init__(self, source, *, max_bytes: int = MAX_BYTES, max_line: int = MAX_LINE_BYTES,
                 keep: Optional[Dict[str, Tuple[str, ...]]] = None, gather: Tuple[str, ...] = ()):
        self.status: Optional[str] = None
        self.problem: Optional[Problem] = None
        self.torn = False
        self.format_version: Optional[int] = None
        self.later_run_line: Optional[dict] = None
        self.lines = 0
        self.last_line = 0
        self.shaped = 0
        self._max_bytes, self._max_line = max_bytes, max_line
        # The place checks need every chunk's and memory test's loop.
        self._keep = None if keep is None else {
            kind: tuple(fields) + (("loop",) if kind in _LOOPED else ())
            for kind, fields in keep.items()}
        if any(kind not in (self._keep or {}) or kind == "run" for kind in gather):
            raise ValueError("only kinds kept (and not the run line) can be gathered: %r" % (gather,))
        self._shapes = None if keep is None else _Shapes.shared(self._keep)
        self._learned = {kind: 0 for kind in keep or ()}
        # kind -> [(shape, rows)]: the gathered lines in file order, a run of lines of one shape
        # as their captures (converted in gathered()), of a line read strictly (shape None) as its
        # kept fields' values in keep's order.
        self._gathered: Dict[str, list] = {kind: [] for kind in gather}
        self._stream = None
        self._owned = False
        if isinstance(source, (str, bytes, os.PathLike)):
            try:
                self._stream = open_file(source, max_bytes)
                self._owned = True
            except Refused as refused:
                self._finish(PROBLEM, refused.problem)
        else:
            self._stream = source
        self._iterator = self._records()

    def gathered(self, kind: str, fields: Optional[Tuple[str, ...]] = None) -> Dict[str, list]:
        """The kept fields (or those of them asked) of the lines of a gathered kind read so far,
        each a column in file order ({field: values}); a line without an optional field has
        None there. The values are the strict reader's, made when asked for."""
        kept = _unique(self._keep[kind])
        columns = {}
        for name in kept if fields is None else fields:
            if name not in kept:
                raise KeyError("%s is not a kept field of %s lines" % (name, kind))
            column: list = []
            for shape, rows in self._gathered[kind]:
                if shape is None:
                    column += map(operator.itemgetter(kept.index(name)), rows)
                elif name in shape[1]:
                    at = shape[1].index(name)
                    column += map(shape[2][at], map(operator.itemgetter(at), rows))
                else:
                    column += [None] * len(rows)
            columns[name] = column
        return columns

    @property
    def ok(self) -> bool:
        return self.status == ENDED

    def __iter__(self) -> Iterator[dict]:
        return self._iterator

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self) -> None:
        if self._owned and self._stream is not None:
            self._stream.close()
        self._stream = None

    def _finish(self, status: str, problem: Optional[Problem] = None) -> None:
        self.status, self.problem = status, problem
        self.close()

    def _records(self) -> Iterator[dict]:
        if self.status is not None:
            return
        try:
            yield from self._validated()
        except Refused as refused:
            self._finish(PROBLEM, refused.problem)
        finally:
            self.close()

    def _validated(self) -> Iterator[dict]:
        """Every line read, checked and placed, in one loop: it runs once for each of a
        fleet's millions of chunk lines. A line is judged once the next one is read (only the
        last line may be torn), and it is read as lines() reads, with the same caps."""
        rank = 0
        loop = 1
        loop_text = None                  # a loop's text seen last: its number is no later than loop
        seen_run = ended = False
        shapes = self._shapes
        keep, learned = self._keep, self._learned
        prefixes = () if shapes is None else [(prefix, kind, known, _RANK[kind], self._gathered.get(kind))
                                              for prefix, kind, known in shapes.prefixes if kind in _RANK]
        readline = self._stream.readline
        max_bytes, max_line = self._max_bytes, self._max_line
        cap = max_line + 2                # a line, its CR and newline: past that it is too long
        total = number = shaped = last_line = held_at = 0
        held = None                       # the line read before this one (line held_at), with its newline
        try:
            while True:
                try:
                    raw = readline(cap)
                except OSError as error:
                    raise Refused(Problem(number + 1, "cannot be read: %s" % (error.strerror or error))) from None
                if raw:
                    number += 1
                    total += len(raw)
                    if total > max_bytes or len(raw) > max_line:
                        if total > max_bytes:
                            raise Refused(Problem(number, "the input is larger than the cap of %s" % _size(max_bytes)))
                        if len(_body(raw)) > max_line:
                            raise Refused(Problem(number, "the line is longer than the cap of %s" % _size(max_line)))
                if held is None:
                    if not raw:
                        break
                    held, held_at = raw, number
                    continue
                match = None
                # A line of a known shape: its kept fields from the pattern's captures.
                for prefix, kind, known, kind_rank, segments in prefixes:
                    if held.startswith(prefix):
                        for shape in known:
                            match = shape[0](held)
                            if match is not None:
                                break
                        break
                if match is not None:
                    shaped += 1
                    values = match.groups()
                    where = shape[3]
                    # Its place, judged as _place() judges it; most lines are where the line before was.
                    if rank != kind_rank or ended or (where is not None and values[where] != loop_text):
                        if ended:
                            raise Refused(Problem(held_at, "a line after the end line"))
                        if not seen_run:
                            raise Refused(Problem(held_at, "the first record must be a run line, not %s" % kind))
                        if where is not None:
                            loop_text = values[where]
                            item_loop = shape[2][where](loop_text)
                            if item_loop > loop:
                                loop, rank = item_loop, min(rank, kind_rank)   # a later loop starts over after its checks
                        if kind_rank < rank:
                            raise Refused(Problem(held_at, "a %s line out of order" % kind))
                        rank, ended = kind_rank, kind == "end"
                    last_line = held_at
                    if segments is not None:
                        if segments and segments[-1][0] is shape:
                            segments[-1][1].append(values)
                        else:
                            segments.append((shape, [values]))
                    else:
                        item = dict(zip(shape[1], map(operator.call, shape[2], values)))
                        item["record"] = kind
                        self.lines, self.shaped, self.last_line = number, shaped, last_line
                        yield item
                else:
                    item = self._parse(held_at, _body(held), held.endswith(b"\n"), last=not raw)
                    if item is not None and keep is not None and item["record"] in keep:
                        kind = item["record"]
                        if learned[kind] < _Shapes.PER_KIND and shapes.learn(item):
                            learned[kind] += 1
                        fields = keep[kind]
                        item = {key: value for key, value in item.items() if key == "record" or key in fields}
                    if not raw and self.torn:
                        self._finish(CUT_OFF)
                        return
                    if item is not None:
                        rank, loop, seen_run, ended = self._place(held_at, item, rank, loop, seen_run, ended)
                        if self.status is not None:
                            return
                        kind = item["record"]
                        if kind in KINDS:
                            last_line = held_at
                            segments = self._gathered.get(kind)
                            if segments is None:
                                self.lines, self.shaped, self.last_line = number, shaped, last_line
                                yield item
                            elif segments and segments[-1][0] is None:
                                segments[-1][1].append(tuple(item.get(name) for name in _unique(keep[kind])))
                            else:
                                segments.append((None, [tuple(item.get(name) for name in _unique(keep[kind]))]))
                if not raw:
                    break
                held, held_at = raw, number
        finally:
            self.lines, self.shaped, self.last_line = number, shaped, last_line
        if not seen_run:
            self._finish(PROBLEM, Problem(None, "holds no record: the file is empty"))
        else:
            self._finish(ENDED if ended else CUT_OFF)

    def _parse(self, number: int, body: bytes, whole: bool, last: bool) -> Optional[dict]:
        if not body.strip():
            return None
        try:
            item = parse_line(body)
        except ValueError as error:
            if last and not whole:
                self.torn = True   # killed while writing its last line
                return None
            raise Refused(Problem(number, str(error)))
        reason = check_record(item)
        if reason:
            raise Refused(Problem(number, reason))
        return item

    def _place(self, number: int, item: dict, rank: int, loop: int, seen_run: bool, ended: bool):
        kind = item["record"]
        if ended:
            raise Refused(Problem(number, "a line after the end line"))
        if not seen_run:
            if kind != "run":
                raise Refused(Problem(number, "the first record must be a run line, not %s"
                                       % printable(kind, 40)))
            if item.get("tool") != "drovantis":
                raise Refused(Problem(number, "not a drovantis record (tool %s)"
                                       % printable(repr(item.get("tool")), 60)))
            self.format_version = item["format_version"]
            if self.format_version > FORMAT_VERSION:
                self.later_run_line = item
                self._finish(LATER_FORMAT, Problem(number, "format_version %d is later than %d, the latest "
                                                   "this reader knows: not read"
                                                   % (self.format_version, FORMAT_VERSION)))
                return rank, loop, True, ended
            if self.format_version < 1:
                raise Refused(Problem(number, "format_version %d is not a format of drovantis"
                                       % self.format_version))
            return 0, loop, True, ended
        if kind not in _RANK:
            return rank, loop, seen_run, ended   # an unknown kind: skipped wherever it stands
        if kind == "run":
            raise Refused(Problem(number, "a second run line (two records pasted together?)"))
        new_rank = _RANK[kind]
        item_loop = item.get("loop", loop)
        if kind in _LOOPED and item_loop > loop:
            loop, rank = item_loop, min(rank, new_rank)  # a later loop starts over after its checks
        if new_rank < rank:
            raise Refused(Problem(number, "a %s line out of order" % kind))
        return new_rank, loop, seen_run, kind == "end"


def read(source, **caps) -> Tuple[List[dict], Records]:
    records = Records(source, **caps)
    return list(records), records


# ---------------------------------------------------------------- the text report

_TEXT_CHUNK = re.compile(r"Chunk: +([0-9]{1,9}) \( *([0-9]{1,12})- *([0-9]{1,12})\)MB"
                         r"(?: Speed: (n/a|[0-9]{1,12}\.[0-9]{1,6}) GByte/s (OK|FALSE))?", re.ASCII)


@dataclasses.dataclass(frozen=True)
class TextChunk:
    index: int
    mib_start: int
    mib_end: int
    speed_text: Optional[str]
    ok: Optional[bool]

    @property
    def speed(self) -> Optional[float]:
        return None if self.speed_text in (None, "n/a") else float(self.speed_text)

    @property
    def finished(self) -> bool:
        return self.speed_text is not None


def parse_text_chunk(line: str) -> Optional[TextChunk]:
    match = _TEXT_CHUNK.fullmatch(line)
    if match is None:
        return None
    index, start, end = (int(match.group(g)) for g in (1, 2, 3))
    return TextChunk(index, start, end, match.group(4), None if match.group(5) is None else match.group(5) == "OK")


# ---------------------------------------------------------------- what a record found

@dataclasses.dataclass
class Fault:
    """A chunk and test that saw wrong words; transient when every word it saw wrong read
    right again."""
    chunk: int
    test: str
    transient: bool


@dataclasses.dataclass
class Finding:
    status: Optional[str] = None          # the reader's final state (ENDED, CUT_OFF, ...)
    problem: Optional[Problem] = None
    device: Optional[dict] = None         # the selected device's line
    end: Optional[dict] = None            # the end line, when the record has one
    faults: List[Fault] = dataclasses.field(default_factory=list)   # in the record's order, one per chunk and test

    @property
    def memory_fault(self) -> bool:
        """A memory fault was found: a line of the record holds one, or the end line says so,
        whatever ended the run (an end line that missed a fault its lines hold does not
        clear it)."""
        if self.faults:
            return True
        end = self.end
        if end is None:
            return False
        return (end.get("verdict") == "memory_fault" or end["exit_status"] == EXIT_MEMORY_FAULT
                or any(_is_int(end.get(count)) and end[count] > 0
                       for count in ("memory_faults", "memory_fault_words", "memory_fault_chunks")))

    @property
    def transient_only(self) -> bool:
        return bool(self.faults) and all(fault.transient for fault in self.faults)

    @property
    def faulty_chunks(self) -> List[int]:
        return list(dict.fromkeys(fault.chunk for fault in self.faults))

    @property
    def identity(self) -> Optional[str]:
        """The device's own identity, when it offers one: its UUID, else its PCI address."""
        device = self.device or {}
        return device.get("uuid") or device.get("pci")

    @property
    def tested_nothing(self) -> bool:
        return self.end is not None and self.end["chunks"] == 0


def finding(source, **caps) -> Finding:
    found = Finding()
    tested, checked = [], []
    reader = Records(source, **caps)
    for item in reader:
        kind = item["record"]
        if kind == "device" and item["selected"]:
            found.device = item
        # Wrong words read back from memory that was written: a chunk whose launches failed
        # reads back what was never written, which is a failed measurement. A memory test
        # counts only the words it read, so what it found before a call failed stands.
        elif kind == "memory_test" and item["mismatches"] > 0:
            tested.append(Fault(item["index"], item["test"], item["persistent"] == 0 and item["transient"] > 0))
        elif kind == "chunk" and not item["failed_calls"]:
            for mode, check in ((item["check"]["mode"], item["check"]), ("operation", item.get("operation_check"))):
                if isinstance(check, dict) and check["mismatches"] > 0 and check["read_status"] is None:
                    checked.append(Fault(item["index"], mode, False))
        elif kind == "check" and item["mismatches"] > 0 and item["read_status"] is None:
            checked.append(Fault(item["index"], "full", False))
        elif kind == "end":
            found.end = item
    # A chunk line's check sums up the memory tests of its chunk, which name the test.
    found.faults = list({(f.chunk, f.test): f for f in tested or checked}.values())
    found.status, found.problem = reader.status, reader.problem
    return found


def _main(argv: List[str]) -> int:
    """For shell scripts (the Slurm job): `devices` prints P:D per device line of a listing
    (`drovantis --list --json -`) on standard input; `status FILE STATUS` prints the status a
    run of that record ranks as (3 when the record found a memory fault, else STATUS) and
    its name: "3 memory fault"."""
    if argv[:1] == ["devices"] and len(argv) == 1:
        reader = Records(sys.stdin.buffer)
        places = [(item["platform_index"], item["index"]) for item in reader if item["record"] == "device"]
        if reader.status == PROBLEM:
            print("drovantis_records.py: the listing %s" % reader.problem, file=sys.stderr)
            return 1
        for platform, device in dict.fromkeys(places):
            print("%d:%d" % (platform, device))
        return 0
    if argv[:1] == ["status"] and len(argv) == 3 and re.fullmatch("[0-9]{1,3}", argv[2]):
        ranked = EXIT_MEMORY_FAULT if finding(argv[1]).memory_fault else int(argv[2])
        print(ranked, exit_name(ranked))
        return 0
    print("usage: drovantis_records.py devices < listing | status RECORD EXIT_STATUS", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
