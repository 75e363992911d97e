"""The few statistics the fleet report and the history share, finite however large the
figures: a mean that cannot overflow, a median that halves before it adds, a MAD and its
scale; and a trend's: the Theil-Sen line and the Mann-Kendall test of its sign."""

import functools
import itertools
import math
import operator
from typing import Sequence, Tuple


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


MAD_SCALE = 1.4826          # MAD x this is the standard deviation of normally spread figures


def theil_sen(xs: Sequence[float], ys: Sequence[float]) -> Tuple[float, float]:
    """The median of the slopes between every two points, and the median intercept under it:
    a line through most of the points that a few outliers do not move (at least two xs differ)."""
    slopes = [(ys[j] - ys[i]) / (xs[j] - xs[i]) for i in range(len(xs)) for j in range(i + 1, len(xs))
              if xs[j] != xs[i]]
    slope = median_of(slopes)
    return slope, median_of([y - slope * x for x, y in zip(xs, ys)])


@functools.lru_cache(maxsize=None)
def _orderings_by_s(count: int) -> Tuple[int, ...]:
    """How many orderings of `count` distinct values have each inversion count (0 upwards)."""
    counts = [1]
    for length in range(2, count + 1):
        grown = [0] * (len(counts) + length - 1)
        for inversions, ways in enumerate(counts):
            for extra in range(length):
                grown[inversions + extra] += ways
        counts = grown
    return tuple(counts)


def mann_kendall(values: Sequence[float]) -> Tuple[int, float]:
    """Kendall's S of the values in their order (pairs rising minus pairs falling) and the
    chance, were they noise in a random order, of an S this low or lower: exact, from the
    count of orderings with each number of falling pairs (ties count as neither)."""
    count = len(values)
    s = sum((values[j] > values[i]) - (values[j] < values[i]) for i in range(count) for j in range(i + 1, count))
    pairs = count * (count - 1) // 2
    orderings = _orderings_by_s(count)
    # S = pairs - 2 x inversions: an S this low or lower is at least this many inversions.
    least = math.ceil((pairs - s) / 2)
    return s, math.fsum(orderings[least:]) / math.factorial(count)
