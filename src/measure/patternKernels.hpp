#pragma once

#include <string_view>

// The memory test's kernels, in one program built only for --check patterns. Each word's
// pattern is computed from its index and the chunk's key exactly as memoryPatterns.hpp
// computes it on the host. Writers store one uint4 per work item; verifiers read 16 words
// per work item, fold their differences and branch once, and on a mismatch count it, its
// failing bits and keep its index and value while the result buffer has room.
namespace patternKernel {
inline constexpr std::string_view write = "drovantis_pattern_write";
inline constexpr std::string_view writeStreaming = "drovantis_pattern_write_streaming";
inline constexpr std::string_view verify = "drovantis_pattern_verify";
inline constexpr std::string_view invert = "drovantis_pattern_invert";
inline constexpr unsigned bytesPerWriteItem = 16;
inline constexpr unsigned bytesPerVerifyItem = 64;

inline constexpr std::string_view source = R"CLC(
uint mix_word(uint x)
{
    x ^= x >> 16; x *= 0x7feb352dU; x ^= x >> 15; x *= 0x846ca68bU; x ^= x >> 16;
    return x;
}

uint pattern_word(uint pattern, uint key, uint w)
{
    switch (pattern) {
    case 0: return 125U;
    case 1: return w * 4U;
    case 2: return ~(w * 4U);
    case 3: return (w & 1U) ? 0x55555555U : 0xAAAAAAAAU;
    case 4: return (w & 1U) ? 0xAAAAAAAAU : 0x55555555U;
    default: return mix_word(w ^ key);
    }
}

uint4 pattern_words(uint pattern, uint key, uint w)
{
    return (uint4)(pattern_word(pattern, key, w), pattern_word(pattern, key, w + 1U),
                   pattern_word(pattern, key, w + 2U), pattern_word(pattern, key, w + 3U));
}

__kernel void drovantis_pattern_write(__global uint4 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
    chunk[g] = pattern_words(pattern, key, g * 4U);
}

__kernel void drovantis_pattern_write_streaming(__global uint4 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    __builtin_nontemporal_store(pattern_words(pattern, key, g * 4U), &chunk[g]);
#else
    chunk[g] = pattern_words(pattern, key, g * 4U);
#endif
#else
    chunk[g] = pattern_words(pattern, key, g * 4U);
#endif
}

void report(__global uint *result, uint w, uint read, uint expected)
{
    uint kept = atomic_inc(&result[0]);
    uint diff = read ^ expected;
    for (uint b = 0; b < 32U; ++b) {
        if ((diff >> b) & 1U) {
            atomic_inc(&result[1U + b]);
        }
    }
    if (kept < 16U) {
        result[33U + kept] = w;
        result[49U + kept] = read;
    }
}

// Compares the 16 words of work item `g`; returns whether any differed.
bool verify_words(__global const uint4 *chunk, uint pattern, uint key, __global uint *result, uint g)
{
    uint base = g * 16U;
    uint4 v0 = chunk[g * 4U], v1 = chunk[g * 4U + 1U], v2 = chunk[g * 4U + 2U], v3 = chunk[g * 4U + 3U];
    uint4 d = (v0 ^ pattern_words(pattern, key, base)) | (v1 ^ pattern_words(pattern, key, base + 4U)) |
              (v2 ^ pattern_words(pattern, key, base + 8U)) | (v3 ^ pattern_words(pattern, key, base + 12U));
    if ((d.x | d.y | d.z | d.w) == 0U) {
        return false;
    }
    uint words[16];
    vstore4(v0, 0, words);
    vstore4(v1, 1, words);
    vstore4(v2, 2, words);
    vstore4(v3, 3, words);
    for (uint i = 0; i < 16U; ++i) {
        uint expected = pattern_word(pattern, key, base + i);
        if (words[i] != expected) {
            report(result, base + i, words[i], expected);
        }
    }
    return true;
}

__kernel void drovantis_pattern_verify(__global const uint4 *chunk, uint pattern, uint key, __global uint *result)
{
    verify_words(chunk, pattern, key, result, get_global_id(0));
}

__kernel void drovantis_pattern_invert(__global uint4 *chunk, uint pattern, uint key, uint next, __global uint *result)
{
    uint g = get_global_id(0);
    verify_words(chunk, pattern, key, result, g);
    uint base = g * 16U;
    chunk[g * 4U] = pattern_words(next, key, base);
    chunk[g * 4U + 1U] = pattern_words(next, key, base + 4U);
    chunk[g * 4U + 2U] = pattern_words(next, key, base + 8U);
    chunk[g * 4U + 3U] = pattern_words(next, key, base + 12U);
}
)CLC";
}
