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

inline constexpr std::array<MemoryTest, 9> memorySuite{{
    {"written", "the benchmark kernel's own writes: a word it did not write, or wrote wrong",
     std::nullopt, Pattern::written, std::nullopt, false},
    {"address", "address faults within a chunk (a word that reads what another word holds: every word "
     "holds its own offset); a bit stuck at 1 where the offset has a 0", Pattern::address, Pattern::address,
     std::nullopt, false},
    {"inverse-address", "with address, a bit stuck at 0 or 1 in any bit of any word (each bit is 0 once and 1 "
     "once); address faults again", Pattern::inverseAddress, Pattern::inverseAddress, std::nullopt, false},
    {"moving-inversions", "coupling: writing one word flips a bit of another (each word is checked after every "
     "other word was rewritten); two bits of a word bridged whose positions differ in bit 0 of their index (odd "
     "and even bits)", Pattern::checkerboard, Pattern::checkerboard, Pattern::inverseCheckerboard,
     false},
    {"random", "data that no memory compression can shrink: seeded pseudo-random words, timed; data-dependent "
     "faults", Pattern::random, Pattern::random, std::nullopt, true},
    // Each background is written, checked while its complement is written, and the complement
    // checked: with the checkerboard's two passes, every ordered pair of bit positions (A, B)
    // is once A = 0 and B = 1 in every word.
    {"background-2", "two bits of a word bridged (one reads the AND or the OR of both) whose positions differ in "
     "bit 1 of their index, e.g. bits 10 and 12; coupling again", Pattern::background2, Pattern::background2,
     Pattern::inverseBackground2, false},
    {"background-4", "two bits of a word bridged whose positions differ in bit 2 of their index, e.g. bits 0 and 4",
     Pattern::background4, Pattern::background4, Pattern::inverseBackground4, false},
    {"background-8", "two bits of a word bridged whose positions differ in bit 3 of their index, e.g. bits 0 and 8",
     Pattern::background8, Pattern::background8, Pattern::inverseBackground8, false},
    {"background-16", "two bits of a word bridged whose positions differ in bit 4 of their index, e.g. bits 3 and "
     "19", Pattern::background16, Pattern::background16, Pattern::inverseBackground16, false},
}};

// After the last chunk of a loop: every chunk gets a random stream of its own, and only
// then is each one read, so a word that reads what the same word of another chunk holds shows.
inline constexpr MemoryTest crossChunkTest{"cross-chunk",
                                           "address faults across chunks: a word that reads what the same word of "
                                           "another chunk holds",
                                           Pattern::random, Pattern::random, std::nullopt, false};

// --fade SECONDS, after the pass across chunks: every chunk is written with the checkerboard,
// left untouched for SECONDS and read; then the same with its inverse, so that a bit leaking
// to 0 and one leaking to 1 both show. Its two reads are its two verifying passes.
inline constexpr MemoryTest fadeTest{"fade",
                                     "cells that leak: a bit that loses its value when its word is not "
                                     "rewritten for a while, to 0 or to 1",
                                     Pattern::checkerboard, Pattern::checkerboard, Pattern::inverseCheckerboard,
                                     false};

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
    // The fade test's: the wait asked, and the wait done, summed over both patterns.
    std::optional<double> fadeS;
    std::optional<std::uint64_t> waitedNs;
    bool finished = true;   // false: a signal cut its wait short, and it read nothing after it
    // A verifying launch that returned success without running every work item: the items
    // that ran, of those launched. What it did not run it did not test: never a pass.
    std::optional<std::uint64_t> itemsRan;
    std::uint64_t itemsLaunched = 0;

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
    // A test that did not finish never passes: what it did not wait for, it did not test.
    bool ok() const { return mismatches == 0 && !failedStatus && finished && !itemsRan; }
};

// Where the fade test's wait stands, told when it begins, about once a second, and when it
// ends: which of its two waits (1 or 2), the seconds waited of those asked.
struct FadeWait {
    std::uint64_t loop = 1;
    std::uint64_t loops = 1;
    int wait = 1;
    double waitedS = 0;
    double ofS = 0;
    bool over = false;   // the wait has ended, done or cut short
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
