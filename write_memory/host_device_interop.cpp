#include <quorvane/framework/exception.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/write_memory/host_device_interop.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace Quorvane::DeviceNetwork::Tasks::WriteMemory {

using InterfaceContract::Exception;
using InterfaceContract::raiseOnFailure;
namespace ExceptionCodes = InterfaceContract::ExceptionCodes;

namespace {
using LittleEndian::readU32;
using LittleEndian::writeU32;
} // namespace

HostDeviceInterop::HostDeviceInterop(InterfacePtr<IDeviceToHost> deviceToHost) noexcept
    : deviceToHost_(std::move(deviceToHost)) {}

void HostDeviceInterop::connect(InterfacePtr<IDataReceiver> deviceSide) noexcept { setPeer(std::move(deviceSide)); }

void HostDeviceInterop::setPeer(InterfacePtr<IDataReceiver> peer) noexcept {
    {
        std::lock_guard lock(mutex_);
        connection_.swap(peer);
    }
    // `peer` now holds the previous receiver and releases it here, outside the lock.
}

void HostDeviceInterop::eraseRegion(MemoryRegion region) {
    std::uint8_t payload[MemoryRegionPayloadSize];
    writeU32(payload, region.address);
    writeU32(payload + 4, region.size);
    send(PacketType::EraseRegion, payload, sizeof payload);
}

void HostDeviceInterop::writeChunk(const WriteChunk* chunk) {
    if (chunk == nullptr) {
        throw Exception(ExceptionCodes::InvalidPointer, "No chunk to write");
    }
    std::uint8_t payload[WriteChunkPayloadSize];
    writeU32(payload, chunk->length);
    std::copy(std::begin(chunk->data), std::end(chunk->data), payload + 4);
    send(PacketType::WriteChunk, payload, sizeof payload);
}

void HostDeviceInterop::send(std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
    InterfacePtr<IDataReceiver> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    if (!connection) {
        throw std::runtime_error("The write-memory task is not connected to the device");
    }
    const TaskPacket packet{type, payload, size};
    raiseOnFailure(connection, connection->receivePacket(&packet));
}

void HostDeviceInterop::receivePacket(const TaskPacket* packet) {
    if (packet == nullptr) {
        throw Exception(ExceptionCodes::InvalidPointer, "No packet");
    }
    if (packet->type != PacketType::Status) {
        throw Exception(ExceptionCodes::NotImplemented, std::string());
    }
    InterfacePtr<IDeviceToHost> deviceToHost;
    {
        std::lock_guard lock(mutex_);
        deviceToHost = deviceToHost_;
    }
    if (!deviceToHost) {
        // Only after the network let go of this receiver: the cotask is no longer reachable.
        throw std::runtime_error("The write-memory reply has no cotask to go to");
    }
    // Never read past the end of the payload. A reply that holds no status still answers the
    // outstanding request, so the writer learns of it at once instead of waiting in vain.
    if (packet->size < StatusPayloadSize || packet->data == nullptr) {
        const std::uint32_t size = packet->data == nullptr ? 0 : packet->size;
        raiseOnFailure(deviceToHost, deviceToHost->reportMalformedStatus(size));
        throw Exception(ExceptionCodes::InvalidArgument,
                        "Status packet of " + std::to_string(size) + " bytes; a status takes 4");
    }
    raiseOnFailure(deviceToHost, deviceToHost->reportStatus(readU32(packet->data)));
}

void HostDeviceInterop::lifeTimeEnded(int controllerIndex) noexcept {
    InterfacePtr<IDeviceToHost> deviceToHost;
    InterfacePtr<IDataReceiver> connection;
    {
        std::lock_guard lock(mutex_);
        if (controllerIndex == 0) {
            deviceToHost.swap(deviceToHost_);
        } else {
            connection.swap(connection_);
        }
    }
    // Released here, outside the lock: dropping the reply interface may end the cotask, and
    // dropping the device side may make the network release this object's receiver at once.
}

} // namespace Quorvane::DeviceNetwork::Tasks::WriteMemory
