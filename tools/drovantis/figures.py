"""The few statistics the fleet report and the history share, finite however large the
figures: a mean that cannot overflow, a median that halves before it adds, a MAD."""

import itertools
import math
import operator
from typing import Sequence


def mean_of(values: Sequence[float]) -> float:
    """The mean of finite figures, finite however large they are."""
    count = len(values)
    return math.fsum(map(operator.truediv, values, itertools.repeat(count)))


def median_of(values: Sequence[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return ordered[middle - 1] / 2 + ordered[middle] / 2


def mad_of(values: Sequence[float], median: float) -> float:
    return median_of([abs(v - median) for v in values])
