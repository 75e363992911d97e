"""Each device's own history, in one SQLite file: every record's figures, kept across reports.

A site runs the same checks every week; a card that loses a little each month stays within
its peers for a long time, but not within its own earlier runs. This module stores one row
per record (never twice: a record is known by the hash of its content) and one per report,
and judges a run against the earlier runs of the same device under the same settings.

It takes plain values (Run), so it does not depend on how the fleet report reads records:

    identity(uuid, pci, host, platform_name, device_name, platform, index) -> (key, weak)
    content_hash(path) -> bytes
    History.open(path, create=True)      refuses a file of another schema version, unchanged
    history.store(runs, written_at)      one transaction: the report's row and the new runs
    history.judge_all(runs, share, mads, min_runs) -> [Verdict]   flags and notes, one
                                         query for the whole report (judge(run, ...): one run)
    history.trend(identity) -> [Run]     oldest first
    history.identities_at(host, platform, device) -> [identity]   the latest first
    own_judgement(run, earlier, share, mads, min_runs)   the own-median rule, on values
                                         (earlier: past_of() tuples, oldest first)

The file is in WAL mode: readers never wait for a writer, and two reports writing at once
take turns (BEGIN IMMEDIATE, with a long busy timeout) instead of failing or losing a run.
PRAGMA user_version is the schema's version; MIGRATIONS holds the steps up to this one.
"""

import dataclasses
import datetime
import hashlib
import json
import math
import operator
import os
import sqlite3
import time
import urllib.parse
from typing import Dict, List, Optional, Sequence, Tuple

from drovantis import files
from drovantis.figures import MAD_SCALE, mad_of, mann_kendall, median_of, theil_sen

BUSY_SECONDS = 600.0        # how long a report waits for another one writing the same history
COUNTED_ENDINGS = ("completed", "time_limit")   # runs whose mean is a whole run's
WEEK_SECONDS = 7 * 86400
# The trend rule (trend_judgement) flags a device declining when either of two tests holds
# over its counted runs under the same settings; bench/fleet/run_history_bench.py --rules
# chose them and their constants on synthetic histories:
# - its slope: its last TREND_RUNS runs fall (a Mann-Kendall chance of at most TREND_P that
#   noise falls as much), and their Theil-Sen line's last value lies more than TREND_NOISES
#   noises below where it stood: the median of its runs before them (at least
#   TREND_BASE_RUNS), or the line's first value;
# - its level: the mean of its last m runs (m up to FALL_RUNS) lies more than FALL_NOISES
#   noises below the median of all its runs before them (at least FALL_BASE_RUNS), counting
#   the error of both (a step, or a decline too slow for 8 runs to show as a slope).
# Both by more than TREND_FLOOR of that level too (a card steadier than its noise can tell is
# not declining for a fall of a percent). A noise measured from few runs is often too small,
# so each margin is widened by (1 + TREND_WIDEN / sqrt(runs it was measured from)). Judged from
# TREND_MIN_RUNS runs: the noise of fewer is no measure of it.
TREND_RUNS, TREND_P, TREND_NOISES, TREND_MIN_RUNS, TREND_BASE_RUNS = 8, 0.01, 3.25, 12, 4
TREND_FLOOR = 0.03
TREND_WIDEN = 1.5
FALL_RUNS, FALL_NOISES, FALL_BASE_RUNS = 16, 4.25, 16
MEDIAN_ERROR = 1.57         # a median of n normal figures varies as 1.57 / n of their variance

# The schema, step by step: MIGRATIONS[n] takes a history of version n to n + 1. A new file
# (version 0, no tables) runs them all; a newer version than len(MIGRATIONS) is refused.
MIGRATIONS: Sequence[Sequence[str]] = (
    (
        # Texts that repeat over many runs (hosts, models, settings, folders) are stored once.
        "CREATE TABLE texts (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE)",
        "CREATE TABLE devices (id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE,"
        " weak INTEGER NOT NULL)",
        "CREATE TABLE reports (id INTEGER PRIMARY KEY, written_at REAL NOT NULL,"
        " records INTEGER NOT NULL, stored INTEGER NOT NULL)",
        "CREATE TABLE runs (id INTEGER PRIMARY KEY,"
        " content_hash BLOB NOT NULL UNIQUE,"
        " report INTEGER NOT NULL REFERENCES reports (id),"
        " device INTEGER NOT NULL REFERENCES devices (id),"
        " host INTEGER NOT NULL REFERENCES texts (id),"
        " platform_index INTEGER, device_index INTEGER,"
        " model INTEGER REFERENCES texts (id),"
        " settings INTEGER NOT NULL REFERENCES texts (id),"
        " start_time REAL,"
        " mean REAL, median REAL, min REAL,"
        " slow_regions INTEGER NOT NULL, faults INTEGER NOT NULL,"
        " exit_status INTEGER, ended TEXT,"
        " folder INTEGER REFERENCES texts (id), file TEXT)",
        "CREATE INDEX runs_of_device ON runs (device, start_time)",
    ),
)
VERSION = len(MIGRATIONS)
TABLES = ("devices", "reports", "runs", "texts")


# SQLite's own files beside a history: judged with it (files.check_kept) before SQLite makes them.
COMPANIONS = ("-journal", "-wal", "-shm")


class HistoryError(Exception):
    """A history that cannot be opened, read or written; str() says why."""


def _foreign(path: str, version: int, names: Sequence[str]) -> Optional[str]:
    """Why an SQLite file of this user_version and these schema names is not a history this
    program may use (another program's tables are not ours), or None."""
    if version > VERSION:
        return ("%s: a history of schema version %d; this drovantis-fleet knows versions up to "
                "%d (a newer drovantis-fleet wrote it): left as it is" % (path, version, VERSION))
    if version < 0:
        return "%s: schema version %d is none of drovantis-fleet's: left as it is" % (path, version)
    tables = sorted(n for n in names if not n.startswith("sqlite_"))
    if version == 0 and tables:
        return ("%s: an SQLite file of other tables (%s), not a drovantis history; left as it is"
                % (path, ", ".join(tables[:4])))
    missing = sorted(set(TABLES) - set(tables)) if version > 0 else []
    if missing:
        return ("%s: an SQLite file of user_version %d without a history's tables (no %s), not a drovantis "
                "history; left as it is" % (path, version, ", ".join(missing)))
    return None


def _look_before(path: str) -> None:
    """Refuses a foreign or newer file before anything is written to it: read as an immutable
    file (no lock, no journal, nothing made beside it). A file that cannot be read so (a
    writer's checkpoint halfway, say) is judged again inside the first transaction."""
    try:
        look = sqlite3.connect("file:%s?mode=ro&immutable=1" % urllib.parse.quote(os.path.abspath(path)), uri=True)
    except sqlite3.Error as error:
        raise HistoryError("%s: cannot open: %s" % (path, error))
    try:
        version = look.execute("PRAGMA user_version").fetchone()[0]
        names = [row[0] for row in look.execute("SELECT name FROM sqlite_master")]
    except sqlite3.DatabaseError as error:
        if getattr(error, "sqlite_errorcode", None) == 26:          # SQLITE_NOTADB
            raise HistoryError("%s: not a history drovantis-fleet can use: %s" % (path, error))
        return
    finally:
        look.close()
    reason = _foreign(path, version, names)
    if reason is not None:
        raise HistoryError(reason)


@dataclasses.dataclass
class Run:
    """One record as the history keeps it."""
    identity: str
    weak: bool
    host: str
    platform: Optional[int]
    device: Optional[int]
    model: Optional[str]
    settings: str                      # the settings group's key, as text
    start_time: Optional[float]        # seconds since 1970
    mean: Optional[float]
    median: Optional[float]
    min: Optional[float]
    slow_regions: int
    faults: int                        # mismatching words found by its memory tests
    exit_status: Optional[int]
    ended: Optional[str]               # completed, time_limit, signal, timeout, cut_off; None unknown
    path: Optional[str]
    content_hash: bytes

    def place(self) -> str:
        return place_text(self.host, self.platform, self.device)

    @property
    def counted(self) -> bool:
        """Its mean may count in its own median."""
        return self.mean is not None and math.isfinite(self.mean) and self.ended in COUNTED_ENDINGS


@dataclasses.dataclass
class Flag:
    kind: str                          # own_history, declining, faults_before, moved
    text: str
    numbers: Dict[str, object] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Verdict:
    flags: List[Flag] = dataclasses.field(default_factory=list)
    notes: List[str] = dataclasses.field(default_factory=list)
    own_median: Optional[float] = None       # of its earlier counted runs, when judged
    own_mad: Optional[float] = None
    earlier: int = 0                         # earlier counted runs under its settings
    trend: Optional["Trend"] = None          # over its last runs, when judged


@dataclasses.dataclass
class Fall:
    """A device's last runs against the runs before them: how far their mean lies below."""
    runs: int                          # its last runs
    mean: float                        # their mean (MiB/ms)
    before: int                        # the runs before them
    level: float                       # their median
    noise: float                       # the noise the fall was judged by, widened

    @property
    def percent(self) -> float:
        return 100.0 * (self.level - self.mean) / self.level if self.level > 0 else 0.0


@dataclasses.dataclass
class Trend:
    """A device's recent runs as a line: its slope and how sure the fall is; and the largest
    fall of its last runs below the runs before them, when one is beyond its noise."""
    runs: int
    first: float                       # the first and the last run's start times
    last: float
    slope: float                       # MiB/ms a week, the Theil-Sen line's
    intercept: float                   # the line's value at `first`
    p: float                           # Mann-Kendall: the chance of so steady a fall in noise
    level: float                       # where it stood: the median before the runs, or the line's start
    noise: float                       # its spread from run to run (MiB/ms, as a standard deviation)
    widen: float = 1.0                 # how much wider its margin is for a noise measured from few runs
    fall: Optional[Fall] = None

    @property
    def percent_per_week(self) -> float:
        return 100.0 * self.slope / self.level if self.level > 0 else 0.0

    def at(self, seconds: float) -> float:
        return self.intercept + self.slope * (seconds - self.first) / WEEK_SECONDS

    @property
    def drop(self) -> float:
        """How far the line's last value lies below where the device stood (MiB/ms)."""
        return self.level - self.at(self.last)

    @property
    def falling(self) -> bool:
        """Its slope test: the last runs fall steadily, and their line ends far enough down."""
        return (self.slope < 0 and self.p <= TREND_P and self.drop > TREND_NOISES * self.noise * self.widen
                and self.drop > TREND_FLOOR * self.level)

    @property
    def declining(self) -> bool:
        return self.falling or self.fall is not None


def identity(uuid: Optional[str], pci: Optional[str], host: str, platform_name: Optional[str],
             device_name: Optional[str], platform: Optional[int], index: Optional[int]) -> Tuple[str, bool]:
    """Which card a record is of: its UUID; else its PCI address on its host; else its host,
    platform and device names and indices, which move with the card's neighbours (weak)."""
    if uuid:
        return uuid, False
    if pci:
        return "%s/%s" % (host, pci), False
    return "%s/%s/%s/%s:%s" % (host, platform_name or "?", device_name or "?",
                               "?" if platform is None else platform, "?" if index is None else index), True


def content_hash(path: str) -> bytes:
    with open(path, "rb") as stream:
        return hashlib.file_digest(stream, "sha256").digest()


def day(seconds: Optional[float]) -> str:
    if seconds is None:
        return "?"
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d")


# What judging a later run needs of an earlier one: a plain tuple in this order (a long
# history is hundreds of thousands of them), as judge_all reads them and past_of() makes them.
START, HOST, PLATFORM, DEVICE, SETTINGS, MEAN, ENDED, FAULTS = range(8)
Past = Tuple[Optional[float], str, Optional[int], Optional[int], str, Optional[float], Optional[str], int]


def past_of(run: Run) -> Past:
    return (run.start_time, run.host, run.platform, run.device, run.settings, run.mean, run.ended, run.faults)


def place_text(host: str, platform: Optional[int], device: Optional[int]) -> str:
    return "%s:%s:%s" % (host, "?" if platform is None else platform, "?" if device is None else device)


def own_judgement(run: Run, earlier: Sequence[Past], share: float, mads: float, min_runs: int) -> Verdict:
    """The run against its device's earlier runs (oldest first, any settings: only its own
    count for the median). Flags own_history, declining, faults_before and moved; a note when it has
    too few. A record stored before is no earlier run of itself: it has its start time."""
    verdict = Verdict()
    if run.start_time is None:
        verdict.notes.append("not judged against its own history: no start time")
        return verdict
    began = run.start_time
    earlier = [e for e in earlier if e[START] is not None and e[START] < began]

    faulty = [e for e in earlier if e[FAULTS] > 0]
    if faulty:
        words = sum(e[FAULTS] for e in faulty)
        first, last = day(faulty[0][START]), day(faulty[-1][START])
        verdict.flags.append(Flag(
            "faults_before", "faults before: %d mismatching word%s in %d earlier run%s, first %s, last %s" % (
                words, "" if words == 1 else "s", len(faulty), "" if len(faulty) == 1 else "s", first, last),
            {"runs": len(faulty), "words": words, "first": first, "last": last}))

    if earlier and not run.weak:
        last = earlier[-1]
        if (last[HOST], last[PLATFORM], last[DEVICE]) != (run.host, run.platform, run.device):
            before = place_text(last[HOST], last[PLATFORM], last[DEVICE])
            verdict.flags.append(Flag(
                "moved", "moved: %s on %s, now %s" % (before, day(last[START]), run.place()),
                {"from": before, "to": run.place(), "seen": day(last[START])}))

    settings = run.settings
    own = [e for e in earlier if e[SETTINGS] == settings and e[ENDED] in COUNTED_ENDINGS and e[MEAN] is not None
           and math.isfinite(e[MEAN])]
    verdict.earlier = len(own)
    verdict.trend, declining = trend_judgement(run, own)
    _own_median(verdict, run, own, share, mads, min_runs)
    verdict.flags += declining
    return verdict


def _own_median(verdict: Verdict, run: Run, own: Sequence[Past], share: float, mads: float, min_runs: int) -> None:
    """The own-median rule: the run's mean against the median of its earlier counted runs."""
    if not run.counted:
        return
    if len(own) < min_runs:
        verdict.notes.append("not judged against its own history: %d earlier run%s under these settings "
                             "(%d needed)" % (len(own), "" if len(own) == 1 else "s", min_runs))
        return
    means = [e[MEAN] for e in own]
    median = median_of(means)
    mad = mad_of(means, median)
    verdict.own_median, verdict.own_mad = median, mad
    if median > 0 and run.mean < share * median and median - run.mean > mads * MAD_SCALE * mad:
        ratio = run.mean / median
        since = day(own[0][START])
        verdict.flags.append(Flag(
            "own_history", "slower than its own history: %.2f of its median over %d earlier runs since %s"
            % (ratio, len(own), since),
            {"mean": run.mean, "ratio": ratio, "own_median": median, "own_mad": mad, "runs": len(own),
             "since": since, "share": share, "mads": mads}))


def trimmed_spread(values: Sequence[float], centre: float) -> float:
    """The standard deviation of the values about `centre`, leaving out those more than 3 of
    its robust estimates (1.4826 x MAD) away: nearly as exact as the standard deviation on
    normal noise, and a step or an outlier does not move it."""
    rough = 3 * MAD_SCALE * mad_of(values, centre)
    kept = [v - centre for v in values if abs(v - centre) <= rough] or [v - centre for v in values]
    # Cut at 3 standard deviations, a normal spread loses 1.4% of its deviation.
    return math.sqrt(math.fsum(d * d for d in kept) / len(kept)) / 0.9865


def fall_of(means: Sequence[float], noise: float) -> Optional[Fall]:
    """The fall of the last runs that lies furthest beyond its margin below the runs before
    them, or None when none does. `noise` is the run-to-run noise, already widened."""
    found, beyond, total = None, 1.0, 0.0
    for runs in range(1, min(FALL_RUNS, len(means) - FALL_BASE_RUNS) + 1):
        total += means[-runs]
        before = means[:-runs]
        level = median_of(before)
        spread = max(noise, trimmed_spread(before, level) * (1 + TREND_WIDEN / math.sqrt(len(before))))
        drop = level - total / runs
        margin = FALL_NOISES * spread * math.sqrt(1 / runs + MEDIAN_ERROR / len(before))
        if drop > TREND_FLOOR * level and drop > margin and drop / margin > beyond:
            found, beyond = Fall(runs, total / runs, len(before), level, spread), drop / margin
    return found


def trend_of(times: Sequence[float], means: Sequence[float]) -> Optional[Trend]:
    """The trend of a device's counted runs (oldest first, the judged run last), or None
    when there are too few to judge one."""
    if len(means) < max(TREND_RUNS, TREND_MIN_RUNS, 2):
        return None
    xs = [(t - times[-TREND_RUNS]) / WEEK_SECONDS for t in times[-TREND_RUNS:]]
    ys = means[-TREND_RUNS:]
    if xs[-1] <= xs[0]:
        return None
    slope, intercept = theil_sen(xs, ys)
    _, p = mann_kendall(ys)
    before = means[:-TREND_RUNS]
    level = median_of(before) if len(before) >= TREND_BASE_RUNS else intercept
    # Its noise: the spread of its run-to-run changes (which a slow decline hardly moves and a
    # step only once), or of the runs about their line, whichever is wider.
    changes = [b - a for a, b in zip(means, means[1:])]
    residuals = [y - (intercept + slope * x) for x, y in zip(xs, ys)]
    changing = trimmed_spread(changes, median_of(changes)) / math.sqrt(2)
    noise = max(changing, MAD_SCALE * mad_of(residuals, median_of(residuals)))
    fall = fall_of(means, changing * (1 + TREND_WIDEN / math.sqrt(len(changes))))
    return Trend(TREND_RUNS, times[-TREND_RUNS], times[-1], slope, intercept, p, level, noise,
                 1 + TREND_WIDEN / math.sqrt(len(changes)), fall)


def trend_judgement(run: Run, own: Sequence[Past]) -> Tuple[Optional[Trend], List[Flag]]:
    """The trend rule: a run whose device's last runs under its settings (`own`: the earlier
    counted ones, oldest first) fall steadily, or lie below the runs before them, by more than
    its noise."""
    if not run.counted:
        return None, []
    trend = trend_of([e[START] for e in own] + [run.start_time], [e[MEAN] for e in own] + [run.mean])
    if trend is None or not trend.declining:
        return trend, []
    numbers = {"percent_per_week": trend.percent_per_week, "runs": trend.runs, "p": trend.p,
               "slope_mib_per_ms_per_week": trend.slope, "level": trend.level, "drop": trend.drop,
               "noise": trend.noise, "p_limit": TREND_P, "noises": TREND_NOISES, "floor": TREND_FLOOR}
    fall = trend.fall
    if fall is not None:
        numbers.update({"fall_runs": fall.runs, "fall_percent": fall.percent, "fall_before": fall.before,
                        "fall_level": fall.level, "fall_noises": FALL_NOISES})
    if trend.falling:
        text = "declining: %.2g%% a week over %d runs (p %.2g)" % (trend.percent_per_week, trend.runs, trend.p)
    else:
        text = "declining: its last %s %.1f%% below the median of the %d before them" % (
            "run" if fall.runs == 1 else "%d runs" % fall.runs, fall.percent, fall.before)
    return trend, [Flag("declining", text, numbers)]


def _split(path: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
    if path is None:
        return None, None
    return os.path.dirname(path), os.path.basename(path)


class History:
    def __init__(self, connection: sqlite3.Connection, path: str):
        self._db = connection
        self.path = path
        self._texts: Dict[str, int] = {}
        self._devices: Dict[str, int] = {}

    @classmethod
    def open(cls, path: str, create: bool = True) -> "History":
        """Opens (or creates) a history and brings it to this version; a newer or foreign
        file is refused as it is, and so is a file that is not safe to keep one in
        (files.check_kept: a link, a device, a FIFO, a file or folder others may write to),
        before SQLite opens it or makes its journal beside it."""
        if not create and not os.path.lexists(path):
            raise HistoryError("%s: no such history" % path)
        try:
            kept = files.check_kept(path, create, COMPANIONS)
        except files.Refused as refused:
            raise HistoryError(str(refused))
        if kept.st_size > 0:
            _look_before(path)
        try:
            connection = sqlite3.connect("file:%s?mode=rw" % urllib.parse.quote(os.path.abspath(path)), uri=True,
                                         timeout=BUSY_SECONDS, isolation_level=None)
        except sqlite3.Error as error:
            raise HistoryError("%s: cannot open: %s" % (path, error))
        try:
            now = os.lstat(path)
        except OSError:
            now = None
        if now is None or (now.st_dev, now.st_ino) != (kept.st_dev, kept.st_ino):
            connection.close()
            raise HistoryError("%s: replaced while it was opened; not used as a history" % path)
        history = cls(connection, path)
        deadline = time.monotonic() + BUSY_SECONDS
        try:
            while True:
                try:
                    history._prepare()
                    break
                except sqlite3.OperationalError as error:
                    # Switching a new file to WAL fails at once, without the busy timeout,
                    # while another report holds it: try again as the timeout would.
                    if "locked" not in str(error) or time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        except sqlite3.OperationalError as error:      # locked past the timeout, a read-only folder, ...
            connection.close()
            raise HistoryError("%s: cannot open: %s" % (path, error))
        except sqlite3.DatabaseError as error:
            connection.close()
            raise HistoryError("%s: not a history drovantis-fleet can use: %s" % (path, error))
        except HistoryError:
            connection.close()
            raise
        return history

    def _prepare(self) -> None:
        db = self._db
        # Read first: a file of another version must be refused before anything is written to
        # it. One read transaction, so that another report's migration is seen whole or not at all.
        db.execute("BEGIN")
        try:
            self._check(db.execute("PRAGMA user_version").fetchone()[0])
        finally:
            db.execute("COMMIT")
        if db.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
            mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
            if mode.lower() != "wal":
                raise HistoryError("%s: cannot use write-ahead logging (journal mode %s)" % (self.path, mode))
        db.execute("PRAGMA synchronous=NORMAL")
        db.execute("PRAGMA cache_size=-65536")      # KiB: the hashes' index of a long history stays in memory
        db.execute("PRAGMA foreign_keys=ON")
        if db.execute("PRAGMA user_version").fetchone()[0] == VERSION:
            return
        db.execute("BEGIN IMMEDIATE")
        try:
            version = db.execute("PRAGMA user_version").fetchone()[0]   # another report may have migrated it
            self._check(version)
            for step in MIGRATIONS[version:]:
                for statement in step:
                    db.execute(statement)
            db.execute("PRAGMA user_version=%d" % VERSION)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def _check(self, version: int) -> None:
        """Inside a transaction: the file is a history of a version this program knows, or
        an empty one (see _foreign)."""
        names = [row[0] for row in self._db.execute("SELECT name FROM sqlite_master")]
        reason = _foreign(self.path, version, names)
        if reason is not None:
            raise HistoryError(reason)

    def close(self) -> None:
        self._db.close()

    def __enter__(self) -> "History":
        return self

    def __exit__(self, *_) -> None:
        self.close()

    def _text(self, text: Optional[str]) -> Optional[int]:
        if text is None:
            return None
        found = self._texts.get(text)
        if found is None:
            self._db.execute("INSERT OR IGNORE INTO texts (text) VALUES (?)", (text,))
            found = self._db.execute("SELECT id FROM texts WHERE text = ?", (text,)).fetchone()[0]
            self._texts[text] = found
        return found

    def _device(self, run: Run) -> int:
        found = self._devices.get(run.identity)
        if found is None:
            self._db.execute("INSERT OR IGNORE INTO devices (identity, weak) VALUES (?, ?)",
                             (run.identity, int(run.weak)))
            found = self._db.execute("SELECT id FROM devices WHERE identity = ?", (run.identity,)).fetchone()[0]
            self._devices[run.identity] = found
        return found

    def store(self, runs: Sequence[Run], written_at: float) -> Tuple[int, int]:
        """Stores the report's row and every run not stored before, in one transaction;
        returns (the report's id, the runs stored)."""
        db = self._db
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                # Ids cached by an earlier transaction stay valid: rows are never deleted.
                report = db.execute("INSERT INTO reports (written_at, records, stored) VALUES (?, ?, 0)",
                                    (written_at, len(runs))).lastrowid
                rows = []
                for run in runs:
                    folder, name = _split(run.path)
                    rows.append((run.content_hash, report, self._device(run), self._text(run.host), run.platform,
                                 run.device, self._text(run.model), self._text(run.settings), run.start_time,
                                 run.mean, run.median, run.min, run.slow_regions, run.faults, run.exit_status,
                                 run.ended, self._text(folder), name))
                before = db.total_changes
                db.executemany("INSERT OR IGNORE INTO runs (content_hash, report, device, host, platform_index,"
                               " device_index, model, settings, start_time, mean, median, min, slow_regions,"
                               " faults, exit_status, ended, folder, file)"
                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
                stored = db.total_changes - before
                db.execute("UPDATE reports SET stored = ? WHERE id = ?", (stored, report))
                db.execute("COMMIT")
            except BaseException:
                db.execute("ROLLBACK")
                # Ids handed out inside the transaction went with it.
                self._texts.clear()
                self._devices.clear()
                raise
        except sqlite3.Error as error:
            raise HistoryError("%s: cannot store the runs: %s" % (self.path, error))
        return report, stored

    _SELECT = ("SELECT d.identity, d.weak, h.text, r.platform_index, r.device_index, m.text, s.text, r.start_time,"
               " r.mean, r.median, r.min, r.slow_regions, r.faults, r.exit_status, r.ended, f.text, r.file,"
               " r.content_hash FROM runs r JOIN devices d ON d.id = r.device JOIN texts h ON h.id = r.host"
               " JOIN texts s ON s.id = r.settings LEFT JOIN texts m ON m.id = r.model"
               " LEFT JOIN texts f ON f.id = r.folder")

    @staticmethod
    def _run(row) -> Run:
        folder, name = row[15], row[16]
        path = None if name is None else (os.path.join(folder, name) if folder else name)
        return Run(row[0], bool(row[1]), row[2], row[3], row[4], row[5], row[6], row[7], row[8], row[9], row[10],
                   row[11], row[12], row[13], row[14], path, bytes(row[17]))

    def judge(self, run: Run, share: float, mads: float, min_runs: int) -> Verdict:
        return self.judge_all([run], share, mads, min_runs)[0]

    def judge_all(self, runs: Sequence[Run], share: float, mads: float, min_runs: int) -> List[Verdict]:
        """Each run against its device's earlier runs, read in one query over the history."""
        try:
            ids = dict(self._db.execute("SELECT identity, id FROM devices"))
            wanted = json.dumps(sorted({ids[r.identity] for r in runs if r.identity in ids}))
            pasts: Dict[int, List[Past]] = {}
            device = None
            for row in self._db.execute(
                    "SELECT r.device, r.start_time, h.text, r.platform_index, r.device_index, s.text, r.mean,"
                    " r.ended, r.faults FROM json_each(?) w JOIN runs r ON r.device = w.value"
                    " JOIN texts h ON h.id = r.host JOIN texts s ON s.id = r.settings"
                    " WHERE r.start_time IS NOT NULL", (wanted,)):
                if row[0] != device:
                    device = row[0]
                    found = pasts.setdefault(device, [])
                found.append(row[1:])
            # Read through the index of (device, start time) they are in order already, which
            # SQLite does not promise: a sort of sorted rows costs little.
            for found in pasts.values():
                found.sort(key=operator.itemgetter(START))
        except sqlite3.Error as error:
            raise HistoryError("%s: cannot read: %s" % (self.path, error))
        return [own_judgement(run, pasts.get(ids.get(run.identity), ()), share, mads, min_runs) for run in runs]

    def trend(self, identity: str) -> List[Run]:
        try:
            return [self._run(row) for row in self._db.execute(
                self._SELECT + " WHERE d.identity = ? ORDER BY r.start_time IS NULL, r.start_time, r.id",
                (identity,))]
        except sqlite3.Error as error:
            raise HistoryError("%s: cannot read: %s" % (self.path, error))

    def identities_at(self, host: str, platform: int, device: int) -> List[str]:
        """The devices seen at a place, the latest first."""
        try:
            rows = self._db.execute(
                "SELECT d.identity FROM runs r JOIN devices d ON d.id = r.device JOIN texts h ON h.id = r.host"
                " WHERE h.text = ? AND r.platform_index = ? AND r.device_index = ?"
                " GROUP BY d.identity ORDER BY max(r.start_time) DESC", (host, platform, device)).fetchall()
        except sqlite3.Error as error:
            raise HistoryError("%s: cannot read: %s" % (self.path, error))
        return [row[0] for row in rows]

    def counts(self) -> Tuple[int, int]:
        """(runs, reports) stored."""
        return (self._db.execute("SELECT count(*) FROM runs").fetchone()[0],
                self._db.execute("SELECT count(*) FROM reports").fetchone()[0])
