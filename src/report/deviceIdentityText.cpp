/*
 * Turns a device's UUID and PCI address into lowercase hex text, and combines whichever of the two
 * the device offers into the one name a report line uses for the card.
 */
#include "report/deviceIdentityText.hpp"

#include <cstddef>
#include <iomanip>
#include <sstream>

std::string uuidText(const Uuid& uuid)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 group the two digits each byte gives as 8, 4, 4, 4
        // and then the rest.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[uuid[i] >> 4];
        text += digits[uuid[i] & 0xf];
    }
    return text;
}

std::string pciText(const PciAddress& pci)
{
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw(4) << pci.domain << ':' << std::setw(2) << pci.bus << ':'
         << std::setw(2) << pci.device << '.' << pci.function;
    return text.str();
}

std::string deviceNamed(const DeviceIdentity& identity)
{
    if (identity.pci && identity.uuid) {
        return "device " + pciText(*identity.pci) + " (uuid " + uuidText(*identity.uuid) + ')';
    }
    if (identity.pci) {
        return "device " + pciText(*identity.pci);
    }
    if (identity.uuid) {
        return "device uuid " + uuidText(*identity.uuid);
    }
    return "";
}
