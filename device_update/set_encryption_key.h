// Giving a device, named by its serial number, a 32-byte encryption key.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_update/sleep_function.h>
#include <quorvane/framework/interface_ptr.h>

#include <cstdint>
#include <span>
#include <string>

namespace Quorvane::DeviceUpdate {

struct KeySettingResult {
    bool success;
    const char* failure; // the text for getLastErrorMessage when `success` is false
};

// Ordinary failures come back in the result; errors of network calls and of the identity
// readers are raised. Every copy of the key made on the way is wiped before return.
KeySettingResult setEncryptionKey(InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network,
                                  const std::string& serialNumber, std::span<const std::uint8_t> key,
                                  const SleepFunction& sleep = sleepFor);

} // namespace Quorvane::DeviceUpdate
