// The firmware image format of simulated devices: a 64-byte header and the body.
//
//   offset size  field
//        0    4  magic "QVSF"
//        4    2  format version, u16 little-endian, 1
//        6    2  header size, u16 little-endian, 64
//        8    4  body length, u32 little-endian
//       12    4  CRC-32 (IEEE, reflected, as in zip) of the whole image with this field read as zero
//       16    1  protocol generation the device speaks with this firmware (5, 6 or 7)
//       17    3  zero
//       20   24  firmware name, zero-padded
//       44   20  firmware version, zero-padded
//       64    n  body
//
// The image is 64 + n bytes long; whatever follows that length in the last chunk of a transfer
// (the host's zero padding) is ignored.
#pragma once

#include <quorvane/simulator/device_config.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Simulator {

inline constexpr std::size_t FirmwareHeaderSize = 64;
inline constexpr std::size_t FirmwareNameSize = 24;
inline constexpr std::size_t FirmwareVersionSize = 20;

struct FirmwareImageInfo {
    Generation generation = Generation::Zel7;
    std::string firmwareName;    // at most 24 bytes
    std::string firmwareVersion; // at most 20 bytes
};

// Final result codes (first byte of a type-2 packet) of the simulated bootloader.
namespace FirmwareStatus {
inline constexpr std::uint8_t Success = 1;
inline constexpr std::uint8_t BadHeader = 0x21;        // magic, sizes or generation wrong
inline constexpr std::uint8_t ChecksumMismatch = 0x22; // the image is corrupt
inline constexpr std::uint8_t TooLarge = 0x23;         // does not fit the firmware capacity
inline constexpr std::uint8_t Incomplete = 0x24;       // chunks stopped before the declared length
inline constexpr std::uint8_t BadChunk = 0x25;         // a packet of the wrong type or size
} // namespace FirmwareStatus

// Builds an image; throws std::invalid_argument when a name or version is too long.
std::vector<std::uint8_t> buildFirmwareImage(const FirmwareImageInfo& info, std::span<const std::uint8_t> body);

// CRC-32 as used by the image format.
std::uint32_t firmwareCrc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The length the header declares (header plus body), or none when the header is not valid.
// `header` needs at least FirmwareHeaderSize bytes.
std::optional<std::uint64_t> declaredFirmwareLength(std::span<const std::uint8_t> header);

struct FirmwareCheck {
    std::uint8_t status = FirmwareStatus::BadHeader; // FirmwareStatus::Success when valid
    FirmwareImageInfo info;                          // valid on success
    std::uint64_t length = 0;                        // declared length on success
};

// Checks a received image (possibly followed by padding).
FirmwareCheck checkFirmwareImage(std::span<const std::uint8_t> received);

} // namespace Quorvane::Simulator
