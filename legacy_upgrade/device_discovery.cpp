// The device waits of Application. A device restarts (into its bootloader, and after new
// firmware) under a new node handle, so after the first wait it is recognised by its serial
// number alone.
#include <quorvane/framework/exception.h>
#include <quorvane/legacy_upgrade/application.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/property_manager_constructor.h>
#include <quorvane/legacy_upgrade/text_pieces.h>

#include <stdexcept>

namespace Quorvane::LegacyUpgrade {

using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

namespace {

// Spent only after a pass that found no match, so a matching device is reported without this
// delay.
constexpr std::chrono::milliseconds PauseAfterIdentitySearch{100};
constexpr std::chrono::milliseconds PauseAfterSerialSearch{1};

// The length must come with the pointer because the embedded texts carry no terminating zero.
std::string textOf(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::uint32_t changeCount(const InterfacePtr<INetwork>& network) {
    std::uint32_t count = 0;
    raiseOnFailure(network, network->getChangeCount(&count));
    return count;
}

// Reads the counter again at once until it differs from `last`, and gives the new value.
std::uint32_t waitForChange(const InterfacePtr<INetwork>& network, std::uint32_t last) {
    for (;;) {
        // A failed read leaves the loop as an exception; otherwise it runs until the counter
        // moves, with no time limit. With `last` 0 and a counter already at 3, the first read
        // returns 3.
        if (const std::uint32_t count = changeCount(network); count != last) {
            return count;
        }
    }
}

std::vector<NodeHandle> nodesOf(const InterfacePtr<INetwork>& network) {
    std::vector<NodeHandle> nodes;
    raiseOnFailure(network, network->getNodes(outArray(nodes)));
    return nodes;
}

// The result can be null even though the call succeeded, so callers test it before reading from
// it.
InterfacePtr<DeviceUpdate::IDeviceInfo> deviceInfo(const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate,
                                                   const InterfacePtr<INetwork>& network, NodeHandle node) {
    InterfacePtr<DeviceUpdate::IDeviceInfo> info;
    raiseOnFailure(deviceUpdate, deviceUpdate->getDeviceInfo(network.passReference(), node, info.put()));
    return info;
}

using InfoGetter = InterfaceContract::ExceptionCode (DeviceUpdate::IDeviceInfo::*)(InterfaceContract::OutArray<char>);

// The getter is a member pointer, so name, version and serial number share one path for the text
// and its error check.
std::string read(const InterfacePtr<DeviceUpdate::IDeviceInfo>& info, InfoGetter getter) {
    std::string value;
    raiseOnFailure(info, (info.get()->*getter)(outArray(value)));
    return value;
}

void requireConnected(const InterfacePtr<INetwork>& network, const InterfacePtr<DeviceUpdate::ILibrary>& deviceUpdate) {
    if (!network || !deviceUpdate) {
        throw std::logic_error("The device waits need an open network and the device update library");
    }
}

} // namespace

// Gets the serial number in two steps: waitForDevice matches by name and version and yields just a
// node handle, then the identity of that node is queried afresh.
std::string Application::discoverSerialNumber() {
    requireConnected(network_, deviceUpdate_);
    const std::string name = textOf(awaitedHardwareNameData(), awaitedHardwareNameSize());
    const std::string version = textOf(awaitedHardwareVersionData(), awaitedHardwareVersionSize());
    const NodeHandle node = waitForDevice(network_, name, version);
    const auto info = deviceInfo(deviceUpdate_, network_, node);
    // The match inside waitForDevice used an earlier answer, so this second query can still come
    // back empty.
    if (!info) {
        throw std::runtime_error("The device update library gave no identity for node " + std::to_string(node));
    }
    return read(info, &DeviceUpdate::IDeviceInfo::getHardwareSerialNumber);
}

NodeHandle Application::waitForDevice(InterfacePtr<INetwork> network, const std::string& name,
                                      const std::string& version) {
    requireConnected(network, deviceUpdate_);
    console_.line("Waiting for device with hardware name: \"" + name + "\" and version: \"" + version + "\"");
    const std::string awaitedVersion = normalizeVersion(version);
    std::uint32_t last = 0;
    for (;;) {
        // The counter is read before the nodes are listed, so a change during the search is not
        // lost. If 4 is read here and a device arrives while the nodes are searched, the counter
        // moves on to 5, differs from `last` = 4, and the next pass starts at once.
        const std::uint32_t count = waitForChange(network, last);
        for (const NodeHandle node : nodesOf(network)) {
            // A node the library has nothing to say about (it knows no such node) is no match.
            const auto info = deviceInfo(deviceUpdate_, network, node);
            if (!info) {
                continue;
            }
            const std::string hardwareName = read(info, &DeviceUpdate::IDeviceInfo::getHardwareName);
            const std::string hardwareVersion = read(info, &DeviceUpdate::IDeviceInfo::getHardwareVersion);
            // The name must match exactly, while both versions are compared in normalized form.
            // The first match in list order wins.
            if (hardwareName == name && normalizeVersion(hardwareVersion) == awaitedVersion) {
                return node;
            }
        }
        console_.pause(PauseAfterIdentitySearch);
        last = count;
    }
}

NodeHandle Application::waitForDeviceWithSerial(const std::string& serialNumber) {
    const InterfacePtr<INetwork> network = network_;
    if (!network) {
        throw std::logic_error("The device waits need an open network");
    }
    console_.line("Waiting for device with serial \"" + serialNumber + "\"");
    std::uint32_t last = 0;
    for (;;) {
        const std::uint32_t count = waitForChange(network, last);
        const NodeHandle node = findNodeWithSerial(network, serialNumber);
        // Runs after each search, successful or not, unlike the pause in waitForDevice.
        console_.pause(PauseAfterSerialSearch);
        // Handle 0 is how findNodeWithSerial says that no node matched.
        if (node != 0) {
            return node;
        }
        // Stores the value read before the search; reading the counter anew here could skip a
        // change that the search did not see.
        last = count;
    }
}

// Makes one pass over a snapshot of the node list and does not wait; repeating it is left to
// waitForDeviceWithSerial.
NodeHandle Application::findNodeWithSerial(InterfacePtr<INetwork> network, const std::string& serialNumber) {
    const std::vector<NodeHandle> nodes = nodesOf(network);
    const auto constructor = PropertyManagerConstructor::forAllGenerations(console_);
    for (const NodeHandle node : nodes) {
        // Declared outside the manager's scope so that the result outlasts it and the handle is
        // returned after the manager has been released.
        bool matches = false;
        // A null manager skips the node. Creation stands outside the try block, so an exception
        // raised here ends the whole search, whereas one from reading the serial number rules out
        // just this node.
        if (const auto manager = constructor.createPropertyManager(network, node)) {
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
