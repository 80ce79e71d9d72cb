#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <vector>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::ICotask;
using DeviceNetwork::TaskPacket;
using InterfaceContract::raiseOnFailure;

namespace {
constexpr std::uint8_t KeyAcknowledgementPacket = 1;
constexpr std::uint8_t KeyAccepted = 1;
} // namespace

NodeHandle DeviceUpdater::enterBootloader(const std::shared_ptr<SmartDeviceId>& deviceId, NodeHandle node,
                                          const SleepFunction& sleep) {
    // The serial number is the only identity that survives the restart; read it while the device
    // is still present under this handle.
    const std::string serialNumber = deviceId->getHardwareSerialNumber(node);
    if (serialNumber.empty()) {
        // No search can find it (an empty serial number matches no device), so waiting would
        // never end; not restarting it keeps the device where it can still be reached.
        return 0;
    }
    const auto& network = deviceId->network();
    if (DeviceNetwork::supportsTask(network, node, DeviceNetwork::TaskIds::EnterBootloaderTaskId)) {
        // Starting the task is what restarts the device; nothing is exchanged on it.
        InterfacePtr<ICotask> task;
        raiseOnFailure(network, network->startTask(node, &DeviceNetwork::TaskIds::EnterBootloaderTaskId, task.put()));
    }
    // The limit counts what was slept, not the clock: a host that steps through the pauses (a test)
    // reaches it as a real one does, and the time spent talking to the network is on top.
    std::uint32_t slept = 0;
    const SleepFunction counted = [&slept, &sleep](std::chrono::milliseconds pause) {
        slept += static_cast<std::uint32_t>(pause.count());
        sleep(pause);
    };
    while (slept < BootloaderEntryLimitMs) {
        counted(std::chrono::milliseconds(DeviceSearchPauseMs));
        const std::uint32_t left = BootloaderEntryLimitMs - std::min(slept, BootloaderEntryLimitMs);
        if (const NodeHandle found =
                findNodeBySerialNumber(deviceId, serialNumber, std::min(DeviceSearchTimeoutMs, left), counted)) {
            return found;
        }
    }
    // Gone for good (pulled out during its restart): the caller tells that from a handle of 0.
    return 0;
}

bool DeviceUpdater::writeKey(InterfacePtr<INetwork> network, NodeHandle node, const EncryptionKey& key) {
    if (!DeviceNetwork::supportsTask(network, node, DeviceNetwork::TaskIds::SetKeyTaskId)) {
        return false;
    }
    InterfacePtr<ICotask> task;
    raiseOnFailure(network, network->startTask(node, &DeviceNetwork::TaskIds::SetKeyTaskId, task.put()));
    network.reset();
    if (!task) {
        return false;
    }
    const TaskPacket packet{0, key.data(), static_cast<std::uint32_t>(key.size())};
    InterfaceContract::Bool accepted = InterfaceContract::False;
    raiseOnFailure(task, task->sendPacket(&packet, &accepted));

    std::vector<TaskPacket> batch;
    raiseOnFailure(task, task->receivePackets(InterfaceContract::outArray(batch)));
    for (const auto& reply : batch) {
        // An acknowledgement without data carries no verdict and is not a positive one.
        if (reply.type == KeyAcknowledgementPacket && reply.size != 0 && reply.data != nullptr &&
            reply.data[0] == KeyAccepted) {
            return true;
        }
    }
    return false;
}

} // namespace Quorvane::DeviceUpdate
