// Implementation side of the device network interfaces: which member function serves each slot.
// Reserved slots answer NotImplemented.
#pragma once

#include "device_network/interop.h"
#include "device_network/network.h"
#include "framework/remap.h"

namespace Quorvane::InterfaceContract::Details {

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime>
    : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::Interop::IDataReceiver::Table table{
        InterfaceRemap<IInterface, Impl, LifeTime>::table, forward<Impl, &Impl::receivePacket>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::Interop::IConnection, Impl, LifeTime>
    : InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime> {
    static constexpr DeviceNetwork::Interop::IConnection::Table table{
        InterfaceRemap<DeviceNetwork::Interop::IDataReceiver, Impl, LifeTime>::table, forward<Impl, &Impl::setPeer>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::ICotask, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::ICotask::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                         forward<Impl, &Impl::receivePackets>, notImplemented,
                                                         forward<Impl, &Impl::sendPacket>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::IPropertyCotask::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                                 notImplemented,
                                                                 forward<Impl, &Impl::getPropertyKey>,
                                                                 forward<Impl, &Impl::getStringProperty>,
                                                                 forward<Impl, &Impl::setStringProperty>,
                                                                 forward<Impl, &Impl::getBinaryProperty>,
                                                                 forward<Impl, &Impl::setBinaryProperty>,
                                                                 forward<Impl, &Impl::deleteProperty>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::IInternalPropertyCotask, Impl, LifeTime>
    : InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime> {
    static constexpr DeviceNetwork::IInternalPropertyCotask::Table table{
        InterfaceRemap<DeviceNetwork::IPropertyCotask, Impl, LifeTime>::table,
        forward<Impl, &Impl::enableInternalProperties>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::INetwork, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::INetwork::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                          forward<Impl, &Impl::getChangeCount>,
                                                          notImplemented,
                                                          forward<Impl, &Impl::getNodes>,
                                                          forward<Impl, &Impl::getNodeStatus>,
                                                          forward<Impl, &Impl::isTaskSupported>,
                                                          notImplemented,
                                                          notImplemented,
                                                          forward<Impl, &Impl::startTaskWithReceiver>,
                                                          forward<Impl, &Impl::startTask>,
                                                          forward<Impl, &Impl::nodeGetStringProperty>,
                                                          notImplemented,
                                                          forward<Impl, &Impl::startPropertyTask>};
};

template <class Impl, class LifeTime>
struct InterfaceRemap<DeviceNetwork::ILibrary, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr DeviceNetwork::ILibrary::Table table{InterfaceRemap<IInterface, Impl, LifeTime>::table,
                                                          forward<Impl, &Impl::openNetwork>};
};

} // namespace Quorvane::InterfaceContract::Details
