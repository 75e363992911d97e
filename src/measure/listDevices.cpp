#include "measure/listDevices.hpp"

#include "measure/clQueries.hpp"
#include "measure/deviceIdentity.hpp"

void listDevices(const std::vector<cl::Platform>& platforms, const Selection* selected, RunObserver& observer)
{
    for (std::size_t p = 0; p < platforms.size(); ++p) {
        const cl::Platform& each = platforms[p];
        PlatformFacts platformFacts;
        platformFacts.index = p;
        platformFacts.version = queryInfo<CL_PLATFORM_VERSION>(each);
        platformFacts.name = queryInfo<CL_PLATFORM_NAME>(each);
        platformFacts.vendor = queryInfo<CL_PLATFORM_VENDOR>(each);
        platformFacts.selected = selected != nullptr && each() == selected->platform();
        observer.platformFound(platformFacts);

        std::vector<cl::Device> devices;
        each.getDevices(CL_DEVICE_TYPE_ALL, &devices);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            const cl::Device& dev = devices[d];
            DeviceFacts facts;
            facts.platformIndex = p;
            facts.index = d;
            facts.selected = selected != nullptr && dev() == selected->device();
            // The name and type lines are written before the other queries are made.
            facts.name = queryInfo<CL_DEVICE_NAME>(dev);
            facts.type = queryInfo<CL_DEVICE_TYPE>(dev);
            observer.deviceStarted(facts);
            facts.vendor = queryInfo<CL_DEVICE_VENDOR>(dev);
            facts.computeUnits = queryInfo<CL_DEVICE_MAX_COMPUTE_UNITS>(dev);
            facts.globalMemoryBytes = queryInfo<CL_DEVICE_GLOBAL_MEM_SIZE>(dev);
            facts.clockMHz = queryInfo<CL_DEVICE_MAX_CLOCK_FREQUENCY>(dev);
            facts.maxAllocBytes = queryInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>(dev);
            facts.localMemoryBytes = queryInfo<CL_DEVICE_LOCAL_MEM_SIZE>(dev);
            facts.available = queryInfo<CL_DEVICE_AVAILABLE>(dev);
            facts.deviceVersion = queryInfo<CL_DEVICE_VERSION>(dev);
            facts.driverVersion = queryInfo<CL_DRIVER_VERSION>(dev);
            facts.openclCVersion = queryInfo<CL_DEVICE_OPENCL_C_VERSION>(dev);
            facts.timerResolutionNs = queryInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(dev);
            facts.identity = queryDeviceIdentity(dev);
            observer.deviceFound(facts);
        }
    }
}
