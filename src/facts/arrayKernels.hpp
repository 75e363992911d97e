#pragma once

#include <string_view>

// The kernels that stream whole arrays of the chunk's size: the copy and the four of
// BabelStream (scale, add, triad, dot) on 32-bit words, whose wrapping arithmetic is exact,
// so every word they leave can be checked. Each work item of a group of L covers S uint4
// of its group's block of S L, striding by L, so at each step neighbouring items touch
// neighbouring words; the loop holds only loads, arithmetic and stores. S comes as
// DROVANTIS_STEPS, from the shape the device gets: 16, the coalesced block; 1, one vector
// per item, whose group's block start plus its local id is its global id whatever local
// size the driver chose. The dot, whose reduction needs its group's block, keeps 16. A
// row's factor comes as DROVANTIS_K.

// Stands before every array kernel: DROVANTIS_STORE is a normal store, or with
// DROVANTIS_STREAMING (--writes streaming) a non-temporal one. A compiler without the
// builtin fails the build with a plain sentence in its log rather than storing normally.
inline constexpr std::string_view arrayStores =
    "\n#ifdef DROVANTIS_STREAMING\n"
    "#if !defined(__has_builtin)\n"
    "#error \"streaming writes need __builtin_nontemporal_store, and this OpenCL C compiler has no __has_builtin\"\n"
    "#elif !__has_builtin(__builtin_nontemporal_store)\n"
    "#error \"streaming writes need __builtin_nontemporal_store, which this OpenCL C compiler does not have\"\n"
    "#endif\n"
    "#define DROVANTIS_STORE(value, at) __builtin_nontemporal_store((value), (at))\n"
    "#else\n"
    "#define DROVANTIS_STORE(value, at) (*(at) = (value))\n"
    "#endif\n";

// dst = src.
inline constexpr std::string_view copyKernelName = "drovantis_copy";
inline constexpr std::string_view copyKernelSource =
    "__kernel void drovantis_copy(__global uint4 *dst, __global const uint4 *src){\n"
    "\tconst size_t step = get_local_size(0);\n"
    "\tsize_t at = get_group_id(0) * DROVANTIS_STEPS * step + get_local_id(0);\n"
    "\tfor (uint k = 0; k < DROVANTIS_STEPS; ++k, at += step)\n"
    "\t\tDROVANTIS_STORE(src[at], &dst[at]);\n"
    "}\n";

// b = k c.
inline constexpr std::string_view scaleKernelName = "drovantis_scale";
inline constexpr std::string_view scaleKernelSource =
    "__kernel void drovantis_scale(__global uint4 *b, __global const uint4 *c){\n"
    "\tconst size_t step = get_local_size(0);\n"
    "\tsize_t at = get_group_id(0) * DROVANTIS_STEPS * step + get_local_id(0);\n"
    "\tfor (uint k = 0; k < DROVANTIS_STEPS; ++k, at += step)\n"
    "\t\tDROVANTIS_STORE((uint4)(DROVANTIS_K) * c[at], &b[at]);\n"
    "}\n";

// c = a + b.
inline constexpr std::string_view addKernelName = "drovantis_add";
inline constexpr std::string_view addKernelSource =
    "__kernel void drovantis_add(__global const uint4 *a, __global const uint4 *b, __global uint4 *c){\n"
    "\tconst size_t step = get_local_size(0);\n"
    "\tsize_t at = get_group_id(0) * DROVANTIS_STEPS * step + get_local_id(0);\n"
    "\tfor (uint k = 0; k < DROVANTIS_STEPS; ++k, at += step)\n"
    "\t\tDROVANTIS_STORE(a[at] + b[at], &c[at]);\n"
    "}\n";

// a = b + k c.
inline constexpr std::string_view triadKernelName = "drovantis_triad";
inline constexpr std::string_view triadKernelSource =
    "__kernel void drovantis_triad(__global uint4 *a, __global const uint4 *b, __global const uint4 *c){\n"
    "\tconst size_t step = get_local_size(0);\n"
    "\tsize_t at = get_group_id(0) * DROVANTIS_STEPS * step + get_local_id(0);\n"
    "\tfor (uint k = 0; k < DROVANTIS_STEPS; ++k, at += step)\n"
    "\t\tDROVANTIS_STORE(b[at] + (uint4)(DROVANTIS_K) * c[at], &a[at]);\n"
    "}\n";

// sums[group] = the sum of a b over the group's block: each item's 16 products folded into
// one word, then the group's words added pairwise in `partial`, local memory of one word per
// item (the local size a power of two). The groups' sums are added on the host.
inline constexpr std::string_view dotKernelName = "drovantis_dot";
inline constexpr std::string_view dotKernelSource =
    "__kernel void drovantis_dot(__global const uint4 *a, __global const uint4 *b, __global uint *sums,\n"
    "\t\t__local uint *partial){\n"
    "\tconst size_t step = get_local_size(0);\n"
    "\tconst size_t item = get_local_id(0);\n"
    "\tsize_t at = get_group_id(0) * 16 * step + item;\n"
    "\tuint4 sum = (uint4)(0u);\n"
    "\tfor (uint k = 0; k < 16u; ++k, at += step)\n"
    "\t\tsum += a[at] * b[at];\n"
    "\tpartial[item] = sum.x + sum.y + sum.z + sum.w;\n"
    "\tfor (size_t width = step / 2; width > 0; width /= 2) {\n"
    "\t\tbarrier(CLK_LOCAL_MEM_FENCE);\n"
    "\t\tif (item < width)\n"
    "\t\t\tpartial[item] += partial[item + width];\n"
    "\t}\n"
    "\tif (item == 0)\n"
    "\t\tsums[get_group_id(0)] = partial[0];\n"
    "}\n";
