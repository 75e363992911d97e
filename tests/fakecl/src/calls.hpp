// The calls the driver implements. Adding one: write it in calls_*.cpp (same
// signature as its cl_api_ typedef in CL/cl_icd.h) and list it here; every
// other dispatch slot answers "unimplemented" (dispatch.cpp).
#pragma once

#include <CL/cl_icd.h>

#include <type_traits>

#define FAKECL_IMPLEMENTED(X)      \
  X(clGetPlatformIDs)              \
  X(clGetPlatformInfo)             \
  X(clGetDeviceIDs)                \
  X(clGetDeviceInfo)               \
  X(clRetainDevice)                \
  X(clReleaseDevice)               \
  X(clCreateContext)               \
  X(clReleaseContext)              \
  X(clCreateCommandQueue)          \
  X(clReleaseCommandQueue)         \
  X(clCreateBuffer)                \
  X(clRetainMemObject)             \
  X(clReleaseMemObject)            \
  X(clGetMemObjectInfo)            \
  X(clCreateProgramWithSource)     \
  X(clReleaseProgram)              \
  X(clBuildProgram)                \
  X(clGetProgramBuildInfo)         \
  X(clCreateKernel)                \
  X(clReleaseKernel)               \
  X(clSetKernelArg)                \
  X(clGetKernelWorkGroupInfo)      \
  X(clWaitForEvents)               \
  X(clRetainEvent)                 \
  X(clReleaseEvent)                \
  X(clGetEventProfilingInfo)       \
  X(clFinish)                      \
  X(clEnqueueReadBuffer)           \
  X(clEnqueueWriteBuffer)          \
  X(clEnqueueNDRangeKernel)        \
  X(clEnqueueFillBuffer)           \
  X(clEnqueueMapBuffer)            \
  X(clEnqueueUnmapMemObject)       \
  X(clGetExtensionFunctionAddress)

namespace fakecl::api {

// Declares each listed call with exactly its dispatch slot's type.
#define FAKECL_DECLARE(fn) std::remove_pointer_t<cl_api_##fn> fn;
FAKECL_IMPLEMENTED(FAKECL_DECLARE)
#undef FAKECL_DECLARE

// Not a dispatch slot: the loader finds it by name to enumerate platforms.
cl_int clIcdGetPlatformIDsKHR(cl_uint num_entries, cl_platform_id* platforms,
                              cl_uint* num_platforms);

// The exported clGetPlatformInfo and clGetExtensionFunctionAddress: only the
// loader calls these (the program's calls arrive through the dispatch table).
void* exportedGetExtensionFunctionAddress(const char* name);
cl_int exportedGetPlatformInfo(cl_platform_id platform,
                               cl_platform_info param_name,
                               size_t param_value_size, void* param_value,
                               size_t* param_value_size_ret);

}  // namespace fakecl::api
