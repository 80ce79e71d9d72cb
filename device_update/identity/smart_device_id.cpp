/*
 * Answers each identity query by trying a fixed list of readers in turn. The public getters only
 * choose which DeviceId method to call, and firstNonEmpty does the search. Each query starts again
 * at the first reader, so two properties of one node may come from different generations.
 */
#include <quorvane/device_update/identity/smart_device_id.h>

namespace Quorvane::DeviceUpdate {

SmartDeviceId::SmartDeviceId(InterfacePtr<INetwork> network) : DeviceId(network) {
    // The order of insertion is the order of the search. The network is copied for the first two
    // readers and moved only into the last, since an earlier move would leave the later ones
    // without it.
    readers_.push_back(std::make_shared<DeviceIdZel7>(network));
    readers_.push_back(std::make_shared<DeviceIdZel6>(network));
    readers_.push_back(std::make_shared<DeviceIdZel5>(std::move(network)));
}

std::string SmartDeviceId::firstNonEmpty(std::string (DeviceId::*getter)(NodeHandle), NodeHandle node) {
    for (const auto& reader : readers_) {
        // Calling through the base-class member pointer still dispatches virtually, so the
        // reader's own override runs.
        std::string value = ((*reader).*getter)(node);
        if (!value.empty()) {
            return value;
        }
    }
    return {};
}

std::string SmartDeviceId::getHardwareSerialNumber(NodeHandle node) {
    return firstNonEmpty(&DeviceId::getHardwareSerialNumber, node);
}
std::string SmartDeviceId::getHardwareName(NodeHandle node) { return firstNonEmpty(&DeviceId::getHardwareName, node); }
std::string SmartDeviceId::getHardwareVersion(NodeHandle node) {
    return firstNonEmpty(&DeviceId::getHardwareVersion, node);
}
std::string SmartDeviceId::getFirmwareName(NodeHandle node) { return firstNonEmpty(&DeviceId::getFirmwareName, node); }
std::string SmartDeviceId::getFirmwareVersion(NodeHandle node) {
    return firstNonEmpty(&DeviceId::getFirmwareVersion, node);
}
std::string SmartDeviceId::getImageVersion(NodeHandle node) { return firstNonEmpty(&DeviceId::getImageVersion, node); }

} // namespace Quorvane::DeviceUpdate
