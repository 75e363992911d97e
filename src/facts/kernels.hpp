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

inline constexpr unsigned bytesPerWorkItem = 16;

// The read kernel: every word of the chunk read, compared with the value the chunk was
// filled with, and folded into result[0] (wrong words, counted) and result[1] (the lowest
// wrong word's index), so no load can be dropped and a wrong word shows. Its value comes
// as a build option. Each work item reads 16 words as two 8-word vectors and branches once
// on their folded difference, the shape of the memory test's verifiers. On a CPU device a
// block of words per item in work groups of one reads about 7% faster (bench/readShapes),
// but this shape keeps a GPU's neighbouring items on neighbouring words.
inline constexpr std::string_view readKernelName = "drovantis_read_verify";
inline constexpr std::string_view readKernelSource =
    "\n__kernel void drovantis_read_verify(__global const uint8 *src, __global uint *result){\n"
    "\tsize_t no = get_global_id(0);\n"
    "\tuint8 wrong = (src[2 * no] ^ (uint8)(DROVANTIS_EXPECTED)) | (src[2 * no + 1] ^ (uint8)(DROVANTIS_EXPECTED));\n"
    "\tif (any(wrong != (uint8)(0))) {\n"
    "\t\t__global const uint *words = (__global const uint *)(src + 2 * no);\n"
    "\t\tfor (uint k = 0; k < 16u; ++k) {\n"
    "\t\t\tif (words[k] != (uint)(DROVANTIS_EXPECTED)) {\n"
    "\t\t\t\tatomic_inc(&result[0]);\n"
    "\t\t\t\tatomic_min(&result[1], (uint)no * 16u + k);\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";
inline constexpr unsigned readBytesPerWorkItem = 64;
// The read kernel's result: two words, set before the chunk's launches.
inline constexpr std::uint32_t foldWords = 2;
inline constexpr std::uint32_t foldNoWrongWord = 0xffffffffu;
