// 16-byte interface and task identifiers in GUID layout.
#pragma once

#include <quorvane/framework/hex.h>

#include <cstdint>
#include <string_view>

namespace Quorvane::InterfaceContract {

// Holds an identifier as three integers and eight bytes, built from its text and compared field by
// field. fromText cuts the text at fixed offsets, and hexNumber folds each piece into a number one
// digit at a time. All of it is constexpr, so an interface can declare its id as a compile-time
// constant.
struct InterfaceID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];

    // Reads the 36-character text form by position; hyphens are skipped, not checked,
    // and nothing is validated (a non-hexadecimal character yields an unspecified value).
    static constexpr InterfaceID fromText(std::string_view text) noexcept;

    friend constexpr bool operator==(const InterfaceID& a, const InterfaceID& b) noexcept {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.data4[i] != b.data4[i]) {
                return false;
            }
        }
        return true;
    }
};

namespace Details {
// Turns the -1 of a bad character into 0; cast directly, it would set all 32 bits and swamp the
// digits hexNumber has already gathered.
constexpr std::uint32_t hexDigit(char c) noexcept {
    const int value = Hex::digitValue(c);
    return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

// Stops at the end of the text, so a short piece is not padded: "1f" read with count 4 gives 0x1f,
// and a start past the end gives 0. More than 8 digits would push the first ones out.
constexpr std::uint32_t hexNumber(std::string_view text, std::size_t first, std::size_t count) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = first; i < first + count && i < text.size(); ++i) {
        value = (value << 4) | hexDigit(text[i]);
    }
    return value;
}
} // namespace Details

constexpr InterfaceID InterfaceID::fromText(std::string_view text) noexcept {
    InterfaceID id{};
    id.data1 = Details::hexNumber(text, 0, 8);
    id.data2 = static_cast<std::uint16_t>(Details::hexNumber(text, 9, 4));
    id.data3 = static_cast<std::uint16_t>(Details::hexNumber(text, 14, 4));
    // Starts of the byte pairs, stepping over the hyphen at 23: in
    // "00000000-0000-0000-c000-000000000046", offset 19 gives 0xc0 and offset 34 gives 0x46.
    constexpr std::size_t byteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        id.data4[i] = static_cast<std::uint8_t>(Details::hexNumber(text, byteAt[i], 2));
    }
    return id;
}

} // namespace Quorvane::InterfaceContract
