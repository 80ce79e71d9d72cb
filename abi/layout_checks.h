// Every record that crosses a module boundary, with the size, alignment and field offsets that
// modules built by other compilers rely on. Records passed by value must stay trivially copyable,
// so that each platform's own calling convention decides how they travel.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/device_network/network.h>
#include <quorvane/device_network/tasks/write_memory.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/arrays.h>
#include <quorvane/framework/interface_id.h>

#include <cstddef>
#include <type_traits>

namespace Quorvane::AbiLayout {

using DeviceNetwork::UsbDeviceFilter;
using DeviceNetwork::Interop::TaskPacket;
using DeviceNetwork::Tasks::WriteMemory::MemoryRegion;
using DeviceNetwork::Tasks::WriteMemory::WriteChunk;
using DeviceUpdate::DeviceUpdateReach;
using DeviceUpdate::DeviceUpdateState;
using InterfaceContract::InArray;
using InterfaceContract::InterfaceID;
using InterfaceContract::OutArray;

template <class T, std::size_t Size, std::size_t Alignment>
constexpr bool hasLayout =
    std::conjunction_v<std::bool_constant<sizeof(T) == Size>, std::bool_constant<alignof(T) == Alignment>,
                       std::is_standard_layout<T>, std::is_trivially_copyable<T>>;

static_assert(hasLayout<InterfaceID, 16, 4>);
static_assert(offsetof(InterfaceID, data1) == 0 && offsetof(InterfaceID, data2) == 4 &&
              offsetof(InterfaceID, data3) == 6 && offsetof(InterfaceID, data4) == 8);

static_assert(hasLayout<InArray<char>, 16, 8> && hasLayout<InArray<std::uint8_t>, 16, 8> &&
              hasLayout<InArray<UsbDeviceFilter>, 16, 8>);
static_assert(offsetof(InArray<char>, data) == 0 && offsetof(InArray<char>, size) == 8);

static_assert(hasLayout<OutArray<char>, 16, 8> && hasLayout<OutArray<std::uint8_t>, 16, 8> &&
              hasLayout<OutArray<TaskPacket>, 16, 8>);
static_assert(offsetof(OutArray<char>, context) == 0 && offsetof(OutArray<char>, resize) == 8);

static_assert(hasLayout<TaskPacket, 24, 8>);
static_assert(offsetof(TaskPacket, type) == 0 && offsetof(TaskPacket, data) == 8 && offsetof(TaskPacket, size) == 16);

static_assert(hasLayout<UsbDeviceFilter, 4, 2>);
static_assert(offsetof(UsbDeviceFilter, vendorId) == 0 && offsetof(UsbDeviceFilter, productId) == 2);

static_assert(hasLayout<DeviceUpdateState, 16, 8>);
static_assert(offsetof(DeviceUpdateState, status) == 0 && offsetof(DeviceUpdateState, progress) == 8);

static_assert(hasLayout<DeviceUpdateReach, 24, 8>);
static_assert(offsetof(DeviceUpdateReach, stage) == 0 && offsetof(DeviceUpdateReach, reserved) == 4 &&
              offsetof(DeviceUpdateReach, firmwareSize) == 8 && offsetof(DeviceUpdateReach, firmwareAccepted) == 16);

static_assert(hasLayout<MemoryRegion, 8, 4>);
static_assert(offsetof(MemoryRegion, address) == 0 && offsetof(MemoryRegion, size) == 4);

static_assert(hasLayout<WriteChunk, 132, 4>);
static_assert(offsetof(WriteChunk, length) == 0 && offsetof(WriteChunk, data) == 4);

} // namespace Quorvane::AbiLayout
