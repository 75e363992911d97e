#include "facts/faultCounts.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

// A test's result on chunk `chunk` that listed `offsets`, each read again as `again`
// (the expected 0, so transient, or 1, persistent), and counted `mismatches` in all.
MemoryTestResult tested(std::string_view test, std::int32_t chunk, std::vector<std::uint64_t> offsets,
                        std::uint32_t again = 1, std::optional<std::uint64_t> mismatches = std::nullopt)
{
    MemoryTestResult result;
    result.test = test;
    result.index = chunk;
    result.mibStart = chunk;
    result.mismatches = mismatches.value_or(offsets.size());
    for (const std::uint64_t offset : offsets) {
        result.faults.push_back(WordFault{offset, 0, 1, again});
    }
    return result;
}

FaultTally tallyOf(const std::vector<MemoryTestResult>& tests)
{
    FaultTally tally;
    for (const MemoryTestResult& test : tests) {
        tally.add(sightingOf(test));
    }
    return tally;
}

// Three words of two chunks, each seen by several tests and in two loops: three.
TEST(FaultTally, CountsAWordOnceWhateverNumberOfTestsSawIt)
{
    const std::vector<MemoryTestResult> loop = {
        tested("address", 1, {64, 128}), tested("inverse-address", 1, {64}), tested("random", 1, {128, 64}),
        tested("moving-inversions", 3, {4}), tested("cross-chunk", 3, {4})};
    std::vector<MemoryTestResult> twice = loop;
    twice.insert(twice.end(), loop.begin(), loop.end());
    const FaultTally tally = tallyOf(twice);
    EXPECT_EQ(tally.words(), 3u);
    EXPECT_TRUE(tally.exact());
    EXPECT_EQ(tally.chunks(), 2u);
    EXPECT_EQ(tally.sightings(), 14u);
    EXPECT_EQ(tally.tests(), 10u);
    EXPECT_EQ(describeFaultCounts(tally, "test"), "3 bad words in 2 chunks, read wrong 14 times by 10 tests, all persistent");
}

TEST(FaultTally, AWordIsTransientOnlyWhenEveryTestFoundItRightAgain)
{
    const FaultTally flip = tallyOf({tested("address", 0, {8}, 0)});
    EXPECT_EQ(std::make_tuple(flip.words(), flip.transientWords()), std::make_tuple(1u, 1u));
    EXPECT_EQ(describeFaultCounts(flip, "test"), "1 bad word in 1 chunk, read wrong 1 time by 1 test, all transient");

    // The same word right again once, wrong again another time: persistent.
    const FaultTally mixed = tallyOf({tested("address", 0, {8}, 0), tested("random", 0, {8}), tested("random", 2, {4}, 0)});
    EXPECT_EQ(std::make_tuple(mixed.words(), mixed.persistentWords(), mixed.transientWords()), std::make_tuple(2u, 1u, 1u));
    EXPECT_EQ(describeTransience(mixed), "1 persistent and 1 transient");
}

// A test keeps 16 words: beyond them the count is the fewest there can be, and a word it
// did not list counts as persistent.
TEST(FaultTally, MoreWrongWordsThanListedGiveTheLeastCount)
{
    std::vector<std::uint64_t> sixteen;
    for (std::uint64_t k = 0; k < 16; ++k) {
        sixteen.push_back(4 * k);
    }
    const FaultTally many = tallyOf({tested("address", 0, sixteen, 0, 40), tested("random", 0, {400}, 0)});
    EXPECT_FALSE(many.exact());
    EXPECT_EQ(many.words(), 40u);
    EXPECT_EQ(many.transientWords(), 17u);
    EXPECT_EQ(many.persistentWords(), 23u);
    EXPECT_EQ(describeBadWords(many), "at least 40 bad words in 1 chunk");

    // Moving inversions verifies twice: 40 mismatches are at least 20 words.
    EXPECT_EQ(tallyOf({tested("moving-inversions", 0, sixteen, 1, 40)}).words(), 20u);
    // ... and 41 at least 21: one pass saw the odd one.
    EXPECT_EQ(tallyOf({tested("moving-inversions", 0, sixteen, 1, 41)}).words(), 21u);
    // One pass alone that counted more than it listed: its count is the count.
    const FaultTally one = tallyOf({tested("address", 0, sixteen, 1, 40), tested("address", 1, {8})});
    EXPECT_TRUE(one.exact());
    EXPECT_EQ(describeBadWords(one), "41 bad words in 2 chunks");
}

// The full check lists only its first wrong word and never reads it again.
TEST(FaultTally, TheFullChecksCountsAreCountsWithoutTransience)
{
    FaultTally tally;
    for (int loop = 0; loop < 3; ++loop) {
        tally.add(sightingOf(1, 1, 4096));   // the written pass
        tally.add(sightingOf(1, 1, 4096));   // the pattern pass
    }
    tally.add(sightingOf(2, 0, std::nullopt));
    // A check's count without a listed word is still a check's: not read again.
    FaultTally unlisted;
    unlisted.add(sightingOf(0, 3, std::nullopt));
    EXPECT_EQ(describeTransience(unlisted), "");
    EXPECT_EQ(std::make_tuple(tally.words(), tally.chunks(), tally.sightings(), tally.tests()), std::make_tuple(1u, 1u, 6u, 6u));
    EXPECT_TRUE(tally.exact());
    EXPECT_FALSE(tally.transienceKnown());
    EXPECT_EQ(describeFaultCounts(tally, "check"), "1 bad word in 1 chunk, read wrong 6 times by 6 checks");
    EXPECT_EQ(describeBadWords(FaultTally{}), "0 bad words in 0 chunks");
}

// A test still reading: what it found so far counts, and what it finds next replaces it, so
// a word listed before the host read it again and listed again after counts once, as it
// turned out.
TEST(FaultTally, ATestStillReadingCountsAsFarAsItRead)
{
    FaultTally tally;
    tally.add(sightingOf(tested("address", 0, {8})));
    MemoryTestResult moving = tested("moving-inversions", 1, {16}, 0);
    moving.faults.front().readAgain.reset();   // listed, not read again yet
    tally.reading(sightingOf(moving));
    EXPECT_EQ(std::make_tuple(tally.words(), tally.chunks(), tally.sightings(), tally.tests()),
              std::make_tuple(2u, 2u, 2u, 2u));
    EXPECT_EQ(tally.transientWords(), 0u);
    // Read again: right, so transient; then the second pass finds another word.
    moving = tested("moving-inversions", 1, {16, 24}, 0);
    tally.reading(sightingOf(moving));
    EXPECT_EQ(std::make_tuple(tally.words(), tally.transientWords(), tally.tests()), std::make_tuple(3u, 2u, 2u));
    EXPECT_TRUE(tally.exact());
    tally.close();
    tally.close();
    EXPECT_EQ(std::make_tuple(tally.words(), tally.transientWords(), tally.sightings(), tally.tests()),
              std::make_tuple(3u, 2u, 3u, 2u));
}

TEST(FaultPlace, GivesTheOffsetInTheChunkAndFromTheFirstChunk)
{
    EXPECT_EQ(describeFaultPlace(3, 192, 20000), "byte 20000 of chunk 3, 192 MiB + 20000 from the first chunk");
    EXPECT_EQ(deviceOffsetBytes(192, 20000), 192u * 1048576u + 20000u);
    // Past 4 GiB: no 32-bit wrap.
    EXPECT_EQ(deviceOffsetBytes(4095 * 31, 4), 4095ull * 31 * 1048576 + 4);
}

} // namespace
