#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runControl.hpp"
#include "facts/runObserver.hpp"
#include "measure/clBindings.hpp"
#include "measure/selection.hpp"

#include <memory>
#include <vector>

// How the chunk loop checks what a chunk holds, one class per --check mode. The loop
// calls afterChunk once per chunk, after its timed launches, so a check is never part of
// the figure; finish after the last chunk of each loop. A check makes each of its calls
// into the driver as a watched call of the run's control, and tells the observer and the
// outcome between them.
class ChunkCheck {
public:
    ChunkCheck() = default;
    ChunkCheck(const ChunkCheck&) = delete;
    ChunkCheck& operator=(const ChunkCheck&) = delete;
    virtual ~ChunkCheck() = default;

    // Fills result.check, result.readBack and the failed calls of the check; tells the
    // outcome of each wrong word as it reads it.
    virtual void afterChunk(const cl::Buffer& chunk, ChunkResult& result, RunOutcome& outcome) = 0;
    virtual void finish(const std::vector<cl::Buffer>& /*chunks*/, RunObserver& /*observer*/,
                        RunOutcome& /*outcome*/)
    {
    }
    // The kernels the check built, for the record's build line.
    virtual std::vector<KernelFacts> kernels() const { return {}; }
};

// The check --check asks for; the memory test builds its own program on the selected device
// and tells the observer of each test as it finishes.
// The chunk line's read-back, which every check gives: the chunk's first word, read once,
// with a failed read counted among the chunk's failed calls.
WordCheck readBackFirstWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, ChunkResult& result,
                            RunControl& control, const CallStep& step);

// The step of a chunk's check, as the watchdog names it: its read-back under --check first.
CallStep chunkCheckStep(const BenchSettings& settings, const ChunkResult& result);
// The step of the check after a loop's last chunk.
CallStep loopCheckStep(const BenchSettings& settings, std::uint64_t loop);

std::unique_ptr<ChunkCheck> makeChunkCheck(const BenchSettings& settings, const Selection& selection,
                                           const cl::CommandQueue& queue, RunObserver& observer, RunControl& control);
