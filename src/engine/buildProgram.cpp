#include "engine/OclEngine.hpp"
#include "engine/kernelSource.hpp"
#include "engine/outputLines.hpp"

#include <iostream>

cl::Program OclEngine::buildProgram()
{
    const cl::Program::Sources sources{std::string(membenchWriteSource)};
    cl::Program program(context, sources);

    // Called directly rather than through cl::Program::build, which fetches every
    // device's log even after a successful build; the log is wanted only on failure.
    const cl_int buildStatus = clBuildProgram(program(), 0, nullptr, kernelBuildOptions, nullptr, nullptr);
    if (buildStatus != CL_SUCCESS) {
        std::string log;
        program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &log);
        writeBuildFailureLine(std::cout, buildStatus, log);
    }
    return program;
}
