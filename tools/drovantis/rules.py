"""Why the fleet report flags a device: the rules over one report's devices.

Each rule looks at one device (and, where it needs them, its group, the settings of the
report and the limits) and returns the flags it raises: a Flag holds the kind, the numbers
behind it and the text the table shows. judge() runs every rule over every device in the
order the table lists flags. The kinds, and what each means to the page, the charts and
the metrics, are kinds.py's; the history's rules (own_history, declining, faults_before,
moved) are history.py's, on plain values."""

import dataclasses
import os
from typing import Dict, List, Optional, Sequence

import drovantis_records as records
from drovantis.figures import MAD_SCALE, mean_of
from drovantis.fleet import PLAUSIBLE_SPEED, REGION_SHARE, Device, Group, Region, figure, finite_or_none, make_groups, show
from drovantis.kinds import BY_NAME, NAMES as KINDS  # noqa: F401 (the kinds, as callers have imported them)
from drovantis.limits import Limit

SHOWN_REGIONS = 3


def launch_spread(speeds: Sequence[float], fastest: Sequence[Optional[float]]) -> Optional[float]:
    """How far chunks' fastest launches lie above their own speeds (a speed is the mean of its
    launches), on average over the chunks that have both; None when none has."""
    gaps = [max(0.0, f - s) for s, f in zip(speeds, fastest) if f is not None and s == s]
    return mean_of(gaps) if gaps else None


def slow_regions(loops: List[int], starts: List[int], ends: List[int], speeds: List[float],
                 median: float, mad: float, mads: float, min_chunks: int,
                 fastest: Optional[Sequence[Optional[float]]] = None) -> List[Region]:
    """Runs of consecutive chunks of one loop that stand out from the device's own spread (each
    below its median by more than `mads` x 1.4826 x its chunk MAD), kept when the run's mean
    is below REGION_SHARE of the median and more than that many MADs below it, and, where the
    record has each chunk's fastest launch, further below the median than the run's own
    launches spread (launch_spread()): a run whose launches reach back to the median on
    their own is noise of the launches, not slow memory."""
    spread = mads * MAD_SCALE * mad
    chunk_line = median - spread
    found = []
    run: List[int] = []

    def close():
        if len(run) >= min_chunks:
            mean = mean_of([speeds[i] for i in run])
            launches = None if fastest is None else launch_spread([speeds[i] for i in run],
                                                                  [fastest[i] for i in run])
            if (mean < REGION_SHARE * median and median - mean > spread
                    and (launches is None or median - mean > launches)):
                below = (median - mean) / (MAD_SCALE * mad) if mad > 0 else None
                found.append(Region(loops[run[0]], starts[run[0]], ends[run[-1]], len(run), mean / median,
                                    finite_or_none(below), launches,
                                    None if not launches else finite_or_none((median - mean) / launches)))
        run.clear()

    for i in range(len(speeds)):
        if run and (loops[i] != loops[run[-1]] or starts[i] != ends[run[-1]]):
            close()
        if speeds[i] == speeds[i] and speeds[i] < chunk_line:   # n/a (NaN here) breaks a run
            run.append(i)
        else:
            close()
    close()
    return found


@dataclasses.dataclass
class Flag:
    kind: str
    text: str
    numbers: Dict[str, object] = dataclasses.field(default_factory=dict)

    def __post_init__(self):
        if self.kind not in BY_NAME:
            raise ValueError("a flag of no kind in kinds.py: %r" % self.kind)

    def as_json(self) -> dict:
        return dict({"kind": self.kind}, **self.numbers, text=self.text)


@dataclasses.dataclass
class Judgement:
    """What a rule may look at beside the device."""
    groups: Dict[tuple, Group]
    share: float
    mads: float
    limits: List[Limit]
    first_file: Dict[tuple, str] = dataclasses.field(default_factory=dict)


def missing(d: Device, _: Judgement) -> List[Flag]:
    return [Flag("missing", "no record")] if d.missing else []


def unreadable(d: Device, _: Judgement) -> List[Flag]:
    if d.status in (records.LATER_FORMAT, records.PROBLEM):
        return [Flag("unreadable", "%s: %s" % (show(os.path.basename(d.path)), show(d.problem)),
                     {"record_status": d.status, "problem": d.problem})]
    return []


def duplicate(d: Device, j: Judgement) -> List[Flag]:
    """A second record of one device under the same settings in one run's folder; the same
    device in two folders is two runs."""
    key = d.group()
    if key is None or d.platform is None:
        return []
    place = (key, d.place(), os.path.dirname(d.path))
    first = j.first_file.setdefault(place, d.path)
    if first == d.path:
        return []
    return [Flag("duplicate", "a second record of this device with the same settings (first: %s)"
                 % show(os.path.basename(first)), {"first": os.path.basename(first)})]


def cut_off(d: Device, _: Judgement) -> List[Flag]:
    if d.status != records.CUT_OFF:
        return []
    return [Flag("cut_off", "cut off inside its last line" if d.torn else "cut off: no end line", {"torn": d.torn})]


def _where(d: Device) -> str:
    return " (%s)" % show(d.where, 80) if d.where else ""


def interrupted(d: Device, _: Judgement) -> List[Flag]:
    if not d.ended or d.ended_by != "signal":
        return []
    return [Flag("interrupted", "interrupted by %s%s: its figures are partial" % (show(d.signal or "a signal", 12),
                                                                                    _where(d)),
                 {"signal": d.signal, "where": d.where})]


def timed_out(d: Device, _: Judgement) -> List[Flag]:
    if not d.ended or d.ended_by != "timeout":
        return []
    return [Flag("timed_out", "timed out: the watchdog ended it%s" % _where(d), {"where": d.where})]


def exit_status(d: Device, _: Judgement) -> List[Flag]:
    """The run's own status: 3 a memory fault, 2 a failed measurement, any other but a signal's."""
    if not d.ended:
        return []
    reason = ": " + show(d.reason, 200) if d.reason else ""
    numbers = {"exit_status": d.exit_status, "reason": d.reason}
    if d.exit_status == 3:
        return [Flag("exit_status", "exit status 3 (memory fault)%s" % reason, numbers)]
    if d.exit_status == 2:
        return [Flag("failed_measurement", "exit status 2 (failed measurement)%s" % reason, numbers)]
    if d.exit_status != 0 and d.ended_by != "signal":
        return [Flag("exit_status", "exit status %s%s" % (d.exit_status, reason), numbers)]
    return []


def degraded(d: Device, _: Judgement) -> List[Flag]:
    if not d.ended or not d.degraded:
        return []
    return [Flag("degraded", "degraded: its last loop ran at %s of its first"
                 % ("?" if d.drift is None else "%.2f" % d.drift), {"drift": d.drift})]


def memory_fault(d: Device, _: Judgement) -> List[Flag]:
    if not (d.memory_faults or d.fault_chunks or d.bad_words):
        return []
    tests = "; tests " + ", ".join(show(t, 24) for t in d.fault_tests) if d.fault_tests else ""
    bits = "; bits " + ",".join(str(b) for b in d.failing_bits) if d.failing_bits else ""
    numbers = {"words": d.memory_faults, "chunks": d.fault_chunks, "transient": d.transient_faults,
               "tests": d.fault_tests, "bits": d.failing_bits}
    if d.bad_words is None:
        # An older record counts a word once per test that saw it.
        return [Flag("memory_fault", "memory fault: %d mismatching word%s in %d chunk%s%s%s%s" % (
            d.memory_faults, "" if d.memory_faults == 1 else "s", d.fault_chunks, "" if d.fault_chunks == 1 else "s",
            " (%d transient)" % d.transient_faults if d.transient_faults else "", tests, bits), numbers)]
    transient = d.transient_words or 0
    # All transient only with a transient word and none persistent (0 of 0 is neither).
    kind_of = ("all transient" if 0 < transient == d.bad_words else
               "%d transient" % transient if transient else "all persistent")
    numbers.update(bad_words=d.bad_words, transient_words=transient)
    return [Flag("memory_fault", "memory fault: %d bad word%s in %d chunk%s (read wrong %d time%s, %s)%s%s" % (
        d.bad_words, "" if d.bad_words == 1 else "s", d.fault_chunks, "" if d.fault_chunks == 1 else "s",
        d.memory_faults, "" if d.memory_faults == 1 else "s", kind_of, tests, bits), numbers)]


def failed_checks(d: Device, _: Judgement) -> List[Flag]:
    if not d.failed_checks:
        return []
    return [Flag("failed_checks", "%d failed check%s" % (d.failed_checks, "" if d.failed_checks == 1 else "s"),
                 {"count": d.failed_checks})]


def na_chunks(d: Device, _: Judgement) -> List[Flag]:
    if not d.na_chunks:
        return []
    return [Flag("na_chunks", "%d n/a chunk%s" % (d.na_chunks, "" if d.na_chunks == 1 else "s"),
                 {"count": d.na_chunks})]


def region_text(region, loops: bool) -> str:
    return "slow region %d-%d MiB%s at %.2f of the device's median%s" % (
        region.mib_start, region.mib_end, " in loop %d" % region.loop if loops else "", region.ratio,
        "" if region.mads_below is None else ", %.1f MADs below it" % region.mads_below)


def slow_region(d: Device, j: Judgement) -> List[Flag]:
    """slow_regions() found them (judge()): below REGION_SHARE of the device's median, beyond its spread
    of chunks and beyond the spread of the region's own launches where the record has it."""
    if not d.regions:
        return []
    loops = len({r.loop for r in d.regions}) > 1 or (d.loops_done or 1) > 1
    flags = [Flag("slow_region", region_text(r, loops), {
        "loop": r.loop, "mib_start": r.mib_start, "mib_end": r.mib_end, "chunks": r.chunks,
        "ratio_to_device_median": r.ratio, "mads_below": r.mads_below, "share": REGION_SHARE, "mads": j.mads,
        "device_median": d.median, "device_mad": d.mad, "launch_spread_mib_per_ms": r.launch_spread,
        "launch_spreads_below": r.launch_spreads_below}) for r in d.regions[:SHOWN_REGIONS]]
    if len(d.regions) > SHOWN_REGIONS:
        flags[-1].text += "; %d more slow regions" % (len(d.regions) - SHOWN_REGIONS)
        flags[-1].numbers["more"] = len(d.regions) - SHOWN_REGIONS
    return flags


def slow(d: Device, j: Judgement) -> List[Flag]:
    """Below --share of its group's median and more than --mads x 1.4826 x the group's MAD under it."""
    group = j.groups.get(d.group())
    if group is None or d.mean is None:
        return []
    limit = group.median - j.mads * MAD_SCALE * group.mad
    if not (d.mean < j.share * group.median and d.mean < limit):
        return []
    return [Flag("slow", "slow: mean %s is %.2f of its group's median %s (below %g of it and %g MADs under it)"
                 % (figure(d.mean), d.ratio if d.ratio is not None else 0.0, figure(group.median), j.share, j.mads),
                 {"mean": d.mean, "share": d.ratio, "group_median": group.median, "group_mad": group.mad,
                  "slow_below": group.slow_below(j.share, j.mads), "share_limit": j.share, "mads": j.mads})]


def implausible(d: Device, _: Judgement) -> List[Flag]:
    if not d.implausible:
        return []
    return [Flag("suspect_figure", "%d chunk speed%s above %g MiB/ms, beyond any device: taken as n/a"
                 % (d.implausible, "" if d.implausible == 1 else "s", PLAUSIBLE_SPEED),
                 {"chunks": d.implausible, "limit": PLAUSIBLE_SPEED})]


def _limit(d: Device, j: Judgement) -> Optional[Limit]:
    if d.mean is None:
        return None
    return next((entry for entry in j.limits if entry.matches(d)), None)


def suspect_figure(d: Device, j: Judgement) -> List[Flag]:
    entry = _limit(d, j)
    if entry is None or entry.peak is None or d.high is None or d.high <= entry.peak:
        return []
    return [Flag("suspect_figure", "suspect figure: %s MiB/ms is above the rated peak %s of %s "
                 "(compression or a broken timer?)" % (figure(d.high), figure(entry.peak), entry.text()),
                 {"max": d.high, "peak": entry.peak, "limit": entry.text()})]


def below_floor(d: Device, j: Judgement) -> List[Flag]:
    entry = _limit(d, j)
    if entry is None or entry.floor is None or d.mean >= entry.floor:
        return []
    return [Flag("below_floor", "below the floor: mean %s under %s for %s"
                 % (figure(d.mean), figure(entry.floor), entry.text()),
                 {"mean": d.mean, "floor": entry.floor, "limit": entry.text()})]


# In the order the table lists a device's flags; a missing or later-format record has no other.
RULES = (unreadable, duplicate, cut_off, interrupted, timed_out, exit_status, degraded, memory_fault,
         failed_checks, implausible, na_chunks, slow_region, slow, suspect_figure, below_floor)


def find_regions(d: Device, mads: float, min_chunks: int) -> None:
    """The device's slow regions, from the places of its chunks that read_device kept."""
    if d.chunk_places is not None:
        loops, starts, ends, speeds, fastest = d.chunk_places
        d.regions = slow_regions(loops, starts, ends, speeds, d.median, d.mad, mads, min_chunks, fastest)


def judge(devices: List[Device], share: float, mads: float, limits: List[Limit],
          region_chunks: int = 2) -> Dict[tuple, Group]:
    """Sets every device's slow regions (of at least `region_chunks` chunks), ratio, peak
    share, flags and notes; returns the groups."""
    for d in devices:
        find_regions(d, mads, region_chunks)
    groups = make_groups(devices)
    j = Judgement(groups, share, mads, limits)
    for d in devices:
        if d.missing:
            d.flags = missing(d, j)
            continue
        group = groups.get(d.group())
        if group is not None and d.mean is not None:
            group.devices += 1
            if group.median > 0:
                d.ratio = finite_or_none(d.mean / group.median)
        entry = _limit(d, j)
        if entry is not None and entry.peak is not None:
            d.peak_share = finite_or_none(d.mean / entry.peak)
        if d.status == records.LATER_FORMAT:
            d.flags = unreadable(d, j)
            continue
        if d.ended and d.ended_by == "time_limit":
            d.notes.append("ended by its time limit after %s loop%s" % (
                "?" if d.loops_done is None else d.loops_done, "" if d.loops_done == 1 else "s"))
        for rule in RULES:
            d.flags += rule(d, j)
        if group is not None and d.flags:
            group.flagged += 1
    return groups
