#pragma once

#include <string_view>

// The memory test's kernels, in one program built only for --check patterns. Each word's
// pattern is computed from its index and the chunk's key exactly as memoryPatterns.hpp
// computes it on the host. Every work item covers 16 words in vector operations; the
// verifiers fold their differences and branch once, and on a mismatch count it, its
// failing bits, and keep its index and value while the result buffer has room.
namespace patternKernel {
inline constexpr std::string_view write = "drovantis_pattern_write";
inline constexpr std::string_view writeStreaming = "drovantis_pattern_write_streaming";
inline constexpr std::string_view verify = "drovantis_pattern_verify";
inline constexpr std::string_view invert = "drovantis_pattern_invert";
inline constexpr unsigned bytesPerWriteItem = 64;
inline constexpr unsigned bytesPerVerifyItem = 64;

inline constexpr std::string_view source = R"CLC(
// Helpers pass 8-word vectors, which every x86 vector unit holds: a wider one passed by
// value makes some compilers warn about the calling convention.
uint8 mix_words(uint8 x)
{
    x ^= x >> 16; x *= 0x45d9f3bU; x ^= x >> 16;
    return x;
}

// Words w to w + 7 in vector operations, with one branch on the (uniform) pattern.
uint8 pattern_words(uint pattern, uint key, uint w)
{
    uint8 i = (uint8)(w) + (uint8)(0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U);
    if (pattern == 0U) {
        return (uint8)125U;
    }
    if (pattern == 1U) {
        return i * 4U;
    }
    if (pattern == 2U) {
        return ~(i * 4U);
    }
    if (pattern == 3U) {
        return (uint8)0xAAAAAAAAU ^ ((i & 1U) * 0xFFFFFFFFU);
    }
    if (pattern == 4U) {
        return (uint8)0x55555555U ^ ((i & 1U) * 0xFFFFFFFFU);
    }
    if (pattern == 5U) {
        return mix_words(i ^ key);
    }
    // The data backgrounds, 6 to 13: each constant, then its complement.
    if (pattern == 6U) {
        return (uint8)0x33333333U;
    }
    if (pattern == 7U) {
        return (uint8)0xCCCCCCCCU;
    }
    if (pattern == 8U) {
        return (uint8)0x0F0F0F0FU;
    }
    if (pattern == 9U) {
        return (uint8)0xF0F0F0F0U;
    }
    if (pattern == 10U) {
        return (uint8)0x00FF00FFU;
    }
    if (pattern == 11U) {
        return (uint8)0xFF00FF00U;
    }
    if (pattern == 12U) {
        return (uint8)0x0000FFFFU;
    }
    return (uint8)0xFFFF0000U;
}

__kernel void drovantis_pattern_write(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
    chunk[2U * g] = pattern_words(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words(pattern, key, g * 16U + 8U);
}

__kernel void drovantis_pattern_write_streaming(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    __builtin_nontemporal_store(pattern_words(pattern, key, g * 16U), &chunk[2U * g]);
    __builtin_nontemporal_store(pattern_words(pattern, key, g * 16U + 8U), &chunk[2U * g + 1U]);
#else
    chunk[2U * g] = pattern_words(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words(pattern, key, g * 16U + 8U);
#endif
#else
    chunk[2U * g] = pattern_words(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words(pattern, key, g * 16U + 8U);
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

// Sixteen words held as two vectors, as an array a loop can index.
void spill(uint8 lo, uint8 hi, uint *words)
{
    vstore8(lo, 0, words);
    vstore8(hi, 1, words);
}

// Compares the 16 words of work item `g` (read as lo and hi), folding their differences
// so that a chunk that holds what it should costs one branch per work item. Returns
// whether any word was wrong.
bool verify_words(uint8 lo, uint8 hi, uint pattern, uint key, __global uint *result, uint g)
{
    uint base = g * 16U;
    uint8 d = (lo ^ pattern_words(pattern, key, base)) | (hi ^ pattern_words(pattern, key, base + 8U));
    if (!any(d != (uint8)0U)) {
        return false;
    }
    uint words[16];
    uint wanted[16];
    spill(lo, hi, words);
    spill(pattern_words(pattern, key, base), pattern_words(pattern, key, base + 8U), wanted);
    for (uint k = 0; k < 16U; ++k) {
        if (words[k] != wanted[k]) {
            report(result, base + k, words[k], wanted[k]);
        }
    }
    return true;
}

__kernel void drovantis_pattern_verify(__global const uint8 *chunk, uint pattern, uint key, __global uint *result)
{
    uint g = get_global_id(0);
    verify_words(chunk[2U * g], chunk[2U * g + 1U], pattern, key, result, g);
}

// Moving inversions: each word is checked, then given the next pattern. A word read wrong
// is left as it is, so the host's read of it again tells a wrong read from a wrong word.
__kernel void drovantis_pattern_invert(__global uint8 *chunk, uint pattern, uint key, uint next, __global uint *result)
{
    uint g = get_global_id(0);
    uint base = g * 16U;
    uint8 lo = chunk[2U * g];
    uint8 hi = chunk[2U * g + 1U];
    if (!verify_words(lo, hi, pattern, key, result, g)) {
        chunk[2U * g] = pattern_words(next, key, base);
        chunk[2U * g + 1U] = pattern_words(next, key, base + 8U);
        return;
    }
    uint words[16];
    uint wanted[16];
    uint after[16];
    spill(lo, hi, words);
    spill(pattern_words(pattern, key, base), pattern_words(pattern, key, base + 8U), wanted);
    spill(pattern_words(next, key, base), pattern_words(next, key, base + 8U), after);
    __global uint *each = (__global uint *)chunk;
    for (uint k = 0; k < 16U; ++k) {
        if (words[k] == wanted[k]) {
            each[base + k] = after[k];
        }
    }
}
)CLC";
}
