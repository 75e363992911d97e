"""What a record becomes for the fleet report: a Device of a few numbers, read once.

Every record is read through drovantis_records (the one strict reader), keeping only the
fields of chunk and memory_test lines this module uses; a problem in a record becomes the
device's, never an exception. Groups of peers (the same model under the same settings) and
their medians are made here too; what is flagged is rules.py's."""

import array
import calendar
import dataclasses
import math
import multiprocessing
import os
import re
import time
from typing import Dict, List, Optional, Tuple

import drovantis_records as records

from drovantis.figures import MAD_SCALE, mad_of, mean_of, median_of
from drovantis.settings import Settings

FILE_NAME_RE = re.compile(r"^(?P<node>.+)-p(?P<platform>[0-9]{1,6})-d(?P<device>[0-9]{1,6})\.jsonl$", re.ASCII)
DEVICE_NAME_RE = re.compile(r"(?P<node>.+):(?P<platform>[0-9]{1,6}):(?P<device>[0-9]{1,6})", re.ASCII)
REGION_SHARE = 0.8         # a slow region's mean is below this share of the device's median (rules.py)
PLAUSIBLE_SPEED = 1e9      # MiB/ms: no device writes faster; a figure above is no measurement
REPEAT_CLASSES = ((1, "1"), (9, "2-9"), (99, "10-99"), (None, "100+"))
KEEP = {
    "chunk": ("mib_start", "mib_end", "loop", "speed_mib_per_ms", "ok", "index", "fastest_launch_mib_per_ms"),
    "memory_test": ("loop", "index", "mib_start", "mib_end", "test", "ok", "mismatches", "transient",
                    "failing_bits"),
}


def text_of(value) -> str:
    """Text that can be printed and written as JSON: a file name's undecodable bytes become \\xNN."""
    text = "" if value is None else str(value)
    try:
        raw = text.encode("utf-8", "surrogateescape")      # a name's bytes as the folder holds them
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogatepass")
    return raw.decode("utf-8", "backslashreplace")


def show(text, limit=None) -> str:
    return records.printable(text_of(text), limit)


def finite_or_none(value: Optional[float]) -> Optional[float]:
    return value if value is not None and math.isfinite(value) else None


def natural_key(text: str):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"([0-9]{1,18})", text)]


def repeat_class(repeats: int) -> str:
    for top, name in REPEAT_CLASSES:
        if top is None or repeats <= top:
            return name
    return "?"


@dataclasses.dataclass
class Region:
    loop: int
    mib_start: int
    mib_end: int
    chunks: int
    ratio: float            # the region's mean over the device's median
    mads_below: Optional[float]   # how far below the median, in 1.4826 x the device's chunk MAD (None: MAD 0)
    # How far its chunks' fastest launches lie above their own speeds, on average (MiB/ms; None:
    # the record has no launch figures), and how many of that the region lies below the median.
    launch_spread: Optional[float] = None
    launch_spreads_below: Optional[float] = None


@dataclasses.dataclass
class Device:
    """What the report keeps of one record: a few numbers, never its lines."""
    path: Optional[str]
    node: str = "?"
    platform: Optional[int] = None
    device: Optional[int] = None
    name: Optional[str] = None
    platform_name: Optional[str] = None
    uuid: Optional[str] = None               # which card: the device line's, null when not offered
    pci: Optional[str] = None
    settings: Settings = dataclasses.field(default_factory=Settings)
    loops_asked: Optional[int] = None
    start_time: Optional[float] = None       # seconds since 1970, from the run line
    start_text: Optional[str] = None         # the run line's start_time as written
    status: Optional[str] = None             # the reader's: ended, cut off, problem, later format
    problem: Optional[str] = None
    torn: bool = False
    format_version: Optional[int] = None
    missing: bool = False
    unopened: bool = False
    chunks: int = 0
    measured: int = 0
    implausible: int = 0                      # chunk speeds above PLAUSIBLE_SPEED, taken as n/a
    mean: Optional[float] = None
    median: Optional[float] = None
    mad: Optional[float] = None               # of its chunks' speeds
    low: Optional[float] = None
    high: Optional[float] = None
    false_chunks: int = 0
    na_chunks: int = 0
    check_mismatches: int = 0
    regions: List[Region] = dataclasses.field(default_factory=list)      # set by the region rule
    # Where a chunk is slow: each chunk's loop, start, end, speed (NaN: n/a) and fastest launch.
    chunk_places: Optional[tuple] = None
    memory_faults: int = 0                    # mismatching words over every memory test
    transient_faults: int = 0
    bad_words: Optional[int] = None           # distinct bad words, where the end line counts them
    transient_words: Optional[int] = None     # ... of them right when read again
    fault_chunks: int = 0
    fault_tests: List[str] = dataclasses.field(default_factory=list)
    failing_bits: List[int] = dataclasses.field(default_factory=list)
    exit_status: Optional[int] = None
    reason: Optional[str] = None
    ended_by: Optional[str] = None
    signal: Optional[str] = None
    where: Optional[str] = None
    loops_done: Optional[int] = None
    drift: Optional[float] = None
    degraded: Optional[bool] = None
    wall_time_ns: Optional[float] = None
    # Set by the judgement.
    ratio: Optional[float] = None             # mean over the group's median
    peak_share: Optional[float] = None
    flags: list = dataclasses.field(default_factory=list)      # rules.Flag
    trend: Optional[dict] = None              # with a history: its last runs' line (history.Trend's figures)
    notes: List[str] = dataclasses.field(default_factory=list)
    # With the page: every chunk's index, place, loop, speed (NaN: n/a), ok and faulty words,
    # one compact column each (a fleet of 10,000 devices has millions of chunks).
    chunk_columns: Optional[dict] = None

    @property
    def failed_checks(self) -> int:
        return self.false_chunks + self.check_mismatches

    @property
    def readable(self) -> bool:
        return not self.missing and self.status in (records.ENDED, records.CUT_OFF)

    @property
    def ended(self) -> bool:
        return self.status == records.ENDED

    @property
    def whole(self) -> bool:
        """Its figures are a finished run's: they may count in a group's median."""
        return self.ended and self.ended_by in (None, "completed", "time_limit")

    def place(self) -> Tuple[str, int, int]:
        return (self.node, -1 if self.platform is None else self.platform, -1 if self.device is None else self.device)

    def label(self, text=None) -> str:
        """The device's one name, NODE:P:D, as every output gives it."""
        return "%s:%s:%s" % ((text or show)(self.node, 40), "?" if self.platform is None else self.platform,
                             "?" if self.device is None else self.device)

    def record_name(self) -> str:
        return "-" if self.path is None else os.path.basename(text_of(self.path))

    def group(self) -> Optional[tuple]:
        return None if self.name is None or not self.readable else (self.name,) + self.settings.key()


def device_name(text: str) -> Optional[Tuple[str, int, int]]:
    """NODE:P:D, or a record file's name (NODE-pP-dD.jsonl, with or without its folder)."""
    match = DEVICE_NAME_RE.fullmatch(text) or FILE_NAME_RE.match(os.path.basename(text))
    if match is None:
        return None
    return match.group("node"), int(match.group("platform")), int(match.group("device"))


def epoch(text: str) -> Optional[float]:
    try:
        return float(calendar.timegm(time.strptime(text.split(".")[0].rstrip("Z") + "Z", "%Y-%m-%dT%H:%M:%SZ")))
    except (ValueError, OverflowError):
        return None


def read_device(path: str, max_bytes: int, columns: bool = False) -> Device:
    """One record, read once; problems become the device's, never an exception. With
    `columns`, its chunks are kept too (Device.chunk_columns); a device with a chunk below
    REGION_SHARE of its median keeps their places for the region rule (Device.chunk_places)."""
    found = Device(path)
    chunk_faults = {}
    named = FILE_NAME_RE.match(os.path.basename(path))
    selected = None
    platform_names = {}
    options = {}
    shape = None
    faulty_chunks = set()
    tests = set()
    bits = [0] * 32
    # A record's chunk lines (all but a few of its lines) come as columns of the fields kept.
    reader = records.Records(path, max_bytes=max_bytes, keep=KEEP, gather=("chunk",))
    try:
        for item in reader:
            kind = item["record"]
            if kind == "memory_test":
                if item["mismatches"] or not item["ok"]:
                    found.memory_faults += item["mismatches"]
                    found.transient_faults += item["transient"]
                    faulty_chunks.add((item["loop"], item["index"]))
                    where = (item["loop"], item["index"])
                    chunk_faults[where] = chunk_faults.get(where, 0) + item["mismatches"]
                    tests.add(item["test"])
                    for bit, count in enumerate(item["failing_bits"][:32]):
                        bits[bit] += count
            elif kind == "check":
                if item["mismatches"] or item["read_status"] is not None or not item["ok"]:
                    found.check_mismatches += 1
            elif kind == "device":
                if item["selected"]:
                    selected = item
            elif kind == "build":
                shape = next((k.get("shape") for k in item.get("kernels") or ()
                              if isinstance(k, dict) and k.get("role") == "operation"), None)
            elif kind == "platform":
                platform_names[item["index"]] = item["name"]
            elif kind == "run":
                found.node = item["host"]
                options = item["options"]
                found.start_text = item["start_time"]
                found.start_time = epoch(item["start_time"])
            elif kind == "end":
                found.exit_status = item["exit_status"]
                found.reason = item["reason"]
                found.ended_by = item.get("ended_by")
                found.signal = item.get("signal")
                found.where = item.get("where")
                found.loops_done = item.get("loops_done")
                found.drift = item.get("drift")
                found.degraded = item.get("degraded")
                found.wall_time_ns = item["wall_time_ns"]
                found.bad_words = item.get("memory_fault_words")
                found.transient_words = item.get("transient_fault_words")
                if item.get("memory_faults"):
                    # The end's count covers every check; the lines may be fewer (a cut list).
                    found.memory_faults = max(found.memory_faults, item["memory_faults"])
                    found.fault_chunks = max(found.fault_chunks, item.get("memory_fault_chunks", 0))
    except Exception as error:  # a reader's bug must still leave a row, not a traceback
        found.status, found.problem = records.PROBLEM, "cannot be read: %s" % show(error, 200)
        reader.close()
    else:
        found.status = reader.status
        found.problem = None if reader.problem is None else str(reader.problem)
        found.torn = reader.torn
        # Nothing of the file could be read (a link, a FIFO, too large, not opened): not a record at all.
        found.unopened = (reader.problem is not None and reader.problem.line is None and reader.lines == 0
                          and reader.format_version is None and not reader.problem.reason.startswith("holds no"))
    found.format_version = reader.format_version
    if reader.later_run_line is not None:
        host = reader.later_run_line.get("host")
        found.node = host if isinstance(host, str) else found.node

    # The chunks' speeds and checks; their places only where they are needed (a slow region, the page).
    chunks = reader.gathered("chunk", ("speed_mib_per_ms", "ok"))
    speeds = measured = chunks["speed_mib_per_ms"]
    if None in speeds or (speeds and max(speeds) > PLAUSIBLE_SPEED):     # n/a chunks are NaN from here on
        found.implausible = sum(1 for s in speeds if s is not None and s > PLAUSIBLE_SPEED)
        speeds = [math.nan if s is None or s > PLAUSIBLE_SPEED else s for s in speeds]
        measured = [s for s in speeds if s == s]
    found.false_chunks = chunks["ok"].count(False)

    if options:
        ecc = None if selected is None else selected.get("ecc")
        found.settings = Settings(options["writes"], options["size_mib"], options["clock"], options["check"],
                                  repeat_class(options["repeats"]), options.get("operation", "write"),
                                  shape if isinstance(shape, str) else None, ecc if isinstance(ecc, bool) else None)
        found.loops_asked = options.get("loops")
    found.chunks = len(speeds)
    found.measured = len(measured)
    found.na_chunks = found.chunks - found.measured
    if measured:
        found.mean = mean_of(measured)
        found.median = median_of(measured)
        found.low, found.high = min(measured), max(measured)
    # Most devices have no slow chunk, and no slow region to look for.
    slow_chunks = bool(measured) and found.median > 0 and found.low < REGION_SHARE * found.median
    if slow_chunks or columns:
        places = reader.gathered("chunk", ("loop", "mib_start", "mib_end", "fastest_launch_mib_per_ms"))
        loops, starts, ends = places["loop"], places["mib_start"], places["mib_end"]
        if None in loops:           # a record before loops had none: its chunks are of loop 1
            loops = [1 if value is None else value for value in loops]
    if slow_chunks:
        found.mad = mad_of(measured, found.median)
        found.chunk_places = (loops, starts, ends, speeds, places["fastest_launch_mib_per_ms"])
    # Sums of counts the reader takes (each at most MAX_COUNT) stay within what an int64 holds.
    found.memory_faults = min(found.memory_faults, records.MAX_COUNT)
    found.transient_faults = min(found.transient_faults, records.MAX_COUNT)
    found.fault_chunks = max(found.fault_chunks, len(faulty_chunks))
    found.fault_tests = sorted(tests)
    found.failing_bits = [bit for bit, count in enumerate(bits) if count]

    # The device's place: the device line it selected, else the file name, else the options.
    if selected is not None:
        found.platform, found.device, found.name = selected["platform_index"], selected["index"], selected["name"]
        found.uuid, found.pci = selected.get("uuid"), selected.get("pci")
        found.platform_name = platform_names.get(found.platform)
    elif named:
        found.platform, found.device = int(named.group("platform")), int(named.group("device"))
    else:
        for attribute in ("platform", "device"):
            value = options.get(attribute)
            if isinstance(value, int) and value >= 0:
                setattr(found, attribute, value)
    if found.node == "?" and named:
        found.node = named.group("node")
    if columns:
        indices = reader.gathered("chunk", ("index",))["index"]
        found.chunk_columns = {
            "index": array.array("q", indices), "mib_start": array.array("q", starts),
            "mib_end": array.array("q", ends), "loop": array.array("q", loops), "speed": array.array("d", speeds),
            "ok": chunks["ok"],
            "faults": array.array("q", (min(chunk_faults.get(key, 0), records.MAX_COUNT)
                                        for key in zip(loops, indices)))}
    return found


def _read_one(job):
    return read_device(*job)


def read_all(files: List[str], max_bytes: int, jobs: int, columns: bool = False) -> List[Device]:
    work = [(path, max_bytes, columns) for path in files]
    if jobs <= 1 or len(files) < 64:
        return [read_device(*job) for job in work]
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        return pool.map(_read_one, work, chunksize=16)


class UsageError(Exception):
    pass


def record_files(paths: List[str]) -> List[str]:
    files = []
    for path in paths:
        if os.path.isdir(path):
            try:
                names = sorted(entry.name for entry in os.scandir(path) if entry.name.endswith(".jsonl"))
            except OSError as error:
                raise UsageError("cannot list %s: %s" % (show(path), error.strerror))
            files += [os.path.join(path, name) for name in names]
        elif os.path.lexists(path):
            files.append(path)          # the reader refuses links and what is not a regular file
        else:
            raise UsageError("no such file or folder: %s" % show(path))
    return files


def expected_devices(devices: List[Device], nodes: List[str], per_node: int) -> List[Device]:
    """Rows for the devices that --devices-per-node expects and no record names."""
    known = sorted({(d.platform, d.device) for d in devices if d.platform is not None and d.device is not None})
    places = known[:per_node]
    while len(places) < per_node:
        platform, device = places[-1] if places else (0, -1)
        places.append((platform, device + 1))
    have = {(d.node, d.platform, d.device) for d in devices}
    return [Device(None, node=node, platform=platform, device=device, missing=True)
            for node in nodes for platform, device in places if (node, platform, device) not in have]


@dataclasses.dataclass
class Group:
    """Peers: one model under the same settings, and the median of their finished runs."""
    name: str
    settings: Settings
    means: List[float]
    median: float
    mad: float
    devices: int = 0
    flagged: int = 0

    def slow_below(self, share: float, mads: float) -> float:
        return min(share * self.median, self.median - mads * MAD_SCALE * self.mad)

    def title(self) -> str:
        return "%s [%s]" % (show(self.name, 80), self.settings.text())


def make_groups(devices: List[Device]) -> Dict[tuple, Group]:
    """A group's median is taken over its finished runs, one vote per device."""
    pools: Dict[tuple, List[float]] = {}
    counted = set()
    for d in devices:
        key = d.group()
        if key is not None and d.whole and d.mean is not None and (key, d.place()) not in counted:
            counted.add((key, d.place()))       # a second record of a device does not vote twice
            pools.setdefault(key, []).append(d.mean)
    groups = {}
    for key, means in pools.items():
        median = median_of(means)
        groups[key] = Group(key[0], Settings.from_key(key[1:]), means, median, mad_of(means, median))
    return groups


def figure(value: Optional[float]) -> str:
    if value is None or not math.isfinite(value):
        return "-" if value is None else "n/a"
    # Two decimals, and three significant digits for a device slower than 1 MiB/ms.
    return "%.2f" % value if abs(value) >= 1 or value == 0 else "%.3g" % value
