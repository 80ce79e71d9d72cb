#include <quorvane/device_network/nodes.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <vector>

namespace Quorvane::DeviceUpdate {

namespace {
NodeHandle scan(SmartDeviceId& deviceId, const std::string& serialNumber) {
    const auto& network = deviceId.network();
    for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
        std::string serial;
        try {
            serial = deviceId.getHardwareSerialNumber(node);
        } catch (const InterfaceContract::Exception&) {
            // Other hosts' upgrades restart their devices at any moment: a node that has left
            // since the list was taken is passed over. Whatever fails on a node still there ends
            // the search as before. The list, not the error's code, tells the two apart.
            if (DeviceNetwork::isListed(network, node)) {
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
