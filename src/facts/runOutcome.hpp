#pragma once

#include "facts/results.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the verdict on a run and its closing summary need, gathered while it runs. It
// lives outside the engine, so a run that ends by an exception still has it.
struct RunOutcome {
    bool benchStarted = false;
    std::int32_t contextStatus = statusSuccess;
    std::optional<BuildFacts> build;
    std::optional<AllocationFacts> allocation;
    std::int32_t kernelStatus = statusSuccess;
    std::int32_t queueStatus = statusSuccess;
    std::size_t timerResolutionNs = 0;
    DeviceIdentity deviceIdentity;   // of the selected device, for the lines a person acts on
    // ... and the device as the report lists it.
    std::size_t platformIndex = 0;
    std::size_t deviceIndex = 0;
    std::string deviceName;

    std::uint64_t chunks = 0;
    std::uint64_t chunksFailed = 0;       // read back FALSE
    std::uint64_t chunksUnmeasured = 0;   // no measured launch
    std::uint64_t chunksIncredible = 0;   // device timers not credible
    std::optional<ChunkResult> firstIncredible;
    std::uint64_t patternsFailed = 0;     // the full check's pattern pass: not filled or not read
    std::uint64_t patternsLost = 0;       // ... filled, read, and wrong

    // Memory faults: wrong data after a write that ran and a read that succeeded.
    std::uint64_t chunksFaulty = 0;       // chunks whose words came back wrong
    std::uint64_t chunksFalse = 0;        // FALSE for a failed launch or read instead
    std::uint64_t faultWords = 0;         // summed over every test, check and loop that saw them
    std::uint64_t transientWords = 0;     // ... and of those, the ones right when read again
    FaultTally faults;                    // each bad word once
    std::optional<MemoryTestResult> firstFault;   // the memory test's first failing test
    std::optional<std::int32_t> firstFaultyChunk; // in any check mode
    std::uint64_t checkNs = 0;

    // Over the chunks that have a figure.
    std::uint64_t speeds = 0;
    double speedSum = 0;
    double speedMin = 0;
    double speedMax = 0;

    // Passes over every chunk: those done, and each chunk's figure (by index) in the
    // first, the last complete and the current one, for the drift.
    std::uint64_t loopsDone = 0;
    std::vector<std::optional<double>> firstLoopSpeeds;
    std::vector<std::optional<double>> lastLoopSpeeds;
    std::vector<std::optional<double>> loopSpeeds;

    // Why the chunk loop stopped before its last loop, and where it stood then.
    EndedBy endedBy = EndedBy::completed;
    std::string where;

    // A chunk done: its figures and its failures. Its wrong words are in already.
    void add(const ChunkResult& chunk);
    void add(const PatternCheck& pattern);
    // Wrong words join the run's counts the moment a test or check reads them back, not
    // when their chunk is done, so that whatever ends the run next (the watchdog, a signal,
    // a call that fails) still counts them. `soFar` is all that the test or check reading
    // the chunk now has found: it replaces what it told before; readDone() when the test or
    // check has read all it will. A check's words (the chunk's written value, an
    // operation's own check) ...
    void readWrong(ChunkResult& chunk, const WordCheck& soFar);
    // ... a test of the memory test on the chunk ...
    void readWrong(ChunkResult& chunk, const MemoryTestResult& soFar);
    // ... a test of the pass across chunks, on a chunk whose own tests found wrong words
    // already or not, so that each faulty chunk counts once.
    void readWrongAcrossChunks(const MemoryTestResult& soFar, bool chunkFaultyAlready);
    void readDone();
    // The test of the pass across chunks done: one that failed a call counts as not read.
    void addAcrossChunks(const MemoryTestResult& test);
    // The chunks the fault counts are of: those done, and the one in progress when it
    // holds wrong words.
    std::uint64_t chunksRead() const { return chunks + (chunkInProgressFaulty ? 1 : 0); }
    // The current pass went over every chunk.
    void completeLoop();
    std::optional<double> meanSpeed() const;

private:
    struct NewlyRead {
        std::uint64_t words = 0;
        std::uint64_t transient = 0;
    };
    // What `soFar` adds to the test or check reading now.
    NewlyRead read(const FaultSighting& soFar, std::uint64_t transientSoFar);
    // New wrong words of the chunk in progress: a chunk counts among the faulty ones once.
    void intoChunk(ChunkResult& chunk, std::uint64_t words);

    // The test or check reading now: what it told so far.
    std::uint64_t readingWords = 0;
    std::uint64_t readingTransient = 0;
    bool readingFirstFault = false;       // firstFault is its result, still growing
    bool chunkInProgressFaulty = false;   // the chunk in progress holds wrong words
};
