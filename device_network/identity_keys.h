// The keys and task identifiers through which devices of generations 5, 6 and 7 expose their
// properties and identity, and the tasks by which a node of each generation is recognised. The
// one table of them: the device update library's identity readers, the console program's
// property managers, the recorder and the trace analysis all read it.
#pragma once

#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/interface_id.h>

#include <array>
#include <string_view>

namespace Quorvane::DeviceNetwork::IdentityKeys {

using DeviceNetwork::TaskIds::PropertyTaskId;

// Generation 7: string properties of the node and of its property store.
namespace Zel7 {
inline constexpr std::string_view HardwareSerialNumber = "sys/HardwareSerialNumber";
inline constexpr std::string_view HardwareName = "sys/HardwareName";
inline constexpr std::string_view HardwareVersion = "sys/HardwareVersion";
inline constexpr std::string_view FirmwareName = "sys/FirmwareName";
inline constexpr std::string_view SoftwareName = "sys/SoftwareName"; // older name of FirmwareName
inline constexpr std::string_view FirmwareVersion = "sys/FirmwareVersion";
inline constexpr std::string_view SoftwareVersion = "sys/SoftwareVersion"; // older name of FirmwareVersion
inline constexpr std::string_view ImageVersion = "sys/ImageVersion";

// Its support marks a generation-7 node.
inline constexpr std::array<InterfaceContract::InterfaceID, 1> RecognisedBy = {
    DeviceNetwork::TaskIds::Generation7TaskId};
} // namespace Zel7

// Generation 6: keys of the property task; name and version travel as one "name_version" text.
namespace Zel6 {
inline constexpr std::string_view HardwareSerialNumber = "def/serialN";
inline constexpr std::string_view HardwareNameVersion = "def/hardV";
inline constexpr std::string_view FirmwareNameVersion = "def/softV";

inline constexpr std::array<InterfaceContract::InterfaceID, 1> RecognisedBy = {PropertyTaskId};
} // namespace Zel6

// Generation 5: one task per value.
namespace Zel5 {
using DeviceNetwork::TaskIds::HardwareInfoTaskId;         // "name_version" text
using DeviceNetwork::TaskIds::SerialNumberFallbackTaskId; // 12 serial bytes
using DeviceNetwork::TaskIds::SerialNumberTaskId;         // u32 count + 16 serial bytes
using DeviceNetwork::TaskIds::SoftwareInfoTaskId;         // "name_version" text

// Either serial number task marks a generation-5 node.
inline constexpr std::array<InterfaceContract::InterfaceID, 2> RecognisedBy = {SerialNumberTaskId,
                                                                               SerialNumberFallbackTaskId};

// The device has no property store; the console program offers the values it reads under these
// keys.
inline constexpr std::string_view HardwareSerialNumber = "SerialNumber"; // uppercase hexadecimal
inline constexpr std::string_view HardwareNameVersion = "HardwareID";    // the hardware task's text
inline constexpr std::string_view FirmwareNameVersion = "SoftwareID";    // the software task's text
} // namespace Zel5

} // namespace Quorvane::DeviceNetwork::IdentityKeys
