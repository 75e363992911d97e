"""The text report: one row per record, then each group's line and the count of flagged.

By default it fits 80 columns (with node names and figures of usual lengths): a row holds the
device's place and its main figures; under it, its model where the table holds several, and
its flags on lines of their own; every line of text is wrapped. --wide gives one row per record with every column and the flags at its end."""

import textwrap
from typing import Dict, List, Optional

import drovantis_records as records
from drovantis.fleet import Device, Group, figure, show

HEADER = ["node", "p", "d", "device", "settings", "chunks", "mean", "min", "max", "ratio", "peak",
          "failed", "n/a", "bad words", "exit", "ended", "started", "record", "flags"]
NUMERIC = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}
# The narrow table's columns, by their names in HEADER; the place is NODE:P:D.
NARROW = ["device", "chunks", "mean", "ratio", "failed", "n/a", "bad words", "exit", "ended"]
NARROW_NUMERIC = {1, 2, 3, 4, 5, 6, 7}
WIDTH = 80


def ended_text(d: Device) -> str:
    if d.missing:
        return "missing"
    if d.status == records.CUT_OFF:
        return "cut off"
    if not d.ended:
        return "?"
    return {"signal": "signal", "timeout": "timeout", "time_limit": "time limit"}.get(d.ended_by, "yes")


def bad_words(d: Device) -> int:
    """The count the memory fault flag gives first: distinct bad words where the record counts
    them, mismatching words over every test for an older record."""
    return d.memory_faults if d.bad_words is None else d.bad_words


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
        str(bad_words(d)) if counted else "-",
        "-" if d.exit_status is None else str(d.exit_status),
        ended_text(d),
        show(d.start_text, 24) if d.start_text else "-",
        show(d.record_name(), 48),
        "; ".join([f.text for f in d.flags] + d.notes) or "ok",
    ]


def aligned(rows: List[List[str]], numeric: set) -> List[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.rjust(widths[i]) if i in numeric else cell.ljust(widths[i])
                      for i, cell in enumerate(cells)).rstrip() for cells in rows]


def wrapped(text: str, indent: str) -> List[str]:
    return textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=indent + "  ",
                         break_long_words=False, break_on_hyphens=False)


def table(devices: List[Device], wide: bool = False) -> str:
    rows = [row(d) for d in devices]
    if wide:
        return "\n".join(aligned([HEADER] + rows, NUMERIC))
    columns = [HEADER.index(name) for name in NARROW]
    narrow = [[":".join(cells[:3])] + [cells[i] for i in columns[1:]] for cells in rows]
    out = []
    several = len({d.name for d in devices if d.name is not None}) > 1
    for d, cells, line in zip(devices, rows, aligned([NARROW] + narrow, NARROW_NUMERIC)[1:]):
        out.append(line)
        # Under the row: its model where the table holds several, and its record where the
        # file has a name of its own (the place names it otherwise).
        named = [cells[3]] if several and d.name is not None else []
        if d.path is not None and cells[17] != "%s-p%s-d%s.jsonl" % tuple(cells[:3]):
            named.append("record " + cells[17])
        for text in ([", ".join(named)] if named else []) + [f.text for f in d.flags] + d.notes:
            out.extend(wrapped(text, "  "))
    return "\n".join(aligned([NARROW] + narrow, NARROW_NUMERIC)[:1] + out)


def report(devices: List[Device], groups: Dict[tuple, Group], share: float, mads: float,
           counted: Optional[List[Device]] = None, wide: bool = False) -> str:
    """The rows of `devices` (all, or the flagged), and the groups and counts of `counted` (all)."""
    counted = devices if counted is None else counted
    lines = [table(devices, wide) if devices else "no device flagged", ""]
    for _, group in sorted(groups.items()):
        text = "%s: median %s MiB/ms, MAD %s, of %d finished run%s; slow below %s" % (
            group.title(), figure(group.median), figure(group.mad), len(group.means),
            "" if len(group.means) == 1 else "s", figure(group.slow_below(share, mads)))
        lines.extend([text] if wide else wrapped(text, ""))
    flagged = sum(1 for d in counted if d.flags)
    lines.append("%d device%s, %d flagged" % (len(counted), "" if len(counted) == 1 else "s", flagged))
    return "\n".join(lines)
