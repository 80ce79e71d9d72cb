// Packets of a running device task, and the receivers that exchange them.
#pragma once

#include <quorvane/framework/interfaces.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::DeviceNetwork::Interop {

using InterfaceContract::ExceptionCode;
using InterfaceContract::InterfaceID;

// One packet of a running device task. `data` is valid for the duration of the call that
// hands the packet over (for received batches: until the next receivePackets on that task).
struct TaskPacket {
    std::uint8_t type;
    const std::uint8_t* data;
    std::uint32_t size;
};

// Takes packets. The host implements it for packets from the device; the network library
// returns one for packets to the device.
struct IDataReceiver : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("d86ef57e-603e-4d3d-9ffe-b145abd9c0aa");
    using Base = InterfaceContract::IInterface;
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* receivePacket)(IDataReceiver* self, const TaskPacket* packet);
    };

    ExceptionCode receivePacket(const TaskPacket* packet) { return slots<IDataReceiver>().receivePacket(this, packet); }
};

// The host's end of a task connection: the network library may replace the peer that takes the
// host's packets (null clears it).
struct IConnection : IDataReceiver {
    static constexpr InterfaceID id = InterfaceID::fromText("d1761312-d6eb-41f6-9733-9388d7906238");
    using Base = IDataReceiver;
    struct Table {
        IDataReceiver::Table base;
        ExceptionCode(QV_CALL* setPeer)(IConnection* self, IDataReceiver* peer);
    };

    // `peer` carries one reference that passes to the callee.
    ExceptionCode setPeer(IDataReceiver* peer) { return slots<IConnection>().setPeer(this, peer); }
};

static_assert(offsetof(IDataReceiver::Table, receivePacket) == 3 * InterfaceContract::SlotSize);
static_assert(offsetof(IConnection::Table, setPeer) == 4 * InterfaceContract::SlotSize);

} // namespace Quorvane::DeviceNetwork::Interop
