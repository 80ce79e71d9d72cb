// A network with a deadline of the host's own: a library call that waits on devices with no limit
// the host can pass (the device update library's bootloader entry) ends when the host's time is
// up, because every call it makes on the network fails from then on.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/abi.h>
#include <quorvane/framework/interface_ptr.h>

#include <chrono>
#include <string>

namespace Quorvane::UpgradeHost {

using DeviceNetwork::INetwork;
using InterfaceContract::InterfacePtr;

// The code of a call refused because the time was up (the platform's code for a timeout).
inline constexpr InterfaceContract::ExceptionCode TimeIsUp = 0x800705B4;

// [any thread] `network` as it is until `deadline`; from then on each of its calls fails with
// TimeIsUp and `reason`, without reaching `network`. Tasks and property stores started before
// are the network's own objects and keep working.
InterfacePtr<INetwork> withDeadline(InterfacePtr<INetwork> network, std::chrono::steady_clock::time_point deadline,
                                    std::string reason);

} // namespace Quorvane::UpgradeHost
