#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/device_update/identity/split_name_version.h>

namespace Quorvane::DeviceUpdate {

namespace {
namespace Zel6Keys = DeviceNetwork::IdentityKeys::Zel6;

// Each read opens its own property task and closes it again. A device of another generation
// refuses the task or the key, so every failure simply reads as empty.
std::string readProperty(const InterfacePtr<INetwork>& network, NodeHandle node, std::string_view key) noexcept {
    try {
        PropertyTaskClient client(network, node);
        return client.readProperty(key);
    } catch (...) {
        return {};
    }
}
} // namespace

std::string DeviceIdZel6::getHardwareSerialNumber(NodeHandle node) {
    return readProperty(network(), node, Zel6Keys::HardwareSerialNumber);
}

std::string DeviceIdZel6::getHardwareName(NodeHandle node) {
    return splitNameVersion(readProperty(network(), node, Zel6Keys::HardwareNameVersion)).first;
}

std::string DeviceIdZel6::getHardwareVersion(NodeHandle node) {
    return splitNameVersion(readProperty(network(), node, Zel6Keys::HardwareNameVersion)).second;
}

std::string DeviceIdZel6::getFirmwareName(NodeHandle node) {
    return splitNameVersion(readProperty(network(), node, Zel6Keys::FirmwareNameVersion)).first;
}

std::string DeviceIdZel6::getFirmwareVersion(NodeHandle node) {
    return splitNameVersion(readProperty(network(), node, Zel6Keys::FirmwareNameVersion)).second;
}

std::string DeviceIdZel6::getImageVersion(NodeHandle node) { return getFirmwareVersion(node); }

} // namespace Quorvane::DeviceUpdate
