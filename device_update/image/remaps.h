// Implementation side of IDeviceImageUnpacker.
#pragma once

#include "device_update/image/interfaces.h"
#include "framework/remap.h"

namespace Quorvane::InterfaceContract::Details {

template <class Impl, class LifeTime>
struct InterfaceRemap<Bootloader::HostInterop::IDeviceImageUnpacker, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr Bootloader::HostInterop::IDeviceImageUnpacker::Table table{
        InterfaceRemap<IInterface, Impl, LifeTime>::table, forward<Impl, &Impl::getDeviceFirmwareImage>,
        forward<Impl, &Impl::getFileName>, forward<Impl, &Impl::getFileData>, forward<Impl, &Impl::getFileCount>};
};

} // namespace Quorvane::InterfaceContract::Details
