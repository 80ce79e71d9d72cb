// Implementation side of the device update interfaces: which member function serves each slot.
#pragma once

#include "device_update/interfaces.h"
#include "framework/remap.h"

namespace Quorvane::InterfaceContract::Details {

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::IDeviceUpdateSession, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceUpdate::IDeviceUpdateSession::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                                     forward<Impl, &Impl::getState>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::IDeviceInfo, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceUpdate::IDeviceInfo::Table table{
        InterfaceRemap<IInterface, Impl, LifeTime>::table, forward<Impl, &Impl::getHardwareName>,
        forward<Impl, &Impl::getHardwareVersion>,          forward<Impl, &Impl::getFirmwareName>,
        forward<Impl, &Impl::getFirmwareVersion>,          forward<Impl, &Impl::getImageVersion>,
        forward<Impl, &Impl::getHardwareSerialNumber>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::ILibrary, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceUpdate::ILibrary::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                         forward<Impl, &Impl::startUpdate>,
                                                         forward<Impl, &Impl::setEncryptionKey>,
                                                         forward<Impl, &Impl::getDeviceInfo>,
                                                         forward<Impl, &Impl::getLastErrorMessage>,
                                                         forward<Impl, &Impl::switchToBootloader>};
};

} // namespace Quorvane::InterfaceContract::Details
