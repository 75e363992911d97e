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
};

inline constexpr std::uint32_t patternCount = 6;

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
    }
    return 0;
}

// The small buffer a verifying kernel reports into, in 32-bit words: the mismatch count,
// a count per failing bit, then the word index and the value read of the first mismatches.
namespace verifyResult {
inline constexpr std::uint32_t keptMismatches = 16;
inline constexpr std::uint32_t mismatchCount = 0;
inline constexpr std::uint32_t bitCounts = 1;                            // 32 counts
inline constexpr std::uint32_t wordIndexes = bitCounts + 32;             // keptMismatches
inline constexpr std::uint32_t valuesRead = wordIndexes + keptMismatches; // keptMismatches
inline constexpr std::uint32_t words = valuesRead + keptMismatches;
}
