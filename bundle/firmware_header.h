// The header the family's firmware images begin with, as far as a bundle is checked against it:
// the firmware's name and version, which a device reports once it runs that firmware.
//
//   offset size  field
//        0    4  magic "QVSF"
//        6    2  header size, u16 little-endian, 64
//       20   24  firmware name, zero-padded
//       44   20  firmware version, zero-padded
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Quorvane::Bundle {

struct FirmwareHeader {
    std::string firmwareName;
    std::string firmwareVersion;
};

// The header of `image`, or none when it does not begin with one.
std::optional<FirmwareHeader> readFirmwareHeader(std::span<const std::uint8_t> image);

} // namespace Quorvane::Bundle
