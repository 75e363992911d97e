/*
 * Fills a kernel's facts from its shape and, unless the shape leaves the local size to the driver,
 * asks the kernel's and the device's work-group limits as watched calls before chooseLocalSize
 * settles the size. A query that fails, or an empty list of item sizes, leaves that limit absent
 * rather than failing.
 */
#include "measure/kernelShapes.hpp"

#include <vector>

KernelFacts shapeKernel(std::string_view role, std::string_view name, const KernelShape& shape,
                        const cl::Kernel& kernel, const cl::Device& device, std::uint32_t chunkBytes,
                        RunControl& control, StepKind step, std::string_view buildOptions)
{
    KernelFacts facts;
    facts.role = role;
    facts.name = std::string(name);
    facts.buildOptions = std::string(buildOptions);
    facts.shape = shape.name;
    // Integer division: a 64 MiB chunk (67108864 bytes) at 16 bytes per work item gives 4194304
    // items.
    facts.globalSize = chunkBytes / shape.bytesPerWorkItem;
    // A zero local size leaves localSize absent, so localRange gives the driver a null range.
    if (shape.localSize == 0) {
        return facts;
    }
    std::optional<std::uint64_t> kernelLimit;
    std::size_t groupSize = 0;
    if (control.watched({step, 0, 0, 1, 1, "clGetKernelWorkGroupInfo"}, [&] {
            return kernel.getWorkGroupInfo(device, CL_KERNEL_WORK_GROUP_SIZE, &groupSize);
        }) == CL_SUCCESS) {
        kernelLimit = groupSize;
    }
    std::optional<std::uint64_t> deviceLimit;
    std::vector<std::size_t> itemSizes;
    if (control.watched({step, 0, 0, 1, 1, "clGetDeviceInfo"},
                        [&] { return device.getInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES, &itemSizes); }) == CL_SUCCESS &&
        !itemSizes.empty()) {
        deviceLimit = itemSizes.front();
    }
    const LocalSize local = chooseLocalSize(shape, kernelLimit, deviceLimit);
    facts.localSize = local.items;
    facts.fallback = local.fallback;
    return facts;
}
