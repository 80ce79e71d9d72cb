// Implementation side of the device network interfaces: which member function serves each slot.
// Reserved slots answer NotImplemented.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/device_network/network.h>
#include <quorvane/framework/remap.h>

namespace Quorvane::InterfaceContract::Details {

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::Interop::IDataReceiver::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .receivePacket = forward<Impl, &Impl::receivePacket>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Interop::IConnection, Impl, LifeTime>
    : InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime> {
    static constexpr DeviceNetwork::Interop::IConnection::Table table{
        .base = InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime>::table,
        .setPeer = forward<Impl, &Impl::setPeer>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::ICotask, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::ICotask::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .receivePackets = forward<Impl, &Impl::receivePackets>,
        .reserved4 = notImplemented,
        .sendPacket = forward<Impl, &Impl::sendPacket>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::IPropertyCotask::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .reserved3 = notImplemented,
        .getPropertyKey = forward<Impl, &Impl::getPropertyKey>,
        .getStringProperty = forward<Impl, &Impl::getStringProperty>,
        .setStringProperty = forward<Impl, &Impl::setStringProperty>,
        .getBinaryProperty = forward<Impl, &Impl::getBinaryProperty>,
        .setBinaryProperty = forward<Impl, &Impl::setBinaryProperty>,
        .deleteProperty = forward<Impl, &Impl::deleteProperty>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::IInternalPropertyCotask, Impl, LifeTime>
    : InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime> {
    static constexpr DeviceNetwork::IInternalPropertyCotask::Table table{
        .base = InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime>::table,
        .enableInternalProperties = forward<Impl, &Impl::enableInternalProperties>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::INetwork, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::INetwork::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .getChangeCount = forward<Impl, &Impl::getChangeCount>,
        .reserved4 = notImplemented,
        .getNodes = forward<Impl, &Impl::getNodes>,
        .getNodeStatus = forward<Impl, &Impl::getNodeStatus>,
        .isTaskSupported = forward<Impl, &Impl::isTaskSupported>,
        .reserved8 = notImplemented,
        .reserved9 = notImplemented,
        .startTaskWithReceiver = forward<Impl, &Impl::startTaskWithReceiver>,
        .startTask = forward<Impl, &Impl::startTask>,
        .nodeGetStringProperty = forward<Impl, &Impl::nodeGetStringProperty>,
        .reserved13 = notImplemented,
        .startPropertyTask = forward<Impl, &Impl::startPropertyTask>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::ILibrary, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::ILibrary::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .openNetwork = forward<Impl, &Impl::openNetwork>,
    };
};

} // namespace Quorvane::InterfaceContract::Details
