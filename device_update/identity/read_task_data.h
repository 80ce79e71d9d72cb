#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::DeviceUpdate {

// Runs one generation-5 task to its end and gathers the data of every packet it sends, whatever
// the packet's type. Empty optional when the network gave no task object; network errors are
// raised. The network reference is released before the function returns.
std::optional<std::vector<std::uint8_t>> readTaskData(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                                                      DeviceNetwork::NodeHandle node,
                                                      const InterfaceContract::InterfaceID& task);

// The text a generation-5 task sends: its bytes up to the first zero byte. Empty when the network
// gave no task object or the task sent nothing; network errors are raised.
std::string readTaskText(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                         DeviceNetwork::NodeHandle node, const InterfaceContract::InterfaceID& task);

} // namespace Quorvane::DeviceUpdate
