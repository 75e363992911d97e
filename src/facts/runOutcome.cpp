#include "facts/runOutcome.hpp"

#include "facts/timerCredibility.hpp"

#include <algorithm>
#include <utility>

void RunOutcome::add(const ChunkResult& chunk)
{
    ++chunks;
    chunksFailed += chunk.ok() ? 0 : 1;
    chunksFaulty += chunk.wrongWords != 0 ? 1 : 0;
    if (chunk.wrongWords != 0 && !firstFaultyChunk) {
        firstFaultyChunk = chunk.index;
    }
    chunksFalse += !chunk.ok() && chunk.wrongWords == 0 ? 1 : 0;
    faultWords += chunk.wrongWords;
    transientWords += chunk.transientWords;
    for (const FaultSighting& sighting : chunk.sightings) {
        faults.add(sighting);
    }
    if (!firstFault && chunk.firstFault) {
        firstFault = chunk.firstFault;
    }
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
    const std::size_t slot = static_cast<std::size_t>(chunk.index);
    if (loopSpeeds.size() <= slot) {
        loopSpeeds.resize(slot + 1);
    }
    loopSpeeds[slot] = chunk.speedMiBPerMs;
}

void RunOutcome::completeLoop()
{
    if (loopsDone == 0) {
        firstLoopSpeeds = loopSpeeds;
    }
    lastLoopSpeeds = std::move(loopSpeeds);
    loopSpeeds.clear();
    ++loopsDone;
}

void RunOutcome::add(const PatternCheck& pattern)
{
    patternsLost += pattern.lost() ? 1 : 0;
    patternsFailed += !pattern.ok() && !pattern.lost() ? 1 : 0;
    if (pattern.lost()) {
        faultWords += pattern.check.mismatches;
        faults.add(sightingOf(pattern.index, pattern.check.mismatches, pattern.check.firstBadOffsetBytes));
        if (!firstFaultyChunk) {
            firstFaultyChunk = pattern.index;
        }
    }
}

std::optional<double> RunOutcome::meanSpeed() const
{
    if (speeds == 0) {
        return std::nullopt;
    }
    return speedSum / static_cast<double>(speeds);
}

void RunOutcome::addAcrossChunks(const MemoryTestResult& test, bool chunkFaultyAlready)
{
    if (test.failedStatus) {
        ++patternsFailed;
        return;
    }
    faultWords += test.mismatches;
    transientWords += test.transientFaults();
    faults.add(sightingOf(test));
    if (test.mismatches != 0) {
        chunksFaulty += chunkFaultyAlready ? 0 : 1;
        if (!firstFaultyChunk) {
            firstFaultyChunk = test.index;
        }
        if (!firstFault) {
            firstFault = test;
        }
    }
}
