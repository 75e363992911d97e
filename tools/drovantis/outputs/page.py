"""The fleet report as one self-contained HTML page: `write_page(path, report)`.

`report` is the dict that `drovantis-fleet --json` writes, and per device `chunks` (a list
of {index, mib_start, mib_end, loop, speed, ok, faults}, or the same as a dict of equal
lists) and, where the fleet gives it, `group` (the key of one of the report's groups).

The page is page.html beside this file with two things put in: the report's data, once, as
JSON in a <script type="application/json"> block, and a Content-Security-Policy that lets
the page run only its own inline script and style (by their hashes) and load nothing.
The page's script puts every record string into the page as text, never as markup, so a
device or node named like a tag shows as that name and runs nothing.

A fleet of 10,000 devices of 640 chunks is 6.4 million chunk speeds: each is kept as one
byte, its share of its device's fastest chunk in 254 steps (to within 0.2% of that speed),
so the page of such a fleet is about 15 MB and opens in a second; every figure in the table
and in the flags is the report's own.
"""

import base64
import hashlib
import itertools
import json
import os
import re
from typing import Any, Dict, List, Optional

from drovantis import files

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")
DATA_SLOT = "@FLEET_DATA@"
POLICY_SLOT = "@CONTENT_SECURITY_POLICY@"
# The byte of a chunk without a measured speed; 0..SPEED_STEPS is a share of the fastest.
NO_SPEED = 255
SPEED_STEPS = 254
# What the page reads of a chunk: a list of dicts of these, or a dict of these names' lists.
CHUNK_FIELDS = ("index", "mib_start", "mib_end", "loop", "speed", "ok", "faults")
# Characters that may end or confuse an HTML script block, written as JSON escapes; each can
# only stand inside a JSON string, where the escape means the same character.
_SCRIPT_SAFE = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}


def script_json(value: Any) -> str:
    """JSON text that can stand inside a <script> element whatever its strings hold."""
    # ensure_ascii writes U+2028, U+2029 and every other non-ASCII character as an escape.
    text = json.dumps(value, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return re.sub("[<>&]", lambda match: _SCRIPT_SAFE[match.group(0)], text)


def _block(template: str, tag: str, opening: str) -> str:
    """The text of the one element of the template that opens with `opening`."""
    start = template.index(opening) + len(opening)
    return template[start:template.index("</%s>" % tag, start)]


def _hash(text: str) -> str:
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")


def policy(template: str) -> str:
    """Nothing but the template's own script and style: no load, no other script, no form."""
    return ("default-src 'none'; script-src %s; style-src %s; img-src data:; base-uri 'none'; form-action 'none'"
            % (_hash(_block(template, "script", "<script>")), _hash(_block(template, "style", "<style>"))))


def _flag(flag: Any) -> List[Any]:
    """[kind, text, numbers] of a flag object, or of a flag that is only its text."""
    if isinstance(flag, dict):
        numbers = {k: v for k, v in flag.items() if k not in ("kind", "text") and v is not None}
        return [str(flag.get("kind") or "flag"), str(flag.get("text") or flag.get("kind") or ""), numbers]
    return ["flag", str(flag), {}]


def _columns(chunks: Any) -> Dict[str, list]:
    if isinstance(chunks, dict):
        count = len(chunks.get("index") or chunks.get("speed") or [])
        return {n: list(chunks.get(n) or [None] * count) for n in CHUNK_FIELDS}
    return {n: [c.get(n) for c in chunks] for n in CHUNK_FIELDS}


def _chunk_map(chunks: Any) -> Optional[dict]:
    """A device's chunks, packed: the speeds as bytes, the places only where they are irregular.
    Plain list operations throughout: a fleet of 10,000 has millions of chunks."""
    cols = _columns(chunks)
    speeds = cols["speed"]
    if not speeds:
        return None
    count = len(speeds)
    if None in speeds or sum(speeds) != sum(speeds):     # a chunk without a speed (None or NaN)
        speeds = [None if s is None or s != s else s for s in speeds]
        measured = [s for s in speeds if s is not None]
        top = max(measured) if measured else 0.0
        packed = bytes([NO_SPEED if s is None else int(s * SPEED_STEPS / top + 0.5) for s in speeds]) if top > 0 \
            else bytes([NO_SPEED]) * count
    else:
        top = max(speeds)
        scale = SPEED_STEPS / top if top > 0 else 0.0
        packed = bytes([int(s * scale + 0.5) for s in speeds])
    loop_of = cols["loop"]
    if None in loop_of:        # a record of one loop need not name it
        loop_of = [1 if loop is None else loop for loop in loop_of]
    if loop_of.count(loop_of[0]) == len(loop_of):
        loops = [[loop_of[0], len(loop_of)]]
    else:
        loops = [[loop, len(list(run))] for loop, run in itertools.groupby(loop_of)]
    oks, faults = cols["ok"], cols["faults"]
    out = {"n": count, "top": top, "q": base64.b64encode(packed).decode("ascii"), "loops": loops,
           "bad": [i for i, ok in enumerate(oks) if ok is False] if False in oks else [],
           "faults": [[i, f] for i, f in enumerate(faults) if isinstance(f, int) and f > 0] if any(faults) else []}
    starts, ends, indices = cols["mib_start"], cols["mib_end"], cols["index"]
    size = (ends[0] - starts[0]) if isinstance(starts[0], int) and isinstance(ends[0], int) else None
    if size is not None and size > 0 and len(loops) == 1 and indices == list(range(count)):
        # One loop's chunks counted from 0, each at its index's place: the size says it all.
        if starts == list(range(0, count * size, size)) and ends == list(range(size, (count + 1) * size, size)):
            out["size"] = size
            return out
    try:
        regular = (size is not None and size > 0 and starts == [i * size for i in indices]
                   and ends == [s + size for s in starts])
    except TypeError:          # an index or a place missing
        regular = False
    if regular:
        out["size"] = size
        # Each loop's chunks counted from 0 need no index of their own.
        if indices != [i for _, run in loops for i in range(run)]:
            out["index"] = indices
    else:
        out["start"], out["end"] = starts, ends
    return out


def _settings_text(settings: Optional[dict]) -> Optional[str]:
    if not settings:
        return None
    return "%s %sMiB %s %s r%s" % (settings.get("writes"), settings.get("chunk_mib"), settings.get("clock"),
                                   settings.get("check"), settings.get("repeats"))


def _group_key(name: Any, settings: Any) -> str:
    return json.dumps([name, settings], sort_keys=True)


def page_data(report: dict) -> dict:
    """What the page's script reads: the figures of the report that the page shows."""
    groups = report.get("groups") or []
    by_key: Dict[str, int] = {}
    for number, group in enumerate(groups):
        by_key[_group_key(group.get("name"), group.get("settings"))] = number
        if group.get("key") is not None:
            by_key[json.dumps(group["key"], sort_keys=True)] = number
    devices, chunk_maps = [], []
    for d in report.get("devices") or []:
        given = d.get("group")
        group = by_key.get(json.dumps(given, sort_keys=True)) if given is not None else None
        if group is None:
            group = by_key.get(_group_key(d.get("name"), d.get("settings")))
        identity = {k: d[k] for k in ("uuid", "pci", "board", "identity", "identity_weak") if d.get(k) is not None}
        devices.append({
            "node": d.get("node"), "platform": d.get("platform"), "device": d.get("device"), "name": d.get("name"),
            "file": d.get("file"), "settings": _settings_text(d.get("settings")), "group": group,
            "chunks": d.get("chunks") if isinstance(d.get("chunks"), int) else None,
            "mean": d.get("speed_mean_mib_per_ms"), "median": d.get("speed_median_mib_per_ms"),
            "min": d.get("speed_min_mib_per_ms"), "max": d.get("speed_max_mib_per_ms"),
            "ratio": d.get("ratio_to_group_median"), "peak": d.get("share_of_peak"),
            "failed": d.get("failed_checks"), "na": d.get("na_chunks"), "faults": d.get("memory_faults"),
            "exit": d.get("exit_status"), "ended": _ended_text(d), "missing": bool(d.get("missing")),
            "loops": d.get("loops_done"), "drift": d.get("drift"),
            "regions": [[r.get("loop"), r.get("mib_start"), r.get("mib_end"), r.get("ratio")]
                        for r in d.get("slow_regions") or []],
            "flags": [_flag(f) for f in d.get("flags") or []],
            "notes": [str(n) for n in d.get("notes") or []],
            "identity": identity or None,
        })
        # `chunks` is the chunks themselves where the fleet gives them, else their count.
        chunks = d.get("chunks")
        if isinstance(chunks, (list, dict)):
            devices[-1]["chunks"] = len(_columns(chunks)["speed"])
        chunk_maps.append(_chunk_map(chunks) if isinstance(chunks, (list, dict)) else None)
    return {
        "share": report.get("share"), "mads": report.get("mads"),
        "groups": [{
            "name": g.get("name"), "settings": _settings_text(g.get("settings")), "devices": g.get("devices"),
            "median": g.get("median_mib_per_ms"), "mad": g.get("mad_mib_per_ms"),
            "slow_below": g.get("slow_below_mib_per_ms"), "flagged": g.get("flagged"),
        } for g in groups],
        "devices": devices, "chunk_maps": chunk_maps,
        "kinds": [{"name": k.get("name"), "rank": k.get("rank"), "severe": bool(k.get("severe"))}
                  for k in report.get("kinds") or [] if isinstance(k, dict)],
    }


def _ended_text(d: dict) -> str:
    if d.get("missing"):
        return "missing"
    if d.get("record_status") == "cut off":
        return "cut off"
    if not d.get("ended"):
        return "?"
    return {"signal": "signal", "timeout": "timeout", "time_limit": "time limit"}.get(d.get("ended_by"), "yes")


def page_text(report: dict, template_path: str = TEMPLATE) -> str:
    with open(template_path, encoding="utf-8") as stream:
        template = stream.read()
    before, after = template.split(DATA_SLOT)
    # The data goes in last and is never searched, so no record text can fill a slot.
    return before.replace(POLICY_SLOT, policy(template)) + script_json(page_data(report)) + after


def write_page(path: str, report: dict) -> None:
    """Writes the page whole to a new file beside `path` and renames it into place
    (drovantis/files.py), so that a web server that serves the page while the report rewrites
    it serves the old page or the new one. A link at `path` is refused, never followed:
    files.Refused (an OSError) says why."""
    files.write_atomically(path, page_text(report).encode("utf-8"))
