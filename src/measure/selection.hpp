#pragma once

#include "facts/runControl.hpp"
#include "measure/clBindings.hpp"

#include <cstdint>
#include <vector>

// The platforms as the loader offers them, fetched once for the whole run.
std::vector<cl::Platform> fetchPlatforms(RunControl& control);

// The platform, device and context a run measures. A context that cannot be created is
// left null; its status is kept for the run's verdict.
struct Selection {
    cl::Platform platform;
    cl::Device device;
    // Where the report lists them: the platform's index, the device's on its platform.
    std::size_t platformIndex = 0;
    std::size_t deviceIndex = 0;
    cl::Context context;
    std::int32_t contextStatus = CL_SUCCESS;
    // Every queue of the run profiles its commands.
    cl_command_queue_properties queueProperties = CL_QUEUE_PROFILING_ENABLE;
};

// -1 selects the first platform or device; no platform, no device, or any other index
// that names nothing throws std::runtime_error.
Selection selectDevice(const std::vector<cl::Platform>& platforms, int platformIndex, int deviceIndex,
                       RunControl& control);
