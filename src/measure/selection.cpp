#include "measure/selection.hpp"

#include <stdexcept>
#include <string>

namespace {

// The entry at `index` of a non-empty list; -1 is the first entry.
template <typename Entry>
const Entry& entryAt(const std::vector<Entry>& list, int index, const char* what)
{
    if (index == -1) {
        return list.front();
    }
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        throw std::runtime_error(what + std::to_string(index) + " not found");
    }
    return list[static_cast<std::size_t>(index)];
}

} // namespace

std::vector<cl::Platform> fetchPlatforms(RunControl& control)
{
    std::vector<cl::Platform> platforms;
    control.watched({StepKind::platformListing, 0, 0, 1, 1, "clGetPlatformIDs"},
                    [&] { cl::Platform::get(&platforms); });
    return platforms;
}

Selection selectDevice(const std::vector<cl::Platform>& platforms, int platformIndex, int deviceIndex,
                       RunControl& control)
{
    if (platforms.empty()) {
        throw std::runtime_error("No OpenCL Platforms found");
    }
    Selection selection;
    selection.platform = entryAt(platforms, platformIndex, "Platform nr:");
    selection.platformIndex = platformIndex == -1 ? 0 : static_cast<std::size_t>(platformIndex);

    // Only the chosen platform's devices count; there is no fallback to another platform.
    // The list's handles retain and release their devices: that too is the driver's.
    control.watched({StepKind::selection, 0, 0, 1, 1, "clGetDeviceIDs"}, [&] {
        std::vector<cl::Device> devices;
        selection.platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
        if (devices.empty()) {
            throw std::runtime_error("No OpenCL Devices found");
        }
        selection.device = entryAt(devices, deviceIndex, "Device nr:");
        selection.deviceIndex = deviceIndex == -1 ? 0 : static_cast<std::size_t>(deviceIndex);
    });
    control.watched({StepKind::selection, 0, 0, 1, 1, "clCreateContext"}, [&] {
        selection.context = cl::Context(selection.device, nullptr, nullptr, nullptr, &selection.contextStatus);
    });
    return selection;
}
