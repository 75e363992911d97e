#include "engine/OclEngine.hpp"

cl::Program OclEngine::buildProgram(const WriteKernel& kernel, BuildFacts& facts)
{
    const cl::Program::Sources sources{std::string(kernel.source)};
    cl::Program program(context, sources);

    // Called directly rather than through cl::Program::build, which fetches every
    // device's log even after a successful build; the log is wanted only on failure.
    facts.status = clBuildProgram(program(), 0, nullptr, kernelBuildOptions, nullptr, nullptr);
    if (!facts.succeeded()) {
        program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &facts.log);
    }
    return program;
}
