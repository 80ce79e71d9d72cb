#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/upgrade_host/device_identity.h>
#include <quorvane/upgrade_host/device_waits.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/property_manager_constructor.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <optional>
#include <stdexcept>

namespace Quorvane::UpgradeHost {

namespace {

constexpr std::chrono::milliseconds PauseAfterIdentitySearch{100};
constexpr std::chrono::milliseconds PauseAfterSerialSearch{1};

// Reads the counter again at once until it differs from `last`, and gives the new value.
std::uint32_t waitForChange(const InterfacePtr<INetwork>& network, std::uint32_t last) {
    for (;;) {
        if (const std::uint32_t count = DeviceNetwork::changeCount(network); count != last) {
            return count;
        }
    }
}

} // namespace

DeviceWaits::DeviceWaits(InterfacePtr<INetwork> network, InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate,
                         Pacing pacing)
    : network_(std::move(network)), deviceUpdate_(std::move(deviceUpdate)), pacing_(std::move(pacing)) {
    if (!network_ || !deviceUpdate_) {
        throw std::logic_error("The device waits need an open network and the device update library");
    }
}

std::string DeviceWaits::discoverSerialNumber() {
    const std::string name(awaitedHardwareName());
    const std::string version(awaitedHardwareVersion());
    const NodeHandle node = waitForDevice(name, version);
    const auto info = deviceInfoOf(deviceUpdate_, network_, node);
    if (!info) {
        throw std::runtime_error("The device update library gave no identity for node " + std::to_string(node));
    }
    std::string serialNumber = readInfoText(info, &DeviceUpdate::IDeviceInfo::getHardwareSerialNumber);
    if (serialNumber.empty()) {
        // The device restarts twice during the upgrade and is known again only by its serial
        // number: without one it could never be told from any other device.
        const auto generation = PropertyManagerConstructor::forAllGenerations(pacing_).generationOf(network_, node);
        throw std::runtime_error("The device \"" + readInfoText(info, &DeviceUpdate::IDeviceInfo::getHardwareName) +
                                 "\" \"" + readInfoText(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion) + "\" (" +
                                 (generation ? "protocol generation " + std::to_string(*generation)
                                             : std::string("no known protocol generation")) +
                                 ") at node " + std::to_string(node) +
                                 " reports no serial number, so it cannot be found again after it restarts");
    }
    return serialNumber;
}

NodeHandle DeviceWaits::waitForDevice(const std::string& name, const std::string& version) {
    pacing_.say("Waiting for device with hardware name: \"" + name + "\" and version: \"" + version + "\"");
    const std::string awaitedVersion = normalizeVersion(version);
    std::uint32_t last = 0;
    for (;;) {
        const std::uint32_t count = waitForChange(network_, last);
        for (const NodeHandle node : DeviceNetwork::listNodes(network_)) {
            // A node the library has nothing to say about (it knows no such node) is no match.
            const auto info = deviceInfoOf(deviceUpdate_, network_, node);
            if (!info) {
                continue;
            }
            const std::string hardwareName = readInfoText(info, &DeviceUpdate::IDeviceInfo::getHardwareName);
            const std::string hardwareVersion = readInfoText(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion);
            if (hardwareName == name && normalizeVersion(hardwareVersion) == awaitedVersion) {
                return node;
            }
        }
        pacing_.wait(PauseAfterIdentitySearch);
        last = count;
    }
}

NodeHandle DeviceWaits::waitForDeviceWithSerial(const std::string& serialNumber) {
    if (serialNumber.empty()) {
        // No node ever matches it; waiting would never end.
        throw std::invalid_argument("A device without a serial number cannot be waited for");
    }
    pacing_.say("Waiting for device with serial \"" + serialNumber + "\"");
    std::uint32_t last = 0;
    for (;;) {
        const std::uint32_t count = waitForChange(network_, last);
        const NodeHandle node = findNodeWithSerial(serialNumber);
        pacing_.wait(PauseAfterSerialSearch);
        if (node != 0) {
            return node;
        }
        last = count;
    }
}

namespace {

// The first listed node whose serial number, as `read` gives it, equals `serialNumber`. `read`
// gives none for a node it cannot read (whatever it raised is dropped); `others`, when given, holds
// the nodes known to be other devices: they are skipped, and each node read that differs joins it.
template <class ReadSerial>
NodeHandle firstNodeWithSerial(const InterfacePtr<INetwork>& network, const std::string& serialNumber,
                               std::set<NodeHandle>* others, const ReadSerial& read) {
    // Devices whose serial number cannot be read answer an empty one: it names no device.
    if (serialNumber.empty()) {
        return 0;
    }
    for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
        if (others != nullptr && others->count(node) != 0) {
            continue;
        }
        const std::optional<std::string> serial = read(node);
        if (serial == serialNumber) {
            return node;
        }
        if (serial && others != nullptr) {
            others->insert(node);
        }
    }
    return 0;
}

} // namespace

NodeHandle DeviceWaits::findNodeWithSerial(const std::string& serialNumber) {
    const auto constructor = PropertyManagerConstructor::forAllGenerations(pacing_);
    return firstNodeWithSerial(network_, serialNumber, nullptr, [&](NodeHandle node) -> std::optional<std::string> {
        const auto manager = constructor.createPropertyManager(network_, node);
        if (!manager) {
            return std::nullopt;
        }
        try {
            return manager->getSerialNumber();
        } catch (const std::exception&) {
            // A serial number that cannot be read (a generation-5 device without one, a network
            // error, no memory) only means this node is not the one.
            return std::nullopt;
        }
    }); // each manager is gone once its node is read, the node idle
}

NodeHandle findNewNodeWithSerial(const InterfacePtr<INetwork>& network, const std::string& serialNumber,
                                 std::set<NodeHandle>& others) {
    const auto generations = PropertyManagerConstructor::forAllGenerations(sleepingQuietly());
    return firstNodeWithSerial(network, serialNumber, &others, [&](NodeHandle node) -> std::optional<std::string> {
        const std::optional<int> generation = generations.generationOf(network, node);
        if (!generation) {
            return std::nullopt;
        }
        try {
            std::string serial = serialNumberOf(network, node, *generation);
            // An empty answer is a device that could not tell it now (a generation-6 property task
            // refused, say), not proof of another device.
            return serial.empty() ? std::nullopt : std::optional<std::string>(std::move(serial));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
}

} // namespace Quorvane::UpgradeHost
