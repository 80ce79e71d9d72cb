/*
 * Starts a task on a node, receives its packets batch by batch and joins their data in order of
 * arrival. The text form runs the same loop and then cuts the joined bytes.
 */
#include <quorvane/device_update/identity/read_task_data.h>
#include <quorvane/framework/exception.h>

#include <algorithm>

namespace Quorvane::DeviceUpdate {

using InterfaceContract::raiseOnFailure;

std::optional<std::vector<std::uint8_t>> readTaskData(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                                                      DeviceNetwork::NodeHandle node,
                                                      const InterfaceContract::InterfaceID& taskId) {
    InterfaceContract::InterfacePtr<DeviceNetwork::ICotask> task;
    raiseOnFailure(network, network->startTask(node, &taskId, task.put()));
    // Released after the error check, which still uses it; from here on only the task is held.
    network.reset();
    if (!task) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<DeviceNetwork::TaskPacket> batch;
    for (;;) {
        raiseOnFailure(task, task->receivePackets(InterfaceContract::outArray(batch)));
        // Only an empty batch marks the end. A batch whose packets carry no data adds nothing, and
        // the loop goes on.
        if (batch.empty()) {
            break;
        }
        for (const auto& packet : batch) {
            if (packet.size != 0 && packet.data != nullptr) {
                bytes.insert(bytes.end(), packet.data, packet.data + packet.size);
            }
        }
    }
    return bytes;
}

std::string readTaskText(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                         DeviceNetwork::NodeHandle node, const InterfaceContract::InterfaceID& task) {
    const auto reply = readTaskData(std::move(network), node, task);
    if (!reply) {
        return {};
    }
    // The cut is made after joining, so a zero byte in one packet also drops the text of all later
    // packets. Without a zero byte the whole reply is returned.
    return std::string(reply->begin(), std::find(reply->begin(), reply->end(), std::uint8_t{0}));
}

} // namespace Quorvane::DeviceUpdate
