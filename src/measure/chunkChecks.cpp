#include "measure/chunkChecks.hpp"

#include "facts/benchMath.hpp"
#include "facts/kernels.hpp"
#include "measure/memoryCheck.hpp"
#include "measure/memoryTest.hpp"

namespace {

// Words found wrong after a launch that ran and a read that succeeded are the memory's fault.
void judgeWrongWords(ChunkResult& result)
{
    if (result.written && !result.check.readStatus) {
        result.wrongWords = result.check.mismatches;
        if (result.wrongWords != 0) {
            result.sightings.push_back(sightingOf(result.index, result.wrongWords, result.check.firstBadOffsetBytes));
        }
    }
}

// The first 32-bit word of each chunk: one 4-byte read.
class FirstWordCheck final : public ChunkCheck {
public:
    explicit FirstWordCheck(const cl::CommandQueue& queue) : queue(queue) {}

    void afterChunk(const cl::Buffer& chunk, ChunkResult& result) override
    {
        result.check = readBackFirstWord(queue, chunk, result);
        judgeWrongWords(result);
    }

private:
    const cl::CommandQueue& queue;
};

// Every word of each chunk against the written value; then, after the last chunk, every
// chunk filled with a pattern of its own and only then each one read, so chunks that
// share memory, or lose data while others are written, show.
class FullCheck final : public ChunkCheck {
public:
    FullCheck(const BenchSettings& settings, const cl::CommandQueue& queue) : settings(settings), queue(queue) {}

    void afterChunk(const cl::Buffer& chunk, ChunkResult& result) override
    {
        // The first word as the default check reads it, so the chunk line's read-back and
        // its failed calls are the same in both modes.
        readBackFirstWord(queue, chunk, result);
        result.check = checkEveryWord(queue, chunk, chunkBytesFor(settings.sizeMiB),
                                      static_cast<std::uint32_t>(writtenValue));
        noteFailure(result.failedCalls, "clEnqueueMapBuffer", result.check.readStatus.value_or(CL_SUCCESS));
        judgeWrongWords(result);
        memory.count(result.check);
        writesOk.push_back(result.ok());
        if (!result.ok()) {
            memory.failedWrites.push_back(result);
        }
    }

    void finish(const std::vector<cl::Buffer>& chunks, RunObserver& observer, RunOutcome& outcome) override
    {
        const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);
        std::vector<std::optional<std::int32_t>> fillFailures(chunks.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const cl_int status = fillChunk(queue, chunks[k], chunkBytes, chunkPattern(static_cast<std::int32_t>(k)));
            if (status != CL_SUCCESS) {
                fillFailures[k] = status;
            }
        }
        memory.chunks = chunks.size();
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            PatternCheck pattern;
            pattern.index = static_cast<std::int32_t>(k);
            pattern.mibStart = pattern.index * settings.sizeMiB;
            pattern.mibEnd = pattern.mibStart + settings.sizeMiB;
            pattern.fillStatus = fillFailures[k];
            pattern.check = checkEveryWord(queue, chunks[k], chunkBytes, chunkPattern(pattern.index));
            observer.patternChecked(pattern);
            outcome.add(pattern);
            memory.count(pattern.check);
            memory.chunksOk += pattern.ok() && writesOk[k] ? 1 : 0;
            if (!pattern.ok()) {
                memory.failedPatterns.push_back(pattern);
            }
        }
        outcome.checkNs += memory.checkNs;
        observer.memoryChecked(memory);
        // The next loop checks afresh.
        memory = MemoryCheckFacts{};
        writesOk.clear();
    }

private:
    const BenchSettings& settings;
    const cl::CommandQueue& queue;
    MemoryCheckFacts memory;
    std::vector<bool> writesOk;   // by chunk index
};

} // namespace

WordCheck readBackFirstWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, ChunkResult& result)
{
    const WordCheck check = checkFirstWord(queue, chunk, result.readBack);
    noteFailure(result.failedCalls, "clEnqueueReadBuffer", check.readStatus.value_or(CL_SUCCESS));
    return check;
}

std::unique_ptr<ChunkCheck> makeChunkCheck(const BenchSettings& settings, const Selection& selection,
                                           const cl::CommandQueue& queue, RunObserver& observer)
{
    switch (settings.check) {
    case CheckMode::full:
        return std::make_unique<FullCheck>(settings, queue);
    case CheckMode::patterns:
        return makeMemoryTest(settings, selection, queue, observer);
    case CheckMode::first:
        break;
    }
    return std::make_unique<FirstWordCheck>(queue);
}
