// What LegacyUpgrade installs and looks for, compiled into the program from the files of
// upgrade_host/payloads/. Each payload is read-only and lives for the whole run; each has the
// exact length of its file (the texts have no terminating zero).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Quorvane::UpgradeHost {

// Raw flash image written in Step 3 at the regions of the flash region list (8192 bytes).
std::span<const std::uint8_t> legacyFlashImage() noexcept;

// The region list text "0,0,eof".
std::string_view flashRegionList() noexcept;

// Hardware name and version of the device model to upgrade: "Kolvo", "v2.0.0".
std::string_view awaitedHardwareName() noexcept;
std::string_view awaitedHardwareVersion() noexcept;

// Packed device image handed to the device update library in Step 2 (126192 bytes).
std::span<const std::uint8_t> packedDeviceImage() noexcept;

} // namespace Quorvane::UpgradeHost
