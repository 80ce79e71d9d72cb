/*
 * Builds the list of attached devices and answers questions about each entry. surveyDevices visits
 * the nodes in network order, fills in generation, mode and identity one after another, and turns
 * a read error into that entry's problem text. Once the list is complete, markSharedSerials counts
 * the serial numbers across it, so the shared flag speaks only for the devices of that one list.
 */
#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>

#include <map>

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

bool AttachedDevice::isAlreadyCurrent() const {
    // identityRead comes first because an entry whose reading failed may still hold the default
    // mode, Application, and an empty identity.
    return identityRead && mode == DeviceMode::Application && UpgradeHost::runsInstalledFirmware(identity);
}

const char* modeName(DeviceMode mode) noexcept { return mode == DeviceMode::Bootloader ? "bootloader" : "application"; }

std::vector<AttachedDevice> surveyDevices(const InterfacePtr<INetwork>& network,
                                          const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                          const std::function<bool(NodeHandle)>& leaveAlone) {
    const auto generations = UpgradeHost::PropertyManagerConstructor::forAllGenerations(UpgradeHost::sleepingQuietly());
    std::vector<AttachedDevice> devices;
    for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
        // An empty function tests as false, so the default argument leaves out no node.
        if (leaveAlone && leaveAlone(node)) {
            continue;
        }
        AttachedDevice device;
        device.node = node;
        try {
            // What was read before an exception stays in the entry, so a device with an unreadable
            // identity can still show its generation and mode.
            device.generation = generations.generationOf(network, node);
            device.mode = modeOf(network, node);
            device.identity = readIdentity(network, deviceUpdate, node);
            device.identityRead = true;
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
    markSharedSerials(devices);
    return devices;
}

void markSharedSerials(std::vector<AttachedDevice>& devices) {
    std::map<std::string, int> answers;
    for (const auto& device : devices) {
        if (!device.identity.serialNumber.empty()) {
            ++answers[device.identity.serialNumber];
        }
    }
    for (auto& device : devices) {
        // Serial numbers A, B, A give the counts 2 and 1, so the first and third devices are
        // marked. Empty numbers are skipped in both loops, as two devices without one share
        // nothing. Assigning the flag either way also clears a stale mark.
        device.serialShared = !device.identity.serialNumber.empty() && answers[device.identity.serialNumber] > 1;
    }
}

} // namespace Quorvane::Station
