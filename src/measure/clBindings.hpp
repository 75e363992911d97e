#pragma once

// The OpenCL C++ bindings, pinned to OpenCL 1.2 (so queues come from clCreateCommandQueue)
// and used without their exceptions: every call hands back its status code.
#define CL_HPP_TARGET_OPENCL_VERSION 120
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#include <CL/opencl.hpp>
