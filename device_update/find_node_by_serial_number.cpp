#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <vector>

namespace Quorvane::DeviceUpdate {

namespace {
NodeHandle scan(SmartDeviceId& deviceId, const std::string& serialNumber) {
    std::vector<NodeHandle> nodes;
    const auto& network = deviceId.network();
    InterfaceContract::raiseOnFailure(network, network->getNodes(InterfaceContract::outArray(nodes)));
    for (const NodeHandle node : nodes) {
        if (deviceId.getHardwareSerialNumber(node) == serialNumber) {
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
