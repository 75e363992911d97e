"""The text report: one row per record, then each group's line and the count of flagged."""

from typing import Dict, List, Optional

import drovantis_records as records
from drovantis.fleet import Device, Group, figure, show

HEADER = ["node", "p", "d", "device", "settings", "chunks", "mean", "min", "max", "ratio", "peak",
          "failed", "n/a", "faults", "exit", "ended", "started", "record", "flags"]
NUMERIC = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}


def ended_text(d: Device) -> str:
    if d.missing:
        return "missing"
    if d.status == records.CUT_OFF:
        return "cut off"
    if not d.ended:
        return "?"
    return {"signal": "signal", "timeout": "timeout", "time_limit": "time limit"}.get(d.ended_by, "yes")


def row(d: Device) -> List[str]:
    counted = d.readable
    return [
        show(d.node, 40), "?" if d.platform is None else str(d.platform), "?" if d.device is None else str(d.device),
        show(d.name, 52) if d.name is not None else "-",
        d.settings.short() if counted and d.settings.chunk_mib else "-",
        str(d.chunks) if counted else "-",
        figure(d.mean), figure(d.low), figure(d.high),
        "-" if d.ratio is None else "%.2f" % d.ratio,
        "-" if d.peak_share is None else "%.0f%%" % (100 * d.peak_share),
        str(d.failed_checks) if counted else "-", str(d.na_chunks) if counted else "-",
        str(d.memory_faults) if counted else "-",
        "-" if d.exit_status is None else str(d.exit_status),
        ended_text(d),
        show(d.start_text, 24) if d.start_text else "-",
        show(d.record_name(), 48),
        "; ".join([f.text for f in d.flags] + d.notes) or "ok",
    ]


def table(devices: List[Device]) -> str:
    rows = [row(d) for d in devices]
    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(len(HEADER))]
    out = []
    for cells in [HEADER] + rows:
        out.append("  ".join(cell.rjust(widths[i]) if i in NUMERIC else cell.ljust(widths[i])
                             for i, cell in enumerate(cells)).rstrip())
    return "\n".join(out)


def report(devices: List[Device], groups: Dict[tuple, Group], share: float, mads: float,
           counted: Optional[List[Device]] = None) -> str:
    """The rows of `devices` (all, or the flagged), and the groups and counts of `counted` (all)."""
    counted = devices if counted is None else counted
    lines = [table(devices) if devices else "no device flagged", ""]
    for _, group in sorted(groups.items()):
        lines.append("%s: median %s MiB/ms, MAD %s, of %d finished run%s; slow below %s" % (
            group.title(), figure(group.median), figure(group.mad), len(group.means),
            "" if len(group.means) == 1 else "s", figure(group.slow_below(share, mads))))
    flagged = sum(1 for d in counted if d.flags)
    lines.append("%d device%s, %d flagged" % (len(counted), "" if len(counted) == 1 else "s", flagged))
    return "\n".join(lines)
