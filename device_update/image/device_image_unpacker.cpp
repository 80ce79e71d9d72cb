/*
 * Hands the unpacked contents, held by the base class, to callers through output arrays. Failures
 * leave these methods as exceptions, and the index checks are those of the base accessors.
 */
#include <quorvane/device_update/image/device_image_unpacker.h>

#include <limits>
#include <stdexcept>

namespace Quorvane::Bootloader::HostInterop {

DeviceImageUnpacker::DeviceImageUnpacker(std::span<const std::uint8_t> packedImage)
    : DeviceImageUnpackerImpl(packedImage) {}

void DeviceImageUnpacker::getDeviceFirmwareImage(OutArray<std::uint8_t> image) {
    if (!firmwareImage()) {
        throw std::runtime_error("No device firmware image");
    }
    InterfaceContract::writeOut(image, *firmwareImage());
}

void DeviceImageUnpacker::getFileName(std::uint32_t index, OutArray<char> name) {
    // The qualified name is required: this class's two-argument method hides the base accessor of
    // the same name.
    InterfaceContract::writeOut(name, DeviceImageUnpackerImpl::getFileName(index));
}

void DeviceImageUnpacker::getFileData(std::uint32_t index, OutArray<std::uint8_t> data) {
    InterfaceContract::writeOut(data, DeviceImageUnpackerImpl::getFileData(index));
}

void DeviceImageUnpacker::getFileCount(std::uint32_t* count) {
    if (count == nullptr) {
        throw std::invalid_argument("count");
    }
    // Checked before the narrowing cast, which would otherwise cut a larger count; *count is left
    // unwritten on failure.
    if (fileCount() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many files");
    }
    *count = static_cast<std::uint32_t>(fileCount());
}

} // namespace Quorvane::Bootloader::HostInterop
