#include "measure/buildProgram.hpp"

#include "facts/kernels.hpp"

#include <string>

cl::Program buildProgram(const Selection& selection, std::string_view source, BuildFacts& facts,
                         const std::string& options)
{
    const cl::Program::Sources sources{std::string(source)};
    cl::Program program(selection.context, sources);

    // Called directly rather than through cl::Program::build, which fetches every
    // device's log even after a successful build; the log is wanted only on failure.
    facts.status = clBuildProgram(program(), 0, nullptr, options.c_str(), nullptr, nullptr);
    if (!facts.succeeded()) {
        program.getBuildInfo(selection.device, CL_PROGRAM_BUILD_LOG, &facts.log);
    }
    return program;
}
