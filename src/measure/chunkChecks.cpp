#include "measure/chunkChecks.hpp"

#include "facts/benchMath.hpp"
#include "facts/kernels.hpp"
#include "measure/memoryCheck.hpp"
#include "measure/memoryTest.hpp"

namespace {

// Words found wrong after a launch that ran and a read that succeeded are the memory's fault.
void judgeWrongWords(ChunkResult& result, RunOutcome& outcome)
{
    if (result.chunkJudged && !result.check.readStatus) {
        outcome.readWrong(result, result.check);
    }
    outcome.readDone();
}

// The first 32-bit word of each chunk: one 4-byte read.
class FirstWordCheck final : public ChunkCheck {
public:
    FirstWordCheck(const BenchSettings& settings, const cl::CommandQueue& queue, RunControl& control)
        : settings(settings), queue(queue), control(control)
    {
    }

    void afterChunk(const cl::Buffer& chunk, ChunkResult& result, RunOutcome& outcome) override
    {
        result.check = readBackFirstWord(queue, chunk, result, control, chunkCheckStep(settings, result));
        judgeWrongWords(result, outcome);
    }

private:
    const BenchSettings& settings;
    const cl::CommandQueue& queue;
    RunControl& control;
};

// Every word of each chunk against the written value; then, after the last chunk, every
// chunk filled with a pattern of its own and only then each one read, so chunks that
// share memory, or lose data while others are written, show.
class FullCheck final : public ChunkCheck {
public:
    FullCheck(const BenchSettings& settings, const cl::CommandQueue& queue, RunControl& control)
        : settings(settings), queue(queue), control(control)
    {
    }

    void afterChunk(const cl::Buffer& chunk, ChunkResult& result, RunOutcome& outcome) override
    {
        // The first word as the default check reads it, so the chunk line's read-back and
        // its failed calls are the same in both modes.
        const CallStep step = chunkCheckStep(settings, result);
        readBackFirstWord(queue, chunk, result, control, step);
        // Each slice's wrong words count as it is read, though a later slice's map fails.
        result.check = checkEveryWord(queue, chunk, chunkBytesFor(settings.sizeMiB),
                                      static_cast<std::uint32_t>(writtenValue), control, step,
                                      [&](const WordCheck& soFar) {
                                          if (result.chunkJudged) {
                                              outcome.readWrong(result, soFar);
                                          }
                                      });
        noteFailure(result.failedCalls, "clEnqueueMapBuffer", result.check.readStatus.value_or(CL_SUCCESS));
        outcome.readDone();
        memory.count(result.check);
        loop = result.loop;
        writesOk.push_back(result.ok());
        if (!result.ok()) {
            memory.failedWrites.push_back(result);
        }
    }

    void finish(const std::vector<cl::Buffer>& chunks, RunObserver& observer, RunOutcome& outcome) override
    {
        const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);
        const CallStep step = loopCheckStep(settings, loop);
        std::vector<std::optional<std::int32_t>> fillFailures(chunks.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const cl_int status =
                fillChunk(queue, chunks[k], chunkBytes, chunkPattern(static_cast<std::int32_t>(k)), control, step);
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
            pattern.check = checkEveryWord(queue, chunks[k], chunkBytes, chunkPattern(pattern.index), control, step);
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
    RunControl& control;
    MemoryCheckFacts memory;
    std::vector<bool> writesOk;   // by chunk index
    std::uint64_t loop = 1;       // of the chunks since the last pattern pass
};

} // namespace

WordCheck readBackFirstWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, ChunkResult& result,
                            RunControl& control, const CallStep& step)
{
    const WordCheck check = checkFirstWord(queue, chunk, result.readBack, control, step);
    noteFailure(result.failedCalls, "clEnqueueReadBuffer", check.readStatus.value_or(CL_SUCCESS));
    return check;
}

CallStep chunkCheckStep(const BenchSettings& settings, const ChunkResult& result)
{
    const StepKind kind = settings.check == CheckMode::first ? StepKind::readBack : StepKind::chunkCheck;
    return {kind, result.index, 0, result.loop, settings.loops};
}

CallStep loopCheckStep(const BenchSettings& settings, std::uint64_t loop)
{
    return {StepKind::loopCheck, 0, 0, loop, settings.loops};
}

std::unique_ptr<ChunkCheck> makeChunkCheck(const BenchSettings& settings, const Selection& selection,
                                           const cl::CommandQueue& queue, RunObserver& observer, RunControl& control)
{
    switch (settings.check) {
    case CheckMode::full:
        return std::make_unique<FullCheck>(settings, queue, control);
    case CheckMode::patterns:
        return makeMemoryTest(settings, selection, queue, observer, control);
    case CheckMode::first:
        break;
    }
    return std::make_unique<FirstWordCheck>(settings, queue, control);
}
