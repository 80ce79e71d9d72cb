// Little-endian numbers, as every task packet and stored format of the device family carries them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace Quorvane::LittleEndian {

constexpr std::uint16_t readU16(const std::uint8_t* bytes) noexcept {
    // The operands promote to int before the shift, so the high byte is not lost: {0x34, 0x12}
    // reads as 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

constexpr std::uint32_t readU32(const std::uint8_t* bytes) noexcept {
    // Widened to unsigned before shifting: a top byte of 0x80 or more, shifted by 24 as a promoted
    // int, would run into the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr void writeU32(std::uint8_t* at, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) {
        // The cast keeps the low eight bits of the shifted value, so 0x01020304 is stored as 04 03
        // 02 01.
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

constexpr std::array<std::uint8_t, 4> bytesOfU32(std::uint32_t value) noexcept {
    std::array<std::uint8_t, 4> bytes{};
    writeU32(bytes.data(), value);
    return bytes;
}

inline void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    const auto encoded = bytesOfU32(value);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
}

} // namespace Quorvane::LittleEndian
