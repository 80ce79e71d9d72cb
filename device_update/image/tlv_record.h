// The building block of a packed device image: type, length and value, little-endian, records
// packed back to back with no padding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Quorvane::Bootloader::HostInterop {

namespace TlvType {
inline constexpr std::uint32_t DeviceFirmwareImage = 6;
inline constexpr std::uint32_t DeviceImage = 7;
inline constexpr std::uint32_t FileEntry = 8;
inline constexpr std::uint32_t FileName = 9;
inline constexpr std::uint32_t FileData = 10;
} // namespace TlvType

inline constexpr std::size_t TlvHeaderSize = 8;

struct TlvRecord {
    std::uint32_t type;
    std::uint32_t length;
    std::vector<std::uint8_t> value; // a copy; `length` bytes
};

// A record seen in place: its value is a view into the buffer it was read from.
struct TlvView {
    std::uint32_t type;
    std::span<const std::uint8_t> value;
};

// Splits a buffer that records fill exactly. Raises a runtime error when a header or a value runs
// past the end.
std::vector<TlvView> viewTlvRecords(std::span<const std::uint8_t> bytes);

// The same, each record with a copy of its value. Never reserves more than the buffer holds: every
// record copies bytes that exist.
std::vector<TlvRecord> parseTlvRecords(std::span<const std::uint8_t> bytes);

} // namespace Quorvane::Bootloader::HostInterop
