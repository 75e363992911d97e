"""The --json object: every device with its figures and structured flags, every group."""

import dataclasses
import math
from typing import Dict, List, Optional

from drovantis import kinds
from drovantis.fleet import Device, Group, text_of


# A region as the device's entry lists it (its flag gives its launches' spread too).
REGION_FIELDS = ("loop", "mib_start", "mib_end", "chunks", "ratio", "mads_below")


def clean(value):
    """JSON output holds only finite numbers."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: clean(v) for k, v in value.items()}
    if isinstance(value, list):
        return [clean(v) for v in value]
    return value


def device_entry(d: Device) -> dict:
    entry = {
        "node": d.node, "platform": d.platform, "device": d.device, "label": d.label(lambda text, _: text_of(text)), "name": d.name,
        "file": None if d.path is None else text_of(d.path),
        "start_time": d.start_text,
        "settings": dataclasses.asdict(d.settings) if d.readable else None,
        "chunks": d.chunks if d.readable else None,
        "speed_mean_mib_per_ms": d.mean, "speed_median_mib_per_ms": d.median,
        "speed_min_mib_per_ms": d.low, "speed_max_mib_per_ms": d.high,
        "ratio_to_group_median": d.ratio, "share_of_peak": d.peak_share,
        "failed_checks": d.failed_checks if d.readable else None,
        "na_chunks": d.na_chunks if d.readable else None,
        "slow_regions": [{name: getattr(r, name) for name in REGION_FIELDS} for r in d.regions],
        "memory_faults": d.memory_faults, "memory_fault_chunks": d.fault_chunks,
        "transient_faults": d.transient_faults, "fault_tests": d.fault_tests, "failing_bits": d.failing_bits,
        "exit_status": d.exit_status, "ended": d.ended, "ended_by": d.ended_by, "signal": d.signal,
        "where": d.where, "loops_done": d.loops_done, "drift": d.drift, "degraded": d.degraded,
        "missing": d.missing, "record_status": d.status, "record_format_version": d.format_version,
        "flags": [f.as_json() for f in d.flags], "notes": d.notes,
    }
    if d.trend is not None:          # judged by its history's trend (--history)
        entry["trend"] = d.trend
    return entry


def page_report(devices: List[Device], groups: Dict[tuple, Group], share: float, mads: float) -> dict:
    """What the page is given: the --json object, with each device's chunks and group key."""
    whole = report(devices, groups, share, mads)
    keys = {key: number for number, key in enumerate(sorted(groups))}
    for group, key in zip(whole["groups"], sorted(groups)):
        group["key"] = keys[key]
    for entry, d in zip(whole["devices"], devices):
        entry["group"] = keys.get(d.group()) if d.group() in groups else None
        if d.chunk_columns is not None:
            entry["chunks"] = d.chunk_columns
    return whole


def report(devices: List[Device], groups: Dict[tuple, Group], share: float, mads: float,
           counted: Optional[List[Device]] = None) -> dict:
    """`devices` listed (all, or the flagged); the count and the verdict of `counted` (all)."""
    counted = devices if counted is None else counted
    flagged = sum(1 for d in counted if d.flags)
    return clean({
        "tool": "drovantis-fleet", "format_version": 1, "share": share, "mads": mads,
        "devices": [device_entry(d) for d in devices],
        "groups": [{
            "name": g.name, "settings": dataclasses.asdict(g.settings), "devices": g.devices,
            "finished_runs": len(g.means),
            "median_mib_per_ms": g.median, "mad_mib_per_ms": g.mad,
            "slow_below_mib_per_ms": g.slow_below(share, mads), "flagged": g.flagged,
        } for _, g in sorted(groups.items())],
        "flagged": flagged,
        "devices_counted": len(counted),
        "ok": flagged == 0 and bool(counted),
        # What each kind of flag means to a reader (kinds.py): the page ranks and colours by it.
        "kinds": kinds.as_json(),
    })
