/*
 * Builds the firmware images of simulated devices and checks received ones. buildFirmwareImage
 * fills in the header, appends the body and stores the checksum last. checkFirmwareImage goes the
 * other way: declaredFirmwareLength judges the header, the CRC is compared over exactly the
 * declared bytes, and only then are the name and version read. Both sides use imageCrc, so they
 * agree on how the CRC field itself counts.
 */
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/firmware_image.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace Quorvane::Simulator {

namespace {
constexpr std::array<std::uint8_t, 4> Magic{'Q', 'V', 'S', 'F'};
constexpr std::uint16_t FormatVersion = 1;
constexpr std::size_t CrcOffset = 12;
constexpr std::size_t NameOffset = 20;
// 20 + 24 = 44, and the 20 bytes of the version end at 64, exactly the header size. A wider field
// would run into the body.
constexpr std::size_t VersionOffset = NameOffset + FirmwareNameSize;

// Entry i is what eight shift steps make of byte i. For 128, seven plain shifts lead to 1, and the
// eighth step leaves 0xEDB88320.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        }
        table[i] = value;
    }
    return table;
}
constexpr auto CrcTable = makeCrcTable();

// The two bytes at `at` must exist: subspan does not check. The same goes for the four-byte
// helpers below.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return LittleEndian::readU16(bytes.subspan(at, 2).data());
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return LittleEndian::readU32(bytes.subspan(at, 4).data());
}

void writeU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    LittleEndian::writeU32(std::span(bytes).subspan(at, 4).data(), value);
}

// A text that fills its field has no zero byte; find then stops at the field's end and the text
// comes back whole.
std::string textField(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(size), 0);
    return std::string(begin, end);
}

bool validGeneration(std::uint8_t value) { return value == 5 || value == 6 || value == 7; }

// The checksum of an image whose CRC field is read as zero.
std::uint32_t imageCrc(std::span<const std::uint8_t> image) {
    // Four zero bytes stand in for the stored field, so the result is the same before and after
    // the checksum is written.
    constexpr std::array<std::uint8_t, 4> zero{};
    std::uint32_t crc = firmwareCrc32(image.first(CrcOffset));
    crc = firmwareCrc32(zero, crc);
    return firmwareCrc32(image.subspan(CrcOffset + 4), crc);
}
} // namespace

// Passing an earlier result as `crc` continues it: the inversion here undoes the one at the end.
// So the pieces of an image can be fed one after another, and an empty piece changes nothing.
std::uint32_t firmwareCrc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t byte : bytes) {
        crc = CrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

std::vector<std::uint8_t> buildFirmwareImage(const FirmwareImageInfo& info, std::span<const std::uint8_t> body) {
    if (info.firmwareName.size() > FirmwareNameSize) {
        throw std::invalid_argument("firmware name longer than 24 bytes");
    }
    if (info.firmwareVersion.size() > FirmwareVersionSize) {
        throw std::invalid_argument("firmware version longer than 20 bytes");
    }
    // Keeps header plus body within 32 bits, and so the body length within its u32 field.
    if (body.size() > 0xFFFFFFFFu - FirmwareHeaderSize) {
        throw std::invalid_argument("firmware body too large");
    }
    std::vector<std::uint8_t> image(FirmwareHeaderSize, 0);
    std::copy(Magic.begin(), Magic.end(), image.begin());
    image[4] = FormatVersion & 0xFF;
    image[5] = FormatVersion >> 8;
    image[6] = FirmwareHeaderSize & 0xFF;
    image[7] = FirmwareHeaderSize >> 8;
    writeU32(image, 8, static_cast<std::uint32_t>(body.size()));
    image[16] = static_cast<std::uint8_t>(info.generation);
    std::copy(info.firmwareName.begin(), info.firmwareName.end(), image.begin() + NameOffset);
    std::copy(info.firmwareVersion.begin(), info.firmwareVersion.end(), image.begin() + VersionOffset);
    image.insert(image.end(), body.begin(), body.end());
    // Must come last, since the checksum covers the name, the version and the body.
    writeU32(image, CrcOffset, imageCrc(image));
    return image;
}

std::optional<std::uint64_t> declaredFirmwareLength(std::span<const std::uint8_t> header) {
    // The size test stands first because the reads after it reach up to byte 16.
    if (header.size() < FirmwareHeaderSize || !std::equal(Magic.begin(), Magic.end(), header.begin()) ||
        readU16(header, 4) != FormatVersion || readU16(header, 6) != FirmwareHeaderSize ||
        !validGeneration(header[16])) {
        return std::nullopt;
    }
    // Widened before adding: a declared body of 0xFFFFFFFF gives 0x10000003F, where 32 bits would
    // wrap to 63.
    return FirmwareHeaderSize + std::uint64_t{readU32(header, 8)};
}

FirmwareCheck checkFirmwareImage(std::span<const std::uint8_t> received) {
    FirmwareCheck check;
    const auto length = declaredFirmwareLength(received);
    if (!length) {
        check.status = FirmwareStatus::BadHeader;
        return check;
    }
    if (received.size() < *length) {
        check.status = FirmwareStatus::Incomplete;
        return check;
    }
    // Cuts off padding: with a 10-byte body, only 74 bytes of a 128-byte transfer are checked.
    const auto image = received.first(static_cast<std::size_t>(*length));
    if (imageCrc(image) != readU32(image, CrcOffset)) {
        check.status = FirmwareStatus::ChecksumMismatch;
        return check;
    }
    check.status = FirmwareStatus::Success;
    check.length = *length;
    check.info.generation = static_cast<Generation>(image[16]);
    check.info.firmwareName = textField(image, NameOffset, FirmwareNameSize);
    check.info.firmwareVersion = textField(image, VersionOffset, FirmwareVersionSize);
    return check;
}

} // namespace Quorvane::Simulator
