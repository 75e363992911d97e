"""The node exporter's textfile format: one series per device and figure, the newest run's.

A device (its node, platform, index, model and settings) measured more than once is exported
by its latest record (by the run's start time), so a later faulty run is never hidden by an
earlier clean one."""

import math
import os
import time
from typing import List, Optional

from drovantis.fleet import Device, show
from drovantis import kinds

BYTES_PER_SECOND = 2 ** 20 * 1000      # one MiB per ms; Prometheus wants base units


def _writes(figure):
    """The figure for a run of the write operation only: today's write_ names keep meaning writes."""
    return lambda d: figure(d) if d.settings.operation == "write" else None


def _speed(value: Optional[float]) -> Optional[float]:
    return None if value is None else value * BYTES_PER_SECOND


# Every operation's speed is under the drovantis_speed_ names, whose series always carry the
# operation; the write_ names are the same figures of write runs, as they always were.
METRICS = [
    ("drovantis_write_speed_mean_bytes_per_second", "Mean chunk write speed of the device.",
     _writes(lambda d: _speed(d.mean))),
    ("drovantis_write_speed_min_bytes_per_second", "Slowest chunk write speed of the device.",
     _writes(lambda d: _speed(d.low))),
    ("drovantis_speed_mean_bytes_per_second", "Mean chunk speed of the device in its operation.",
     lambda d: _speed(d.mean)),
    ("drovantis_speed_min_bytes_per_second", "Slowest chunk speed of the device in its operation.",
     lambda d: _speed(d.low)),
    ("drovantis_chunks_failed", "Chunks whose check failed or that have no speed.",
     lambda d: d.failed_checks + d.na_chunks if d.readable else None),
    ("drovantis_memory_faults", "Mismatching words the memory tests found.",
     lambda d: d.memory_faults if d.readable else None),
    ("drovantis_exit_status", "Exit status of the device's drovantis run.",
     lambda d: d.exit_status),
    ("drovantis_flagged", "1 when drovantis-fleet flags the device, else 0.",
     lambda d: 1 if d.flags else 0),
    ("drovantis_run_start_time_seconds", "Start of the device's run, seconds since 1970.",
     lambda d: d.start_time),
    ("drovantis_run_duration_seconds", "Wall time of the device's run in seconds.",
     lambda d: None if d.wall_time_ns is None else d.wall_time_ns / 1e9),
    ("drovantis_ratio_to_group_median", "The device's mean chunk speed over its group's median.",
     lambda d: d.ratio),
    ("drovantis_drift", "The last loop's mean over the first's (runs of more than one loop).",
     lambda d: d.drift if (d.loops_done or 0) > 1 else None),
    ("drovantis_trend_percent_per_week", "The slope of the device's last runs, percent of its speed a week "
     "(with a history).", lambda d: None if d.trend is None else d.trend["percent_per_week"]),
]


def _label_value(text) -> str:
    return show(text, 200).replace("\\", "\\\\").replace('"', '\\"')


def _labels(d: Device) -> dict:
    labels = {"node": d.node, "platform": "" if d.platform is None else str(d.platform),
              "device": "" if d.device is None else str(d.device), "model": d.name or "",
              **d.settings.labels()}
    if d.settings.operation != "write":
        labels["operation"] = d.settings.operation
    if d.path is not None:
        labels["file"] = os.path.basename(d.path)
    return labels


def _operation_labels(d: Device) -> dict:
    labels = _labels(d)
    labels.setdefault("operation", d.settings.operation)
    return labels


def _series(labels: dict) -> str:
    return ",".join('%s="%s"' % (k, _label_value(v)) for k, v in labels.items())


def _sample(number) -> Optional[str]:
    if isinstance(number, bool) or number is None:
        return None
    if isinstance(number, float):
        return repr(number) if math.isfinite(number) else None
    return str(number)


def newest(devices: List[Device]) -> List[Device]:
    """Each device's latest record; the list's order otherwise kept."""
    latest = {}
    for d in devices:
        key = _series({k: v for k, v in _labels(d).items() if k != "file"})
        when = (d.start_time if d.start_time is not None else -math.inf, d.path or "")
        if key not in latest or when >= latest[key][0]:
            latest[key] = (when, d)
    chosen = {id(d) for _, d in latest.values()}
    return [d for d in devices if id(d) in chosen]


def prometheus_text(devices: List[Device], now: Optional[float] = None) -> str:
    exported = newest(devices)
    lines = []
    for name, help_text, get in METRICS:
        lines.append("# HELP %s %s" % (name, help_text))
        lines.append("# TYPE %s gauge" % name)
        for d in exported:
            sample = _sample(get(d))
            if sample is not None:
                labels = _operation_labels(d) if name.startswith("drovantis_speed_") else _labels(d)
                lines.append("%s{%s} %s" % (name, _series(labels), sample))
    lines.append("# HELP drovantis_flag 1 for each kind of flag drovantis-fleet raises on the device.")
    lines.append("# TYPE drovantis_flag gauge")
    for d in exported:
        for kind in sorted({f.kind for f in d.flags if kinds.BY_NAME[f.kind].exported}, key=kinds.order):
            lines.append("drovantis_flag{%s} 1" % _series(dict(_labels(d), kind=kind)))
    lines.append("# HELP drovantis_report_time_seconds When drovantis-fleet wrote this file, seconds since 1970.")
    lines.append("# TYPE drovantis_report_time_seconds gauge")
    lines.append("drovantis_report_time_seconds %r" % float(time.time() if now is None else now))
    return "\n".join(lines) + "\n"
