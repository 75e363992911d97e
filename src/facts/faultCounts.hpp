#pragma once

#include "facts/memorySuite.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A word is bad once, however many tests, passes and loops read it wrong: the run's
// counts of distinct bad words, beside the per-test sums the record keeps as well.

// One word a test or check listed as wrong: where in its chunk, and whether the host found
// it right when it read it again.
struct SightedWord {
    std::uint64_t offsetBytes = 0;
    bool transient = false;
};

// One test's (or one pass of a check's) wrong words in one chunk: those it listed, and
// how many it found over its `passes` verifying passes (each pass counts a word once).
struct FaultSighting {
    std::int32_t chunk = 0;
    std::vector<SightedWord> listed;
    std::uint64_t mismatches = 0;
    std::uint64_t passes = 1;
    bool readAgain = true;   // the memory test reads each listed word again; the checks do not
};

// A memory test's wrong words as a sighting.
FaultSighting sightingOf(const MemoryTestResult& test);
// A check that found `mismatches` words wrong and lists only the first.
FaultSighting sightingOf(std::int32_t chunk, std::uint64_t mismatches, std::optional<std::uint64_t> firstOffsetBytes);

class FaultTally {
public:
    void add(const FaultSighting& sighting);
    // The sighting of the test or check reading now, replaced as it finds more: every count
    // below holds it already, so a run that ends before the test does still counts what it
    // read; close() keeps it for good.
    void reading(const FaultSighting& soFar);
    void close();

    // Distinct bad words; when some test found more than it listed, and its count alone
    // does not give them, the fewest there can be.
    std::uint64_t words() const;
    // Every wrong word was listed, so words() is the count, not a least count.
    bool exact() const;
    // Listed words that every test that saw them found right when read again; a word that
    // was not listed counts as persistent.
    std::uint64_t transientWords() const;
    std::uint64_t persistentWords() const { return words() - transientWords(); }
    // Whether every sighting said if its words were right again.
    bool transienceKnown() const;
    std::uint64_t chunks() const;
    // Wrong words summed over the tests that saw them, and those tests.
    std::uint64_t sightings() const;
    std::uint64_t tests() const;

private:
    // The closed sightings and the open one.
    FaultTally all() const;

    std::optional<FaultSighting> open;
    // By chunk and offset: whether any test found the word wrong when read again.
    std::map<std::pair<std::int32_t, std::uint64_t>, bool> listed;
    struct ChunkCounts {
        std::uint64_t least = 0;     // from the counts alone
        std::uint64_t sightings = 0;
        bool unlisted = false;       // a sighting listed fewer words than it counted
        bool twoPasses = false;      // a sighting counted over two passes
    };
    std::map<std::int32_t, ChunkCounts> counts;
    std::uint64_t wrongReads = 0;
    std::uint64_t faultyTests = 0;
    bool everyReadAgain = true;
};

// "3 bad words in 2 chunks", "at least 40 bad words in 1 chunk".
std::string describeBadWords(const FaultTally& tally);
// "all persistent", "all transient", "2 persistent and 1 transient"; empty when unknown.
std::string describeTransience(const FaultTally& tally);
// "3 bad words in 2 chunks, read wrong 8 times by 5 tests, all persistent": `seer` names
// what read them ("test", "check").
std::string describeFaultCounts(const FaultTally& tally, const char* seer);
// "byte 20000 of chunk 3, 192 MiB + 20000 from the first chunk"
std::string describeFaultPlace(std::int32_t chunk, std::int32_t mibStart, std::uint64_t offsetBytes);
// A word's offset from the start of the first chunk.
std::uint64_t deviceOffsetBytes(std::int32_t mibStart, std::uint64_t offsetBytes);
