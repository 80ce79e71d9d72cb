/*
 * Sends a firmware image to a device one fixed-size chunk at a time and turns the device's answers
 * into a status. writeFirmware chooses the task and with it the chunk size, then hands both to
 * transferFirmware. That loop sends a chunk and waits in receiveVerdict; only a positive
 * acknowledgement lets the next chunk go out. After the last acknowledged chunk, one more receive
 * fetches the verdict on the whole image.
 */
#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/firmware_transfer.h>
#include <quorvane/framework/exception.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::TaskPacket;
using InterfaceContract::raiseOnFailure;

namespace {
constexpr std::uint8_t ChunkPacket = 0;
constexpr std::uint8_t AcknowledgementPacket = 1;
constexpr std::uint8_t FinalResultPacket = 2;
constexpr std::uint8_t PositiveAcknowledgement = 1;

// Receives one batch and reads the device's verdict from it. A packet without data carries no
// verdict: it is neither a positive acknowledgement nor a final result.
TransferStatus receiveVerdict(const InterfacePtr<ICotask>& task, std::vector<TaskPacket>& batch) {
    raiseOnFailure(task, task->receivePackets(InterfaceContract::outArray(batch)));
    TransferStatus status = TransferStatuses::NoAnswer;
    for (const auto& packet : batch) {
        if (packet.size == 0 || packet.data == nullptr) {
            continue;
        }
        if (packet.type == FinalResultPacket) {
            return packet.data[0];
        }
        if (packet.type == AcknowledgementPacket && packet.data[0] == PositiveAcknowledgement) {
            status = TransferStatuses::Acknowledged;
        }
    }
    return status;
}

InterfacePtr<ICotask> startTask(const InterfacePtr<INetwork>& network, NodeHandle node,
                                const InterfaceContract::InterfaceID& taskId) {
    InterfacePtr<ICotask> task;
    // A start that succeeds may still leave the task empty; transferFirmware tests for that and
    // answers NoTaskObject.
    raiseOnFailure(network, network->startTask(node, &taskId, task.put()));
    return task;
}

} // namespace

TransferStatus writeFirmware(NodeHandle node, InterfacePtr<INetwork> network, const std::uint8_t* data,
                             std::uint64_t size, const ProgressCallback& progress, const AcceptedCallback& accepted) {
    using namespace DeviceNetwork::TaskIds;
    if (DeviceNetwork::supportsTask(network, node, FirmwareTask128Id)) {
        auto task = startTask(network, node, FirmwareTask128Id);
        // Gives up this function's own network reference before the long transfer, which needs
        // only the task.
        network.reset();
        return transferFirmware(std::move(task), data, size, LargeFirmwareChunk, progress, accepted);
    }
    if (DeviceNetwork::supportsTask(network, node, FirmwareTask32Id)) {
        auto task = startTask(network, node, FirmwareTask32Id);
        network.reset();
        return transferFirmware(std::move(task), data, size, SmallFirmwareChunk, progress, accepted);
    }
    return TransferStatuses::NoFirmwareTask;
}

TransferStatus transferFirmware(InterfacePtr<ICotask> task, const std::uint8_t* data, std::uint64_t size,
                                std::uint32_t chunkSize, const ProgressCallback& progress,
                                const AcceptedCallback& accepted) {
    if (!task) {
        return TransferStatuses::NoTaskObject;
    }
    // One batch buffer for the whole transfer: after the first chunk, receiving allocates nothing.
    std::vector<TaskPacket> batch;
    batch.reserve(4);
    // Only the last, partial chunk is copied; it must outlive the send.
    std::vector<std::uint8_t> tail;
    InterfaceContract::Bool queued = InterfaceContract::False;
    // Each exit after the first send passes through here, so the full size is reported only on a
    // final success, even when that result arrives before the last chunk.
    const auto finished = [&](TransferStatus status) {
        if (status == TransferStatuses::Success && accepted) {
            accepted(size);
        }
        return status;
    };
    // With 300 bytes and chunks of 128, the offsets are 0, 128 and 256; the last chunk carries 44
    // image bytes and 84 zeros. The shares are 0, about 0.43 and 1.0, the accepted counts 128, 256
    // and 300. An image of exactly 256 bytes ends with a share of 0.5.
    for (std::uint64_t offset = 0; offset < size; offset += chunkSize) {
        TaskPacket packet{ChunkPacket, nullptr, chunkSize};
        double share = 1.0;
        if (size - offset >= chunkSize) {
            packet.data = data + offset;
            share = static_cast<double>(offset) / static_cast<double>(size);
        } else {
            tail.assign(chunkSize, 0);
            std::memcpy(tail.data(), data + offset, static_cast<std::size_t>(size - offset));
            packet.data = tail.data();
        }
        // Whether the device took the packet shows in its answer, not in this flag.
        raiseOnFailure(task, task->sendPacket(&packet, &queued));
        if (progress) {
            progress(share);
        }
        const TransferStatus status = receiveVerdict(task, batch);
        if (status != TransferStatuses::Acknowledged) {
            return finished(status);
        }
        if (accepted) {
            accepted(std::min<std::uint64_t>(offset + chunkSize, size));
        }
    }
    // An acknowledgement here is not enough: it is returned as Acknowledged, which callers treat
    // as failure.
    return finished(receiveVerdict(task, batch));
}

} // namespace Quorvane::DeviceUpdate
