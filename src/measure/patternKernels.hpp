#pragma once

#include <string_view>

// The memory test's kernels, in one program built only for --check patterns. Each word's
// pattern is computed from its index and the chunk's key exactly as memoryPatterns.hpp
// computes it on the host, by one generator of 4 words. Each kernel comes in two shapes
// (facts/kernelShape.hpp), chosen by the device's type:
// - 16 contiguous words per item, as two 8-word vectors: the verifiers fold their
//   differences and branch once per item;
// - the coalesced block (the `_coalesced` kernels): 16 vectors of 4 words per item, strided
//   by the local size inside its group's block; the verifiers count an item's wrong words
//   with no branch in the loop, and only an item that counted one reads its words again.
// A wrong word is counted with its failing bits, and its index and value kept while the
// result buffer has room.
namespace patternKernel {
struct Names {
    std::string_view write;
    std::string_view writeStreaming;
    std::string_view verify;
    std::string_view invert;
};
inline constexpr Names contiguous{"drovantis_pattern_write", "drovantis_pattern_write_streaming",
                                  "drovantis_pattern_verify", "drovantis_pattern_invert"};
inline constexpr Names coalesced{"drovantis_pattern_write_coalesced", "drovantis_pattern_write_streaming_coalesced",
                                 "drovantis_pattern_verify_coalesced", "drovantis_pattern_invert_coalesced"};

inline constexpr std::string_view source = R"CLC(
uint4 mix_words(uint4 x)
{
    x ^= x >> 16; x *= 0x45d9f3bU; x ^= x >> 16;
    return x;
}

// Words w to w + 3. A new pattern is one more case here and in memoryPatterns.hpp; the
// branch on the pattern is the same for every item of a launch.
uint4 pattern_words(uint pattern, uint key, uint w)
{
    uint4 i = (uint4)(w) + (uint4)(0U, 1U, 2U, 3U);
    if (pattern == 0U) {
        return (uint4)125U;
    }
    if (pattern == 1U) {
        return i * 4U;
    }
    if (pattern == 2U) {
        return ~(i * 4U);
    }
    if (pattern == 3U) {
        return (uint4)0xAAAAAAAAU ^ ((i & 1U) * 0xFFFFFFFFU);
    }
    if (pattern == 4U) {
        return (uint4)0x55555555U ^ ((i & 1U) * 0xFFFFFFFFU);
    }
    if (pattern == 5U) {
        return mix_words(i ^ key);
    }
    // The data backgrounds, 6 to 13: each constant, then its complement.
    if (pattern == 6U) {
        return (uint4)0x33333333U;
    }
    if (pattern == 7U) {
        return (uint4)0xCCCCCCCCU;
    }
    if (pattern == 8U) {
        return (uint4)0x0F0F0F0FU;
    }
    if (pattern == 9U) {
        return (uint4)0xF0F0F0F0U;
    }
    if (pattern == 10U) {
        return (uint4)0x00FF00FFU;
    }
    if (pattern == 11U) {
        return (uint4)0xFF00FF00U;
    }
    if (pattern == 12U) {
        return (uint4)0x0000FFFFU;
    }
    return (uint4)0xFFFF0000U;
}

// Words w to w + 7, for the contiguous kernels. Helpers pass 8-word vectors, which every x86
// vector unit holds: a wider one passed by value makes some compilers warn about the
// calling convention.
uint8 pattern_words8(uint pattern, uint key, uint w)
{
    return (uint8)(pattern_words(pattern, key, w), pattern_words(pattern, key, w + 4U));
}

// The item's first vector; its others follow at a stride of the local size.
size_t first_vector(void)
{
    return get_group_id(0) * 16 * get_local_size(0) + get_local_id(0);
}

void write_block(__global uint4 *chunk, uint pattern, uint key)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        chunk[v] = pattern_words(pattern, key, (uint)v * 4U);
    }
}

__kernel void drovantis_pattern_write_coalesced(__global uint4 *chunk, uint pattern, uint key)
{
    write_block(chunk, pattern, key);
}

__kernel void drovantis_pattern_write_streaming_coalesced(__global uint4 *chunk, uint pattern, uint key)
{
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        __builtin_nontemporal_store(pattern_words(pattern, key, (uint)v * 4U), &chunk[v]);
    }
#else
    write_block(chunk, pattern, key);
#endif
#else
    write_block(chunk, pattern, key);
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

// The item's wrong words, counted with no branch.
uint count_wrong(__global const uint4 *chunk, uint pattern, uint key)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    uint4 bad = (uint4)0U;
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        bad += select((uint4)0U, (uint4)1U, chunk[v] != pattern_words(pattern, key, (uint)v * 4U));
    }
    return bad.x + bad.y + bad.z + bad.w;
}

// The rare path of an item that counted a wrong word: each of its words read again and
// every wrong one reported. With `inverts`, each right one then holds the next pattern and
// a wrong one is left as it is, so the host's read of it again tells a wrong read from a
// wrong word.
void report_wrong(__global uint *words, uint pattern, uint key, __global uint *result, bool inverts, uint next)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        uint w = (uint)(first + k * step) * 4U;
        uint4 wanted = pattern_words(pattern, key, w);
        uint4 after = pattern_words(next, key, w);
        for (uint j = 0; j < 4U; ++j) {
            uint read = words[w + j];
            uint expected = j == 0U ? wanted.x : j == 1U ? wanted.y : j == 2U ? wanted.z : wanted.w;
            if (read != expected) {
                report(result, w + j, read, expected);
            } else if (inverts) {
                words[w + j] = j == 0U ? after.x : j == 1U ? after.y : j == 2U ? after.z : after.w;
            }
        }
    }
}

__kernel void drovantis_pattern_verify_coalesced(__global const uint4 *chunk, uint pattern, uint key, __global uint *result)
{
    if (count_wrong(chunk, pattern, key) != 0U) {
        report_wrong((__global uint *)chunk, pattern, key, result, false, pattern);
    }
}

// Moving inversions: each word is checked, then given the next pattern.
__kernel void drovantis_pattern_invert_coalesced(__global uint4 *chunk, uint pattern, uint key, uint next, __global uint *result)
{
    if (count_wrong(chunk, pattern, key) == 0U) {
        write_block(chunk, next, key);
    } else {
        report_wrong((__global uint *)chunk, pattern, key, result, true, next);
    }
}

// The contiguous shape: 16 words per item.
__kernel void drovantis_pattern_write(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
    chunk[2U * g] = pattern_words8(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(pattern, key, g * 16U + 8U);
}

__kernel void drovantis_pattern_write_streaming(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    __builtin_nontemporal_store(pattern_words8(pattern, key, g * 16U), &chunk[2U * g]);
    __builtin_nontemporal_store(pattern_words8(pattern, key, g * 16U + 8U), &chunk[2U * g + 1U]);
#else
    chunk[2U * g] = pattern_words8(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(pattern, key, g * 16U + 8U);
#endif
#else
    chunk[2U * g] = pattern_words8(pattern, key, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(pattern, key, g * 16U + 8U);
#endif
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
    uint8 d = (lo ^ pattern_words8(pattern, key, base)) | (hi ^ pattern_words8(pattern, key, base + 8U));
    if (!any(d != (uint8)0U)) {
        return false;
    }
    uint words[16];
    uint wanted[16];
    spill(lo, hi, words);
    spill(pattern_words8(pattern, key, base), pattern_words8(pattern, key, base + 8U), wanted);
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
        chunk[2U * g] = pattern_words8(next, key, base);
        chunk[2U * g + 1U] = pattern_words8(next, key, base + 8U);
        return;
    }
    uint words[16];
    uint wanted[16];
    uint after[16];
    spill(lo, hi, words);
    spill(pattern_words8(pattern, key, base), pattern_words8(pattern, key, base + 8U), wanted);
    spill(pattern_words8(next, key, base), pattern_words8(next, key, base + 8U), after);
    __global uint *each = (__global uint *)chunk;
    for (uint k = 0; k < 16U; ++k) {
        if (words[k] == wanted[k]) {
            each[base + k] = after[k];
        }
    }
}
)CLC";
}
