// The calls the driver implements. Adding one: write it in calls.cpp (same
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
  X(clCreateContextFromType)       \
  X(clRetainContext)               \
  X(clReleaseContext)              \
  X(clGetContextInfo)              \
  X(clCreateCommandQueue)          \
  X(clRetainCommandQueue)          \
  X(clReleaseCommandQueue)         \
  X(clGetCommandQueueInfo)         \
  X(clCreateBuffer)                \
  X(clRetainMemObject)             \
  X(clReleaseMemObject)            \
  X(clGetMemObjectInfo)            \
  X(clCreateProgramWithSource)     \
  X(clRetainProgram)               \
  X(clReleaseProgram)              \
  X(clBuildProgram)                \
  X(clGetProgramInfo)              \
  X(clGetProgramBuildInfo)         \
  X(clCreateKernel)                \
  X(clRetainKernel)                \
  X(clReleaseKernel)               \
  X(clSetKernelArg)                \
  X(clGetKernelInfo)               \
  X(clGetKernelWorkGroupInfo)      \
  X(clWaitForEvents)               \
  X(clGetEventInfo)                \
  X(clRetainEvent)                 \
  X(clReleaseEvent)                \
  X(clGetEventProfilingInfo)       \
  X(clFlush)                       \
  X(clFinish)                      \
  X(clEnqueueReadBuffer)           \
  X(clEnqueueNDRangeKernel)        \
  X(clGetExtensionFunctionAddress) \
  X(clGetExtensionFunctionAddressForPlatform)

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
