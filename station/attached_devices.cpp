#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/console.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/property_manager_constructor.h>
#include <quorvane/legacy_upgrade/text_pieces.h>
#include <quorvane/station/attached_devices.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace Quorvane::Station {

using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

namespace {

using InfoGetter = InterfaceContract::ExceptionCode (DeviceUpdate::IDeviceInfo::*)(InterfaceContract::OutArray<char>);

std::string read(const InterfacePtr<DeviceUpdate::IDeviceInfo>& info, InfoGetter getter) {
    std::string value;
    raiseOnFailure(info, (info.get()->*getter)(outArray(value)));
    return value;
}

bool supports(const InterfacePtr<INetwork>& network, NodeHandle node, const InterfaceContract::InterfaceID& task) {
    DeviceNetwork::Bool supported = 0;
    raiseOnFailure(network, network->isTaskSupported(node, &task, &supported));
    return supported != 0;
}

// A bootloader offers the firmware tasks and nothing of the application's.
DeviceMode modeOf(const InterfacePtr<INetwork>& network, NodeHandle node) {
    using namespace DeviceNetwork::TaskIds;
    return supports(network, node, FirmwareTask128Id) || supports(network, node, FirmwareTask32Id)
               ? DeviceMode::Bootloader
               : DeviceMode::Application;
}

// The generation probe makes no property manager, so it prints and pauses nothing.
LegacyUpgrade::Console quietConsole() {
    LegacyUpgrade::Console console;
    console.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    return console;
}

} // namespace

bool AttachedDevice::isAwaitedModel() const {
    return identity.hardwareName == LegacyUpgrade::awaitedHardwareName() &&
           LegacyUpgrade::normalizeVersion(identity.hardwareVersion) ==
               LegacyUpgrade::normalizeVersion(std::string(LegacyUpgrade::awaitedHardwareVersion()));
}

std::string AttachedDevice::key() const {
    return identity.serialNumber.empty() ? "node " + std::to_string(node) : identity.serialNumber;
}

const char* modeName(DeviceMode mode) noexcept { return mode == DeviceMode::Bootloader ? "bootloader" : "application"; }

DeviceIdentity readIdentity(const InterfacePtr<INetwork>& network,
                            const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node) {
    InterfacePtr<DeviceUpdate::IDeviceInfo> info;
    raiseOnFailure(deviceUpdate, deviceUpdate->getDeviceInfo(network.passReference(), node, info.put()));
    if (!info) {
        throw std::runtime_error("The device update library gave no identity for node " + std::to_string(node));
    }
    DeviceIdentity identity;
    identity.hardwareName = read(info, &DeviceUpdate::IDeviceInfo::getHardwareName);
    identity.hardwareVersion = read(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion);
    identity.firmwareName = read(info, &DeviceUpdate::IDeviceInfo::getFirmwareName);
    identity.firmwareVersion = read(info, &DeviceUpdate::IDeviceInfo::getFirmwareVersion);
    identity.serialNumber = read(info, &DeviceUpdate::IDeviceInfo::getHardwareSerialNumber);
    return identity;
}

std::vector<AttachedDevice> surveyDevices(const InterfacePtr<INetwork>& network,
                                          const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                          const std::function<bool(NodeHandle)>& leaveAlone) {
    const auto generations = LegacyUpgrade::PropertyManagerConstructor::forAllGenerations(quietConsole());
    std::vector<AttachedDevice> devices;
    for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
        if (leaveAlone && leaveAlone(node)) {
            continue;
        }
        AttachedDevice device;
        device.node = node;
        try {
            device.generation = generations.generationOf(network, node);
            device.mode = modeOf(network, node);
            device.identity = readIdentity(network, deviceUpdate, node);
            if (device.identity.serialNumber.empty()) {
                device.problem = "reports no serial number";
            }
        } catch (const std::exception& error) {
            // A node that has left by now was a device restarting or unplugged: not listed.
            if (!DeviceNetwork::isListed(network, node)) {
                continue;
            }
            device.problem = error.what();
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace Quorvane::Station
