"""The --limits file (docs/fleet-limits.schema.json): floors and rated peaks per model.

The first entry that matches a device applies, matched on its name (`device`, or
`device_pattern`, a shell pattern) and on any of writes, chunk_mib, clock, check the entry
names, and on its operation (write unless it names another: a floor for writes is no floor
for reads). Any fault in the file is a usage error, and so is a file that is not a regular
file: it is opened without blocking (a FIFO cannot stall the report)."""

import dataclasses
import errno
import fnmatch
import os
import stat
from typing import List, Optional

import drovantis_records as records
from drovantis.fleet import Device, UsageError, show
from drovantis.settings import FIELDS, LIMITS_NAMES

MAX_LIMITS_BYTES = 4 * 2 ** 20


@dataclasses.dataclass
class Limit:
    device: Optional[str]
    pattern: Optional[str]
    settings: dict
    floor: Optional[float]
    peak: Optional[float]

    def matches(self, d: Device) -> bool:
        if d.name is None:
            return False
        if self.device is not None and d.name != self.device:
            return False
        if self.pattern is not None and not fnmatch.fnmatchcase(d.name, self.pattern):
            return False
        mine = d.settings.limits_fields()
        wanted = dict({"operation": "write"}, **self.settings)
        return all(mine[key] == value for key, value in wanted.items())

    def text(self) -> str:
        return show(self.device if self.device is not None else self.pattern, 60)


LIMIT_FIELDS = dict({"device": str, "device_pattern": str},
                    **{f.metadata["limits"]: int if f.type in (int, "int") else str
                       for f in FIELDS if f.metadata["limits"]},
                    floor_mib_per_ms=float, peak_mib_per_ms=float, note=str)


def _read_bytes(path: str) -> bytes:
    # Not blocking on open: a FIFO (or a device) is refused by its type, never waited on.
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        raise UsageError("--limits %s: %s" % (show(path), error.strerror or errno.errorcode.get(error.errno, error)))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise UsageError("--limits %s: not a regular file" % show(path))
        os.set_blocking(descriptor, True)
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            return stream.read(MAX_LIMITS_BYTES + 1)
    except OSError as error:
        raise UsageError("--limits %s: %s" % (show(path), error.strerror or error))
    finally:
        os.close(descriptor)


def read_limits(path: str) -> List[Limit]:
    raw = _read_bytes(path)
    if len(raw) > MAX_LIMITS_BYTES:
        raise UsageError("--limits %s: larger than 4 MiB" % show(path))
    try:
        document = records.parse_line(raw)
    except ValueError as error:
        raise UsageError("--limits %s: %s" % (show(path), show(error)))

    def fail(why):
        raise UsageError("--limits %s: %s" % (show(path), why))

    if not isinstance(document, dict) or set(document) - {"format_version", "limits"}:
        fail('must be an object with "format_version" and "limits"')
    if document.get("format_version") != 1 or isinstance(document.get("format_version"), bool):
        fail("format_version must be 1")
    if not isinstance(document.get("limits"), list):
        fail('"limits" must be a list')
    limits = []
    for number, entry in enumerate(document["limits"], start=1):
        where = "entry %d" % number
        if not isinstance(entry, dict):
            fail("%s is not an object" % where)
        for key, value in entry.items():
            kind = LIMIT_FIELDS.get(key)
            if kind is None:
                fail("%s: unknown field %s" % (where, show(key, 40)))
            good = (isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0
                    if kind is float else isinstance(value, kind) and not isinstance(value, bool))
            if kind is int:
                good = good and value > 0
            if not good:
                fail("%s: %s has the wrong type or is not positive" % (where, key))
        if ("device" in entry) == ("device_pattern" in entry):
            fail('%s: give exactly one of "device" and "device_pattern"' % where)
        if "floor_mib_per_ms" not in entry and "peak_mib_per_ms" not in entry:
            fail("%s: gives neither a floor nor a peak" % where)
        floor, peak = entry.get("floor_mib_per_ms"), entry.get("peak_mib_per_ms")
        if floor is not None and peak is not None and floor > peak:
            fail("%s: its floor is above its peak" % where)
        limits.append(Limit(entry.get("device"), entry.get("device_pattern"),
                            {k: entry[k] for k in LIMITS_NAMES if k in entry},
                            None if floor is None else float(floor), None if peak is None else float(peak)))
    return limits
