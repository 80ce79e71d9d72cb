// Implementation side of the device update interfaces: which member function serves each slot.
#pragma once

#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/remap.h>

namespace Quorvane::InterfaceContract::Details {

// Impl needs accessible member functions with the names used below; a missing one fails to compile
// once the table is instantiated.
template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::IDeviceUpdateSession, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    // One constant table per Impl and LifeTime pair, shared by all its objects. The base slots
    // come first, so getState lands in slot 3. An entry left out here would still compile and
    // leave a null slot.
    static constexpr DeviceUpdate::IDeviceUpdateSession::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .getState = forward<Impl, &Impl::getState>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::IDeviceUpdateReach, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceUpdate::IDeviceUpdateReach::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .getReach = forward<Impl, &Impl::getReach>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::IDeviceInfo, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    // Six slots share one signature, so the compiler would not notice two getters swapped here;
    // only the matching names keep them right.
    static constexpr DeviceUpdate::IDeviceInfo::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .getHardwareName = forward<Impl, &Impl::getHardwareName>,
        .getHardwareVersion = forward<Impl, &Impl::getHardwareVersion>,
        .getFirmwareName = forward<Impl, &Impl::getFirmwareName>,
        .getFirmwareVersion = forward<Impl, &Impl::getFirmwareVersion>,
        .getImageVersion = forward<Impl, &Impl::getImageVersion>,
        .getHardwareSerialNumber = forward<Impl, &Impl::getHardwareSerialNumber>,
    };
};

// The slots take a raw INetwork pointer while Library takes an InterfacePtr by value: the caller's
// one reference passes into that parameter and is released with it.
template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceUpdate::ILibrary, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    // Hosts call by position, startUpdate in slot 3 to switchToBootloader in slot 7, so a new
    // method goes last; inserting one earlier would shift the slots after it.
    static constexpr DeviceUpdate::ILibrary::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .startUpdate = forward<Impl, &Impl::startUpdate>,
        .setEncryptionKey = forward<Impl, &Impl::setEncryptionKey>,
        .getDeviceInfo = forward<Impl, &Impl::getDeviceInfo>,
        .getLastErrorMessage = forward<Impl, &Impl::getLastErrorMessage>,
        .switchToBootloader = forward<Impl, &Impl::switchToBootloader>,
    };
};

} // namespace Quorvane::InterfaceContract::Details
