#include "measure/deviceIdentity.hpp"

#include "measure/clQueries.hpp"

#include <CL/cl_ext.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// NVIDIA's attribute query is not in the system's headers.
constexpr cl_device_info pciBusIdNv = 0x4008;
constexpr cl_device_info pciSlotIdNv = 0x4009;
constexpr cl_device_info pciDomainIdNv = 0x400A;

// CL_DEVICE_EXTENSIONS is a space-separated list; a name counts only as a whole word.
std::vector<std::string> extensionsOf(const cl::Device& device)
{
    std::istringstream listed(queryInfo<CL_DEVICE_EXTENSIONS>(device));
    std::vector<std::string> names;
    for (std::string name; listed >> name;) {
        names.push_back(name);
    }
    return names;
}

// One query of a value of the size the extension defines, the bindings' types or not.
template <typename Value>
std::optional<Value> vendorInfo(const cl::Device& device, cl_device_info name)
{
    Value value{};
    if (device.getInfo(name, &value) != CL_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// A driver that has no UUID to give may answer zeros; they would name every such card alike.
std::optional<Uuid> uuidOf(const cl::Device& device, cl_device_info name)
{
    const std::optional<Uuid> uuid = vendorInfo<Uuid>(device, name);
    if (!uuid || std::all_of(uuid->begin(), uuid->end(), [](std::uint8_t byte) { return byte == 0; })) {
        return std::nullopt;
    }
    return uuid;
}

std::optional<PciAddress> khrPci(const cl::Device& device)
{
    const auto info = vendorInfo<cl_device_pci_bus_info_khr>(device, CL_DEVICE_PCI_BUS_INFO_KHR);
    if (!info) {
        return std::nullopt;
    }
    return PciAddress{info->pci_domain, info->pci_bus, info->pci_device, info->pci_function};
}

// AMD's topology has no domain; its bus, device and function are signed chars, so a bus
// above 127 is read through its unsigned byte.
std::optional<PciAddress> amdPci(const cl::Device& device)
{
    const auto topology = vendorInfo<cl_device_topology_amd>(device, CL_DEVICE_TOPOLOGY_AMD);
    if (!topology || topology->pcie.type != CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD) {
        return std::nullopt;
    }
    const auto byte = [](cl_char value) { return std::uint32_t{static_cast<unsigned char>(value)}; };
    return PciAddress{0, byte(topology->pcie.bus), byte(topology->pcie.device), byte(topology->pcie.function)};
}

// NVIDIA gives the slot as device << 3 | function; old drivers lack the domain query,
// and their devices are in domain 0.
std::optional<PciAddress> nvPci(const cl::Device& device)
{
    const std::optional<cl_uint> bus = vendorInfo<cl_uint>(device, pciBusIdNv);
    const std::optional<cl_uint> slot = vendorInfo<cl_uint>(device, pciSlotIdNv);
    if (!bus || !slot) {
        return std::nullopt;
    }
    const std::uint32_t domain = vendorInfo<cl_uint>(device, pciDomainIdNv).value_or(0);
    return PciAddress{domain, *bus, *slot >> 3, *slot & 7U};
}

} // namespace

DeviceIdentity queryDeviceIdentity(const cl::Device& device)
{
    const std::vector<std::string> extensions = extensionsOf(device);
    const auto lists = [&extensions](const char* name) {
        return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
    };
    DeviceIdentity identity;
    if (lists("cl_khr_device_uuid")) {
        identity.uuid = uuidOf(device, CL_DEVICE_UUID_KHR);
        identity.driverUuid = uuidOf(device, CL_DRIVER_UUID_KHR);
    }
    // The standard query first, then the vendors' own.
    if (lists("cl_khr_pci_bus_info")) {
        identity.pci = khrPci(device);
    }
    if (!identity.pci && lists("cl_amd_device_attribute_query")) {
        identity.pci = amdPci(device);
    }
    if (!identity.pci && lists("cl_nv_device_attribute_query")) {
        identity.pci = nvPci(device);
    }
    if (lists("cl_amd_device_attribute_query")) {
        cl_int status = CL_SUCCESS;
        std::string board = queryInfo<CL_DEVICE_BOARD_NAME_AMD>(device, &status);
        if (status == CL_SUCCESS && !board.empty()) {
            identity.board = std::move(board);
        }
    }
    return identity;
}
