#pragma once

#include "engine/clBindings.hpp"

#include <string>

// Information queries whose status nobody looks at: a failed text query gives an empty
// text, a failed numeric query gives 0.

template <typename Handle, typename Name>
std::string textInfo(const Handle& handle, Name name)
{
    std::string text;
    handle.getInfo(name, &text);
    return text;
}

template <typename Value, typename Handle, typename Name>
Value numberInfo(const Handle& handle, Name name)
{
    Value value = 0;
    handle.getInfo(name, &value);
    return value;
}
