// Finding a device again by its serial number: a device that restarts comes back under a new
// node handle, so no handle is kept across a restart.
#pragma once

#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/sleep_function.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Quorvane::DeviceUpdate {

// Every search of the library gives a device this long to show up.
inline constexpr std::uint32_t DeviceSearchTimeoutMs = 2000;
inline constexpr std::uint32_t DeviceSearchPauseMs = 100;
// How long a device switched into its bootloader may stay away before the library gives it up,
// counted in the pauses it sleeps between searches. A real device is back within a few seconds
// (its restart, then its enumeration by the host's USB stack, which on a loaded host or through a
// hub can take some seconds more); 60 s leaves ample room for that, yet a device pulled out
// during its restart no longer holds its caller for ever.
inline constexpr std::uint32_t BootloaderEntryLimitMs = 60000;

// The first node, in the network's order, whose serial number equals `serialNumber` exactly;
// 0 when none shows up within `timeoutMs` (scans every 100 ms, the first one at once, the last
// one when the time is used up). An empty serial number gives 0 without asking the network.
// A node whose serial-number read fails and that is no longer listed afterwards has left (a
// device restarting for an upgrade of its own) and is passed over; every other error of the
// network and of the serial-number readers is raised.
NodeHandle findNodeBySerialNumber(const std::shared_ptr<SmartDeviceId>& deviceId, const std::string& serialNumber,
                                  std::uint32_t timeoutMs, const SleepFunction& sleep = sleepFor);

} // namespace Quorvane::DeviceUpdate
