#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/property_store.h>

namespace Quorvane::DeviceUpdate {

namespace {
namespace Zel7Keys = DeviceNetwork::IdentityKeys::Zel7;

// The firmware values are optional on these devices: any failure reads as empty so that the
// older key can be tried.
std::string readOptionalString(const InterfacePtr<INetwork>& network, NodeHandle node, std::string_view key) noexcept {
    try {
        return readNodeString(network, node, key);
    } catch (...) {
        return {};
    }
}

// The older key is read only when the newer one gives nothing, so a property that exists but is
// empty counts as missing too.
std::string readWithFallback(const InterfacePtr<INetwork>& network, NodeHandle node, std::string_view key,
                             std::string_view olderKey) {
    std::string value = readOptionalString(network, node, key);
    return value.empty() ? readOptionalString(network, node, olderKey) : value;
}
} // namespace

// The error must reach the caller: the device search relies on it to notice a node that has left.
std::string DeviceIdZel7::getHardwareSerialNumber(NodeHandle node) {
    return readNodeString(network(), node, Zel7Keys::HardwareSerialNumber);
}

std::string DeviceIdZel7::getHardwareName(NodeHandle node) {
    return readNodeString(network(), node, Zel7Keys::HardwareName);
}

std::string DeviceIdZel7::getHardwareVersion(NodeHandle node) {
    return readNodeString(network(), node, Zel7Keys::HardwareVersion);
}

std::string DeviceIdZel7::getFirmwareName(NodeHandle node) {
    return readWithFallback(network(), node, Zel7Keys::FirmwareName, Zel7Keys::SoftwareName);
}

std::string DeviceIdZel7::getFirmwareVersion(NodeHandle node) {
    return readWithFallback(network(), node, Zel7Keys::FirmwareVersion, Zel7Keys::SoftwareVersion);
}

// Tries up to three keys in turn: the image version, the firmware version, then the older software
// version.
std::string DeviceIdZel7::getImageVersion(NodeHandle node) {
    std::string value = readOptionalString(network(), node, Zel7Keys::ImageVersion);
    return value.empty() ? getFirmwareVersion(node) : value;
}

} // namespace Quorvane::DeviceUpdate
