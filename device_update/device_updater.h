// Device operations of an upgrade that restart a device or change its settings.
#pragma once

#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/sleep_function.h>

#include <array>
#include <cstdint>
#include <memory>

namespace Quorvane::DeviceUpdate {

inline constexpr std::size_t EncryptionKeySize = 32;
using EncryptionKey = std::array<std::uint8_t, EncryptionKeySize>;

class DeviceUpdater {
  public:
    // Restarts the device at `node` into its bootloader (when it offers the switch) and returns
    // the handle under which the same serial number shows up again. Waits, pausing 100 ms
    // between searches, until BootloaderEntryLimitMs of pauses (everything `sleep` was asked to
    // sleep, the searches' own steps included) have passed: then 0, with the last search at the
    // limit. A device whose serial number reads empty could never be found again: 0 at once, and
    // the device is left as it is.
    NodeHandle enterBootloader(const std::shared_ptr<SmartDeviceId>& deviceId, NodeHandle node,
                               const SleepFunction& sleep = sleepFor);

    // Sends the key in one packet of the key task; true when the device acknowledged it.
    // The key bytes are only read, never copied.
    bool writeKey(InterfacePtr<INetwork> network, NodeHandle node, const EncryptionKey& key);
};

} // namespace Quorvane::DeviceUpdate
