"""The settings that group devices: a record's run under them is a peer of another's only
when every one of them is the same. One dataclass, each field with its text and its name in
the --limits file; the group key, the history's key, the labels of the metrics, the --json
settings object and the limits' fields all come from it.

The history keeps a run's key as text. A setting added later (`since` a later key version)
is left out of the text while it holds the value every earlier record had (`old`), so that
every run stored before it existed is, unchanged, a run under its new key with that value:
no device loses its history to a new setting."""

import dataclasses
from typing import Callable, Optional, Tuple

import drovantis_records as records


def _show(text, limit=None) -> str:
    return records.printable("" if text is None else str(text), limit)


class _Unknown:
    """A setting a record does not give, in a group key: equal to itself, before any value."""

    def __lt__(self, other):
        return other is not self

    def __gt__(self, other):
        return False

    def __repr__(self):
        return "UNKNOWN"


UNKNOWN = _Unknown()


def _setting(default, limits: Optional[str] = None, since: int = 1):
    return dataclasses.field(default=default, metadata={"limits": limits, "since": since, "old": default})


@dataclasses.dataclass
class Settings:
    writes: str = _setting("?", limits="writes")
    chunk_mib: int = _setting(0, limits="chunk_mib")
    clock: str = _setting("?", limits="clock")
    check: str = _setting("?", limits="check")
    repeats: str = _setting("?")                       # a class of counts (repeat_class), not a count
    operation: str = _setting("write", limits="operation")     # a record without it measured writes
    # The operation kernel's shape, from the build line (None: a record that names none, never
    # pooled with a named one); whether the device corrects errors (None: not known).
    shape: Optional[str] = _setting(None, since=2)
    ecc: Optional[bool] = _setting(None, since=2)

    def key(self) -> tuple:
        """The group key's part: hashable, and sorted alike whether a setting is known or not."""
        return tuple(UNKNOWN if getattr(self, f.name) is None else getattr(self, f.name) for f in FIELDS)

    @classmethod
    def from_key(cls, key: tuple) -> "Settings":
        return cls(**{f.name: None if value is UNKNOWN else value for f, value in zip(FIELDS, key)})

    def history_key(self) -> str:
        """The key the history stores: the first fields always, a later one up to the last
        that differs from its old value."""
        values = [(f, getattr(self, f.name)) for f in FIELDS]
        while values and values[-1][0].metadata["since"] > 1 and values[-1][1] == values[-1][0].metadata["old"]:
            values.pop()
        return "/".join("-" if value is None else str(value) for _, value in values)

    def limits_fields(self) -> dict:
        """What a --limits entry may match on, under its names there."""
        return {f.metadata["limits"]: getattr(self, f.name) for f in FIELDS if f.metadata["limits"]}

    def labels(self) -> dict:
        """The metrics' labels: the first fields always (but the operation, which only another
        operation than writes names), a later one only where it is known."""
        labels = {f.name: str(getattr(self, f.name)) for f in FIELDS
                  if f.metadata["since"] == 1 and f.name != "operation"}
        if self.shape is not None:
            labels["shape"] = self.shape
        if self.ecc is not None:
            labels["ecc"] = "1" if self.ecc else "0"
        return labels

    def text(self, text: Optional[Callable] = None) -> str:
        text = text or _show
        return "%s%s writes, %d MiB chunks, %s clock, check %s, %s repeats%s" % (
            self.prefix(text), text(self.writes, 20), self.chunk_mib, text(self.clock, 20), text(self.check, 20),
            self.repeats, self.later(text))

    def short(self) -> str:
        return "%s%s %dMiB %s %s r%s%s" % (self.prefix(_show), _show(self.writes, 12), self.chunk_mib,
                                          _show(self.clock, 12), _show(self.check, 12), self.repeats,
                                          self.later(_show, short=True))

    def prefix(self, text) -> str:
        # Write runs read as they always have; another operation is named first.
        return "" if self.operation == "write" else text(self.operation, 12) + ": "

    def later(self, text, short: bool = False) -> str:
        """The later settings where a record gives them: a run without them reads as it always has."""
        parts = []
        if self.shape is not None:
            parts.append(("%s" if short else "kernel %s") % text(self.shape, 24))
        if self.ecc is not None:
            parts.append(("ecc" if self.ecc else "no-ecc") if short else ("ECC on" if self.ecc else "ECC off"))
        return "".join((" " if short else ", ") + part for part in parts)


FIELDS: Tuple[dataclasses.Field, ...] = dataclasses.fields(Settings)
LIMITS_NAMES: Tuple[str, ...] = tuple(f.metadata["limits"] for f in FIELDS if f.metadata["limits"])
