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
