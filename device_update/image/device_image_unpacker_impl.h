// The unpacked contents of a packed device image: at most one firmware image and named files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Bootloader::HostInterop {

struct DeviceImageFile {
    std::string name; // every byte of the FileName value, zero bytes included
    std::vector<std::uint8_t> data;
};

class DeviceImageUnpackerImpl {
  public:
    // Unpacks, or raises the first format error met; no partially unpacked object exists.
    explicit DeviceImageUnpackerImpl(std::span<const std::uint8_t> packedImage);

    const std::vector<DeviceImageFile>& files() const noexcept { return files_; }
    std::size_t fileCount() const noexcept { return files_.size(); }
    // Copies; fail with "id" for an index not below the file count.
    std::string getFileName(std::size_t index) const;
    std::vector<std::uint8_t> getFileData(std::size_t index) const;
    // Absent, or present with possibly zero bytes.
    const std::optional<std::vector<std::uint8_t>>& firmwareImage() const noexcept { return firmwareImage_; }

  private:
    std::vector<DeviceImageFile> files_;
    std::optional<std::vector<std::uint8_t>> firmwareImage_;
};

} // namespace Quorvane::Bootloader::HostInterop
