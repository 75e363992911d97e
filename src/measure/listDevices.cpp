/*
 * For each platform in order, reads its version, name and vendor and reports it, then lists its
 * devices and reports each in two stages: deviceStarted once name and type are known, deviceFound
 * once every other property and the identity queries are in. Each driver query is a watched call
 * of the platform or device listing step, and a failed query leaves a value-initialised default.
 * The device handles are dropped at the end of each platform as a watched clReleaseDevice step.
 */
#include "measure/listDevices.hpp"

#include "measure/clQueries.hpp"
#include "measure/deviceIdentity.hpp"

void listDevices(const std::vector<cl::Platform>& platforms, const Selection* selected, RunObserver& observer,
                 RunControl& control)
{
    constexpr StepKind platformListing = StepKind::platformListing;
    constexpr StepKind listing = StepKind::deviceListing;
    for (std::size_t p = 0; p < platforms.size(); ++p) {
        const cl::Platform& each = platforms[p];
        PlatformFacts platformFacts;
        platformFacts.index = p;
        platformFacts.version = watchedInfo<CL_PLATFORM_VERSION>(control, platformListing, each);
        platformFacts.name = watchedInfo<CL_PLATFORM_NAME>(control, platformListing, each);
        platformFacts.vendor = watchedInfo<CL_PLATFORM_VENDOR>(control, platformListing, each);
        // The selection is matched by comparing raw handles; a null selection marks nothing.
        platformFacts.selected = selected != nullptr && each() == selected->platform();
        observer.platformFound(platformFacts);

        std::vector<cl::Device> devices;
        // The lambda returns nothing, so the status of clGetDeviceIDs is not looked at; the loop
        // below runs over whatever the list holds.
        control.watched({listing, 0, 0, 1, 1, "clGetDeviceIDs"},
                        [&] { each.getDevices(CL_DEVICE_TYPE_ALL, &devices); });
        for (std::size_t d = 0; d < devices.size(); ++d) {
            const cl::Device& dev = devices[d];
            DeviceFacts facts;
            facts.platformIndex = p;
            facts.index = d;
            facts.selected = selected != nullptr && dev() == selected->device();
            // The name and type lines are written before the other queries are made.
            facts.name = watchedInfo<CL_DEVICE_NAME>(control, listing, dev);
            facts.type = watchedInfo<CL_DEVICE_TYPE>(control, listing, dev);
            observer.deviceStarted(facts);
            facts.vendor = watchedInfo<CL_DEVICE_VENDOR>(control, listing, dev);
            facts.computeUnits = watchedInfo<CL_DEVICE_MAX_COMPUTE_UNITS>(control, listing, dev);
            facts.globalMemoryBytes = watchedInfo<CL_DEVICE_GLOBAL_MEM_SIZE>(control, listing, dev);
            facts.clockMHz = watchedInfo<CL_DEVICE_MAX_CLOCK_FREQUENCY>(control, listing, dev);
            facts.maxAllocBytes = watchedInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>(control, listing, dev);
            facts.localMemoryBytes = watchedInfo<CL_DEVICE_LOCAL_MEM_SIZE>(control, listing, dev);
            facts.available = watchedInfo<CL_DEVICE_AVAILABLE>(control, listing, dev);
            facts.deviceVersion = watchedInfo<CL_DEVICE_VERSION>(control, listing, dev);
            facts.driverVersion = watchedInfo<CL_DRIVER_VERSION>(control, listing, dev);
            facts.openclCVersion = watchedInfo<CL_DEVICE_OPENCL_C_VERSION>(control, listing, dev);
            facts.timerResolutionNs = watchedInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(control, listing, dev);
            // Only a successful query sets ecc, so an unanswered query is not read as a device
            // without error correction.
            cl_int eccStatus = CL_SUCCESS;
            const cl_bool ecc = watchedInfo<CL_DEVICE_ERROR_CORRECTION_SUPPORT>(control, listing, dev, &eccStatus);
            if (eccStatus == CL_SUCCESS) {
                facts.ecc = ecc != CL_FALSE;
            }
            // Its extensions and each identity query it lists, as one step of the listing.
            facts.identity =
                control.watched({listing, 0, 0, 1, 1, "clGetDeviceInfo"}, [&] { return queryDeviceIdentity(dev); });
            // deviceFound gets the same facts deviceStarted saw, now with every property filled
            // in.
            observer.deviceFound(facts);
        }
        // The handles release their devices.
        control.watched({listing, 0, 0, 1, 1, "clReleaseDevice"}, [&] { devices.clear(); });
    }
}
