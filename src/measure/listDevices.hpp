#pragma once

#include "facts/runObserver.hpp"
#include "measure/selection.hpp"

#include <vector>

// Tells every platform and its devices with their properties; the selected platform and
// device are marked, and nothing is when `selected` is null.
void listDevices(const std::vector<cl::Platform>& platforms, const Selection* selected, RunObserver& observer,
                 RunControl& control);
