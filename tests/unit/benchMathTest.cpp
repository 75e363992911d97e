/*
 * Tests the benchmark arithmetic: chunk sizes in bytes, how many chunks an amount of global memory
 * allows, write speed in MiB per millisecond and in GB/s, bytes per launch for each operation,
 * folding wrong reads into words, whether every launched item ran, and summary statistics of
 * launch durations. Several cases sit at the 32-bit limit, where a 4095 MiB chunk and products of
 * it must not wrap.
 */
#include "facts/benchMath.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <vector>

namespace {

TEST(ChunkBytes, IsA32BitProductOfMiB)
{
    EXPECT_EQ(chunkBytesFor(1), 1048576u);
    EXPECT_EQ(chunkBytesFor(128), 134217728u);
    // 4095 MiB is 4293918720 bytes, just under 2^32 = 4294967296, so the largest size still fits
    // 32 bits.
    EXPECT_EQ(chunkBytesFor(4095), 4293918720u);
}

struct AttemptCase {
    std::uint64_t globalMemory;
    int size;
    std::uint64_t attempts;
};

void PrintTo(const AttemptCase& c, std::ostream* os)
{
    *os << c.globalMemory << " bytes, " << c.size << " MiB";
}

class AllocationAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AllocationAttempts, DivideByOneLessThanTheChunk)
{
    const AttemptCase& c = GetParam();
    EXPECT_EQ(allocationAttempts(c.globalMemory, chunkBytesFor(c.size)), c.attempts);
}

// Each row matches memory / (chunk − 1) rounded down: 8589934591 / 134217727 is 64, since 64 ×
// 134217727 = 8589934528, and 23089744183 / 134217727 is 172 with a remainder under a chunk.
INSTANTIATE_TEST_SUITE_P(Table, AllocationAttempts, ::testing::Values(
    AttemptCase{4294967296, 128, 32},
    AttemptCase{8589934591, 128, 64},       // not the 63 a division by the chunk would give
    AttemptCase{134217726, 128, 0},         // less than one chunk less one byte
    AttemptCase{134217727, 128, 1},
    AttemptCase{0, 128, 0},                 // a failed memory query
    AttemptCase{4293918719, 4095, 1},
    AttemptCase{23089744183, 128, 172}));   // PoCL's default on a 24 GiB machine

TEST(WriteSpeed, ReplaysTheReferenceDurations)
{
    const std::uint32_t bytes = chunkBytesFor(128);
    // The duration is the total over all launches: 55083200 ns over 100 is 0.550832 ms each, and
    // 128 MiB / 0.550832 ms is 232.3757.
    EXPECT_NEAR(speedOf(bytes, 55083200.0, 100), 232.3757, 1e-4);
    EXPECT_NEAR(speedOf(bytes, 54312900.0, 100), 235.6714, 1e-4);
}

TEST(WriteSpeed, IsMiBPerMillisecond)
{
    // 1 MiB in 1 ms on one launch.
    EXPECT_DOUBLE_EQ(speedOf(chunkBytesFor(1), 1e6, 1), 1.0);
}

TEST(WriteSpeed, IsNotFiniteWithoutTime)
{
    const std::uint32_t bytes = chunkBytesFor(128);
    // Zero time divides to infinity or NaN; the tests ask only that the result is not finite.
    EXPECT_FALSE(std::isfinite(speedOf(bytes, 0.0, 100)));  // no launch ever timed
    EXPECT_FALSE(std::isfinite(speedOf(bytes, 0.0, 0)));
}

TEST(Operations, CountTheirOwnBytesPastThirtyTwoBits)
{
    // Every row's count on the largest chunk, in 64 bits: three times 4095 MiB does not wrap.
    const std::uint32_t largest = chunkBytesFor(4095);
    for (const Operation& operation : operations) {
        EXPECT_EQ(bytesPerLaunch(operation, largest), std::uint64_t{operation.streamed} * largest) << operation.name;
        EXPECT_GE(bytesPerLaunch(operation, largest), largest) << operation.name;
    }
    // A copy of 4095 MiB in 1 s: twice the chunk counted, no wrap.
    EXPECT_NEAR(speedOf(bytesPerLaunch(operations[2], largest), 1e9, 1), 8.19, 1e-9);
}

TEST(Operations, AFoldCountsAWordWrongInEveryLaunchOnce)
{
    struct Case {
        std::uint64_t wrongReads, launches, words;
    };
    // The cases match the wrong reads divided by the launches, rounded up: 7 in 3 launches is 3
    // words, 1 in 101 is 1, and 0 launches leaves the count as it is.
    for (const Case& c : {Case{0, 3, 0}, Case{3, 3, 1}, Case{1, 101, 1}, Case{6, 3, 2}, Case{7, 3, 3}, Case{5, 0, 5}}) {
        EXPECT_EQ(foldedWrongWords(c.wrongReads, c.launches), c.words) << c.wrongReads << " in " << c.launches;
    }
}

TEST(Operations, AReadKnowsWhetherEveryItemItLaunchedRan)
{
    struct Case {
        std::uint32_t counted;
        std::uint64_t items, launches;
        bool all;
    };
    // 4095 MiB in items of 1 KiB, launched 1025 times: past 32 bits, where the count wraps.
    const std::uint64_t many = std::uint64_t{4095} * 1024 * 1025;
    // many is 4298112000, past 2^32, so a 32-bit counter holds 3144704, and the function must
    // accept that wrapped value as complete. Zero launches expects zero items, and 2048 of 3 ×
    // 1024 is short.
    for (const Case& c : {Case{3072, 1024, 3, true}, Case{0, 1024, 3, false}, Case{2048, 1024, 3, false},
                          Case{0, 1024, 0, true}, Case{static_cast<std::uint32_t>(many), 4095 * 1024, 1025, true},
                          Case{static_cast<std::uint32_t>(many - 256), 4095 * 1024, 1025, false}}) {
        EXPECT_EQ(allItemsRan(c.counted, c.items, c.launches), c.all) << c.counted << " of " << c.items << " x "
                                                                        << c.launches;
    }
}

TEST(WriteSpeed, InGigabytesPerSecond)
{
    // 1048576 bytes per 0.001 s is 1.048576e9 bytes per second, in decimal gigabytes.
    EXPECT_DOUBLE_EQ(gigabytesPerSecond(1.0), 1.048576);   // 2^20 bytes per 10^-3 s
}

struct StatsCase {
    const char* what;
    std::vector<double> durations;
    DurationStats expected;
};

void PrintTo(const StatsCase& c, std::ostream* os)
{
    *os << c.what;
}

class Stats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(Stats, OfTheMeasuredDurations)
{
    std::vector<double> durations = GetParam().durations;
    const DurationStats stats = durationStats(durations);
    const DurationStats& expected = GetParam().expected;
    EXPECT_DOUBLE_EQ(stats.meanNs, expected.meanNs);
    EXPECT_DOUBLE_EQ(stats.minNs, expected.minNs);
    EXPECT_DOUBLE_EQ(stats.maxNs, expected.maxNs);
    EXPECT_DOUBLE_EQ(stats.medianNs, expected.medianNs);
    EXPECT_NEAR(stats.stddevNs, expected.stddevNs, 1e-9);
}

// The spread divides by the count, not one less: {4, 1, 2} has mean 7/3 and squared deviations
// 25/9 + 16/9 + 1/9 = 42/9, which over 3 is 14/9; {8, 2, 4, 6} gives 20 / 4 = 5.
INSTANTIATE_TEST_SUITE_P(Table, Stats, ::testing::Values(
    StatsCase{"one launch", {5.0}, {5.0, 5.0, 5.0, 5.0, 0.0}},
    StatsCase{"odd count, unsorted", {4.0, 1.0, 2.0}, {7.0 / 3.0, 1.0, 4.0, 2.0, std::sqrt(14.0 / 9.0)}},
    StatsCase{"even count takes the middle pair", {8.0, 2.0, 4.0, 6.0}, {5.0, 2.0, 8.0, 5.0, std::sqrt(5.0)}}));

} // namespace
