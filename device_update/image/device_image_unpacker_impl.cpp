/*
 * Turns a packed image into a firmware image and a list of files while the object is constructed.
 * The bytes must hold exactly one outer record, whose value is parsed again into child records
 * that are then walked in order. Any departure from the expected sequence throws, so a constructed
 * object holds a fully checked image that the accessors only copy from.
 */
#include <quorvane/device_update/image/device_image_unpacker_impl.h>
#include <quorvane/device_update/image/tlv_record.h>

#include <stdexcept>

namespace Quorvane::Bootloader::HostInterop {

namespace {
[[noreturn]] void formatError(const char* message) { throw std::runtime_error(message); }

// Shared bounds check of both accessors; with 3 files, index 2 is the last one accepted.
const DeviceImageFile& fileAt(const std::vector<DeviceImageFile>& files, std::size_t index) {
    if (index >= files.size()) {
        throw std::runtime_error("id");
    }
    return files[index];
}
} // namespace

DeviceImageUnpackerImpl::DeviceImageUnpackerImpl(std::span<const std::uint8_t> packedImage) {
    // The outer record is only looked through: its children are copied straight from the image.
    const auto outer = viewTlvRecords(packedImage);
    // Input of zero bytes parses without error into no records and is rejected here.
    if (outer.empty()) {
        formatError("Image format error: no device image found");
    }
    if (outer.size() > 1) {
        formatError("Image format error: unexpected TLV count");
    }
    if (outer.front().type != TlvType::DeviceImage) {
        formatError("Image format error. Expected DeviceImage TLV");
    }

    // The children own copies of their bytes, so values can be moved out below and the object does
    // not depend on packedImage afterwards.
    auto children = parseTlvRecords(outer.front().value);
    // Each case advances i itself, because a file takes several records. For firmware, entry,
    // name, data, i goes from 0 to 1, then to 2 inside the entry case and to 4 after its two
    // parts.
    for (std::size_t i = 0; i < children.size();) {
        auto& child = children[i];
        switch (child.type) {
        case TlvType::DeviceFirmwareImage:
            // Presence is tested, not size, so a second image is refused even when the first had
            // zero bytes.
            if (firmwareImage_) {
                formatError("Image format error. Expected single DeviceFirmwareImage but received multiple");
            }
            firmwareImage_ = std::move(child.value);
            ++i;
            break;
        case TlvType::FileEntry: {
            // The entry opens one file whose name and data are among the next two children.
            ++i;
            std::optional<std::string> name;
            std::optional<std::vector<std::uint8_t>> data;
            // Name and data may come in either order. Two names in a row use up both places, the
            // second replacing the first, and the entry then fails for missing data.
            for (int taken = 0; taken < 2 && i < children.size(); ++taken, ++i) {
                auto& part = children[i];
                if (part.type == TlvType::FileName) {
                    name.emplace(part.value.begin(), part.value.end());
                } else if (part.type == TlvType::FileData) {
                    data = std::move(part.value);
                } else {
                    formatError("Image format error. Expected file name or file data TLV");
                }
            }
            // An empty FileName record still counts as a name; only its absence fails.
            if (!name) {
                formatError("Image format error. Missing file name.");
            }
            if (!data) {
                formatError("Image format error. Missing file data.");
            }
            files_.push_back(DeviceImageFile{std::move(*name), std::move(*data)});
            break;
        }
        // A FileName or FileData record that does not follow a FileEntry ends up here as well.
        default:
            formatError("Image format error. Unexpected TLV type in DeviceImage");
        }
    }
}

std::string DeviceImageUnpackerImpl::getFileName(std::size_t index) const { return fileAt(files_, index).name; }

std::vector<std::uint8_t> DeviceImageUnpackerImpl::getFileData(std::size_t index) const {
    return fileAt(files_, index).data;
}

} // namespace Quorvane::Bootloader::HostInterop
