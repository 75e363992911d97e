/*
 * Times one enqueue by the host's steady clock and by the event's profiling counters, stopping at
 * the first step that fails, so every later status stays CL_SUCCESS and its value stays zero.
 */
#include "measure/launchTiming.hpp"

#include "facts/elapsed.hpp"

LaunchTiming timeLaunch(const std::function<cl_int(cl::Event*)>& enqueue)
{
    LaunchTiming timing;
    cl::Event event;
    const SteadyClock::time_point before = SteadyClock::now();
    timing.enqueueStatus = enqueue(&event);
    if (timing.enqueueStatus != CL_SUCCESS) {
        return timing;
    }
    // hostNs is taken once the wait returns, whether or not the wait succeeded.
    timing.waitStatus = event.wait();
    timing.hostNs = static_cast<double>(nsSince(before));
    if (timing.waitStatus != CL_SUCCESS) {
        return timing;
    }
    // START is asked only when END was read, and deviceMeasured needs both.
    timing.endStatus = event.getProfilingInfo(CL_PROFILING_COMMAND_END, &timing.endNs);
    if (timing.endStatus == CL_SUCCESS) {
        timing.startStatus = event.getProfilingInfo(CL_PROFILING_COMMAND_START, &timing.startNs);
    }
    return timing;
}

LaunchTiming timeLaunch(const cl::CommandQueue& queue, const cl::Kernel& kernel, const cl::NDRange& offset,
                        const cl::NDRange& global, const cl::NDRange& local)
{
    return timeLaunch(
        [&](cl::Event* event) { return queue.enqueueNDRangeKernel(kernel, offset, global, local, nullptr, event); });
}
