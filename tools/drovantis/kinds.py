"""Every kind of flag drovantis-fleet raises, once: the rules raise them, the table and
--json list them in this order, the metrics export them, the page and the charts rank and
colour them from here (the page through the report's JSON, which carries this table).

    name        the flag's kind, the contract of --json and of drovantis_flag{kind=...}
    rank        where the page lists it (0 first): the kinds a reader looks for first
    severe      the device is not healthy whatever its speed: a red badge on the page, the
                worst colour in the node map
    history     raised only with --history (the device against its own earlier runs)
    exported    a drovantis_flag{kind=...} series in the metrics of its latest run
    healthcheck what drovantis-healthcheck does on its own node for the same finding: drain,
                drain with --drain-on-failure, or nothing (it judges no peers)
"""

import dataclasses
from typing import Dict, Tuple

DRAIN, DRAIN_ON_FAILURE, NOTHING = "drain", "drain_on_failure", "nothing"


@dataclasses.dataclass(frozen=True)
class Kind:
    name: str
    rank: int
    severe: bool
    history: bool = False
    exported: bool = True
    healthcheck: str = NOTHING

    def as_json(self) -> dict:
        return dataclasses.asdict(self)


# In the order the table lists a device's flags.
KINDS: Tuple[Kind, ...] = (
    Kind("missing", 4, True, healthcheck=DRAIN),
    Kind("unreadable", 5, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("duplicate", 9, False),
    Kind("cut_off", 6, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("interrupted", 7, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("timed_out", 8, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("memory_fault", 0, True, healthcheck=DRAIN),
    Kind("failed_measurement", 2, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("exit_status", 3, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("degraded", 10, False),
    Kind("failed_checks", 1, True, healthcheck=DRAIN_ON_FAILURE),
    Kind("na_chunks", 11, False),
    Kind("slow_region", 13, False),
    Kind("slow", 12, False),
    Kind("suspect_figure", 14, False),
    Kind("below_floor", 15, False),
    Kind("own_history", 16, False, history=True),
    Kind("declining", 17, False, history=True),
    Kind("faults_before", 18, False, history=True),
    Kind("moved", 19, False, history=True),
)
BY_NAME: Dict[str, Kind] = {kind.name: kind for kind in KINDS}
NAMES: Tuple[str, ...] = tuple(kind.name for kind in KINDS)
SEVERE = frozenset(kind.name for kind in KINDS if kind.severe)


def order(name: str) -> int:
    """Where the table lists a kind."""
    return NAMES.index(name)


def as_json() -> list:
    return [kind.as_json() for kind in KINDS]
