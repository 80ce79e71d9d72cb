// Implementation side of IDeviceImageUnpacker.
#pragma once

#include <quorvane/device_update/image/interfaces.h>
#include <quorvane/framework/remap.h>

namespace Quorvane::InterfaceContract::Details {

// Builds the function table through which calls on IDeviceImageUnpacker reach an Impl object; the
// inherited IInterface remap supplies the leading base entries.
template <class Impl, class LifeTime>
struct InterfaceRemap<Bootloader::HostInterop::IDeviceImageUnpacker, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    // Designated initializers must keep the order of the fields in Table. Each &Impl:: name must
    // resolve to a single member, which holds for DeviceImageUnpacker because its methods hide the
    // base accessors.
    static constexpr Bootloader::HostInterop::IDeviceImageUnpacker::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .getDeviceFirmwareImage = forward<Impl, &Impl::getDeviceFirmwareImage>,
        .getFileName = forward<Impl, &Impl::getFileName>,
        .getFileData = forward<Impl, &Impl::getFileData>,
        .getFileCount = forward<Impl, &Impl::getFileCount>,
    };
};

} // namespace Quorvane::InterfaceContract::Details
