#include <quorvane/device_update/image/tlv_record.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/upgrade_host/payload_generator/payload_generator.h>

#include <string>

namespace Quorvane::UpgradeHost::PayloadGenerator {

namespace {

// Marsaglia's 32-bit xorshift: the same bytes on every compiler and platform, unlike the
// standard library's distributions.
std::vector<std::uint8_t> xorshiftBytes(std::uint32_t seed, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The seed must not be 0: shifts and xors keep a zero state at zero, and all bytes would be 0.
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

constexpr std::uint32_t LegacyFlashSeed = 0x4B4F4C56; // "KOLV"
constexpr std::uint32_t NewFirmwareSeed = 0x4E4F5641; // "NOVA"

std::vector<std::uint8_t> record(std::uint32_t type, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(Bootloader::HostInterop::TlvHeaderSize + value.size());
    LittleEndian::appendU32(bytes, type);
    // The length counts the value without its header and must fit in 32 bits.
    LittleEndian::appendU32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

std::vector<std::uint8_t> newFirmwareImage(std::string_view version) {
    const Simulator::FirmwareImageInfo info{NewFirmwareGeneration, std::string(NewFirmwareName), std::string(version)};
    return Simulator::buildFirmwareImage(info, xorshiftBytes(NewFirmwareSeed, NewFirmwareBodySize));
}

std::vector<std::uint8_t> packed(const std::vector<std::uint8_t>& firmware) {
    namespace TlvType = Bootloader::HostInterop::TlvType;
    return record(TlvType::DeviceImage, record(TlvType::DeviceFirmwareImage, firmware));
}

} // namespace

std::vector<std::uint8_t> makeLegacyFlashImage() { return xorshiftBytes(LegacyFlashSeed, LegacyFlashImageSize); }

std::vector<std::uint8_t> makeNewFirmwareImage() { return newFirmwareImage(NewFirmwareVersion); }

std::vector<std::uint8_t> makePackedDeviceImage() { return packed(makeNewFirmwareImage()); }

std::vector<std::uint8_t> makePackedDeviceImage(std::string_view firmwareVersion) {
    return packed(newFirmwareImage(firmwareVersion));
}

} // namespace Quorvane::UpgradeHost::PayloadGenerator
