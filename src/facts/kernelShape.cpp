/*
 * Picks a kernel's work-group size: the shape's own, halved to fit the kernel's and device's
 * limits, or none so the driver chooses, with a reason when it differs.
 */
#include "facts/kernelShape.hpp"

#include <algorithm>

LocalSize chooseLocalSize(const KernelShape& shape, std::optional<std::uint64_t> kernelLimit,
                          std::optional<std::uint64_t> deviceLimit)
{
    if (shape.localSize == 0) {
        return {};
    }
    if (!kernelLimit || !deviceLimit) {
        return {std::nullopt, std::string(!kernelLimit ? "CL_KERNEL_WORK_GROUP_SIZE" : "CL_DEVICE_MAX_WORK_ITEM_SIZES") +
                                  " unanswered: the driver's own local size"};
    }
    const std::uint64_t limit = std::min(*kernelLimit, *deviceLimit);
    if (limit == 0) {
        return {std::nullopt, "a work-group limit of 0: the driver's own local size"};
    }
    std::uint32_t items = shape.localSize;
    // A local size of 256 under a limit of 100 halves to 128, then 64.
    while (items > limit) {
        items /= 2;
    }
    if (items == shape.localSize) {
        return {items, std::nullopt};
    }
    // The reason names the tighter limit, and the kernel's on a tie.
    const bool byKernel = *kernelLimit <= *deviceLimit;
    return {items, std::string(byKernel ? "CL_KERNEL_WORK_GROUP_SIZE" : "CL_DEVICE_MAX_WORK_ITEM_SIZES[0]") + " is " +
                       std::to_string(limit)};
}
