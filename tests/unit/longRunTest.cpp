/*
 * Checks the pieces of a long, looping run: the speed drift between loops, the estimate of time
 * left, and the names given to the step a call was in. It also checks the exact text of the run's
 * output lines, the progress line's drawing and clearing, and the end record and result line when
 * a run ends early. Table-driven cases go through TEST_P fixtures named after their what labels.
 * RunOutcome is filled through add and completeLoop, as a run would fill it, before drift and end
 * figures are read from it.
 */
#include "facts/benchMath.hpp"
#include "facts/drift.hpp"
#include "facts/runControl.hpp"
#include "report/jsonRecord.hpp"
#include "report/outputLines.hpp"
#include "report/progressLine.hpp"

#include "caseNames.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <utility>
#include <sstream>
#include <vector>

namespace {

using Speeds = std::vector<std::optional<double>>;

// Per-chunk speeds of the first and last loop, empty where a chunk has no figure, and the expected
// device ratio, slowest chunk, its ratio and the degraded flag, all empty when nothing can be
// compared.
struct DriftCase {
    const char* what;
    Speeds first;
    Speeds last;
    std::optional<double> device;
    std::optional<std::int32_t> slowest;
    std::optional<double> slowestRatio;
    std::optional<bool> degraded;
};

void PrintTo(const DriftCase& c, std::ostream* os)
{
    *os << c.what;
}

class DriftOfTwoLoops : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftOfTwoLoops, ComparesTheChunksMeasuredInBoth)
{
    const DriftCase& c = GetParam();
    // Only chunks with a figure in both loops count. With {10, 30} then {9, 18}, the device ratio
    // is the mean of the last over the mean of the first, 13.5 / 20 = 27/40, and the slowest is
    // chunk 1 at 18 / 30 = 0.6. The 3 is the last loop's number, echoed in lastLoop.
    const Drift drift = driftBetween(c.first, c.last, 3);
    EXPECT_EQ(drift.lastLoop, 3u);
    ASSERT_EQ(drift.device.has_value(), c.device.has_value());
    if (c.device) {
        EXPECT_DOUBLE_EQ(*drift.device, *c.device);
        // slowest is read only when a device figure is expected, since it is empty otherwise.
        EXPECT_EQ(drift.slowest->index, *c.slowest);
        EXPECT_DOUBLE_EQ(drift.slowest->ratio, *c.slowestRatio);
    }
    // Degraded means strictly below 0.9: 0.9 itself is not, 0.899 is.
    EXPECT_EQ(drift.degraded, c.degraded);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, DriftOfTwoLoops, ::testing::Values(
    DriftCase{"steady", {10.0, 10.0}, {10.0, 10.0}, 1.0, 0, 1.0, false},
    DriftCase{"the mean of the last over the mean of the first", {10.0, 30.0}, {9.0, 18.0}, 27.0 / 40.0, 1, 0.6, true},
    DriftCase{"exactly 0.9 is not degraded", {10.0}, {9.0}, 0.9, 0, 0.9, false},
    DriftCase{"just below 0.9 is", {10.0}, {8.99}, 0.899, 0, 0.899, true},
    DriftCase{"a chunk without a figure in either loop is left out", {10.0, std::nullopt, 10.0}, {5.0, 1.0, std::nullopt},
              0.5, 0, 0.5, true},
    DriftCase{"a last loop with fewer chunks compares those it has", {10.0, 10.0, 10.0}, {10.0}, 1.0, 0, 1.0, false},
    DriftCase{"faster is fine", {10.0, 10.0}, {12.0, 11.0}, 1.15, 1, 1.1, false},
    DriftCase{"no figure in common: no drift", {10.0, std::nullopt}, {std::nullopt, 10.0}, std::nullopt, std::nullopt,
              std::nullopt, std::nullopt},
    DriftCase{"no chunks", {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}
), CaseNameFromWhat());
// clang-format on

TEST(DriftOfARun, NeedsTwoCompleteLoops)
{
    // Loops one to three run one chunk at 10, 20 and 8; the chunk at 1 added afterwards belongs to
    // no completed loop.
    RunOutcome outcome;
    ChunkResult chunk;
    chunk.speedMiBPerMs = 10.0;
    outcome.add(chunk);
    outcome.completeLoop();
    // A single complete loop has nothing to compare with.
    EXPECT_FALSE(measureDrift(outcome));
    for (const double speed : {20.0, 8.0}) {
        chunk.speedMiBPerMs = speed;
        outcome.add(chunk);
        outcome.completeLoop();
    }
    // A loop cut short leaves the last complete one to compare.
    chunk.speedMiBPerMs = 1.0;
    outcome.add(chunk);
    const std::optional<Drift> drift = measureDrift(outcome);
    ASSERT_TRUE(drift);
    // Loop 3 is compared with loop 1, not loop 2: 8 / 10 = 0.8.
    EXPECT_EQ(drift->lastLoop, 3u);
    EXPECT_DOUBLE_EQ(*drift->device, 0.8);
}

// chunkSeconds is the time spent on the done chunks; an empty left means an open-ended count, and
// limitLeft is the seconds before the time limit, which may already be negative.
struct LeftCase {
    const char* what;
    double chunkSeconds;
    std::uint64_t done;
    std::optional<std::uint64_t> left;
    std::optional<double> limitLeft;
    std::optional<double> expected;
};

void PrintTo(const LeftCase& c, std::ostream* os)
{
    *os << c.what;
}

class TimeLeft : public ::testing::TestWithParam<LeftCase> {};

TEST_P(TimeLeft, FromTheChunksDoneAndTheLimit)
{
    const LeftCase& c = GetParam();
    // The pace is chunkSeconds / done × left, 10 / 4 × 6 = 15 s; a limit caps it and a negative
    // limit gives 0. There is no estimate when no chunk is done, or when there is neither a count
    // nor a limit.
    EXPECT_EQ(secondsLeft(c.chunkSeconds, c.done, c.left, c.limitLeft), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TimeLeft, ::testing::Values(
    LeftCase{"the chunks' own pace", 10.0, 4, 6u, std::nullopt, 15.0},
    LeftCase{"nothing done yet: no estimate", 0.0, 0, 6u, std::nullopt, std::nullopt},
    LeftCase{"the limit comes first", 10.0, 4, 6u, 5.0, 5.0},
    LeftCase{"the pace comes first", 10.0, 4, 6u, 50.0, 15.0},
    LeftCase{"an open count ends at the limit", 10.0, 4, std::nullopt, 42.0, 42.0},
    LeftCase{"a limit passed leaves nothing", 10.0, 4, std::nullopt, -3.0, 0.0},
    LeftCase{"an open count without a limit", 10.0, 4, std::nullopt, std::nullopt, std::nullopt}
), CaseNameFromWhat());
// clang-format on

struct StepCase {
    // The step a call was in, with its expected description and its position among 16 chunks.
    const char* what;
    CallStep step;
    const char* described;
    const char* position;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.what;
}

class StepNames : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepNames, SayWhichCallDidNotReturn)
{
    // Only loops past the first add "in loop N" to the description, while chunk steps always give
    // their loop in the position; steps outside a chunk, and allocation, give their description as
    // the position.
    EXPECT_EQ(describeStep(GetParam().step), GetParam().described);
    EXPECT_EQ(stepPosition(GetParam().step, 16), GetParam().position);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, StepNames, ::testing::Values(
    StepCase{"timed launch", {StepKind::timedLaunch, 3, 7, 1, 1}, "chunk 3's timed launch 7", "chunk 3, the 4th of 16, loop 1"},
    StepCase{"in a later loop", {StepKind::timedLaunch, 3, 7, 2, 3}, "chunk 3's timed launch 7 in loop 2", "chunk 3, the 4th of 16, loop 2"},
    StepCase{"loops until the limit", {StepKind::readBack, 0, 0, 9, 0}, "chunk 0's read-back in loop 9", "chunk 0, the 1st of 16, loop 9"},
    StepCase{"untimed launch", {StepKind::untimedLaunch, 15, 0, 1, 1}, "chunk 15's untimed launch", "chunk 15, the 16th of 16, loop 1"},
    StepCase{"check", {StepKind::chunkCheck, 2, 0, 1, 1}, "chunk 2's check", "chunk 2, the 3rd of 16, loop 1"},
    StepCase{"final check", {StepKind::loopCheck, 0, 0, 2, 2}, "the final check over every chunk in loop 2",
             "the final check over every chunk in loop 2"},
    StepCase{"build", {StepKind::build, 0, 0, 1, 3}, "the kernel's build", "the kernel's build"},
    StepCase{"last finish", {StepKind::queueFinish, 0, 0, 1, 1}, "the queue's last finish", "the queue's last finish"},
    StepCase{"a listing's query", {StepKind::deviceListing, 0, 0, 1, 1, "clGetDeviceInfo"},
             "the device listing's clGetDeviceInfo", "the device listing's clGetDeviceInfo"},
    StepCase{"an allocation is no chunk's place yet", {StepKind::allocation, 5, 0, 1, 1}, "allocating chunk 5",
             "allocating chunk 5"}
), CaseNameFromWhat());
// clang-format on

// Positions as the chunk lines number them, counts as counts: the English ordinals' teens.
TEST(ChunkPosition, CountsFromOne)
{
    // The ordinal counts from one past the chunk index, and the teens take "th" also inside larger
    // numbers: 11th, 12th, 13th, 111th and 113th, but 21st, 22nd and 122nd.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "chunk 0, the 1st of 200"},     {1, "chunk 1, the 2nd of 200"},     {2, "chunk 2, the 3rd of 200"},
        {10, "chunk 10, the 11th of 200"},  {11, "chunk 11, the 12th of 200"},  {12, "chunk 12, the 13th of 200"},
        {20, "chunk 20, the 21st of 200"},  {21, "chunk 21, the 22nd of 200"},  {110, "chunk 110, the 111th of 200"},
        {112, "chunk 112, the 113th of 200"}, {121, "chunk 121, the 122nd of 200"}};
    for (const auto& [chunk, text] : cases) {
        EXPECT_EQ(chunkPosition(chunk, 200), text);
    }
}

TEST(StepNames, TimeoutReasonKeepsTheSecondsAsGiven)
{
    const CallStep step{StepKind::timedLaunch, 3, 7, 1, 1};
    // The seconds appear as given, 10 with no decimals and 0.25 as it is.
    EXPECT_EQ(timeoutReason(step, 10), "chunk 3's timed launch 7 did not finish in 10 s");
    EXPECT_EQ(timeoutReason(step, 0.25), "chunk 3's timed launch 7 did not finish in 0.25 s");
    EXPECT_EQ(signalName(SIGTERM), "SIGTERM");
    EXPECT_EQ(signalName(SIGINT), "SIGINT");
    EXPECT_EQ(signalName(SIGHUP), "SIGHUP");
}

struct LineCase {
    const char* what;
    std::function<void(std::ostream&)> write;
    const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.what;
}

// Builds the Drift that driftBetween would give for loop 3, so the line cases can choose its
// figures directly.
Drift driftOf(double device, std::int32_t slowest, double ratio)
{
    Drift drift;
    drift.lastLoop = 3;
    drift.device = device;
    drift.slowest = ChunkDrift{slowest, ratio};
    // The same strict comparison as driftBetween, so 0.849 is degraded and 0.9 is not.
    drift.degraded = device < degradedBelow;
    return drift;
}

class LongRunLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LongRunLines, WriteExactBytes)
{
    // The expected strings include their newlines, and the empty one checks that nothing was
    // written.
    std::ostringstream out;
    GetParam().write(out);
    EXPECT_EQ(out.str(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryShape, LongRunLines, ::testing::Values(
    LineCase{"loop of a count", [](std::ostream& o) { writeLoopLine(o, 2, 3); }, "Loop 2 of 3\n"},
    LineCase{"loop until the limit", [](std::ostream& o) { writeLoopLine(o, 12, 0); }, "Loop 12\n"},
    LineCase{"interrupted chunk ends its line",
        [](std::ostream& o) { writeChunkPlace(o, 3, 384, 512); writeChunkInterrupted(o); },
        "Chunk:   3 ( 384- 512)MB interrupted\n"},
    LineCase{"drift, degraded",
        [](std::ostream& o) { writeDriftLine(o, driftOf(0.849, 5, 0.704)); },
        "Drift: loop 3 ran at 0.85 of loop 1 (slowest chunk 5 at 0.70): degraded\n"},
    LineCase{"drift, steady",
        [](std::ostream& o) { writeDriftLine(o, driftOf(0.9, 0, 0.95)); },
        "Drift: loop 3 ran at 0.90 of loop 1 (slowest chunk 0 at 0.95)\n"},
    LineCase{"no drift figure, no line",
        [](std::ostream& o) { writeDriftLine(o, Drift{}); }, ""},
    LineCase{"interrupted",
        [](std::ostream& o) { writeInterruptedLine(o, "SIGTERM", "chunk 3, the 4th of 16, loop 1"); },
        "Interrupted: SIGTERM in chunk 3, the 4th of 16, loop 1\n"},
    LineCase{"memory fault",
        [](std::ostream& o) {
            RunOutcome outcome;
            outcome.deviceName = "Example GPU";
            outcome.firstFaultyChunk = 5;
            writeMemoryFaultLine(o, outcome, "1 of 16 chunks read back FALSE", false);
        },
        "Memory fault: platform 0 device 0 (Example GPU): 1 of 16 chunks read back FALSE; first: chunk 5\n"},
    LineCase{"failed measurement",
        [](std::ostream& o) { writeMeasurementFailedLine(o, "chunk 3's timed launch 7 did not finish in 10 s"); },
        "Measurement failed: chunk 3's timed launch 7 did not finish in 10 s\n"},
    LineCase{"ignored words",
        [](std::ostream& o) { writeIgnoredWordsLine(o, {"chunks", "16"}); },
        "drovantis: ignoring chunks 16 (options begin with - or --)\n"},
    LineCase{"progress before an estimate",
        [](std::ostream& o) { o << progressText(0, 16, 1, 3, 0.4, std::nullopt); },
        "chunk 0, the 1st of 16, loop 1 of 3, 0:00 elapsed"},
    LineCase{"progress in minutes and hours",
        [](std::ostream& o) { o << progressText(7, 172, 2, 0, 65.9, 3725.0); },
        "chunk 7, the 8th of 172, loop 2, 1:05 elapsed, about 1:02:05 left"}
), CaseNameFromWhat());
// clang-format on

TEST(ProgressLine, IsDrawnDuringAChunkAndClearedAfterIt)
{
    std::string written;
    BenchSettings settings;
    settings.loops = 2;
    // Text goes to the callback and is collected here rather than shown on a terminal; two loops
    // make "loop 2 of 2".
    ProgressLine progress([&written](const std::string& text) { written += text; }, settings, SteadyClock::now());
    AllocationFacts allocation;
    allocation.accepted = 4;
    // The accepted chunk count gives the "of 4" in the position.
    progress.allocationDone(allocation);
    progress.loopStarted({2, 2, 4});
    progress.chunkStarted({3, 3, 4, 2});
    // Each draw starts with a carriage return and the ANSI erase-to-end-of-line sequence, so the
    // text replaces whatever the line already showed.
    EXPECT_EQ(written, "\r\x1b[Kchunk 3, the 4th of 4, loop 2 of 2, 0:00 elapsed");
    written.clear();
    progress.chunkDone(ChunkResult{});
    // A finished chunk erases the line and draws nothing new.
    EXPECT_EQ(written, "\r\x1b[K");
    written.clear();
    // With the line already erased, clearing it again and ending the run write nothing.
    progress.clear();
    progress.runEnded(RunEnd{}, RunOutcome{});
    EXPECT_EQ(written, "") << "nothing to clear twice";
}

TEST(RecordEnd, NamesWhatEndedTheRunAndTheDrift)
{
    std::ostringstream out;
    BenchSettings settings;
    JsonRecord record(out, settings);
    // Two loops of one chunk each, at 10 and 8: two chunks, mean 9, loops_done 2, and a drift of 8
    // / 10 = 0.8, below 0.9, so degraded.
    RunOutcome outcome;
    for (const double speed : {10.0, 8.0}) {
        ChunkResult chunk;
        chunk.speedMiBPerMs = speed;
        outcome.add(chunk);
        outcome.completeLoop();
    }
    RunEnd end;
    end.exitStatus = 143;
    end.wallNs = 9;
    end.endedBy = EndedBy::signal;
    end.signal = "SIGTERM";
    end.where = "chunk 0, the 1st of 1, loop 3";
    // The verdict follows the finding, interrupted, while ended_by, signal and where come from
    // their own fields.
    end.finding = Finding::interrupted;
    record.runEnded(end, outcome);
    EXPECT_EQ(out.str(),
              R"({"record":"end","exit_status":143,"reason":null,"chunks":2,"chunks_ok":2,"chunks_na":0,)"
              R"("speed_mean_mib_per_ms":9.0,"speed_min_mib_per_ms":8.0,"speed_max_mib_per_ms":10.0,)"
              R"("check_ns":null,"wall_time_ns":9,"ended_by":"signal","signal":"SIGTERM",)"
              R"("where":"chunk 0, the 1st of 1, loop 3","loops_done":2,"drift":0.8,"degraded":true,"memory_faults":0,)"
              R"("memory_fault_chunks":0,"transient_faults":0,"memory_fault_words":0,"memory_fault_words_exact":true,"transient_fault_words":0,)"
              R"("verdict":"interrupted"})"
              "\n");
}

} // namespace

namespace {

// The bottom line's endings that a scripted run on a terminal does not reach easily.
TEST(ResultLine, SaysHowARunEndedEarly)
{
    // One chunk at 1000 MiB/ms, which the result line also gives as 1000 × 1048576 bytes per 1e6
    // ns = 1048.58 GB/s.
    RunOutcome outcome;
    outcome.add([] {
        ChunkResult chunk;
        chunk.speedMiBPerMs = 1000.0;
        return chunk;
    }());
    RunEnd end;
    end.exitStatus = 130;
    end.signal = "SIGINT";
    end.where = "chunk 6, the 7th of 8, loop 3";
    DeviceFacts gpu;
    gpu.name = "GPU";
    const std::string figures = "Result: GPU, mean 1000.00, min 1000.00, max 1000.00 GByte/s as in the chunk lines "
                                "(MiB/ms), or 1048.58, 1048.58, 1048.58 GB/s: ";
    // With no fault recorded the signal is the ending, and the line says nothing was found wrong
    // before it.
    EXPECT_EQ(resultText(gpu, outcome, end, writeOperation, 64),
              figures + "INTERRUPTED: SIGINT in chunk 6, the 7th of 8, loop 3, nothing found wrong before it");

    // A fault found before the signal is what the run found.
    MemoryTestResult stuck;
    stuck.test = "address";
    stuck.mismatches = 1;
    stuck.faults.push_back(WordFault{4, 4, 5, 5});
    // sightingOf turns the address test's result into a sighting that the outcome's faults count;
    // the fault then leads the verdict and the signal moves into parentheses.
    outcome.faults.add(sightingOf(stuck));
    EXPECT_EQ(resultText(gpu, outcome, end, writeOperation, 64), figures + "FAULT: 1 bad word in 1 chunk, all persistent: replace or drain "
                                                         "(SIGINT ended the run in chunk 6, the 7th of 8, loop 3)");

    RunEnd error;
    error.exitStatus = 1;
    error.reason = "Unknown error!";
    // A line feed in the device name comes out as the two characters backslash and n, keeping the
    // result on one line; with no chunk measured the line has no figure.
    gpu.name = "GPU\n";
    EXPECT_EQ(resultText(gpu, RunOutcome{}, error, writeOperation, 64), "Result: GPU\\n, no figure: ERROR: Unknown error!");
}

} // namespace
