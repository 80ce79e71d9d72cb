#include <quorvane/framework/hex.h>
#include <quorvane/write_memory/flash_region.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace Quorvane::McuInterface::Host {

namespace {

constexpr std::uint64_t MaxU32 = std::numeric_limits<std::uint32_t>::max();

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Base-16 conversion as the C library's strtoul does it where unsigned long has 32 bits (the
// deliverable's platform), made identical on every host: leading white space, an optional sign,
// an optional 0x/0X prefix, digits up to the first non-digit; the rest is ignored. A minus sign
// negates modulo 2^32.
std::uint32_t parseHex(std::string_view field) {
    std::size_t at = 0;
    while (at < field.size() && isSpace(field[at])) {
        ++at;
    }
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    // "0x" counts as a prefix only when a digit follows; otherwise the "0" is the number.
    if (at + 2 < field.size() && field[at] == '0' && (field[at + 1] == 'x' || field[at + 1] == 'X') &&
        Hex::digitValue(field[at + 2]) >= 0) {
        at += 2;
    }
    const std::size_t firstDigit = at;
    std::uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; at < field.size() && Hex::digitValue(field[at]) >= 0; ++at) {
        magnitude = magnitude * 16 + static_cast<std::uint64_t>(Hex::digitValue(field[at]));
        if (magnitude > MaxU32) {
            tooLarge = true;
            magnitude = MaxU32; // keeps reading the digits without overflowing
        }
    }
    if (at == firstDigit) {
        throw std::invalid_argument("stoul");
    }
    if (tooLarge) {
        throw std::out_of_range("stoul");
    }
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::vector<std::string_view> splitAtCommas(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

FlashRegion parseRegion(const std::string& regionSpecification, std::uint64_t imageSize) {
    const auto fields = splitAtCommas(regionSpecification);
    if (fields.size() != 3) {
        throw std::runtime_error("Invalid region format!");
    }
    // Every field is converted before any range check, so a malformed number is reported first.
    const std::uint32_t fileOffset = parseHex(fields[0]);
    const std::uint32_t address = parseHex(fields[1]);
    const bool toEnd = fields[2] == "eof";
    const std::uint64_t explicitSize = toEnd ? 0 : parseHex(fields[2]);

    if (fileOffset >= imageSize) {
        throw std::runtime_error("Invalid file offset in region: " + regionSpecification);
    }
    // In 64 bits the sum cannot wrap; a region to the end of an image beyond 4 GiB does not fit
    // the 32-bit size and is refused like any other region that does not fit.
    const std::uint64_t size = toEnd ? imageSize - fileOffset : explicitSize;
    if (size > MaxU32 || fileOffset + size > imageSize) {
        throw std::runtime_error("Invalid file offset or region size (overflow) in region: " + regionSpecification);
    }
    return FlashRegion{fileOffset, address, static_cast<std::uint32_t>(size)};
}

} // namespace

std::vector<FlashRegion> parseRegions(const std::vector<std::string>& regionSpecifications, std::uint64_t imageSize) {
    std::vector<FlashRegion> regions;
    regions.reserve(regionSpecifications.size());
    for (const auto& regionSpecification : regionSpecifications) {
        regions.push_back(parseRegion(regionSpecification, imageSize));
    }
    return regions;
}

} // namespace Quorvane::McuInterface::Host
