/*
 * Compares per-chunk speeds of the first and last complete loop, paired by index, and judges the
 * device by the ratio of their sums.
 */
#include "facts/drift.hpp"

#include <algorithm>

Drift driftBetween(const std::vector<std::optional<double>>& first, const std::vector<std::optional<double>>& last,
                   std::uint64_t lastLoop)
{
    Drift drift;
    drift.lastLoop = lastLoop;
    double firstSum = 0;
    double lastSum = 0;
    const std::size_t common = std::min(first.size(), last.size());
    for (std::size_t k = 0; k < common; ++k) {
        // A chunk missing either figure, or whose first figure is 0 or less, gives no usable ratio
        // and is skipped.
        if (!first[k] || !last[k] || *first[k] <= 0) {
            continue;
        }
        const ChunkDrift chunk{static_cast<std::int32_t>(k), *last[k] / *first[k]};
        drift.chunks.push_back(chunk);
        // The strict comparison keeps the earlier chunk on a tie.
        if (!drift.slowest || chunk.ratio < drift.slowest->ratio) {
            drift.slowest = chunk;
        }
        firstSum += *first[k];
        lastSum += *last[k];
    }
    if (!drift.chunks.empty()) {
        // Both means are over the same chunks, so their ratio is the ratio of the sums.
        drift.device = lastSum / firstSum;
        drift.degraded = *drift.device < degradedBelow;
    }
    return drift;
}

std::optional<Drift> measureDrift(const RunOutcome& outcome)
{
    if (outcome.loopsDone < 2) {
        return std::nullopt;
    }
    return driftBetween(outcome.firstLoopSpeeds, outcome.lastLoopSpeeds, outcome.loopsDone);
}
