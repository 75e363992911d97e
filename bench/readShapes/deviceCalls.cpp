/*
 * Checked wrappers over the OpenCL C++ bindings that the shapes bench shares: check turns any
 * status other than CL_SUCCESS into a Failure naming the call and its status code, built compiles
 * a program and puts the driver's build log in the error, and timedLaunchMs enqueues one kernel,
 * waits for it, and reads its event's profiling counters.
 */
#include "deviceCalls.hpp"

void check(cl_int status, const std::string& what)
{
    if (status != CL_SUCCESS) {
        throw Failure(what + " failed: " + std::to_string(status));
    }
}

cl::Program built(const cl::Context& context, const cl::Device& device, const std::string& source,
                  const std::string& options, const std::string& failure)
{
    cl_int status = CL_SUCCESS;
    cl::Program program(context, source, false, &status);
    check(status, "clCreateProgramWithSource");
    if (program.build({device}, options.c_str()) != CL_SUCCESS) {
        std::string log;
        program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &log);
        throw Failure(failure + ":\n" + log);
    }
    return program;
}

double timedLaunchMs(const cl::CommandQueue& queue, const cl::Kernel& kernel, std::size_t global, std::size_t local,
                     const std::string& name)
{
    cl::Event done;
    check(queue.enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange(global),
                                     local != 0 ? cl::NDRange(local) : cl::NullRange, nullptr, &done),
          "clEnqueueNDRangeKernel " + name);
    check(done.wait(), "clWaitForEvents");
    cl_ulong began = 0;
    cl_ulong ended = 0;
    check(done.getProfilingInfo(CL_PROFILING_COMMAND_START, &began), "clGetEventProfilingInfo");
    check(done.getProfilingInfo(CL_PROFILING_COMMAND_END, &ended), "clGetEventProfilingInfo");
    // The profiling counters are in nanoseconds, so dividing by 1e6 gives ms. The queue must have
    // been made with CL_QUEUE_PROFILING_ENABLE, or these queries return an error and check throws.
    return static_cast<double>(ended - began) / 1e6;
}
