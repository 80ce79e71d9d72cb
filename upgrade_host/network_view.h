// The host's view of a network, handed to the device update library in place of the network
// itself. With a deadline of the host's own, a library call that waits on devices with no limit the
// host can pass (the device update library's bootloader entry) ends when the host's time is up,
// because every call it makes on the network fails from then on. With a node listed first, the
// library's search for a device by its serial number reads that node before any other: its scans
// read every node in the order listed until one matches, and with many devices attached each scan
// would otherwise read the serial numbers of all the devices listed before it.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/abi.h>
#include <quorvane/framework/interface_ptr.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// The code of a call refused because the time was up (the platform's code for a timeout).
inline constexpr InterfaceContract::ExceptionCode TimeIsUp = 0x800705B4;

struct NetworkView {
    // From then on each call fails with TimeIsUp and `reason`, without reaching the network.
    // Tasks and property stores started before are the network's own objects and keep working.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string reason;
    // While the network lists this node, the node lists give it first and the others in the
    // network's order; 0 leaves every list as the network gives it. Nothing is hidden: a device
    // that has left is simply not listed, and one that came back elsewhere is found there.
    NodeHandle listedFirst = 0;
    // Nodes never listed: devices a search must not read (ones known not to answer).
    std::set<NodeHandle> hidden;
};

// [any thread] `network` as `view` shows it; every other call goes through unchanged, and the
// network's own failures reach the caller as they are, code and text.
InterfacePtr<INetwork> viewOf(InterfacePtr<INetwork> network, NetworkView view);

// [any thread] `network` as it is until `deadline`, each call failing from then on.
InterfacePtr<INetwork> withDeadline(InterfacePtr<INetwork> network, std::chrono::steady_clock::time_point deadline,
                                    std::string reason);

// [any thread] `network` with `node` listed first while it is listed.
InterfacePtr<INetwork> listingFirst(InterfacePtr<INetwork> network, NodeHandle node);

} // namespace Quorvane::UpgradeHost
