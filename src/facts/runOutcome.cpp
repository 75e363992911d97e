#include "facts/runOutcome.hpp"

#include "facts/timerCredibility.hpp"

#include <algorithm>

void RunOutcome::add(const ChunkResult& chunk)
{
    ++chunks;
    chunksFailed += chunk.ok() ? 0 : 1;
    chunksUnmeasured += chunk.launchesMeasured == 0 ? 1 : 0;
    if (!figureTrusted(chunk.timers)) {
        ++chunksIncredible;
        if (!firstIncredible) {
            firstIncredible = chunk;
        }
    }
    if (chunk.speedMiBPerMs) {
        const double speed = *chunk.speedMiBPerMs;
        speedMin = speeds == 0 ? speed : std::min(speedMin, speed);
        speedMax = speeds == 0 ? speed : std::max(speedMax, speed);
        speedSum += speed;
        ++speeds;
    }
}

void RunOutcome::add(const PatternCheck& pattern)
{
    patternsFailed += pattern.ok() ? 0 : 1;
}

std::optional<double> RunOutcome::meanSpeed() const
{
    if (speeds == 0) {
        return std::nullopt;
    }
    return speedSum / static_cast<double>(speeds);
}
