#pragma once

#include "measure/clBindings.hpp"

#include <cstdint>
#include <string>

// Every kernel of the program beside the shapes it could take, on one device: the read,
// the memory test's pattern write, verify and invert, and the copy. Each candidate is
// checked on the device before it is timed (a clean chunk found clean, a planted word found
// at its index, a written chunk holding every word it should), then timed in rounds with
// the others; the table gives each median as MiB/ms and its share of `hostMiBPerMs`.
void benchKernelShapes(const cl::Device& device, std::uint64_t bytes, int repeats, int rounds, double hostMiBPerMs,
                       const std::string& hostName);
