#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <vector>

namespace Quorvane::DeviceUpdate {

namespace {
std::vector<NodeHandle> listNodes(const InterfacePtr<INetwork>& network) {
    std::vector<NodeHandle> nodes;
    InterfaceContract::raiseOnFailure(network, network->getNodes(InterfaceContract::outArray(nodes)));
    return nodes;
}

NodeHandle scan(SmartDeviceId& deviceId, const std::string& serialNumber) {
    const auto& network = deviceId.network();
    for (const NodeHandle node : listNodes(network)) {
        std::string serial;
        try {
            serial = deviceId.getHardwareSerialNumber(node);
        } catch (const InterfaceContract::Exception&) {
            // Other hosts' upgrades restart their devices at any moment: a node that has left
            // since the list was taken is passed over. Whatever fails on a node still there ends
            // the search as before. The list, not the error's code, tells the two apart.
            if (!hasLeft(network, node)) {
                throw;
            }
            continue;
        }
        if (serial == serialNumber) {
            return node;
        }
    }
    return 0;
}
} // namespace

bool hasLeft(const InterfacePtr<INetwork>& network, NodeHandle node) {
    const auto nodes = listNodes(network);
    return std::find(nodes.begin(), nodes.end(), node) == nodes.end();
}

NodeHandle findNodeBySerialNumber(const std::shared_ptr<SmartDeviceId>& deviceId, const std::string& serialNumber,
                                  std::uint32_t timeoutMs, const SleepFunction& sleep) {
    if (serialNumber.empty()) {
        return 0;
    }
    std::uint32_t remaining = timeoutMs;
    for (;;) {
        if (const NodeHandle node = scan(*deviceId, serialNumber)) {
            return node;
        }
        if (remaining == 0) {
            return 0;
        }
        const std::uint32_t step = std::min(remaining, DeviceSearchPauseMs);
        sleep(std::chrono::milliseconds(step));
        remaining -= step;
    }
}

} // namespace Quorvane::DeviceUpdate
