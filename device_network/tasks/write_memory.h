// The write-memory task as typed calls: requests the host sends (IHostToDevice) and replies it
// receives (IDeviceToHost), and the packets that carry them on the task connection.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/framework/interfaces.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::DeviceNetwork::Tasks::WriteMemory {

using InterfaceContract::ExceptionCode;
using InterfaceContract::InterfaceID;

// Bytes of image data in one chunk; a request always carries the full array.
inline constexpr std::uint32_t ChunkCapacity = 128;

// Prepare (erase) `size` bytes of flash at `address`; the chunks that follow fill it from its
// start. Travels by value and, as a packet payload, as address then size, little-endian.
struct MemoryRegion {
    std::uint32_t address;
    std::uint32_t size;
};

// The next `length` bytes (1 to ChunkCapacity) of the current region; the bytes of `data` past
// `length` carry no meaning. Travels by address; as a payload, length then the 128 data bytes.
struct WriteChunk {
    std::uint32_t length;
    std::uint8_t data[ChunkCapacity];
};

// Packet types on the task connection.
namespace PacketType {
inline constexpr std::uint8_t EraseRegion = 0; // host to device, MemoryRegion payload
inline constexpr std::uint8_t WriteChunk = 1;  // host to device, WriteChunk payload
inline constexpr std::uint8_t Status = 0;      // device to host, u32 status payload
} // namespace PacketType

inline constexpr std::uint32_t MemoryRegionPayloadSize = 8;
inline constexpr std::uint32_t WriteChunkPayloadSize = 132;
inline constexpr std::uint32_t StatusPayloadSize = 4;

// The device's answer to each request; any other value is an unknown error.
enum class WriteMemoryStatus : std::uint32_t {
    Ok = 0,
    FlashEraseFailed = 1,
    FlashWriteFailed = 2,
    InvalidUsage = 3,
};

// Requests of the write-memory task, implemented by the task connection adapter and called by
// the cotask on the writer's thread. A failure code carries the device side's text.
struct IHostToDevice : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("7c4720b3-77c7-4b44-9f63-c9a17cab1f80");
    using Base = InterfaceContract::IInterface;
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* eraseRegion)(IHostToDevice* self, MemoryRegion region);
        ExceptionCode(QV_CALL* writeChunk)(IHostToDevice* self, const WriteChunk* chunk);
    };

    ExceptionCode eraseRegion(MemoryRegion region) { return slots<IHostToDevice>().eraseRegion(this, region); }
    // `chunk` is read during the call only.
    ExceptionCode writeChunk(const WriteChunk* chunk) { return slots<IHostToDevice>().writeChunk(this, chunk); }
};

// Replies of the write-memory task, implemented by the cotask and called by the adapter on the
// device network library's threads.
struct IDeviceToHost : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("e9816815-7753-4ef1-9ea6-ceb2b2921819");
    using Base = InterfaceContract::IInterface;
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* reportStatus)(IDeviceToHost* self, std::uint32_t status);
        // Appended after the contract's slot: a status packet too short to hold a status arrived
        // (`payloadSize` bytes). It answers the outstanding request as a failure.
        ExceptionCode(QV_CALL* reportMalformedStatus)(IDeviceToHost* self, std::uint32_t payloadSize);
    };

    ExceptionCode reportStatus(std::uint32_t status) { return slots<IDeviceToHost>().reportStatus(this, status); }
    ExceptionCode reportMalformedStatus(std::uint32_t payloadSize) {
        return slots<IDeviceToHost>().reportMalformedStatus(this, payloadSize);
    }
};

// Record layouts are checked in abi/layout_checks.h.
static_assert(sizeof(WriteChunk) == WriteChunkPayloadSize);

using InterfaceContract::SlotSize;
static_assert(offsetof(IHostToDevice::Table, eraseRegion) == 3 * SlotSize);
static_assert(offsetof(IHostToDevice::Table, writeChunk) == 4 * SlotSize);
static_assert(offsetof(IDeviceToHost::Table, reportStatus) == 3 * SlotSize);
static_assert(offsetof(IDeviceToHost::Table, reportMalformedStatus) == 4 * SlotSize);

} // namespace Quorvane::DeviceNetwork::Tasks::WriteMemory
