#pragma once

#include "facts/kernelShape.hpp"
#include "facts/kernels.hpp"
#include "facts/runControl.hpp"
#include "measure/clBindings.hpp"

#include <cstdint>
#include <string_view>

// A kernel of `shape` made for the device: its local size asked of the kernel and the
// device once it is built (CL_KERNEL_WORK_GROUP_SIZE, CL_DEVICE_MAX_WORK_ITEM_SIZES[0]),
// each query a watched call of `step`, the global size that covers a chunk of
// `chunkBytes` exactly, and the options its program was built with (buildProgram's own
// unless given).
KernelFacts shapeKernel(std::string_view role, std::string_view name, const KernelShape& shape,
                        const cl::Kernel& kernel, const cl::Device& device, std::uint32_t chunkBytes,
                        RunControl& control, StepKind step, std::string_view buildOptions = kernelBuildOptions);

// The launch sizes the facts give.
inline cl::NDRange globalRange(const KernelFacts& facts)
{
    return cl::NDRange(static_cast<std::size_t>(facts.globalSize.value_or(0)));
}
inline cl::NDRange localRange(const KernelFacts& facts)
{
    return facts.localSize ? cl::NDRange(*facts.localSize) : cl::NullRange;
}
