// What a host reads of the network about its nodes: the node list, the change counter, the tasks
// a node supports.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <cstdint>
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

// The network's change counter: it moves whenever a node came or went. Raises the network's
// errors.
inline std::uint32_t changeCount(const InterfaceContract::InterfacePtr<INetwork>& network) {
    std::uint32_t count = 0;
    InterfaceContract::raiseOnFailure(network, network->getChangeCount(&count));
    return count;
}

// Whether `node` can run `task`. Raises the network's errors.
inline bool supportsTask(const InterfaceContract::InterfacePtr<INetwork>& network, NodeHandle node,
                         const InterfaceContract::InterfaceID& task) {
    InterfaceContract::Bool supported = InterfaceContract::False;
    InterfaceContract::raiseOnFailure(network, network->isTaskSupported(node, &task, &supported));
    return InterfaceContract::fromBool(supported);
}

} // namespace Quorvane::DeviceNetwork
