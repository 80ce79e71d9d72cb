// Implementation side of the write-memory interfaces: which member function serves each slot.
#pragma once

#include <quorvane/device_network/tasks/write_memory.h>
#include <quorvane/framework/remap.h>

namespace Quorvane::InterfaceContract::Details {

// Slots for the requests an Impl takes. Impl needs members named eraseRegion and writeChunk, since
// the table takes their addresses at compile time.
template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Tasks::WriteMemory::IHostToDevice, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    // Designated initializers must keep the order in which the interface's Table declares its
    // slots, starting with the IInterface part.
    static constexpr DeviceNetwork::Tasks::WriteMemory::IHostToDevice::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .eraseRegion = forward<Impl, &Impl::eraseRegion>,
        .writeChunk = forward<Impl, &Impl::writeChunk>,
    };
};

// The same for replies: Impl supplies reportStatus and reportMalformedStatus.
template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Tasks::WriteMemory::IDeviceToHost, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    // Hides the inherited table, whose slots are copied into base.
    static constexpr DeviceNetwork::Tasks::WriteMemory::IDeviceToHost::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .reportStatus = forward<Impl, &Impl::reportStatus>,
        .reportMalformedStatus = forward<Impl, &Impl::reportMalformedStatus>,
    };
};

} // namespace Quorvane::InterfaceContract::Details
