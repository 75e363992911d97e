#pragma once

#include "facts/deviceIdentity.hpp"

#include <string>

// 8-4-4-4-12 lowercase hex digits: "6a3b0c1d-...".
std::string uuidText(const Uuid& uuid);

// "dddd:bb:dd.f" in lowercase hex, as the operating system names the slot; a domain above
// 0xffff keeps all its digits.
std::string pciText(const PciAddress& pci);

// How a line a person acts on names the card: its PCI address, which finds the slot, and
// its UUID, which the card keeps wherever it goes: "device 0000:41:00.0 (uuid ...)",
// "device 0000:41:00.0", "device uuid ...", or empty when the device offers neither.
std::string deviceNamed(const DeviceIdentity& identity);
