#pragma once

#include "measure/clBindings.hpp"

#include <functional>

// One timed launch as both clocks saw it, with the status of every step.
struct LaunchTiming {
    cl_int enqueueStatus = CL_SUCCESS;
    cl_int waitStatus = CL_SUCCESS;
    cl_int endStatus = CL_SUCCESS;
    cl_int startStatus = CL_SUCCESS;
    cl_ulong startNs = 0;
    cl_ulong endNs = 0;
    double hostNs = 0;   // the host's steady clock, from just before the enqueue to the wait's return

    // The launch ran and was waited for: the host's clock holds.
    bool hostMeasured() const { return enqueueStatus == CL_SUCCESS && waitStatus == CL_SUCCESS; }
    // Both profiling counters were read, in order.
    bool deviceMeasured() const
    {
        return hostMeasured() && endStatus == CL_SUCCESS && startStatus == CL_SUCCESS && endNs >= startNs;
    }
    double deviceNs() const { return static_cast<double>(endNs - startNs); }
};

// Enqueues one launch (a kernel or a transfer) with an event of its own, waits for it and
// reads END, then START. Nothing is carried from one launch to the next.
LaunchTiming timeLaunch(const std::function<cl_int(cl::Event*)>& enqueue);

// A kernel's launch, timed as above; a null `local` lets the driver choose.
LaunchTiming timeLaunch(const cl::CommandQueue& queue, const cl::Kernel& kernel, const cl::NDRange& offset,
                        const cl::NDRange& global, const cl::NDRange& local);
