// The network's node list, as every host that looks for devices reads it.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <vector>

namespace Quorvane::DeviceNetwork {

// The nodes present now, in the network's order. Raises the network's errors.
inline std::vector<NodeHandle> listNodes(const InterfaceContract::InterfacePtr<INetwork>& network) {
    std::vector<NodeHandle> nodes;
    InterfaceContract::raiseOnFailure(network, network->getNodes(InterfaceContract::outArray(nodes)));
    return nodes;
}

// Whether `node` is in the node list now. A device that restarts comes back under a new handle,
// so a handle missing from the list is a device that has left. Raises the network's errors.
inline bool isListed(const InterfaceContract::InterfacePtr<INetwork>& network, NodeHandle node) {
    const auto nodes = listNodes(network);
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

} // namespace Quorvane::DeviceNetwork
