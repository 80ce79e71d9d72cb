#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/station/parallel_work.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>

#include <exception>
#include <map>

namespace Quorvane::Station {

// A bootloader offers the firmware tasks and nothing of the application's.
DeviceMode modeOf(const InterfacePtr<INetwork>& network, NodeHandle node) {
    using namespace DeviceNetwork::TaskIds;
    return DeviceNetwork::supportsTask(network, node, FirmwareTask128Id) ||
                   DeviceNetwork::supportsTask(network, node, FirmwareTask32Id)
               ? DeviceMode::Bootloader
               : DeviceMode::Application;
}

bool AttachedDevice::isAwaitedModel() const { return isAwaitedModel(UpgradeHost::builtInRelease()); }

bool AttachedDevice::isAwaitedModel(const UpgradeHost::Release& release) const {
    return release.isFor(identity.hardwareName, identity.hardwareVersion);
}

std::string AttachedDevice::key() const {
    if (identity.serialNumber.empty()) {
        return "node " + std::to_string(node);
    }
    // Devices that answer the same serial number are each a device of their own in events and
    // records.
    return serialShared ? identity.serialNumber + " (node " + std::to_string(node) + ")" : identity.serialNumber;
}

bool AttachedDevice::isAlreadyCurrent() const { return isAlreadyCurrent(UpgradeHost::builtInRelease()); }

bool AttachedDevice::isAlreadyCurrent(const UpgradeHost::Release& release) const {
    return identityRead && mode == DeviceMode::Application && release.isInstalledOn(identity);
}

std::string notForStationReason(const AttachedDevice& device, const UpgradeHost::Release& release) {
    if (!device.problem.empty()) {
        return device.problem;
    }
    const auto model = [](std::string_view name, std::string_view version) {
        return "\"" + std::string(name) + "\" \"" + std::string(version) + "\"";
    };
    return "It is a " + model(device.identity.hardwareName, device.identity.hardwareVersion) + ", not the model " +
           model(release.hardwareName, release.hardwareVersion);
}

std::string deviceText(std::string text) {
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

DeviceIdentity readDeviceIdentity(const InterfacePtr<INetwork>& network,
                                  const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node) {
    DeviceIdentity identity = readIdentity(network, deviceUpdate, node);
    for (std::string* text : {&identity.hardwareName, &identity.hardwareVersion, &identity.firmwareName,
                              &identity.firmwareVersion, &identity.serialNumber}) {
        *text = deviceText(std::move(*text));
    }
    return identity;
}

const char* modeName(DeviceMode mode) noexcept { return mode == DeviceMode::Bootloader ? "bootloader" : "application"; }

namespace {

// One node as the survey lists it; none for a node that left while it was read.
std::optional<AttachedDevice> readNode(const InterfacePtr<INetwork>& network,
                                       const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                       const UpgradeHost::PropertyManagerConstructor& generations, NodeHandle node) {
    AttachedDevice device;
    device.node = node;
    try {
        device.generation = generations.generationOf(network, node);
        device.mode = modeOf(network, node);
        device.identity = readDeviceIdentity(network, deviceUpdate, node);
        device.identityRead = true;
        if (device.identity.serialNumber.empty()) {
            device.problem = "reports no serial number";
        }
    } catch (const std::exception& error) {
        // A node that has left by now was a device restarting or unplugged: not listed.
        if (!DeviceNetwork::isListed(network, node)) {
            return std::nullopt;
        }
        device.problem = error.what();
    }
    return device;
}

// The survey reads this many nodes at once at most.
constexpr std::size_t SurveyThreads = 16;

} // namespace

std::vector<AttachedDevice> surveyDevices(const InterfacePtr<INetwork>& network,
                                          const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                          const std::function<bool(NodeHandle)>& leaveAlone,
                                          std::chrono::milliseconds answerLimit) {
    std::vector<NodeHandle> nodes = DeviceNetwork::listNodes(network);
    if (leaveAlone) {
        std::erase_if(nodes, leaveAlone);
    }
    // A device's identity takes a dozen exchanges or more; read one node after another, sixteen
    // devices would keep the station a third of a second at full speed before any upgrade starts.
    // So the nodes are read at once, each device on its own, and listed in the network's order.
    std::vector<std::optional<AttachedDevice>> read(nodes.size());
    std::vector<std::exception_ptr> failures(nodes.size());
    workThrough(nodes.size(), SurveyThreads, [&](std::size_t index) {
        try {
            read[index] = surveyNode(network, deviceUpdate, nodes[index], answerLimit);
        } catch (...) {
            failures[index] = std::current_exception(); // asking whether the node is still listed failed
        }
    });
    std::vector<AttachedDevice> devices;
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        if (failures[index]) {
            std::rethrow_exception(failures[index]);
        }
        if (read[index]) {
            devices.push_back(std::move(*read[index]));
        }
    }
    markSharedSerials(devices);
    return devices;
}

std::optional<AttachedDevice> surveyNode(const InterfacePtr<INetwork>& network,
                                         const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate, NodeHandle node,
                                         std::chrono::milliseconds answerLimit) {
    try {
        return withinLimit<std::optional<AttachedDevice>>(
            answerLimit,
            "The device at node " + std::to_string(node) + " did not answer within " + secondsText(answerLimit),
            [network, deviceUpdate, node](CallLife&) {
                const auto generations =
                    UpgradeHost::PropertyManagerConstructor::forAllGenerations(UpgradeHost::sleepingQuietly());
                return readNode(network, deviceUpdate, generations, node);
            });
    } catch (const DeviceNotAnswering& silent) {
        // Listed with its problem, whatever it may answer later: it is not read again at once.
        AttachedDevice device;
        device.node = node;
        device.notAnswering = true;
        device.problem = silent.what();
        return device;
    }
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
