// What the system calls on the device network library. Slots that the system never calls stay
// in the tables as reserved entries, so the slot numbers hold.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/framework/arrays.h>
#include <quorvane/framework/interfaces.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::DeviceNetwork {

using InterfaceContract::Bool;
using InterfaceContract::ExceptionCode;
using InterfaceContract::IInterface;
using InterfaceContract::InArray;
using InterfaceContract::InterfaceID;
using InterfaceContract::OutArray;
using Interop::IDataReceiver;
using Interop::TaskPacket;

// Names one device on the network; 0 means no node. A device that restarts comes back under a
// new handle.
using NodeHandle = std::uint32_t;

// USB vendor and product id; product id 0 means any product of that vendor.
struct UsbDeviceFilter {
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// A running device task as a stream of packets.
struct ICotask : IInterface {
    // Our stand-in's identifier; the system never asks for it.
    static constexpr InterfaceID id = InterfaceID::fromText("9d2e3908-5785-4a6e-bca5-becb5d8076e7");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* receivePackets)(ICotask* self, OutArray<TaskPacket> packets);
        ExceptionCode(QV_CALL* reserved4)(ICotask* self);
        ExceptionCode(QV_CALL* sendPacket)(ICotask* self, const TaskPacket* packet, Bool* accepted);
    };

    // Waits for at least one packet; an empty batch means the task has ended. The packets' data
    // stays valid until the next call on this task.
    ExceptionCode receivePackets(OutArray<TaskPacket> packets) {
        return slots<ICotask>().receivePackets(this, packets);
    }
    ExceptionCode sendPacket(const TaskPacket* packet, Bool* accepted) {
        return slots<ICotask>().sendPacket(this, packet, accepted);
    }
};

// The property store of a generation-7 device.
struct IPropertyCotask : IInterface {
    // Our stand-in's identifier; the system never asks for it.
    static constexpr InterfaceID id = InterfaceID::fromText("db91696a-57c6-4829-8d66-fa4591f825ed");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* reserved3)(IPropertyCotask* self);
        ExceptionCode(QV_CALL* getPropertyKey)(IPropertyCotask* self, std::uint32_t index, OutArray<char> key);
        ExceptionCode(QV_CALL* getStringProperty)(IPropertyCotask* self, InArray<char> key, OutArray<char> value);
        ExceptionCode(QV_CALL* setStringProperty)(IPropertyCotask* self, InArray<char> key, InArray<char> value);
        ExceptionCode(QV_CALL* getBinaryProperty)(IPropertyCotask* self, InArray<char> key,
                                                  OutArray<std::uint8_t> value);
        ExceptionCode(QV_CALL* setBinaryProperty)(IPropertyCotask* self, InArray<char> key,
                                                  InArray<std::uint8_t> value);
        ExceptionCode(QV_CALL* deleteProperty)(IPropertyCotask* self, InArray<char> key);
    };

    ExceptionCode getPropertyKey(std::uint32_t index, OutArray<char> key) {
        return slots<IPropertyCotask>().getPropertyKey(this, index, key);
    }
    ExceptionCode getStringProperty(InArray<char> key, OutArray<char> value) {
        return slots<IPropertyCotask>().getStringProperty(this, key, value);
    }
    ExceptionCode setStringProperty(InArray<char> key, InArray<char> value) {
        return slots<IPropertyCotask>().setStringProperty(this, key, value);
    }
    ExceptionCode getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
        return slots<IPropertyCotask>().getBinaryProperty(this, key, value);
    }
    ExceptionCode setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        return slots<IPropertyCotask>().setBinaryProperty(this, key, value);
    }
    ExceptionCode deleteProperty(InArray<char> key) { return slots<IPropertyCotask>().deleteProperty(this, key); }
};

// Asked of an IPropertyCotask: opens the device's internal properties for writing.
struct IInternalPropertyCotask : IPropertyCotask {
    static constexpr InterfaceID id = InterfaceID::fromText("de4f4e4e-ba3b-4df8-99ca-c74368205259");
    using Base = IPropertyCotask;
    struct Table {
        IPropertyCotask::Table base;
        ExceptionCode(QV_CALL* enableInternalProperties)(IInternalPropertyCotask* self);
    };

    ExceptionCode enableInternalProperties() { return slots<IInternalPropertyCotask>().enableInternalProperties(this); }
};

// The devices seen through a USB filter.
struct INetwork : IInterface {
    // Our stand-in's identifier; the system never asks for it.
    static constexpr InterfaceID id = InterfaceID::fromText("fbf3acc4-21bb-49dd-900e-6003ec9582ee");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* getChangeCount)(INetwork* self, std::uint32_t* count);
        ExceptionCode(QV_CALL* reserved4)(INetwork* self);
        ExceptionCode(QV_CALL* getNodes)(INetwork* self, OutArray<NodeHandle> nodes);
        ExceptionCode(QV_CALL* getNodeStatus)(INetwork* self, NodeHandle node, std::int32_t* status);
        ExceptionCode(QV_CALL* isTaskSupported)(INetwork* self, NodeHandle node, const InterfaceID* task,
                                                Bool* supported);
        ExceptionCode(QV_CALL* reserved8)(INetwork* self);
        ExceptionCode(QV_CALL* reserved9)(INetwork* self);
        ExceptionCode(QV_CALL* startTaskWithReceiver)(INetwork* self, NodeHandle node, const InterfaceID* task,
                                                      IDataReceiver* hostReceiver, IDataReceiver** deviceSide);
        ExceptionCode(QV_CALL* startTask)(INetwork* self, NodeHandle node, const InterfaceID* task, ICotask** cotask);
        ExceptionCode(QV_CALL* nodeGetStringProperty)(INetwork* self, NodeHandle node, InArray<char> key,
                                                      OutArray<char> value);
        ExceptionCode(QV_CALL* reserved13)(INetwork* self);
        ExceptionCode(QV_CALL* startPropertyTask)(INetwork* self, NodeHandle node, IPropertyCotask** cotask);
    };

    // Changes whenever the set of nodes changes.
    ExceptionCode getChangeCount(std::uint32_t* count) { return slots<INetwork>().getChangeCount(this, count); }
    ExceptionCode getNodes(OutArray<NodeHandle> nodes) { return slots<INetwork>().getNodes(this, nodes); }
    // 1 while a task runs on the node.
    ExceptionCode getNodeStatus(NodeHandle node, std::int32_t* status) {
        return slots<INetwork>().getNodeStatus(this, node, status);
    }
    ExceptionCode isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        return slots<INetwork>().isTaskSupported(this, node, task, supported);
    }
    // `hostReceiver` carries one reference that passes to the callee; the device side, when the
    // task started, lands in `*deviceSide` with a reference for the caller.
    ExceptionCode startTaskWithReceiver(NodeHandle node, const InterfaceID* task, IDataReceiver* hostReceiver,
                                        IDataReceiver** deviceSide) {
        return slots<INetwork>().startTaskWithReceiver(this, node, task, hostReceiver, deviceSide);
    }
    ExceptionCode startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        return slots<INetwork>().startTask(this, node, task, cotask);
    }
    ExceptionCode nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        return slots<INetwork>().nodeGetStringProperty(this, node, key, value);
    }
    ExceptionCode startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        return slots<INetwork>().startPropertyTask(this, node, cotask);
    }
};

// Root interface of the device network library.
struct ILibrary : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("36219fe8-3ad9-4b70-8c47-a032fe0b5c10");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* openNetwork)(ILibrary* self, InArray<UsbDeviceFilter> filters, INetwork** network);
    };

    ExceptionCode openNetwork(InArray<UsbDeviceFilter> filters, INetwork** network) {
        return slots<ILibrary>().openNetwork(this, filters, network);
    }
};

using InterfaceContract::SlotSize;
static_assert(offsetof(ICotask::Table, receivePackets) == 3 * SlotSize);
static_assert(offsetof(ICotask::Table, sendPacket) == 5 * SlotSize);
static_assert(offsetof(IPropertyCotask::Table, getPropertyKey) == 4 * SlotSize);
static_assert(offsetof(IPropertyCotask::Table, deleteProperty) == 9 * SlotSize);
static_assert(offsetof(IInternalPropertyCotask::Table, enableInternalProperties) == 10 * SlotSize);
static_assert(offsetof(INetwork::Table, getChangeCount) == 3 * SlotSize);
static_assert(offsetof(INetwork::Table, getNodes) == 5 * SlotSize);
static_assert(offsetof(INetwork::Table, getNodeStatus) == 6 * SlotSize);
static_assert(offsetof(INetwork::Table, isTaskSupported) == 7 * SlotSize);
static_assert(offsetof(INetwork::Table, startTaskWithReceiver) == 10 * SlotSize);
static_assert(offsetof(INetwork::Table, startTask) == 11 * SlotSize);
static_assert(offsetof(INetwork::Table, nodeGetStringProperty) == 12 * SlotSize);
static_assert(offsetof(INetwork::Table, startPropertyTask) == 14 * SlotSize);
static_assert(offsetof(ILibrary::Table, openNetwork) == 3 * SlotSize);

} // namespace Quorvane::DeviceNetwork
