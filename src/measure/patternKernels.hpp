/*
 * Keeps the memory test's device code as one OpenCL C source string, with the entry-point names
 * for each of its two work-item shapes. Every kernel rebuilds a word's expected value from its
 * index, a pattern number and the chunk's key, so writing and checking need no pattern data from
 * the host. A write kernel fills the chunk, and a verify kernel compares every word and tallies
 * failures in a shared result buffer. An invert kernel compares and, where a word is right, leaves
 * the next pattern, so consecutive inverts walk a chunk through a sequence of patterns with no
 * separate write between them.
 */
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
// One shape's four kernel entry points. Both sets below name kernels that take the same arguments
// in the same order, so the code that launches them only has to choose the set.
struct Names {
    // Takes (chunk, pattern, key) and stores every word of the item's share with ordinary stores.
    std::string_view write;
    // Same arguments and same words as write. Where the compiler has __builtin_nontemporal_store,
    // the words go out as non-temporal stores; otherwise the kernel falls back to the plain write.
    std::string_view writeStreaming;
    // Takes (chunk, pattern, key, result) and only reads the chunk. It adds the item count to
    // result and, for each wrong word, its count and its failing bits, plus the index and read
    // value of the first 16.
    std::string_view verify;
    // Takes (chunk, pattern, key, next, result) and checks as verify does. An item with no wrong
    // word then rewrites its whole share with pattern `next`, while an item with a wrong word
    // rewrites only its right words and leaves the wrong ones unchanged.
    std::string_view invert;
};
// Work item g owns words 16g to 16g + 15, read as chunk[2g] and chunk[2g + 1], and nothing bounds
// g, so a launch needs exactly one item per 16 words: a 64 KiB chunk of 16384 words takes 1024
// items. Its report path judges the two vectors it already loaded rather than reading memory
// again.
inline constexpr Names contiguous{"drovantis_pattern_write", "drovantis_pattern_write_streaming",
                                  "drovantis_pattern_verify", "drovantis_pattern_invert"};
// A work group of L items owns 16L consecutive 4-word vectors (64L words), and item l of group G
// touches vectors G*16L + l + k*L for k from 0 to 15. Neighbouring items therefore touch
// neighbouring vectors on each step. A launch needs one item per 64 words: with L = 64, item 3 of
// group 2 starts at vector 2*1024 + 3 = 2051, which is word 8204. Its report path reads the words
// from memory again.
inline constexpr Names coalesced{"drovantis_pattern_write_coalesced", "drovantis_pattern_write_streaming_coalesced",
                                 "drovantis_pattern_verify_coalesced", "drovantis_pattern_invert_coalesced"};

// Result buffer layout, as the kernels index it: word 0 counts wrong words, and its old value
// picks the keep slot; words 1 to 32 count the failures of each bit; words 33 to 48 keep the first
// 16 wrong indices and words 49 to 64 their read values; word 65 sums the local sizes of the
// groups that ran. The buffer therefore needs at least 66 words, and the kernels only add to its
// counters. Word i is (i * times) ^ base ^ (key & keyed), and odd words are also xored with `odd`;
// for the checkerboard, word 0 is 0xAAAAAAAA and word 1 is 0x55555555. A pattern number above 13
// is clamped to the last row.
inline constexpr std::string_view source = R"CLC(
// Every pattern is one formula of the word's index i, its parameters taken from this table
// once per item: (i * times) ^ base, odd words xored with `odd` too, then, for the random
// pattern alone, the mixer of memoryPatterns.hpp. So the words cost a few operations
// whatever the pattern, and nothing in a launch branches on it but the mixer, the same way
// for every item. Indexed by the pattern's number in memoryPatterns.hpp; a new pattern is
// one more row here and one more case there.
typedef struct {
    uint times;
    uint base;
    uint odd;
    uint keyed;   // all ones: the base is xored with the chunk's key
    uint mixed;   // 1: the words are then mixed
} pattern_row;

__constant pattern_row pattern_rows[14] = {
    {0U, 125U, 0U, 0U, 0U},                          // written
    {4U, 0U, 0U, 0U, 0U},                            // address
    {4U, 0xFFFFFFFFU, 0U, 0U, 0U},                   // inverse address
    {0U, 0xAAAAAAAAU, 0xFFFFFFFFU, 0U, 0U},          // checkerboard
    {0U, 0x55555555U, 0xFFFFFFFFU, 0U, 0U},          // inverse checkerboard
    {1U, 0U, 0U, 0xFFFFFFFFU, 1U},                   // random
    {0U, 0x33333333U, 0U, 0U, 0U},                   // the data backgrounds, each then its complement
    {0U, 0xCCCCCCCCU, 0U, 0U, 0U},
    {0U, 0x0F0F0F0FU, 0U, 0U, 0U},
    {0U, 0xF0F0F0F0U, 0U, 0U, 0U},
    {0U, 0x00FF00FFU, 0U, 0U, 0U},
    {0U, 0xFF00FF00U, 0U, 0U, 0U},
    {0U, 0x0000FFFFU, 0U, 0U, 0U},
    {0U, 0xFFFF0000U, 0U, 0U, 0U},
};

// A pattern's formula for one chunk, for 8 words from a multiple of 8 (or 4 from a multiple
// of 4: the first half): word w + j is ((w * times) + steps[j]) ^ base[j].
typedef struct {
    uint times;
    uint8 steps;
    uint8 base;
    uint mixed;
} pattern_form;

pattern_form form_of(uint pattern, uint key)
{
    pattern_row row = pattern_rows[min(pattern, 13U)];
    pattern_form form;
    form.times = row.times;
    form.steps = (uint8)(0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U) * row.times;
    form.base = (uint8)(row.base ^ (key & row.keyed)) ^ ((uint8)(0U, 1U, 0U, 1U, 0U, 1U, 0U, 1U) * row.odd);
    form.mixed = row.mixed;
    return form;
}

uint4 mix_words(uint4 x)
{
    x ^= x >> 16; x *= 0x45d9f3bU; x ^= x >> 16;
    return x;
}

uint8 mix_words8(uint8 x)
{
    x ^= x >> 16; x *= 0x45d9f3bU; x ^= x >> 16;
    return x;
}

// Words w to w + 3, w a multiple of 4.
uint4 pattern_words(pattern_form f, uint w)
{
    uint4 x = ((uint4)(w * f.times) + f.steps.lo) ^ f.base.lo;
    return f.mixed != 0U ? mix_words(x) : x;
}

// Words w to w + 7, w a multiple of 8, for the contiguous kernels, as one 8-word vector
// (which every x86 vector unit holds: a wider one passed by value makes some compilers warn
// about the calling convention).
uint8 pattern_words8(pattern_form f, uint w)
{
    uint8 x = ((uint8)(w * f.times) + f.steps) ^ f.base;
    return f.mixed != 0U ? mix_words8(x) : x;
}

// The item's first vector; its others follow at a stride of the local size.
size_t first_vector(void)
{
    return get_group_id(0) * 16 * get_local_size(0) + get_local_id(0);
}

void write_block(__global uint4 *chunk, pattern_form f)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        chunk[v] = pattern_words(f, (uint)v * 4U);
    }
}

__kernel void drovantis_pattern_write_coalesced(__global uint4 *chunk, uint pattern, uint key)
{
    write_block(chunk, form_of(pattern, key));
}

__kernel void drovantis_pattern_write_streaming_coalesced(__global uint4 *chunk, uint pattern, uint key)
{
    pattern_form f = form_of(pattern, key);
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        __builtin_nontemporal_store(pattern_words(f, (uint)v * 4U), &chunk[v]);
    }
#else
    write_block(chunk, f);
#endif
#else
    write_block(chunk, f);
#endif
}

// Once per work group, so that the host can tell a launch that ran every item from one that
// returned without running.
void count_items(__global uint *result)
{
    if (get_local_id(0) == 0) {
        atomic_add(&result[65], (uint)get_local_size(0));
    }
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
uint count_wrong(__global const uint4 *chunk, pattern_form f)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    uint4 bad = (uint4)0U;
    for (uint k = 0; k < 16U; ++k) {
        size_t v = first + k * step;
        bad += select((uint4)0U, (uint4)1U, chunk[v] != pattern_words(f, (uint)v * 4U));
    }
    return bad.x + bad.y + bad.z + bad.w;
}

// The rare path of an item that counted a wrong word: each of its words read again and
// every wrong one reported. With `inverts`, each right one then holds the next pattern and
// a wrong one is left as it is, so the host's read of it again tells a wrong read from a
// wrong word.
void report_wrong(__global uint *words, pattern_form f, __global uint *result, bool inverts, pattern_form next)
{
    size_t step = get_local_size(0);
    size_t first = first_vector();
    for (uint k = 0; k < 16U; ++k) {
        uint w = (uint)(first + k * step) * 4U;
        uint4 wanted = pattern_words(f, w);
        uint4 after = pattern_words(next, w);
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
    pattern_form f = form_of(pattern, key);
    count_items(result);
    if (count_wrong(chunk, f) != 0U) {
        report_wrong((__global uint *)chunk, f, result, false, f);
    }
}

// Moving inversions: each word is checked, then given the next pattern.
__kernel void drovantis_pattern_invert_coalesced(__global uint4 *chunk, uint pattern, uint key, uint next, __global uint *result)
{
    pattern_form f = form_of(pattern, key);
    pattern_form after = form_of(next, key);
    count_items(result);
    if (count_wrong(chunk, f) == 0U) {
        write_block(chunk, after);
    } else {
        report_wrong((__global uint *)chunk, f, result, true, after);
    }
}

// The contiguous shape: 16 words per item.
__kernel void drovantis_pattern_write(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
    pattern_form f = form_of(pattern, key);
    chunk[2U * g] = pattern_words8(f, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(f, g * 16U + 8U);
}

__kernel void drovantis_pattern_write_streaming(__global uint8 *chunk, uint pattern, uint key)
{
    uint g = get_global_id(0);
    pattern_form f = form_of(pattern, key);
#if defined(__has_builtin)
#if __has_builtin(__builtin_nontemporal_store)
    __builtin_nontemporal_store(pattern_words8(f, g * 16U), &chunk[2U * g]);
    __builtin_nontemporal_store(pattern_words8(f, g * 16U + 8U), &chunk[2U * g + 1U]);
#else
    chunk[2U * g] = pattern_words8(f, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(f, g * 16U + 8U);
#endif
#else
    chunk[2U * g] = pattern_words8(f, g * 16U);
    chunk[2U * g + 1U] = pattern_words8(f, g * 16U + 8U);
#endif
}

// The rare path of work item `g`, whose 16 words (read as lo and hi) hold a wrong one: each
// wrong word reported. With `inverts`, each right one then holds the next pattern and a
// wrong one is left as it is, so the host's read of it again tells a wrong read from a
// wrong word.
void report_item(__global uint *each, uint8 lo, uint8 hi, pattern_form f, __global uint *result, uint g,
                 bool inverts, pattern_form next)
{
    uint base = g * 16U;
    uint words[16];
    uint wanted[16];
    uint after[16];
    vstore8(lo, 0, words);
    vstore8(hi, 1, words);
    vstore8(pattern_words8(f, base), 0, wanted);
    vstore8(pattern_words8(f, base + 8U), 1, wanted);
    vstore8(pattern_words8(next, base), 0, after);
    vstore8(pattern_words8(next, base + 8U), 1, after);
    for (uint k = 0; k < 16U; ++k) {
        if (words[k] != wanted[k]) {
            report(result, base + k, words[k], wanted[k]);
        } else if (inverts) {
            each[base + k] = after[k];
        }
    }
}

// Whether any of work item `g`'s 16 words is wrong, its differences folded so that a chunk
// that holds what it should costs one branch per work item.
bool any_wrong(uint8 lo, uint8 hi, pattern_form f, uint g)
{
    uint8 d = (lo ^ pattern_words8(f, g * 16U)) | (hi ^ pattern_words8(f, g * 16U + 8U));
    uint4 d4 = d.lo | d.hi;
    uint2 d2 = d4.lo | d4.hi;
    return (d2.x | d2.y) != 0U;
}

__kernel void drovantis_pattern_verify(__global const uint8 *chunk, uint pattern, uint key, __global uint *result)
{
    uint g = get_global_id(0);
    pattern_form f = form_of(pattern, key);
    count_items(result);
    uint8 lo = chunk[2U * g];
    uint8 hi = chunk[2U * g + 1U];
    if (any_wrong(lo, hi, f, g)) {
        report_item((__global uint *)chunk, lo, hi, f, result, g, false, f);
    }
}

// Moving inversions: each word is checked, then given the next pattern.
__kernel void drovantis_pattern_invert(__global uint8 *chunk, uint pattern, uint key, uint next, __global uint *result)
{
    uint g = get_global_id(0);
    pattern_form f = form_of(pattern, key);
    pattern_form after = form_of(next, key);
    count_items(result);
    uint8 lo = chunk[2U * g];
    uint8 hi = chunk[2U * g + 1U];
    if (!any_wrong(lo, hi, f, g)) {
        chunk[2U * g] = pattern_words8(after, g * 16U);
        chunk[2U * g + 1U] = pattern_words8(after, g * 16U + 8U);
    } else {
        report_item((__global uint *)chunk, lo, hi, f, result, g, true, after);
    }
}
)CLC";
}
