#include <quorvane/bundle/firmware_header.h>
#include <quorvane/framework/little_endian.h>

#include <algorithm>

namespace Quorvane::Bundle {

namespace {

constexpr std::size_t HeaderSize = 64;

// A zero-padded text field: up to its first zero byte.
std::string paddedText(std::span<const std::uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return {field.begin(), end};
}

} // namespace

std::optional<FirmwareHeader> readFirmwareHeader(std::span<const std::uint8_t> image) {
    constexpr std::uint8_t Magic[] = {'Q', 'V', 'S', 'F'};
    if (image.size() < HeaderSize || !std::equal(std::begin(Magic), std::end(Magic), image.begin()) ||
        LittleEndian::readU16(image.data() + 6) != HeaderSize) {
        return std::nullopt;
    }
    return FirmwareHeader{paddedText(image.subspan(20, 24)), paddedText(image.subspan(44, 20))};
}

} // namespace Quorvane::Bundle
