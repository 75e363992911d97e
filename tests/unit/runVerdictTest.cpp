/*
 * Table tests for judgeRun and concludeRun. Each row starts from goodRun(), a run that passes,
 * applies its change lambda, and then checks the exit status and the one-line summary, plus the
 * Finding for the Endings rows. The rows show the statuses: 0 for a pass, 1 for an error, 2 for a
 * failed measurement, 3 for a memory fault, and 128 plus the signal number for an interrupt.
 * Causes are joined with "; ", a memory fault is named first and outranks other failures, and a
 * failed context, build or kernel hides the later failures it causes. A stop keeps a fault found
 * before it.
 */
#include "facts/runVerdict.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// What a run was asked and what it measured.
struct RunCase {
    // What the run reported; each row changes it to create its failure.
    RunOutcome outcome;
    // What the run was asked to do. The check mode and the MiB size appear in the summaries.
    BenchSettings settings;
};

// A run that allocated 4 chunks of 128 MiB and measured all of them well.
RunCase goodRun()
{
    // 134217728 bytes are 128 MiB, matching sizeMiB. The count of 4 chunks gives the "of 4 chunks"
    // wording in every row.
    RunCase run;
    run.settings.sizeMiB = 128;
    run.settings.repeats = 10;
    RunOutcome& outcome = run.outcome;
    outcome.benchStarted = true;
    // build and allocation are given values here, so rows can change their fields through ->
    // without creating them first.
    outcome.build = BuildFacts{};
    AllocationFacts allocation;
    allocation.chunkBytes = 134217728;
    // One chained assignment sets attempts, attemptsMade and accepted all to 4.
    allocation.attempts = allocation.attemptsMade = allocation.accepted = 4;
    outcome.allocation = allocation;
    outcome.chunks = 4;
    return run;
}

// status is the expected exit status and reason the expected summary, which is empty for a pass.
struct VerdictCase {
    const char* what;
    std::function<void(RunCase&)> change;
    int status;
    const char* reason;
};

// Prints only the row's description when a Verdicts case fails.
void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.what;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, NameWhatFailed)
{
    RunCase run = goodRun();
    GetParam().change(run);
    // Every row judges its own copy of the baseline, so no change carries over to the next row.
    const Verdict verdict = judgeRun(run.outcome, run.settings);
    EXPECT_EQ(verdict.status, GetParam().status);
    EXPECT_EQ(verdict.summary(), GetParam().reason);
}

// A chunk whose 10 launches took 10 ns by the device's timers but 970000000 ns by the host's
// clock. The "timers that lie" summary quotes the index and both sums.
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
    VerdictCase{"every chunk measured and OK", [](RunCase&) {}, 0, ""},
    VerdictCase{"a fill-and-check run measures nothing and that is fine",
        [](RunCase& o) { o.settings.repeats = 0; o.outcome.chunksUnmeasured = 4; }, 0, ""},
    VerdictCase{"no context: nothing else is named",
        [](RunCase& o) { o.outcome.contextStatus = -6; o.outcome.build->status = -44; o.outcome.chunksFailed = 4; }, 2,
        "no OpenCL context could be created on the device (status -6)"},
    VerdictCase{"the build failed: the chunks' failures follow from it",
        [](RunCase& o) { o.outcome.build->status = -11; o.outcome.kernelStatus = -45; o.outcome.chunksFailed = 4; o.outcome.chunksUnmeasured = 4; }, 2,
        "the kernel did not build (status -11)"},
    VerdictCase{"no chunk accepted",
        [](RunCase& o) { o.settings.sizeMiB = 512; o.outcome.allocation->accepted = 0; o.outcome.allocation->attemptsMade = 2;
                            // The largest allocation, 268435456 bytes, is smaller than the 512 MiB
                            // asked for. The summary gives both figures along with the 2 attempts.
                            o.outcome.allocation->maxAllocBytes = 268435456; o.outcome.chunks = 0; }, 2,
        "no chunk of 512 MiB was accepted (2 attempts; the device's largest allocation is 268435456 bytes)"},
    VerdictCase{"no chunk fits",
        [](RunCase& o) { o.outcome.allocation->attempts = o.outcome.allocation->attemptsMade = o.outcome.allocation->accepted = 0;
                            // With no attempts at all and 1000 bytes of global memory, less than
                            // one 128 MiB chunk, the summary says the memory holds none instead of
                            // counting attempts.
                            o.outcome.allocation->globalMemoryBytes = 1000; o.outcome.chunks = 0; }, 2,
        "no chunk of 128 MiB was accepted: the device's global memory of 1000 bytes holds none"},
    VerdictCase{"chunks whose data came back wrong are a memory fault",
        [](RunCase& o) { o.outcome.chunksFaulty = 3; }, 3, "3 of 4 chunks read back FALSE"},
    VerdictCase{"chunks FALSE for a failed read or launch are a failed measurement",
        [](RunCase& o) { o.outcome.chunksFalse = 3; }, 2, "3 of 4 chunks read back FALSE"},
    VerdictCase{"one full check failed",
        [](RunCase& o) {
            // Full mode words the summary as "in the full check", and faultWords gives its "12 bad
            // words".
            o.settings.check = CheckMode::full; o.outcome.chunksFaulty = 1; o.outcome.faultWords = 12;
            // A single sighting gives "read wrong 12 times by 1 check".
            o.outcome.faults.add(sightingOf(3, 12, 4096)); }, 3,
        "1 of 4 chunks read back FALSE in the full check (12 bad words in 1 chunk, read wrong 12 times by 1 check)"},
    VerdictCase{"patterns lost",
        [](RunCase& o) { o.settings.check = CheckMode::full; o.outcome.patternsLost = 2; }, 3,
        "2 of 4 chunks lost their own pattern in the full check"},
    VerdictCase{"patterns not filled",
        [](RunCase& o) { o.settings.check = CheckMode::full; o.outcome.patternsFailed = 2; }, 2,
        "2 of 4 chunks could not be filled or read in the full check's pattern pass"},
    VerdictCase{"the memory test names its first fault",
        [](RunCase& o) {
            // Patterns mode words the summary as "in the memory test".
            o.settings.check = CheckMode::patterns;
            o.outcome.chunksFaulty = 1; o.outcome.faultWords = 2; o.outcome.transientWords = 1;
            MemoryTestResult test;
            test.test = "address"; test.index = 2; test.mibStart = 256; test.mismatches = 1;
            // The values 4096 and 4100 come back in the summary as 0x00001000 and 0x00001004, read
            // at byte 4096.
            test.faults.push_back(WordFault{4096, 4096, 4100, 4100});
            MemoryTestResult again = test;
            // The same word seen again by a second test gives two sightings of one word: "read
            // wrong 2 times by 2 tests".
            again.test = "random"; again.faults[0].readAgain = 4096;
            o.outcome.faults.add(sightingOf(test));
            o.outcome.faults.add(sightingOf(again));
            // firstFault drives the "first:" clause: the test's name, chunk 2 and 256 MiB from
            // mibStart.
            o.outcome.firstFault = test; }, 3,
        "1 of 4 chunks read back FALSE in the memory test (1 bad word in 1 chunk, read wrong 2 times by 2 tests, "
        "all persistent); first: the address test read 0x00001004 instead of 0x00001000 at byte 4096 of chunk 2, "
        "256 MiB + 4096 from the first chunk"},
    VerdictCase{"no kernel: a memory fault cannot be told",
        [](RunCase& o) { o.outcome.kernelStatus = -45; o.outcome.chunksFaulty = 4; }, 2,
        "the kernel could not be created (status -45)"},
    VerdictCase{"a chunk without a measured launch",
        [](RunCase& o) { o.outcome.chunksUnmeasured = 1; }, 2, "1 of 4 chunks had no measured launch"},
    VerdictCase{"timers that lie",
        [](RunCase& o) { o.outcome.chunksIncredible = 4; o.outcome.firstIncredible = incredibleChunk(); }, 2,
        "the device's event timers are not credible on 4 of 4 chunks: chunk 1's 10 launches took 10 ns by the device's "
        "timers and 970000000 ns by the host's clock (faster than any memory; timer resolution 0 ns); "
        "--clock host measures without them"},
    VerdictCase{"several causes, in one line",
        [](RunCase& o) { o.outcome.chunksUnmeasured = 1; o.outcome.chunksFalse = 2; }, 2,
        "1 of 4 chunks had no measured launch; 2 of 4 chunks read back FALSE"},
    VerdictCase{"a memory fault and a failed measurement: the fault first",
        [](RunCase& o) { o.outcome.chunksUnmeasured = 1; o.outcome.chunksFaulty = 2; }, 3,
        "2 of 4 chunks read back FALSE; 1 of 4 chunks had no measured launch"}
));
// clang-format on

struct EndingCase {
    // By the rows, a RunStop holds in order an error text, a timeout text, a signal number and an
    // output-failure text.
    const char* what;
    std::function<void(RunCase&)> change;
    RunStop stop;
    int status;
    // The finding is checked apart from the status, since an interrupt and a fault found before it
    // end with different findings.
    Finding finding;
    const char* summary;
};

// Prints only the row's description when an Endings case fails.
void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.what;
}

class Endings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Endings, KeepAFaultFoundBeforeThem)
{
    RunCase run = goodRun();
    GetParam().change(run);
    // A signal gives 128 plus its number (15 becomes 143, 2 becomes 130) and an empty summary. The
    // exception is a fault found earlier, which keeps status 3 and the fault's summary.
    const Verdict verdict = concludeRun(run.outcome, run.settings, GetParam().stop);
    EXPECT_EQ(verdict.status, GetParam().status);
    EXPECT_EQ(verdict.finding, GetParam().finding);
    EXPECT_EQ(verdict.summary(), GetParam().summary);
}

// The smallest change that turns the baseline into a memory fault. Some rows use it directly as
// their change.
void oneFaultyChunk(RunCase& run)
{
    run.outcome.chunksFaulty = 1;
}

// The timeout text appears verbatim in the summary, alone or after a fault.
const char* const timedOut = "chunk 1's check did not finish in 2 s";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Endings, ::testing::Values(
    EndingCase{"a normal end", [](RunCase&) {}, {}, 0, Finding::pass, ""},
    EndingCase{"the time limit after some chunks", [](RunCase& o) { o.outcome.endedBy = EndedBy::timeLimit; }, {},
        0, Finding::pass, ""},
    EndingCase{"the time limit before any chunk tested nothing",
        [](RunCase& o) { o.outcome.endedBy = EndedBy::timeLimit; o.outcome.chunks = 0; }, {},
        2, Finding::measurementFailed, "the time limit ended the run before any chunk was measured"},
    EndingCase{"the time limit after a fault", [](RunCase& o) { o.outcome.endedBy = EndedBy::timeLimit; oneFaultyChunk(o); },
        {}, 3, Finding::memoryFault, "1 of 4 chunks read back FALSE"},
    EndingCase{"a timeout", [](RunCase&) {}, {"", timedOut, 0, ""}, 2, Finding::measurementFailed, timedOut},
    EndingCase{"a timeout after a fault", oneFaultyChunk, {"", timedOut, 0, ""}, 3, Finding::memoryFault,
        "1 of 4 chunks read back FALSE; chunk 1's check did not finish in 2 s"},
    EndingCase{"a signal", [](RunCase&) {}, {"", "", 15, ""}, 143, Finding::interrupted, ""},
    EndingCase{"a signal before the bench", [](RunCase& o) { o.outcome = RunOutcome{}; }, {"", "", 1, ""}, 129,
        Finding::interrupted, ""},
    EndingCase{"a signal after a fault", oneFaultyChunk, {"", "", 15, ""}, 143, Finding::memoryFault,
        "1 of 4 chunks read back FALSE"},
    EndingCase{"a signal that cut the build short is not a failed build",
        [](RunCase& o) { o.outcome.build->status = -11; o.outcome.chunks = 0; }, {"", "", 15, ""}, 143, Finding::interrupted, ""},
    EndingCase{"a signal during a timed-out call", [](RunCase&) {}, {"", timedOut, 2, ""}, 130, Finding::interrupted, ""},
    EndingCase{"an error", [](RunCase& o) { o.outcome = RunOutcome{}; }, {"Unknown error!", "", 0, ""}, 1, Finding::error,
        "Unknown error!"},
    EndingCase{"an error after a fault", oneFaultyChunk, {"Unknown error!", "", 0, ""}, 3, Finding::memoryFault,
        "1 of 4 chunks read back FALSE; Unknown error!"},
    EndingCase{"output that could not be written, named first",
        [](RunCase& o) { o.outcome.chunksUnmeasured = 1; }, {"", "", 0, "could not write standard output: Broken pipe"}, 2,
        Finding::measurementFailed, "could not write standard output: Broken pipe; 1 of 4 chunks had no measured launch"},
    EndingCase{"output lost after a fault", oneFaultyChunk, {"", "", 0, "could not write standard output: Broken pipe"},
        3, Finding::memoryFault, "1 of 4 chunks read back FALSE; could not write standard output: Broken pipe"}
));
// clang-format on

} // namespace
