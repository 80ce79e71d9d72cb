#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/framework/exception.h>
#include <quorvane/upgrade_host/device_identity.h>
#include <quorvane/upgrade_host/release.h>

#include <stdexcept>

namespace Quorvane::UpgradeHost {

using InterfaceContract::raiseOnFailure;

InterfacePtr<DeviceUpdate::IDeviceInfo> deviceInfoOf(const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                                     const InterfacePtr<INetwork>& network, NodeHandle node) {
    InterfacePtr<DeviceUpdate::IDeviceInfo> info;
    raiseOnFailure(deviceUpdate, deviceUpdate->getDeviceInfo(network.passReference(), node, info.put()));
    return info;
}

std::string readInfoText(const InterfacePtr<DeviceUpdate::IDeviceInfo>& info, InfoText text) {
    std::string value;
    // The getter is a member pointer, so one function serves every text; it is applied to the raw
    // pointer from get().
    raiseOnFailure(info, (info.get()->*text)(InterfaceContract::outArray(value)));
    return value;
}

DeviceIdentity readIdentity(const InterfacePtr<INetwork>& network,
                            const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node) {
    const auto info = deviceInfoOf(deviceUpdate, network, node);
    if (!info) {
        throw std::runtime_error("The device update library gave no identity for node " + std::to_string(node));
    }
    using DeviceUpdate::IDeviceInfo;
    DeviceIdentity identity;
    // Any getter that fails raises out of here, so a caller never receives a partly filled
    // identity.
    identity.hardwareName = readInfoText(info, &IDeviceInfo::getHardwareName);
    identity.hardwareVersion = readInfoText(info, &IDeviceInfo::getHardwareVersion);
    identity.firmwareName = readInfoText(info, &IDeviceInfo::getFirmwareName);
    identity.firmwareVersion = readInfoText(info, &IDeviceInfo::getFirmwareVersion);
    identity.serialNumber = readInfoText(info, &IDeviceInfo::getHardwareSerialNumber);
    return identity;
}

std::string serialNumberOf(const InterfacePtr<INetwork>& network, NodeHandle node, int generation) {
    switch (generation) {
    case 5:
        return DeviceUpdate::DeviceIdZel5(network).getHardwareSerialNumber(node);
    case 6:
        return DeviceUpdate::DeviceIdZel6(network).getHardwareSerialNumber(node);
    case 7:
        return DeviceUpdate::DeviceIdZel7(network).getHardwareSerialNumber(node);
    default:
        throw std::invalid_argument("No identity reader of protocol generation " + std::to_string(generation));
    }
}

bool isAwaitedModel(std::string_view hardwareName, std::string_view hardwareVersion) {
    return builtInRelease().isFor(hardwareName, hardwareVersion);
}

// These literals are not read from the packed image, so they must be changed together with it.
std::string_view installedFirmwareName() noexcept { return "KolvoNova"; }
std::string_view installedFirmwareVersion() noexcept { return "3.0.0"; }

bool runsInstalledFirmware(const DeviceIdentity& identity) { return builtInRelease().isInstalledOn(identity); }

} // namespace Quorvane::UpgradeHost
