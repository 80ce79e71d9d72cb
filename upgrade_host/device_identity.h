// A node's identity as the device update library reads it, and the model the compiled-in payloads
// are for.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/interface_ptr.h>

#include <string>
#include <string_view>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

struct DeviceIdentity {
    std::string hardwareName;
    std::string hardwareVersion;
    std::string firmwareName;
    std::string firmwareVersion;
    std::string serialNumber;
};

// The library's identity object of `node`; null when the library has nothing to say about it
// (it knows no such node). Errors are raised.
InterfacePtr<DeviceUpdate::IDeviceInfo> deviceInfoOf(const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                                     const InterfacePtr<INetwork>& network, NodeHandle node);

using InfoText = InterfaceContract::ExceptionCode (DeviceUpdate::IDeviceInfo::*)(InterfaceContract::OutArray<char>);

// One text of an identity object, e.g. &IDeviceInfo::getHardwareName. Errors are raised.
std::string readInfoText(const InterfacePtr<DeviceUpdate::IDeviceInfo>& info, InfoText text);

// All of one node's identity; raises when the library gives none, and its errors.
DeviceIdentity readIdentity(const InterfacePtr<INetwork>& network,
                            const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node);

// The serial number of `node` read alone, by the identity reader of protocol generation
// `generation` (5, 6 or 7; raises std::invalid_argument for another): one exchange on a device of
// generation 5 or 7, no task held after it. Empty when the device supplies none; the reader's
// errors are raised as it lets them through.
std::string serialNumberOf(const InterfacePtr<INetwork>& network, NodeHandle node, int generation);

// The model the upgrade is for: hardware name exact, version normalised (normalizeVersion).
bool isAwaitedModel(std::string_view hardwareName, std::string_view hardwareVersion);

// The firmware that Step 2 installs: the one inside the packed device image ("KolvoNova" "3.0.0").
std::string_view installedFirmwareName() noexcept;
std::string_view installedFirmwareVersion() noexcept;
// Whether the device already runs that firmware: name exact, version normalised.
bool runsInstalledFirmware(const DeviceIdentity& identity);

} // namespace Quorvane::UpgradeHost
