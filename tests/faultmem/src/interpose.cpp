// The OpenCL entry points this library puts in front of the loader's. Each forwards to the
// real call and tells the injector what happened.
#include "faultInjector.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>

namespace {

// RTLD_NEXT searches only the objects loaded after this library, so the lookup finds the loader's
// function and not this library's own export of the same name. A miss prints one line, flushed by
// std::endl, and ends the process with status 87 through std::_Exit, which runs no destructors or
// atexit handlers.
template <typename Function>
void find(Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (function == nullptr) {
        std::cerr << "faultmem: no " << name << " behind this library (is it preloaded over the OpenCL loader?)"
                  << std::endl;
        std::_Exit(faultmemStopStatus);
    }
}

// The C entry points carry no state of ours, so the one injector of the process lives here,
// made at the first OpenCL call.
FaultInjector& injector()
{
    // A function-local static is built once, on the first call from any entry point, and C++ makes
    // other first callers wait for that build. The environment is read only then; later changes to
    // either variable are not seen.
    static FaultInjector instance = [] {
        const char* text = std::getenv("DROVANTIS_FAULTS");
        // An unset variable parses as "", giving no faults, so every call is then forwarded with
        // nothing changed.
        FaultList list = parseFaults(text != nullptr ? text : "");
        // A malformed entry ends the process here, before the first intercepted call has been
        // forwarded.
        if (!list.error.empty()) {
            std::cerr << "faultmem: DROVANTIS_FAULTS: " << list.error << std::endl;
            std::_Exit(faultmemStopStatus);
        }
        const char* logPath = std::getenv("DROVANTIS_FAULTS_LOG");
        return FaultInjector(RealCalls::resolve(), std::move(list.faults), logPath != nullptr ? logPath : "");
    }();
    return instance;
}

} // namespace

// All nine functions must be found or the process stops. No entry point in this file forwards to
// enqueueReadBuffer or finish; they are resolved for the injector, which reads and rewrites words
// and finishes the queue with the loader's own calls.
RealCalls RealCalls::resolve()
{
    RealCalls real;
    find(real.createBuffer, "clCreateBuffer");
    find(real.createKernel, "clCreateKernel");
    find(real.setKernelArg, "clSetKernelArg");
    find(real.enqueueNDRangeKernel, "clEnqueueNDRangeKernel");
    find(real.enqueueFillBuffer, "clEnqueueFillBuffer");
    find(real.enqueueWriteBuffer, "clEnqueueWriteBuffer");
    find(real.enqueueCopyBuffer, "clEnqueueCopyBuffer");
    find(real.enqueueReadBuffer, "clEnqueueReadBuffer");
    find(real.finish, "clFinish");
    return real;
}

extern "C" {

// injector() comes first so that a bad DROVANTIS_FAULTS stops the process at the first call. Only
// a buffer the real call returned is registered, with the size asked for, so chunk numbers count
// successful creations. status is left to the caller exactly as the loader set it.
CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* hostPtr,
                                               cl_int* status)
{
    FaultInjector& faults = injector();
    const cl_mem buffer = faults.real().createBuffer(context, flags, size, hostPtr, status);
    if (buffer != nullptr) {
        faults.bufferCreated(buffer, size);
    }
    return buffer;
}

// The name is recorded so the injector can tell verifying and invert kernels from writing ones.
CL_API_ENTRY cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* name, cl_int* status)
{
    FaultInjector& faults = injector();
    const cl_kernel kernel = faults.real().createKernel(program, name, status);
    if (kernel != nullptr) {
        faults.kernelCreated(kernel, name);
    }
    return kernel;
}

CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value)
{
    FaultInjector& faults = injector();
    const cl_int status = faults.real().setKernelArg(kernel, index, size, value);
    // Recorded only when the loader accepted the argument, so a refused call leaves the injector's
    // earlier view of that kernel's arguments.
    if (status == CL_SUCCESS) {
        faults.kernelArgSet(kernel, index, size, value);
    }
    return status;
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions,
                                                       const size_t* offset, const size_t* global,
                                                       const size_t* local, cl_uint waitCount,
                                                       const cl_event* waitList, cl_event* event)
{
    // Launches go wholly through the injector, which makes the real launch itself; the status it
    // returns is what the program sees.
    return injector().runKernel(queue, kernel, dimensions, offset, global, local, waitCount, waitList, event);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue queue, cl_mem buffer, const void* pattern,
                                                    size_t patternSize, size_t offset, size_t size,
                                                    cl_uint waitCount, const cl_event* waitList, cl_event* event)
{
    FaultInjector& faults = injector();
    const cl_int status =
        faults.real().enqueueFillBuffer(queue, buffer, pattern, patternSize, offset, size, waitCount, waitList, event);
    // CL_SUCCESS means only that the command was queued. The byte offset and size let the injector
    // find which words the command covers, and the name is what the log shows.
    if (status == CL_SUCCESS) {
        faults.bufferWritten(queue, buffer, offset, size, "clEnqueueFillBuffer");
    }
    return status;
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                                     size_t offset, size_t size, const void* data, cl_uint waitCount,
                                                     const cl_event* waitList, cl_event* event)
{
    FaultInjector& faults = injector();
    const cl_int status =
        faults.real().enqueueWriteBuffer(queue, buffer, blocking, offset, size, data, waitCount, waitList, event);
    if (status == CL_SUCCESS) {
        faults.bufferWritten(queue, buffer, offset, size, "clEnqueueWriteBuffer");
    }
    return status;
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueCopyBuffer(cl_command_queue queue, cl_mem source, cl_mem target,
                                                    size_t sourceOffset, size_t targetOffset, size_t size,
                                                    cl_uint waitCount, const cl_event* waitList, cl_event* event)
{
    FaultInjector& faults = injector();
    const cl_int status = faults.real().enqueueCopyBuffer(queue, source, target, sourceOffset, targetOffset, size,
                                                          waitCount, waitList, event);
    if (status == CL_SUCCESS) {
        // Only the target counts as written; the source and its offset play no part in the faults.
        faults.bufferWritten(queue, target, targetOffset, size, "clEnqueueCopyBuffer");
    }
    return status;
}

} // extern "C"
