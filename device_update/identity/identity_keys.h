// The keys and task identifiers through which devices of generations 5, 6 and 7 expose their
// identity. Shared with the console program's own property access.
#pragma once

#include "device_network/task_ids.h"

#include <string_view>

namespace Quorvane::DeviceUpdate::IdentityKeys {

// Generation 7: string properties read with nodeGetStringProperty.
namespace Zel7 {
inline constexpr std::string_view HardwareSerialNumber = "sys/HardwareSerialNumber";
inline constexpr std::string_view HardwareName = "sys/HardwareName";
inline constexpr std::string_view HardwareVersion = "sys/HardwareVersion";
inline constexpr std::string_view FirmwareName = "sys/FirmwareName";
inline constexpr std::string_view SoftwareName = "sys/SoftwareName"; // older name of FirmwareName
inline constexpr std::string_view FirmwareVersion = "sys/FirmwareVersion";
inline constexpr std::string_view SoftwareVersion = "sys/SoftwareVersion"; // older name of FirmwareVersion
inline constexpr std::string_view ImageVersion = "sys/ImageVersion";
} // namespace Zel7

// Generation 6: keys of the property task; name and version travel as one "name_version" text.
namespace Zel6 {
inline constexpr std::string_view HardwareSerialNumber = "def/serialN";
inline constexpr std::string_view HardwareNameVersion = "def/hardV";
inline constexpr std::string_view FirmwareNameVersion = "def/softV";
} // namespace Zel6

// Generation 5: one task per value.
namespace Zel5 {
using DeviceNetwork::TaskIds::HardwareInfoTaskId;         // "name_version" text
using DeviceNetwork::TaskIds::SerialNumberFallbackTaskId; // 12 serial bytes
using DeviceNetwork::TaskIds::SerialNumberTaskId;         // u32 count + 16 serial bytes
using DeviceNetwork::TaskIds::SoftwareInfoTaskId;         // "name_version" text
} // namespace Zel5

using DeviceNetwork::TaskIds::PropertyTaskId;

} // namespace Quorvane::DeviceUpdate::IdentityKeys
