#pragma once

#include "facts/deviceIdentity.hpp"
#include "measure/clBindings.hpp"

// Asks the device for its UUIDs, PCI address and board name, each only when the device
// lists the extension that defines its query. A query that is not offered or fails
// leaves its part absent: identity is never a reason for a run to fail.
DeviceIdentity queryDeviceIdentity(const cl::Device& device);
