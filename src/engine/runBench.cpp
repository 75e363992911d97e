#include "engine/OclEngine.hpp"
#include "engine/benchMath.hpp"
#include "engine/clQueries.hpp"
#include "engine/kernelSource.hpp"
#include "engine/outputLines.hpp"

#include <iostream>

namespace {

// Device time of one finished launch, from its profiling counters; a launch whose
// counters cannot be read adds nothing.
double deviceDurationNs(const cl::Event& event)
{
    cl_ulong end = 0;
    cl_ulong start = 0;
    if (event.getProfilingInfo(CL_PROFILING_COMMAND_END, &end) != CL_SUCCESS ||
        event.getProfilingInfo(CL_PROFILING_COMMAND_START, &start) != CL_SUCCESS) {
        return 0.0;
    }
    return static_cast<double>(end - start);
}

} // namespace

int OclEngine::runBench(const std::string& kernelName, int size, int repeats)
{
    const cl::Program program = buildProgram();
    allocateChunks(size);

    const std::uint32_t chunkBytes = chunkBytesFor(size);
    const cl::NDRange offset(0);
    const cl::NDRange global(chunkBytes / bytesPerWorkItem);

    writeBenchDeviceLine(std::cout, textInfo(device, CL_DEVICE_NAME));

    cl::Kernel kernel(program, kernelName.c_str());
    const cl::CommandQueue queue(context, device, CL_QUEUE_PROFILING_ENABLE);

    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    for (const cl::Buffer& chunk : chunks) {
        kernel.setArg(0, chunk);
        writeChunkPlace(std::cout, index, mibStart, mibStart + size);
        mibStart += size;

        // The first launch commits the chunk's pages and warms the kernel; it is not timed.
        cl::Event event;
        queue.enqueueNDRangeKernel(kernel, offset, global);

        double durationSumNs = 0.0;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            // A failed enqueue keeps the last good event, whose duration then counts again.
            queue.enqueueNDRangeKernel(kernel, offset, global, cl::NullRange, nullptr, &event);
            if (event() != nullptr) {
                event.wait();
                durationSumNs += deviceDurationNs(event);
            }
        }

        std::int32_t readBack = 0;
        queue.enqueueReadBuffer(chunk, CL_TRUE, 0, sizeof readBack, &readBack);

        writeChunkResult(std::cout, writeSpeed(chunkBytes, durationSumNs, repeats), readBack == writtenValue);
        ++index;
    }

    queue.finish();
    return 0;
}
