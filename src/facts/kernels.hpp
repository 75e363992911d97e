#pragma once

#include <cstdint>
#include <string_view>

// The write kernels. Each stores the int4 value 125 in every element of its buffer; one
// work item covers 16 bytes. They differ only in how the stores reach memory.
struct WriteKernel {
    std::string_view writes;   // the --writes value that selects it
    std::string_view name;
    std::string_view source;
};

// Normal stores: on a CPU device each store first reads the line it writes.
inline constexpr WriteKernel normalWrites{
    "normal", "membench_write",
    "\n__kernel void membench_write(__global int4 *dst){\n\tint no = get_global_id(0);\n\tdst[no] = (int4)125;\n} "};
static_assert(normalWrites.source.size() == 103);

// Non-temporal stores, which bypass the caches. A compiler without the builtin fails the
// build with a plain sentence in its log rather than quietly storing normally.
inline constexpr WriteKernel streamingWrites{
    "streaming", "membench_write_streaming",
    "\n#if !defined(__has_builtin)\n"
    "#error \"streaming writes need __builtin_nontemporal_store, and this OpenCL C compiler has no __has_builtin\"\n"
    "#elif !__has_builtin(__builtin_nontemporal_store)\n"
    "#error \"streaming writes need __builtin_nontemporal_store, which this OpenCL C compiler does not have\"\n"
    "#endif\n"
    "__kernel void membench_write_streaming(__global int4 *dst){\n\tint no = get_global_id(0);\n"
    "\t__builtin_nontemporal_store((int4)125, &dst[no]);\n} "};

inline constexpr const char* kernelBuildOptions = "-cl-std=CL1.2";

// What every 32-bit integer of a chunk holds after a launch.
inline constexpr std::int32_t writtenValue = 125;

// The read kernel: every word of the chunk read, compared with the value the chunk was
// filled with, and folded into result[0] (wrong words, counted) and result[1] (the lowest
// wrong word's index), so no load can be dropped and a wrong word shows. Each work group
// adds its items to result[2], so a launch that ran nothing, or not every group, shows
// too: a fold that found nothing reads the same as one that never ran. Its value comes
// as a build option, and so does the width of its loads, DROVANTIS_LANES words (4, 8 or
// 16), which is its shape's (facts/kernelShape.hpp). Each item counts its 16 vectors'
// wrong words with no branch, and only an item that counted one reads them again for its
// lowest. Each wrong word adds select()'s 1: Oclgrind counted one 255 times when the
// comparison's -1 was subtracted. On an Intel Xeon's PoCL the coalesced block read about
// twice as fast as 16 contiguous words per item with a branch each, and on PoCL's CPU
// device 16-word loads read faster than 4-word ones (bench/readShapes).
inline constexpr std::string_view readKernelName = "drovantis_read";
inline constexpr std::string_view readKernelSource =
    "\n#if DROVANTIS_LANES == 16\n"
    "typedef uint16 lanes;\n"
    "#define DROVANTIS_FOLD(v) ((v).lo.lo + (v).lo.hi + (v).hi.lo + (v).hi.hi)\n"
    "#elif DROVANTIS_LANES == 8\n"
    "typedef uint8 lanes;\n"
    "#define DROVANTIS_FOLD(v) ((v).lo + (v).hi)\n"
    "#elif DROVANTIS_LANES == 4\n"
    "typedef uint4 lanes;\n"
    "#define DROVANTIS_FOLD(v) (v)\n"
    "#else\n"
    "#error \"DROVANTIS_LANES must be 4, 8 or 16\"\n"
    "#endif\n"
    "__kernel void drovantis_read(__global const lanes *src, __global uint *result){\n"
    "\tsize_t step = get_local_size(0);\n"
    "\tsize_t first = get_group_id(0) * 16 * step + get_local_id(0);\n"
    "\tlanes bad = (lanes)(0u);\n"
    "\tfor (uint k = 0; k < 16u; ++k) {\n"
    "\t\tbad += select((lanes)(0u), (lanes)(1u), src[first + k * step] != (lanes)(DROVANTIS_EXPECTED));\n"
    "\t}\n"
    "\tuint4 quarter = DROVANTIS_FOLD(bad);\n"
    "\tuint wrong = quarter.x + quarter.y + quarter.z + quarter.w;\n"
    "\tif (get_local_id(0) == 0) {\n"
    "\t\tatomic_add(&result[2], (uint)get_local_size(0));\n"
    "\t}\n"
    "\tif (wrong != 0u) {\n"
    "\t\tatomic_add(&result[0], wrong);\n"
    "\t\t__global const uint *words = (__global const uint *)src;\n"
    "\t\tfor (uint k = 0; k < 16u; ++k) {\n"
    "\t\t\tfor (uint j = 0; j < DROVANTIS_LANES; ++j) {\n"
    "\t\t\t\tuint w = (uint)(first + k * step) * DROVANTIS_LANES + j;\n"
    "\t\t\t\tif (words[w] != (uint)(DROVANTIS_EXPECTED)) {\n"
    "\t\t\t\t\tatomic_min(&result[1], w);\n"
    "\t\t\t\t\treturn;\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";
// The read kernel's result: three words, set before the chunk's launches.
inline constexpr std::uint32_t foldWords = 3;
inline constexpr std::uint32_t foldNoWrongWord = 0xffffffffu;
