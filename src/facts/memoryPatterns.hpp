#pragma once

#include <cstdint>

// What every 32-bit word of a chunk holds under each pattern of the memory test, as a
// function of the word's index within its chunk and the chunk's key. The kernels compute
// the same words on the device; the host computes them here to judge what it reads back.
enum class Pattern : std::uint32_t {
    written = 0,              // the benchmark kernel's own value in every word
    address = 1,              // each word holds its own byte offset
    inverseAddress = 2,       // ... and its complement: with `address`, every bit of every word is 0 once and 1 once
    checkerboard = 3,         // 0xAAAAAAAA and 0x55555555 alternating
    inverseCheckerboard = 4,
    random = 5,               // seeded pseudo-random words, a stream of its own per chunk
    // Data backgrounds: every word holds one constant whose bits alternate in runs of 2, 4,
    // 8 or 16, then its complement. Bit p is 1 in background-2^k where bit k of p is 0, so
    // two bit positions that differ in bit k of their index hold different values there;
    // with the checkerboard (runs of 1), any two positions of a word differ in one of them,
    // each way round once.
    background2 = 6,          // 0x33333333
    inverseBackground2 = 7,
    background4 = 8,          // 0x0f0f0f0f
    inverseBackground4 = 9,
    background8 = 10,         // 0x00ff00ff
    inverseBackground8 = 11,
    background16 = 12,        // 0x0000ffff
    inverseBackground16 = 13,
};

inline constexpr std::uint32_t patternCount = 14;

// A bijective 32-bit mixer (each input gives its own output: a shift-xor and an odd
// multiply each undo), one multiply a word so that writing random words costs a CPU
// device little more than writing a constant; its output does not compress.
constexpr std::uint32_t mixWord(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x45d9f3bU;
    x ^= x >> 16;
    return x;
}

// The key of chunk `chunkIndex` in pass `pass` of a run seeded with `seed`: within a pass
// every chunk has a key of its own (each step is a bijection), every pass a stream of its
// own, and the record's seed reproduces them all.
constexpr std::uint32_t chunkKey(std::uint32_t seed, std::uint32_t chunkIndex, std::uint32_t pass)
{
    return mixWord(mixWord(mixWord(seed) ^ chunkIndex) ^ (pass * 0x9E3779B9U + 1U));
}

constexpr std::uint32_t patternWord(Pattern pattern, std::uint32_t key, std::uint32_t wordIndex)
{
    switch (pattern) {
    case Pattern::written:
        return 125U;
    case Pattern::address:
        return wordIndex * 4U;
    case Pattern::inverseAddress:
        return ~(wordIndex * 4U);
    case Pattern::checkerboard:
        return (wordIndex & 1U) != 0 ? 0x55555555U : 0xAAAAAAAAU;
    case Pattern::inverseCheckerboard:
        return (wordIndex & 1U) != 0 ? 0xAAAAAAAAU : 0x55555555U;
    case Pattern::random:
        return mixWord(wordIndex ^ key);
    case Pattern::background2:
        return 0x33333333U;
    case Pattern::inverseBackground2:
        return 0xCCCCCCCCU;
    case Pattern::background4:
        return 0x0F0F0F0FU;
    case Pattern::inverseBackground4:
        return 0xF0F0F0F0U;
    case Pattern::background8:
        return 0x00FF00FFU;
    case Pattern::inverseBackground8:
        return 0xFF00FF00U;
    case Pattern::background16:
        return 0x0000FFFFU;
    case Pattern::inverseBackground16:
        return 0xFFFF0000U;
    }
    return 0;
}

// The small buffer a verifying kernel reports into, in 32-bit words: the mismatch count,
// a count per failing bit, the word index and the value read of the first mismatches, then
// the work items that ran: the first item of each work group adds its group's size, so a
// launch that returned success without running every item shows.
namespace verifyResult {
inline constexpr std::uint32_t keptMismatches = 16;
inline constexpr std::uint32_t mismatchCount = 0;
inline constexpr std::uint32_t bitCounts = 1;                            // 32 counts
inline constexpr std::uint32_t wordIndexes = bitCounts + 32;             // keptMismatches
inline constexpr std::uint32_t valuesRead = wordIndexes + keptMismatches; // keptMismatches
inline constexpr std::uint32_t itemsRan = valuesRead + keptMismatches;
inline constexpr std::uint32_t words = itemsRan + 1;
}
