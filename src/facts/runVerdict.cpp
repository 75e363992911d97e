/*
 * Turns a RunOutcome into a Verdict. judgeRun collects setup failures first, and only when there
 * are none does it look at chunk failures and memory faults; any fault line sets status 3, any
 * other reason sets 2, and nothing sets 0. concludeRun then lays over that verdict what stopped
 * the run: a signal, an error, the watchdog's timeout or lost output, in that order of precedence,
 * while keeping a memory fault's finding. The helpers in the anonymous namespace format the
 * phrases that these lines join with "; ".
 */
#include "facts/runVerdict.hpp"

#include "facts/faultCounts.hpp"
#include "facts/timerCredibility.hpp"

#include <iomanip>
#include <sstream>
#include <vector>

namespace {

std::string chunksOf(std::uint64_t some, std::uint64_t all)
{
    // Example: (1, 1) gives "1 of 1 chunk", and (3, 16) gives "3 of 16 chunks".
    return std::to_string(some) + " of " + std::to_string(all) + (all == 1 ? " chunk" : " chunks");
}

std::string incredibleTimers(const RunOutcome& outcome)
{
    // This needs firstIncredible to be set. add() sets it the first time chunksIncredible becomes
    // nonzero, which is the only case in which this is called.
    const ChunkResult& chunk = *outcome.firstIncredible;
    std::ostringstream text;
    // Fixed notation with precision 0 prints the timer sums without decimals or exponents.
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
    // Zero attempts is reported with the device's global memory size instead of an attempt count.
    if (allocation.attempts == 0) {
        return text + ": the device's global memory of " + std::to_string(allocation.globalMemoryBytes) +
               " bytes holds none";
    }
    return text + " (" + std::to_string(allocation.attemptsMade) + " attempts; the device's largest allocation is " +
           std::to_string(allocation.maxAllocBytes) + " bytes)";
}

const char* inCheck(CheckMode check)
{
    // CheckMode::first adds nothing to the line, because its break falls through to the empty
    // string.
    switch (check) {
    case CheckMode::first:
        break;
    case CheckMode::full:
        return " in the full check";
    case CheckMode::patterns:
        return " in the memory test";
    }
    return "";
}

std::string hex(std::uint32_t word)
{
    std::ostringstream text;
    // Always eight hex digits: 255 prints as 0x000000ff.
    text << "0x" << std::hex << std::setfill('0') << std::setw(8) << word;
    return text.str();
}

std::vector<std::string> memoryFaults(const RunOutcome& outcome, const BenchSettings& settings)
{
    std::vector<std::string> faults;
    if (outcome.chunksFaulty != 0) {
        // The count is over chunksRead(), so a faulty chunk still in progress is included.
        std::string text = chunksOf(outcome.chunksFaulty, outcome.chunksRead()) + " read back FALSE" + inCheck(settings.check);
        if (settings.check != CheckMode::first) {
            text += " (" + describeFaultCounts(outcome.faults, settings.check == CheckMode::patterns ? "test" : "check") +
                    ")";
        }
        faults.push_back(text);
    }
    // A first fault without any recorded word gives no "first:" line.
    if (outcome.firstFault && !outcome.firstFault->faults.empty()) {
        const MemoryTestResult& test = *outcome.firstFault;
        const WordFault& word = test.faults.front();
        faults.push_back("first: the " + std::string(test.test) + " test read " + hex(word.read) + " instead of " +
                         hex(word.expected) + " at " + describeFaultPlace(test.index, test.mibStart, word.offsetBytes));
    }
    if (outcome.patternsLost != 0) {
        faults.push_back(chunksOf(outcome.patternsLost, outcome.chunks) + " lost their own pattern in the full check");
    }
    return faults;
}

} // namespace

Verdict judgeRun(const RunOutcome& outcome, const BenchSettings& settings)
{
    // The context is the root of everything else: without it nothing else is worth naming.
    if (outcome.contextStatus != statusSuccess) {
        Verdict verdict;
        verdict.status = measurementFailed;
        verdict.finding = Finding::measurementFailed;
        verdict.reason = "no OpenCL context could be created on the device (status " +
                         std::to_string(outcome.contextStatus) + ")";
        return verdict;
    }

    std::vector<std::string> reasons;
    std::vector<std::string> faults;
    // A failed build is named instead of the kernel-creation status that follows from it.
    if (outcome.build && !outcome.build->succeeded()) {
        reasons.push_back("the kernel did not build (status " + std::to_string(outcome.build->status) + ")");
    } else if (outcome.kernelStatus != statusSuccess) {
        reasons.push_back("the kernel could not be created (status " + std::to_string(outcome.kernelStatus) + ")");
    }
    if (outcome.queueStatus != statusSuccess) {
        reasons.push_back("the command queue could not be created (status " + std::to_string(outcome.queueStatus) + ")");
    }
    // Refused allocation already explains an empty run, so the time-limit reason is only the
    // alternative.
    if (outcome.allocation && outcome.allocation->accepted == 0) {
        reasons.push_back(noChunk(*outcome.allocation, settings.sizeMiB));
    } else if (outcome.endedBy == EndedBy::timeLimit && outcome.chunks == 0) {
        // A run that tested nothing has not passed.
        reasons.push_back("the time limit ended the run before any chunk was measured");
    }
    // Without a kernel or a queue, every chunk's failures follow from that; name the cause only.
    if (reasons.empty()) {
        // Unmeasured chunks are a failure only when the settings ask for at least one repeat.
        if (settings.repeats >= 1 && outcome.chunksUnmeasured != 0) {
            reasons.push_back(chunksOf(outcome.chunksUnmeasured, outcome.chunks) + " had no measured launch");
        }
        if (outcome.chunksIncredible != 0) {
            reasons.push_back(incredibleTimers(outcome));
        }
        if (outcome.chunksFalse != 0) {
            reasons.push_back(chunksOf(outcome.chunksFalse, outcome.chunks) + " read back FALSE" + inCheck(settings.check));
        }
        if (outcome.patternsFailed != 0) {
            reasons.push_back(chunksOf(outcome.patternsFailed, outcome.chunks) + " could not be filled or read" +
                              (settings.check == CheckMode::patterns ? " in the cross-chunk pass"
                                                                     : " in the full check's pattern pass"));
        }
        faults = memoryFaults(outcome, settings);
    }

    Verdict verdict;
    for (const std::string& reason : reasons) {
        verdict.reason += (verdict.reason.empty() ? "" : "; ") + reason;
    }
    for (const std::string& fault : faults) {
        verdict.memoryFault += (verdict.memoryFault.empty() ? "" : "; ") + fault;
    }
    // Example: a fault line with any reasons gives 3 and memoryFault; reasons alone give 2;
    // neither gives 0 and pass.
    verdict.status = !faults.empty() ? memoryFault : reasons.empty() ? 0 : measurementFailed;
    verdict.finding = !faults.empty()  ? Finding::memoryFault
                      : reasons.empty() ? Finding::pass
                                        : Finding::measurementFailed;
    return verdict;
}

std::string Verdict::summary() const
{
    std::string text;
    // The pointer list fixes the order: memory fault, then reason, then error.
    for (const std::string* part : {&memoryFault, &reason, &error}) {
        if (!part->empty()) {
            text += (text.empty() ? "" : "; ") + *part;
        }
    }
    return text;
}

Verdict concludeRun(const RunOutcome& outcome, const BenchSettings& settings, const RunStop& stop)
{
    // A run that never started the bench starts from an empty passing verdict, so only the stop
    // below can change it.
    Verdict verdict = outcome.benchStarted ? judgeRun(outcome, settings) : Verdict{};
    // This is taken before the overlay, since a memory fault outranks every kind of stop.
    const bool faulty = !verdict.memoryFault.empty();
    if (stop.signal != 0) {
        // The signal, not the device, cut the measurement short.
        verdict.reason.clear();
        verdict.error = stop.error;
        // For example, signal 15 gives status 143, even when memory was faulty.
        verdict.status = 128 + stop.signal;
        verdict.finding = faulty ? Finding::memoryFault : Finding::interrupted;
    } else if (!stop.error.empty()) {
        verdict.reason.clear();
        verdict.error = stop.error;
        verdict.status = faulty ? memoryFault : 1;
        verdict.finding = faulty ? Finding::memoryFault : Finding::error;
    } else if (!stop.timeout.empty()) {
        // The watchdog's reason replaces any reason the run found by itself.
        verdict.reason = stop.timeout;
        verdict.status = faulty ? memoryFault : measurementFailed;
        verdict.finding = faulty ? Finding::memoryFault : Finding::measurementFailed;
    } else if (!stop.lostOutput.empty()) {
        // What was measured and could not be written did not reach anyone.
        verdict.reason = verdict.reason.empty() ? stop.lostOutput : stop.lostOutput + "; " + verdict.reason;
        verdict.status = faulty ? memoryFault : measurementFailed;
        verdict.finding = faulty ? Finding::memoryFault : Finding::measurementFailed;
    }
    return verdict;
}
