#include <quorvane/device_network/nodes.h>
#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/device_waits.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/property_manager_constructor.h>
#include <quorvane/legacy_upgrade/text_pieces.h>

#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

namespace {

constexpr std::chrono::milliseconds PauseAfterIdentitySearch{100};
constexpr std::chrono::milliseconds PauseAfterSerialSearch{1};

std::uint32_t changeCount(const InterfacePtr<INetwork>& network) {
    std::uint32_t count = 0;
    raiseOnFailure(network, network->getChangeCount(&count));
    return count;
}

// Reads the counter again at once until it differs from `last`, and gives the new value.
std::uint32_t waitForChange(const InterfacePtr<INetwork>& network, std::uint32_t last) {
    for (;;) {
        if (const std::uint32_t count = changeCount(network); count != last) {
            return count;
        }
    }
}

InterfacePtr<DeviceUpdate::IDeviceInfo> deviceInfo(const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                                   const InterfacePtr<INetwork>& network, NodeHandle node) {
    InterfacePtr<DeviceUpdate::IDeviceInfo> info;
    raiseOnFailure(deviceUpdate, deviceUpdate->getDeviceInfo(network.passReference(), node, info.put()));
    return info;
}

using InfoGetter = InterfaceContract::ExceptionCode (DeviceUpdate::IDeviceInfo::*)(InterfaceContract::OutArray<char>);

std::string read(const InterfacePtr<DeviceUpdate::IDeviceInfo>& info, InfoGetter getter) {
    std::string value;
    raiseOnFailure(info, (info.get()->*getter)(outArray(value)));
    return value;
}

} // namespace

DeviceWaits::DeviceWaits(InterfacePtr<INetwork> network, InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate,
                         Console console)
    : network_(std::move(network)), deviceUpdate_(std::move(deviceUpdate)), console_(std::move(console)) {
    if (!network_ || !deviceUpdate_) {
        throw std::logic_error("The device waits need an open network and the device update library");
    }
}

std::string DeviceWaits::discoverSerialNumber() {
    const std::string name(awaitedHardwareName());
    const std::string version(awaitedHardwareVersion());
    const NodeHandle node = waitForDevice(name, version);
    const auto info = deviceInfo(deviceUpdate_, network_, node);
    if (!info) {
        throw std::runtime_error("The device update library gave no identity for node " + std::to_string(node));
    }
    std::string serialNumber = read(info, &DeviceUpdate::IDeviceInfo::getHardwareSerialNumber);
    if (serialNumber.empty()) {
        // The device restarts twice during the upgrade and is known again only by its serial
        // number: without one it could never be told from any other device.
        const auto generation = PropertyManagerConstructor::forAllGenerations(console_).generationOf(network_, node);
        throw std::runtime_error("The device \"" + read(info, &DeviceUpdate::IDeviceInfo::getHardwareName) + "\" \"" +
                                 read(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion) + "\" (" +
                                 (generation ? "protocol generation " + std::to_string(*generation)
                                             : std::string("no known protocol generation")) +
                                 ") at node " + std::to_string(node) +
                                 " reports no serial number, so it cannot be found again after it restarts");
    }
    return serialNumber;
}

NodeHandle DeviceWaits::waitForDevice(const std::string& name, const std::string& version) {
    console_.line("Waiting for device with hardware name: \"" + name + "\" and version: \"" + version + "\"");
    const std::string awaitedVersion = normalizeVersion(version);
    std::uint32_t last = 0;
    for (;;) {
        const std::uint32_t count = waitForChange(network_, last);
        for (const NodeHandle node : DeviceNetwork::listNodes(network_)) {
            // A node the library has nothing to say about (it knows no such node) is no match.
            const auto info = deviceInfo(deviceUpdate_, network_, node);
            if (!info) {
                continue;
            }
            const std::string hardwareName = read(info, &DeviceUpdate::IDeviceInfo::getHardwareName);
            const std::string hardwareVersion = read(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion);
            if (hardwareName == name && normalizeVersion(hardwareVersion) == awaitedVersion) {
                return node;
            }
        }
        console_.pause(PauseAfterIdentitySearch);
        last = count;
    }
}

NodeHandle DeviceWaits::waitForDeviceWithSerial(const std::string& serialNumber) {
    if (serialNumber.empty()) {
        // No node ever matches it; waiting would never end.
        throw std::invalid_argument("A device without a serial number cannot be waited for");
    }
    console_.line("Waiting for device with serial \"" + serialNumber + "\"");
    std::uint32_t last = 0;
    for (;;) {
        const std::uint32_t count = waitForChange(network_, last);
        const NodeHandle node = findNodeWithSerial(serialNumber);
        console_.pause(PauseAfterSerialSearch);
        if (node != 0) {
            return node;
        }
        last = count;
    }
}

NodeHandle DeviceWaits::findNodeWithSerial(const std::string& serialNumber) {

    // Devices whose serial number cannot be read answer an empty one: it names no device.
    if (serialNumber.empty()) {
        return 0;
    }
    const std::vector<NodeHandle> nodes = DeviceNetwork::listNodes(network_);
    const auto constructor = PropertyManagerConstructor::forAllGenerations(console_);
    for (const NodeHandle node : nodes) {
        bool matches = false;
        if (const auto manager = constructor.createPropertyManager(network_, node)) {
            try {
                matches = manager->getSerialNumber() == serialNumber;
            } catch (const std::exception&) {
                // A serial number that cannot be read (a generation-5 device without one, a
                // network error, no memory) only means this node is not the one.
            }
        } // the manager is gone here, its node idle
        if (matches) {
            return node;
        }
    }
    return 0;
}

} // namespace Quorvane::LegacyUpgrade
