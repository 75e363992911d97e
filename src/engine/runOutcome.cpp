/*
 * Folds each chunk and pattern result into the run's totals as it arrives. It keeps the speed
 * range and sum, so meanSpeed can be read at any point.
 */
#include "engine/runOutcome.hpp"

#include <algorithm>

void RunOutcome::add(const ChunkResult& chunk)
{
    ++chunks;
    chunksFailed += chunk.ok() ? 0 : 1;
    chunksUnmeasured += chunk.launchesMeasured == 0 ? 1 : 0;
    checkNs += chunk.checkMode == CheckMode::full ? chunk.check.checkNs : 0;
    const bool incredible = chunk.timers != TimerVerdict::credible && chunk.timers != TimerVerdict::notChecked;
    if (incredible) {
        ++chunksIncredible;
        if (!firstIncredible) {
            // Only the earliest implausible chunk is kept.
            firstIncredible = chunk;
        }
    }
    if (chunk.speedMiBPerMs) {
        const double speed = *chunk.speedMiBPerMs;
        // The first speed seeds both extremes, so min and max never compare against an unset
        // value.
        speedMin = speeds == 0 ? speed : std::min(speedMin, speed);
        speedMax = speeds == 0 ? speed : std::max(speedMax, speed);
        speedSum += speed;
        ++speeds;
    }
}

void RunOutcome::add(const PatternCheck& pattern)
{
    // A pattern adds to the failures and check time but not to the chunk count.
    patternsFailed += pattern.ok() ? 0 : 1;
    checkNs += pattern.check.checkNs;
}

std::optional<double> RunOutcome::meanSpeed() const
{
    // With no speeds recorded the result is none, not a division by zero.
    if (speeds == 0) {
        return std::nullopt;
    }
    return speedSum / static_cast<double>(speeds);
}
