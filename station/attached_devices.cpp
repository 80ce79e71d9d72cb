#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>

namespace Quorvane::Station {

namespace {

// A bootloader offers the firmware tasks and nothing of the application's.
DeviceMode modeOf(const InterfacePtr<INetwork>& network, NodeHandle node) {
    using namespace DeviceNetwork::TaskIds;
    return DeviceNetwork::supportsTask(network, node, FirmwareTask128Id) ||
                   DeviceNetwork::supportsTask(network, node, FirmwareTask32Id)
               ? DeviceMode::Bootloader
               : DeviceMode::Application;
}

} // namespace

bool AttachedDevice::isAwaitedModel() const {
    return UpgradeHost::isAwaitedModel(identity.hardwareName, identity.hardwareVersion);
}

std::string AttachedDevice::key() const {
    return identity.serialNumber.empty() ? "node " + std::to_string(node) : identity.serialNumber;
}

const char* modeName(DeviceMode mode) noexcept { return mode == DeviceMode::Bootloader ? "bootloader" : "application"; }

std::vector<AttachedDevice> surveyDevices(const InterfacePtr<INetwork>& network,
                                          const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                          const std::function<bool(NodeHandle)>& leaveAlone) {
    const auto generations = UpgradeHost::PropertyManagerConstructor::forAllGenerations(UpgradeHost::sleepingQuietly());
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
