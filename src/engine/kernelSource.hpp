#pragma once

#include <cstdint>
#include <string_view>

// The kernel stores 125 in every int4 of its buffer; one work item covers 16 bytes.
inline constexpr std::string_view membenchWriteSource =
    "\n__kernel void membench_write(__global int4 *dst){\n\tint no = get_global_id(0);\n\tdst[no] = (int4)125;\n} ";
static_assert(membenchWriteSource.size() == 103);

inline constexpr const char* kernelBuildOptions = "-cl-std=CL1.2";

// What every 32-bit integer of a chunk holds after a launch.
inline constexpr std::int32_t writtenValue = 125;

inline constexpr unsigned bytesPerWorkItem = 16;
