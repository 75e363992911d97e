/*
 * Measures the write kernel on one OpenCL device, clocking each timed launch twice: once on the
 * host and once by the device's profiling counters. It picks a platform and a device by index,
 * builds the kernel and allocates buffers as chunks. Each chunk gets one untimed launch, the timed
 * repeats and a one-word read-back. Per-chunk figures and running totals go into ClWriteResult.
 * Any failing OpenCL call throws through check, so no partial result is returned.
 */
#include "clWrite.hpp"

#include "engine/benchMath.hpp"
#include "engine/clBindings.hpp"
#include "engine/kernels.hpp"

#include <chrono>
#include <stdexcept>

namespace {

// Turns a non-success status into an exception that names the call and gives its numeric status.
void check(cl_int status, const char* what)
{
    if (status != CL_SUCCESS) {
        throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
    }
}

template <typename Entry>
const Entry& pick(const std::vector<Entry>& list, int index, const char* what)
{
    // Negative indices and indices past the end both throw, and the message gives the list size:
    // index 3 among 2 devices reads "device 3 not found (2 available)".
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        throw std::runtime_error(std::string(what) + ' ' + std::to_string(index) + " not found (" +
                                 std::to_string(list.size()) + " available)");
    }
    return list[static_cast<std::size_t>(index)];
}

using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

} // namespace

ClWriteResult measureClWrite(const ClWriteSettings& settings)
{
    ClWriteResult result;

    std::vector<cl::Platform> platforms;
    check(cl::Platform::get(&platforms), "clGetPlatformIDs");
    const cl::Platform& platform = pick(platforms, settings.platform, "platform");
    std::vector<cl::Device> devices;
    check(platform.getDevices(CL_DEVICE_TYPE_ALL, &devices), "clGetDeviceIDs");
    const cl::Device& device = pick(devices, settings.device, "device");
    check(platform.getInfo(CL_PLATFORM_NAME, &result.platformName), "clGetPlatformInfo");
    check(device.getInfo(CL_DEVICE_NAME, &result.deviceName), "clGetDeviceInfo");
    cl_ulong globalMemory = 0;
    check(device.getInfo(CL_DEVICE_GLOBAL_MEM_SIZE, &globalMemory), "clGetDeviceInfo");
    result.globalMemoryBytes = globalMemory;

    cl_int status = CL_SUCCESS;
    const cl::Context context(device, nullptr, nullptr, nullptr, &status);
    check(status, "clCreateContext");
    // Profiling must be enabled here, or the getProfilingInfo queries in the timed loop cannot
    // return START and END.
    const cl::CommandQueue queue(context, device, CL_QUEUE_PROFILING_ENABLE, &status);
    check(status, "clCreateCommandQueue");

    cl::Program program(context, cl::Program::Sources{std::string(normalWrites.source)}, &status);
    check(status, "clCreateProgramWithSource");
    // The build log is fetched for this device only when the build fails, and it becomes the
    // exception text.
    if (program.build(std::vector<cl::Device>{device}, kernelBuildOptions) != CL_SUCCESS) {
        std::string log;
        program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &log);
        throw std::runtime_error("clBuildProgram failed: " + log);
    }
    cl::Kernel kernel(program, "membench_write", &status);
    check(status, "clCreateKernel");

    const std::uint32_t bytes = chunkBytesFor(settings.sizeMiB);
    // Integer division floors the count of chunks that fit: 1000 bytes of memory and 300-byte
    // chunks give 3.
    const std::uint64_t fitting = globalMemory / bytes;
    // A positive requested count overrides the fitting count, even when it asks for more than
    // fits.
    const std::uint64_t wanted = settings.chunks > 0 ? static_cast<std::uint64_t>(settings.chunks) : fitting;
    if (wanted == 0) {
        throw std::runtime_error("no chunk of " + std::to_string(settings.sizeMiB) + " MiB fits in " +
                                 std::to_string(globalMemory) + " bytes of global memory");
    }

    std::vector<cl::Buffer> chunks;
    for (std::uint64_t i = 0; i < wanted; ++i) {
        chunks.emplace_back(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
        check(status, "clCreateBuffer");
    }

    const cl::NDRange offset(0);
    // The global size is one work item per bytesPerWorkItem bytes of the chunk.
    const cl::NDRange global(bytes / bytesPerWorkItem);
    for (const cl::Buffer& chunk : chunks) {
        check(kernel.setArg(0, chunk), "clSetKernelArg");
        ClChunkResult chunkResult;

        const auto firstStart = SteadyClock::now();
        // finish makes the host clock cover the launch's completion, not just its enqueue.
        check(queue.enqueueNDRangeKernel(kernel, offset, global), "clEnqueueNDRangeKernel");
        check(queue.finish(), "clFinish");
        chunkResult.firstLaunchMs = msSince(firstStart);

        double hostSumMs = 0.0;
        double deviceSumMs = 0.0;
        // With repeats of 0 no timed launch runs, and both sums stay 0.
        for (int repeat = 0; repeat < settings.repeats; ++repeat) {
            cl::Event event;
            const auto start = SteadyClock::now();
            check(queue.enqueueNDRangeKernel(kernel, offset, global, cl::NullRange, nullptr, &event),
                  "clEnqueueNDRangeKernel");
            // Waiting on each event serializes the repeats, so the host and profiling times cover
            // the same single launch.
            check(event.wait(), "clWaitForEvents");
            hostSumMs += msSince(start);

            cl_ulong started = 0;
            cl_ulong ended = 0;
            check(event.getProfilingInfo(CL_PROFILING_COMMAND_START, &started), "clGetEventProfilingInfo");
            check(event.getProfilingInfo(CL_PROFILING_COMMAND_END, &ended), "clGetEventProfilingInfo");
            // Profiling counters are in nanoseconds; dividing by 1e6 gives milliseconds.
            deviceSumMs += static_cast<double>(ended - started) / 1e6;
        }

        std::int32_t readBack = 0;
        // This is a blocking read of only the chunk's first 32-bit word, which is compared with
        // writtenValue below.
        check(queue.enqueueReadBuffer(chunk, CL_TRUE, 0, sizeof readBack, &readBack), "clEnqueueReadBuffer");

        // drovantis's own figure, so the columns compare like with like.
        chunkResult.hostMibPerMs = writeSpeed(bytes, hostSumMs * 1e6, settings.repeats);
        // The millisecond sums go back to nanoseconds for writeSpeed, which also takes the repeat
        // count.
        chunkResult.deviceMibPerMs = writeSpeed(bytes, deviceSumMs * 1e6, settings.repeats);
        chunkResult.readBackOk = readBack == writtenValue;
        result.chunks.push_back(chunkResult);
        // Totals add up across chunks, in seconds.
        result.timedHostSeconds += hostSumMs / 1e3;
        result.timedDeviceSeconds += deviceSumMs / 1e3;
        result.firstLaunchSeconds += chunkResult.firstLaunchMs / 1e3;
    }
    return result;
}
