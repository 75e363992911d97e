#pragma once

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
