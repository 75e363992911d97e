#pragma once

#include <CL/cl.h>

// The loader's own entry points, found behind this library (dlsym(RTLD_NEXT, ...)): what
// every interposed call forwards to, and what the library changes words with.
struct RealCalls {
    decltype(&::clCreateBuffer) createBuffer = nullptr;
    decltype(&::clCreateKernel) createKernel = nullptr;
    decltype(&::clSetKernelArg) setKernelArg = nullptr;
    decltype(&::clEnqueueNDRangeKernel) enqueueNDRangeKernel = nullptr;
    decltype(&::clEnqueueFillBuffer) enqueueFillBuffer = nullptr;
    decltype(&::clEnqueueWriteBuffer) enqueueWriteBuffer = nullptr;
    decltype(&::clEnqueueCopyBuffer) enqueueCopyBuffer = nullptr;
    decltype(&::clEnqueueReadBuffer) enqueueReadBuffer = nullptr;
    decltype(&::clFinish) finish = nullptr;

    // Stops the process when one is missing: without it no call could be forwarded.
    static RealCalls resolve();
};
