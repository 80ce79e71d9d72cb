// Hexadecimal digits and byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Hex {

// The value of one hexadecimal digit of either case, or -1.
constexpr int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits per byte, high nibble first, from `digits` ("0123456789ABCDEF" or lower case).
inline std::string encodeWith(std::span<const std::uint8_t> bytes, const char (&digits)[17]) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Two lowercase digits per byte, as digests are written.
inline std::string encodeLower(std::span<const std::uint8_t> bytes) { return encodeWith(bytes, "0123456789abcdef"); }

// Two uppercase digits per byte, high nibble first.
inline std::string encodeUpper(std::span<const std::uint8_t> bytes) { return encodeWith(bytes, "0123456789ABCDEF"); }

// The bytes of an even number of digits of either case; none for any other text.
inline std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digitValue(text[i]);
        const int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace Quorvane::Hex
