#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// 16 bytes, in the order the driver gives them.
using Uuid = std::array<std::uint8_t, 16>;

struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;
};

// What a device says of itself that names the card, not its place in the driver's list:
// platform and device indices move when a driver is updated or a card is added; a UUID
// stays with the card, and a PCI address stays with its slot. Each is absent when the
// device does not offer it (or its query failed).
struct DeviceIdentity {
    std::optional<Uuid> uuid;
    std::optional<Uuid> driverUuid;
    std::optional<PciAddress> pci;
    std::optional<std::string> board;
};
