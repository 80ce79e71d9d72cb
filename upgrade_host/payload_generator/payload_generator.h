// The two device images that LegacyUpgrade carries. They are made from fixed seeds, so anyone can
// make the committed payload files again byte for byte and see what is in them.
#pragma once

#include <quorvane/simulator/device_config.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Quorvane::UpgradeHost::PayloadGenerator {

inline constexpr std::size_t LegacyFlashImageSize = 8192;

// The firmware of the new line, in the image format that simulated bootloaders accept.
inline constexpr Simulator::Generation NewFirmwareGeneration = Simulator::Generation::Zel7;
inline constexpr std::string_view NewFirmwareName = "KolvoNova";
inline constexpr std::string_view NewFirmwareVersion = "3.0.0";
inline constexpr std::size_t NewFirmwareBodySize = 126112;
inline constexpr std::size_t NewFirmwareImageSize = 64 + NewFirmwareBodySize;

// One DeviceImage record around one DeviceFirmwareImage record: two 8-byte headers.
inline constexpr std::size_t PackedDeviceImageSize = NewFirmwareImageSize + 2 * 8;

// Raw bytes for the device's flash, written unchanged from address 0.
std::vector<std::uint8_t> makeLegacyFlashImage();

// Header and body of the new firmware.
std::vector<std::uint8_t> makeNewFirmwareImage();

// A packed device image holding the new firmware and no files.
std::vector<std::uint8_t> makePackedDeviceImage();
// The same firmware released under another version (a bundle's release, in the tests).
std::vector<std::uint8_t> makePackedDeviceImage(std::string_view firmwareVersion);

} // namespace Quorvane::UpgradeHost::PayloadGenerator
