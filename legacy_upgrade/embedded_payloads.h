// What LegacyUpgrade installs and looks for, compiled into the program from the files of
// legacy_upgrade/payloads/. Each payload is read-only and lives for the whole run. Sizes are the
// exact content lengths: the texts have no terminating zero, so build them from (data, size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorvane::LegacyUpgrade {

// Raw flash image written in Step 3 at the regions of the flash region list (8192 bytes).
const std::uint8_t* legacyFlashImageData() noexcept;
std::size_t legacyFlashImageSize() noexcept;

// The region list text "0,0,eof".
const std::uint8_t* flashRegionListData() noexcept;
std::size_t flashRegionListSize() noexcept;

// Hardware name and version of the device model to upgrade: "Kolvo", "v2.0.0".
const std::uint8_t* awaitedHardwareNameData() noexcept;
std::size_t awaitedHardwareNameSize() noexcept;
const std::uint8_t* awaitedHardwareVersionData() noexcept;
std::size_t awaitedHardwareVersionSize() noexcept;

// Packed device image handed to the device update library in Step 2 (126192 bytes).
const std::uint8_t* packedDeviceImageData() noexcept;
std::size_t packedDeviceImageSize() noexcept;

} // namespace Quorvane::LegacyUpgrade
