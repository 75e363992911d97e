#include "engine/OclEngine.hpp"

#include <stdexcept>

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

OclEngine::OclEngine(int platformIndex, int deviceIndex)
{
    std::vector<cl::Platform> platforms;
    cl::Platform::get(&platforms);
    if (platforms.empty()) {
        throw std::runtime_error("No OpenCL Platforms found");
    }
    platform = entryAt(platforms, platformIndex, "Platform nr:");

    // Only the chosen platform's devices count; there is no fallback to another platform.
    std::vector<cl::Device> devices;
    platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
    if (devices.empty()) {
        throw std::runtime_error("No OpenCL Devices found");
    }
    device = entryAt(devices, deviceIndex, "Device nr:");

    context = cl::Context(device, nullptr, nullptr, nullptr, &contextStatus);
}

OclEngine::~OclEngine()
{
    // Chunks go first to last, before the context they live in.
    for (cl::Buffer& chunk : chunks) {
        chunk = cl::Buffer();
    }
}
