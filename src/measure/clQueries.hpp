#pragma once

#include "facts/runControl.hpp"
#include "measure/clBindings.hpp"

// Typed information queries: the value's type follows from the query's name, as the
// bindings declare it, so it can never be picked wrongly by hand. A failed query gives
// a value-initialised result (an empty text, or 0), never an uninitialised one.
template <auto Name, typename Handle>
auto queryInfo(const Handle& handle, cl_int* status = nullptr)
{
    using Value = decltype(handle.template getInfo<Name>());
    Value value{};
    const cl_int result = handle.getInfo(Name, &value);
    if (status != nullptr) {
        *status = result;
    }
    return value;
}

// The OpenCL function behind a handle's queries, as a watched step names it.
inline const char* infoCall(const cl::Platform& /*handle*/) { return "clGetPlatformInfo"; }
inline const char* infoCall(const cl::Device& /*handle*/) { return "clGetDeviceInfo"; }
inline const char* infoCall(const cl::Buffer& /*handle*/) { return "clGetMemObjectInfo"; }

// The same query, made as one watched call of `kind`.
template <auto Name, typename Handle>
auto watchedInfo(RunControl& control, StepKind kind, const Handle& handle, cl_int* status = nullptr)
{
    return control.watched({kind, 0, 0, 1, 1, infoCall(handle)}, [&] { return queryInfo<Name>(handle, status); });
}
