#include "engine/runVerdict.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A run that allocated 4 chunks of 128 MiB and measured all of them well.
RunOutcome goodRun()
{
    RunOutcome outcome;
    outcome.benchStarted = true;
    outcome.sizeMiB = 128;
    outcome.repeats = 10;
    outcome.build = BuildFacts{};
    AllocationFacts allocation;
    allocation.chunkBytes = 134217728;
    allocation.attempts = allocation.attemptsMade = allocation.accepted = 4;
    outcome.allocation = allocation;
    outcome.chunks = 4;
    return outcome;
}

struct VerdictCase {
    const char* what;
    std::function<void(RunOutcome&)> change;
    int status;
    const char* reason;
};

void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.what;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, NameWhatFailed)
{
    RunOutcome outcome = goodRun();
    GetParam().change(outcome);
    const Verdict verdict = judgeRun(outcome);
    EXPECT_EQ(verdict.status, GetParam().status);
    EXPECT_EQ(verdict.reason, GetParam().reason);
}

ChunkResult incredibleChunk()
{
    ChunkResult chunk;
    chunk.index = 1;
    chunk.launchesMeasured = 10;
    chunk.deviceSumNs = 10;
    chunk.hostSumNs = 970000000;
    chunk.timers = TimerVerdict::fasterThanAnyMemory;
    return chunk;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Verdicts, ::testing::Values(
    VerdictCase{"every chunk measured and OK", [](RunOutcome&) {}, 0, ""},
    VerdictCase{"a fill-and-check run measures nothing and that is fine",
        [](RunOutcome& o) { o.repeats = 0; o.chunksUnmeasured = 4; }, 0, ""},
    VerdictCase{"no context: nothing else is named",
        [](RunOutcome& o) { o.contextStatus = -6; o.build->status = -44; o.chunksFailed = 4; }, 2,
        "no OpenCL context could be created on the device (status -6)"},
    VerdictCase{"the build failed: the chunks' failures follow from it",
        [](RunOutcome& o) { o.build->status = -11; o.kernelStatus = -45; o.chunksFailed = 4; o.chunksUnmeasured = 4; }, 2,
        "the kernel did not build (status -11)"},
    VerdictCase{"no chunk accepted",
        [](RunOutcome& o) { o.sizeMiB = 512; o.allocation->accepted = 0; o.allocation->attemptsMade = 2;
                            o.allocation->maxAllocBytes = 268435456; o.chunks = 0; }, 2,
        "no chunk of 512 MiB was accepted (2 attempts; the device's largest allocation is 268435456 bytes)"},
    VerdictCase{"no chunk fits",
        [](RunOutcome& o) { o.allocation->attempts = o.allocation->attemptsMade = o.allocation->accepted = 0;
                            o.allocation->globalMemoryBytes = 1000; o.chunks = 0; }, 2,
        "no chunk of 128 MiB was accepted: the device's global memory of 1000 bytes holds none"},
    VerdictCase{"chunks read back FALSE",
        [](RunOutcome& o) { o.chunksFailed = 3; }, 2, "3 of 4 chunks read back FALSE"},
    VerdictCase{"one full check failed",
        [](RunOutcome& o) { o.check = CheckMode::full; o.chunksFailed = 1; }, 2, "1 of 4 chunks read back FALSE in the full check"},
    VerdictCase{"patterns lost",
        [](RunOutcome& o) { o.check = CheckMode::full; o.patternsFailed = 2; }, 2, "2 of 4 chunks lost their own pattern in the full check"},
    VerdictCase{"a chunk without a measured launch",
        [](RunOutcome& o) { o.chunksUnmeasured = 1; }, 2, "1 of 4 chunks had no measured launch"},
    VerdictCase{"timers that lie",
        [](RunOutcome& o) { o.chunksIncredible = 4; o.firstIncredible = incredibleChunk(); }, 2,
        "the device's event timers are not credible on 4 of 4 chunks: chunk 1's 10 launches took 10 ns by the device's "
        "timers and 970000000 ns by the host's clock (faster than any memory; timer resolution 0 ns); "
        "--clock host measures without them"},
    VerdictCase{"several causes, in one line",
        [](RunOutcome& o) { o.chunksUnmeasured = 1; o.chunksFailed = 2; }, 2,
        "1 of 4 chunks had no measured launch; 2 of 4 chunks read back FALSE"}
));
// clang-format on

} // namespace
