/*
 * Lists every platform and, under each one, its devices with their properties. The platform and
 * device this engine selected are marked by comparing raw OpenCL handles. Each value goes through
 * the query helpers, so a failed query prints an empty text or 0 and the list goes on.
 */
#include "engine/OclEngine.hpp"
#include "engine/clQueries.hpp"
#include "engine/outputLines.hpp"

void OclEngine::listDevices(std::ostream& out) const
{
    std::vector<cl::Platform> platforms;
    // This is the same query the constructor picks from, so the printed numbers are the indices it
    // uses.
    cl::Platform::get(&platforms);

    for (std::size_t p = 0; p < platforms.size(); ++p) {
        const cl::Platform& each = platforms[p];
        const std::string version = textInfo(each, CL_PLATFORM_VERSION);
        const std::string name = textInfo(each, CL_PLATFORM_NAME);
        const std::string vendor = textInfo(each, CL_PLATFORM_VENDOR);
        // Compares the underlying cl_platform_id values, not the wrapper objects.
        writePlatformLine(out, p, name, vendor, version, each() == platform());

        std::vector<cl::Device> devices;
        each.getDevices(CL_DEVICE_TYPE_ALL, &devices);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            const cl::Device& dev = devices[d];
            // Each line is written as soon as its value is known.
            writeDeviceNameLine(out, d, textInfo(dev, CL_DEVICE_NAME), dev() == device());
            writeDeviceTypeLine(out, numberInfo<cl_device_type>(dev, CL_DEVICE_TYPE));
            writeDevicePropertyLine(out, deviceLabel::vendor, textInfo(dev, CL_DEVICE_VENDOR));
            // Numeric values of every width take the uint64 overload of writeDevicePropertyLine.
            writeDevicePropertyLine(out, deviceLabel::computeUnits, numberInfo<cl_uint>(dev, CL_DEVICE_MAX_COMPUTE_UNITS));
            writeDevicePropertyLine(out, deviceLabel::globalMemory, numberInfo<cl_ulong>(dev, CL_DEVICE_GLOBAL_MEM_SIZE));
            writeDevicePropertyLine(out, deviceLabel::clockFrequency,
                                    numberInfo<cl_uint>(dev, CL_DEVICE_MAX_CLOCK_FREQUENCY));
            writeDevicePropertyLine(out, deviceLabel::maxAllocation, numberInfo<cl_ulong>(dev, CL_DEVICE_MAX_MEM_ALLOC_SIZE));
            writeDevicePropertyLine(out, deviceLabel::localMemory, numberInfo<cl_ulong>(dev, CL_DEVICE_LOCAL_MEM_SIZE));
            // A cl_bool prints as its number, 1 or 0.
            writeDevicePropertyLine(out, deviceLabel::available, numberInfo<cl_bool>(dev, CL_DEVICE_AVAILABLE));
        }
    }
}
