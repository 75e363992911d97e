#pragma once

#include "facts/memoryPatterns.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The memory test of --check patterns: a table of tests, each named for the faults it is
// there for, run on every chunk after its timed launches, and a final pass across chunks.
struct MemoryTest {
    std::string_view name;
    std::string_view catches;
    std::optional<Pattern> write;   // none: verify what the chunk already holds
    Pattern verify;                 // what every word must hold when the test reads it
    // Moving inversions: each word is verified against `verify`, then the inverse pattern
    // is written and verified in a second pass.
    std::optional<Pattern> invertTo;
    bool timed = false;             // its write's speed stands in the record
};

inline constexpr std::array<MemoryTest, 5> memorySuite{{
    {"written", "the benchmark kernel's own writes: a word it did not write, or wrote wrong",
     std::nullopt, Pattern::written, std::nullopt, false},
    {"address", "address faults within a chunk (a word that reads what another word holds: every word "
     "holds its own offset); a bit stuck at 1 where the offset has a 0", Pattern::address, Pattern::address,
     std::nullopt, false},
    {"inverse-address", "with address, a bit stuck at 0 or 1 in any bit of any word (each bit is 0 once and 1 "
     "once); address faults again", Pattern::inverseAddress, Pattern::inverseAddress, std::nullopt, false},
    {"moving-inversions", "coupling: writing one word flips a bit of another (each word is checked after every "
     "other word was rewritten)", Pattern::checkerboard, Pattern::checkerboard, Pattern::inverseCheckerboard,
     false},
    {"random", "data that no memory compression can shrink: seeded pseudo-random words, timed; data-dependent "
     "faults", Pattern::random, Pattern::random, std::nullopt, true},
}};

// After the last chunk of a loop: every chunk gets a random stream of its own, and only
// then is each one read, so a word that reads what the same word of another chunk holds shows.
inline constexpr MemoryTest crossChunkTest{"cross-chunk",
                                           "address faults across chunks: a word that reads what the same word of "
                                           "another chunk holds",
                                           Pattern::random, Pattern::random, std::nullopt, false};

// The key passes: in every loop, the per-chunk random test and the cross-chunk pass have
// streams of their own.
constexpr std::uint32_t chunkPass(std::uint64_t loop)
{
    return static_cast<std::uint32_t>(2 * (loop - 1));
}
constexpr std::uint32_t crossChunkPass(std::uint64_t loop)
{
    return chunkPass(loop) + 1;
}

// One word the device reported wrong, read again by the host.
struct WordFault {
    std::uint64_t offsetBytes = 0;
    std::uint32_t expected = 0;
    std::uint32_t read = 0;
    std::optional<std::uint32_t> readAgain;   // none when the host's read failed
    // Right when read again: the first read was wrong, the memory is not.
    bool transient() const { return readAgain && *readAgain == expected; }
};

// The fault map of one test on one chunk.
struct MemoryTestResult {
    std::string_view test;
    std::uint64_t loop = 1;
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    std::int32_t mibEnd = 0;
    std::uint64_t words = 0;                // verified
    std::uint64_t mismatches = 0;           // over every verifying pass of the test
    std::array<std::uint64_t, 32> failingBits{};
    std::vector<WordFault> faults;          // the first few the device kept
    std::optional<std::int32_t> failedStatus;   // a write, verify or read that failed
    std::optional<std::string> failedCall;
    std::optional<double> writeSpeedMiBPerMs;
    std::uint64_t checkNs = 0;
    std::uint32_t key = 0;

    std::uint64_t transientFaults() const
    {
        std::uint64_t count = 0;
        for (const WordFault& fault : faults) {
            count += fault.transient() ? 1 : 0;
        }
        return count;
    }
    // Mismatches the device counted that the host did not find right again.
    std::uint64_t persistentFaults() const { return mismatches - transientFaults(); }
    bool ok() const { return mismatches == 0 && !failedStatus; }
};

// The test's words and time, for the summary line, and the failing tests of the run.
struct MemorySuiteFacts {
    std::uint64_t bytesChecked = 0;
    std::uint64_t checkNs = 0;
    std::uint64_t chunks = 0;
    std::uint64_t chunksOk = 0;
    std::vector<MemoryTestResult> failed;

    // The chunks with a failing test of which none is among the first `shown`.
    std::size_t chunksBeyond(std::size_t shown) const
    {
        std::set<std::int32_t> seen;
        std::set<std::int32_t> beyond;
        for (std::size_t k = 0; k < failed.size(); ++k) {
            (k < shown ? seen : beyond).insert(failed[k].index);
        }
        return static_cast<std::size_t>(std::count_if(beyond.begin(), beyond.end(),
                                                      [&](std::int32_t index) { return seen.count(index) == 0; }));
    }
};
