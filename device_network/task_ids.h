// Identifiers of the device tasks that hosts start on a node.
#pragma once

#include <quorvane/framework/interface_id.h>

namespace Quorvane::DeviceNetwork::TaskIds {

using InterfaceContract::InterfaceID;

// Property and identity tasks.
inline constexpr InterfaceID PropertyTaskId = InterfaceID::fromText("09a6cdf7-4661-4571-9746-26debb92df46");
inline constexpr InterfaceID SerialNumberTaskId = InterfaceID::fromText("f044ff4e-2b62-4c9f-a0a1-1968b8cf8752");
inline constexpr InterfaceID SerialNumberFallbackTaskId = InterfaceID::fromText("39e6d864-51fb-44c5-9f78-6e523d3f3b27");
inline constexpr InterfaceID HardwareInfoTaskId = InterfaceID::fromText("19fc608f-488f-497b-a308-835ab84c3306");
inline constexpr InterfaceID SoftwareInfoTaskId = InterfaceID::fromText("12e77643-4999-4814-8bda-5ad3ebb34e6e");
// Its support marks a generation-7 node.
inline constexpr InterfaceID Generation7TaskId = InterfaceID::fromText("eda66e21-f84b-4d91-9e94-730f0a8225d8");

// Bootloader and firmware.
inline constexpr InterfaceID EnterBootloaderTaskId = InterfaceID::fromText("f4b908ed-ad1e-4581-a2e9-b9217e2e5de1");
inline constexpr InterfaceID FirmwareTask128Id = InterfaceID::fromText("894dc083-e62a-4085-b261-92ea2a7c82ee");
inline constexpr InterfaceID FirmwareTask32Id = InterfaceID::fromText("f4b908ed-ad1e-4581-a2e9-b9217e2e5de0");

// Encryption key and flash.
inline constexpr InterfaceID SetKeyTaskId = InterfaceID::fromText("3588d45b-0d36-4a49-bb6a-30199f0c4cd8");
inline constexpr InterfaceID WriteMemoryTaskId = InterfaceID::fromText("54824726-1e48-4f58-938d-90430c7bf927");

} // namespace Quorvane::DeviceNetwork::TaskIds
