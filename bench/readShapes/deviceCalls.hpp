#pragma once

#include "measure/clBindings.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

// The driver calls both tables of the shapes bench make: any failure ends the bench with
// what failed, and a timed launch is one kernel's event, in ms.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(cl_int status, const std::string& what);

// The program built for the device; a failed build throws `failure` with the driver's log.
cl::Program built(const cl::Context& context, const cl::Device& device, const std::string& source,
                  const std::string& options, const std::string& failure);

// One launch of `kernel` over `global` items (`local` 0: the driver's groups), waited for;
// its duration by its event's start and end.
double timedLaunchMs(const cl::CommandQueue& queue, const cl::Kernel& kernel, std::size_t global, std::size_t local,
                     const std::string& name);
