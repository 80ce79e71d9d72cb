// The interface objects that code under test holds: INetwork, ICotask, the device side of a
// receiver task and the generation-7 property store.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/simulator/detail/bus.h>

#include <functional>
#include <memory>
#include <vector>

namespace Quorvane::Simulator::Detail {

// `onFinalRelease` runs when the INetwork's last reference is released (the library uses it to
// stop its network and write the report).
InterfacePtr<DeviceNetwork::INetwork> createNetworkObject(std::shared_ptr<Bus> bus,
                                                          std::vector<DeviceNetwork::UsbDeviceFilter> filters,
                                                          std::function<void()> onFinalRelease = {});

} // namespace Quorvane::Simulator::Detail
