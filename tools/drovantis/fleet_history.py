"""The fleet's devices as the history's runs, and the history's verdicts as the fleet's flags.

history.py takes plain values and knows nothing of the fleet model; this is the one place
that turns a Device into a history.Run and a history.Flag into a rules.Flag."""

import multiprocessing
from typing import Dict, List, Optional, Sequence

import drovantis_records as records
from drovantis import history, rules
from drovantis.fleet import Device, Group


def settings_key(d: Device) -> str:
    """The settings a run is compared under, as the history stores them."""
    return d.settings.history_key()


def ending(d: Device) -> Optional[str]:
    if d.status == records.CUT_OFF:
        return "cut_off"
    if d.ended:
        return d.ended_by or "completed"
    return None


def identity_of(d: Device):
    return history.identity(d.uuid, d.pci, d.node, d.platform_name, d.name, d.platform, d.device)


def run_of(d: Device, digest: bytes) -> history.Run:
    key, weak = identity_of(d)
    return history.Run(
        identity=key, weak=weak, host=d.node, platform=d.platform, device=d.device, model=d.name,
        settings=settings_key(d), start_time=d.start_time, mean=d.mean, median=d.median, min=d.low,
        slow_regions=len(d.regions), faults=d.memory_faults, exit_status=d.exit_status, ended=ending(d),
        path=d.path, content_hash=digest)


def _digest(path: str) -> Optional[bytes]:
    try:
        return history.content_hash(path)
    except OSError:
        return None


def content_hashes(paths: Sequence[str], jobs: int) -> List[Optional[bytes]]:
    """Each file's hash (None when it cannot be read again), in `jobs` processes."""
    if jobs <= 1 or len(paths) < 64:
        return [_digest(p) for p in paths]
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        return pool.map(_digest, paths, chunksize=32)


def judge(devices: List[Device], groups: Dict[tuple, Group], past: history.History, share: float, mads: float,
          min_runs: int, written_at: float, jobs: int) -> int:
    """Stores this report's readable records, then flags each device against its own earlier
    runs (own_history, faults_before, moved) and notes the ones too new to judge; returns
    the runs stored. A record stored by an earlier report is judged again, never stored twice."""
    kept = [d for d in devices if d.readable and d.path is not None]
    digests = content_hashes([d.path for d in kept], jobs)
    pairs = [(d, run_of(d, digest)) for d, digest in zip(kept, digests) if digest is not None]
    _, stored = past.store([run for _, run in pairs], written_at)
    for (d, run), verdict in zip(pairs, past.judge_all([run for _, run in pairs], share, mads, min_runs)):
        if verdict.flags and not d.flags and d.group() in groups:
            groups[d.group()].flagged += 1
        d.flags += [rules.Flag(f.kind, f.text, dict(f.numbers, identity=run.identity, weak_identity=run.weak))
                    for f in verdict.flags]
        d.notes += verdict.notes
        if verdict.trend is not None:
            t = verdict.trend
            d.trend = {"percent_per_week": t.percent_per_week, "runs": t.runs, "p": t.p,
                       "slope_mib_per_ms_per_week": t.slope, "level": t.level, "drop": t.drop, "noise": t.noise,
                       "declining": t.declining, "fall": None if t.fall is None else {
                           "runs": t.fall.runs, "mean": t.fall.mean, "before": t.fall.before,
                           "level": t.fall.level, "percent": t.fall.percent}}
    return stored
