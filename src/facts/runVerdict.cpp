#include "facts/runVerdict.hpp"

#include "facts/timerCredibility.hpp"

#include <sstream>
#include <vector>

namespace {

std::string chunksOf(std::uint64_t some, std::uint64_t all)
{
    return std::to_string(some) + " of " + std::to_string(all) + (all == 1 ? " chunk" : " chunks");
}

std::string incredibleTimers(const RunOutcome& outcome)
{
    const ChunkResult& chunk = *outcome.firstIncredible;
    std::ostringstream text;
    text.precision(0);
    text << std::fixed << "the device's event timers are not credible on " << chunksOf(outcome.chunksIncredible, outcome.chunks)
         << ": chunk " << chunk.index << "'s " << chunk.launchesMeasured << " launches took " << chunk.deviceSumNs
         << " ns by the device's timers and " << chunk.hostSumNs << " ns by the host's clock ("
         << describeVerdict(chunk.timers) << "; timer resolution " << outcome.timerResolutionNs
         << " ns); --clock host measures without them";
    return text.str();
}

std::string noChunk(const AllocationFacts& allocation, int sizeMiB)
{
    std::string text = "no chunk of " + std::to_string(sizeMiB) + " MiB was accepted";
    if (allocation.attempts == 0) {
        return text + ": the device's global memory of " + std::to_string(allocation.globalMemoryBytes) +
               " bytes holds none";
    }
    return text + " (" + std::to_string(allocation.attemptsMade) + " attempts; the device's largest allocation is " +
           std::to_string(allocation.maxAllocBytes) + " bytes)";
}

} // namespace

Verdict judgeRun(const RunOutcome& outcome, const BenchSettings& settings)
{
    // The context is the root of everything else: without it nothing else is worth naming.
    if (outcome.contextStatus != statusSuccess) {
        return {measurementFailed,
                "no OpenCL context could be created on the device (status " + std::to_string(outcome.contextStatus) + ")"};
    }

    std::vector<std::string> reasons;
    if (outcome.build && !outcome.build->succeeded()) {
        reasons.push_back("the kernel did not build (status " + std::to_string(outcome.build->status) + ")");
    } else if (outcome.kernelStatus != statusSuccess) {
        reasons.push_back("the kernel could not be created (status " + std::to_string(outcome.kernelStatus) + ")");
    }
    if (outcome.queueStatus != statusSuccess) {
        reasons.push_back("the command queue could not be created (status " + std::to_string(outcome.queueStatus) + ")");
    }
    if (outcome.allocation && outcome.allocation->accepted == 0) {
        reasons.push_back(noChunk(*outcome.allocation, settings.sizeMiB));
    }
    // Without a kernel or a queue, every chunk's failures follow from that; name the cause only.
    if (reasons.empty()) {
        if (settings.repeats >= 1 && outcome.chunksUnmeasured != 0) {
            reasons.push_back(chunksOf(outcome.chunksUnmeasured, outcome.chunks) + " had no measured launch");
        }
        if (outcome.chunksIncredible != 0) {
            reasons.push_back(incredibleTimers(outcome));
        }
        if (outcome.chunksFailed != 0) {
            reasons.push_back(chunksOf(outcome.chunksFailed, outcome.chunks) + " read back FALSE" +
                              (settings.check == CheckMode::full ? " in the full check" : ""));
        }
        if (outcome.patternsFailed != 0) {
            reasons.push_back(chunksOf(outcome.patternsFailed, outcome.chunks) + " lost their own pattern in the full check");
        }
    }

    Verdict verdict;
    for (const std::string& reason : reasons) {
        verdict.reason += (verdict.reason.empty() ? "" : "; ") + reason;
    }
    verdict.status = reasons.empty() ? 0 : measurementFailed;
    return verdict;
}
