/*
 * Folds each finished chunk, pattern check and memory-test reading into RunOutcome's counters as
 * the run goes. Wrong words enter through read(), which adds only how far a test's or check's
 * running totals have grown past what it reported before, so reporting the same totals twice adds
 * nothing. readDone() closes the fault tally and resets that baseline before the next test or
 * check reads. add(chunk) then closes the chunk, and completeLoop() moves the per-index speeds
 * into the first and last loop.
 */
#include "facts/runOutcome.hpp"

#include "facts/timerCredibility.hpp"

#include <algorithm>
#include <utility>

void RunOutcome::add(const ChunkResult& chunk)
{
    ++chunks;
    // The chunk now counts in `chunks`, so the in-progress flag is cleared; otherwise chunksRead()
    // would count it twice.
    chunkInProgressFaulty = false;
    chunksFailed += chunk.ok() ? 0 : 1;
    // A FALSE chunk with no wrong words failed by a launch or a read, not by its data.
    chunksFalse += !chunk.ok() && chunk.wrongWords == 0 ? 1 : 0;
    chunksUnmeasured += chunk.launchesMeasured == 0 ? 1 : 0;
    if (!figureTrusted(chunk.timers)) {
        ++chunksIncredible;
        // Only the first untrusted chunk is kept, as the worked example in the verdict's line.
        if (!firstIncredible) {
            firstIncredible = chunk;
        }
    }
    if (chunk.speedMiBPerMs) {
        const double speed = *chunk.speedMiBPerMs;
        // The first figure seeds both bounds; otherwise the initial 0 would stay the minimum.
        speedMin = speeds == 0 ? speed : std::min(speedMin, speed);
        speedMax = speeds == 0 ? speed : std::max(speedMax, speed);
        speedSum += speed;
        ++speeds;
    }
    // Speeds are stored by chunk index, growing the vector as needed; a chunk without a figure
    // leaves nullopt in its slot.
    const std::size_t slot = static_cast<std::size_t>(chunk.index);
    if (loopSpeeds.size() <= slot) {
        loopSpeeds.resize(slot + 1);
    }
    loopSpeeds[slot] = chunk.speedMiBPerMs;
}

void RunOutcome::completeLoop()
{
    if (loopsDone == 0) {
        // Only the first completed loop is copied; each later loop only replaces lastLoopSpeeds.
        // clear() leaves the moved-from vector empty for the next pass.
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

// Example: a test reports 5 mismatches, then 8. The first call adds 5 and the second adds 3,
// leaving readingWords at 8. A total below the baseline adds 0 through the min.
RunOutcome::NewlyRead RunOutcome::read(const FaultSighting& soFar, std::uint64_t transientSoFar)
{
    // What a test has read stays read: its counts only grow.
    const NewlyRead more{soFar.mismatches - std::min(readingWords, soFar.mismatches),
                         transientSoFar - std::min(readingTransient, transientSoFar)};
    readingWords += more.words;
    readingTransient += more.transient;
    faultWords += more.words;
    transientWords += more.transient;
    if (soFar.mismatches != 0) {
        // An empty sighting is never passed to the tally.
        faults.reading(soFar);
    }
    return more;
}

void RunOutcome::intoChunk(ChunkResult& chunk, std::uint64_t words)
{
    // wrongWords is still the old count here, so a chunk joins chunksFaulty only with its first
    // wrong words.
    chunksFaulty += chunk.wrongWords == 0 && words != 0 ? 1 : 0;
    chunk.wrongWords += words;
    chunkInProgressFaulty = chunkInProgressFaulty || chunk.wrongWords != 0;
    if (chunk.wrongWords != 0 && !firstFaultyChunk) {
        firstFaultyChunk = chunk.index;
    }
}

void RunOutcome::readWrong(ChunkResult& chunk, const WordCheck& soFar)
{
    intoChunk(chunk, read(sightingOf(chunk.index, soFar.mismatches, soFar.firstBadOffsetBytes), 0).words);
}

void RunOutcome::readWrong(ChunkResult& chunk, const MemoryTestResult& soFar)
{
    intoChunk(chunk, read(sightingOf(soFar), soFar.transientFaults()).words);
    // firstFault is set once per run; readingFirstFault lets the same test keep replacing it with
    // its fuller result until readDone() closes it.
    if (soFar.mismatches != 0 && (!firstFault || readingFirstFault)) {
        firstFault = soFar;
        readingFirstFault = true;
    }
}

void RunOutcome::readWrongAcrossChunks(const MemoryTestResult& soFar, bool chunkFaultyAlready)
{
    // Taken before read() so that the test's own earlier words count as already faulty and the
    // chunk is counted once.
    const bool faultyAlready = chunkFaultyAlready || readingWords != 0;
    read(sightingOf(soFar), soFar.transientFaults());
    chunksFaulty += !faultyAlready && readingWords != 0 ? 1 : 0;
    if (soFar.mismatches != 0 && !firstFaultyChunk) {
        firstFaultyChunk = soFar.index;
    }
    if (soFar.mismatches != 0 && (!firstFault || readingFirstFault)) {
        firstFault = soFar;
        readingFirstFault = true;
    }
}

void RunOutcome::readDone()
{
    faults.close();
    readingWords = 0;
    readingTransient = 0;
    readingFirstFault = false;
}

void RunOutcome::addAcrossChunks(const MemoryTestResult& test)
{
    // Closing the reading first keeps a failed test's partial words from becoming the next test's
    // baseline.
    readDone();
    patternsFailed += test.failedStatus ? 1 : 0;
}
