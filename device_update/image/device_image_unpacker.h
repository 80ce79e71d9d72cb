// The unpacked image as an interface object, counted among the library's live objects.
#pragma once

#include <quorvane/device_update/image/device_image_unpacker_impl.h>
#include <quorvane/device_update/image/remaps.h>
#include <quorvane/framework/interfaced_object.h>

namespace Quorvane::Bootloader::HostInterop {

class DeviceImageUnpacker final : public InterfaceContract::InterfacedObject, public DeviceImageUnpackerImpl {
  public:
    // A format error ends construction and reaches the constructing code.
    explicit DeviceImageUnpacker(std::span<const std::uint8_t> packedImage);

    // The interface's operations. They hide the copying accessors of DeviceImageUnpackerImpl,
    // which in-module code reaches through that base.
    void getDeviceFirmwareImage(OutArray<std::uint8_t> image);
    void getFileName(std::uint32_t index, OutArray<char> name);
    void getFileData(std::uint32_t index, OutArray<std::uint8_t> data);
    void getFileCount(std::uint32_t* count);

  private:
    ~DeviceImageUnpacker() override = default;
    InterfaceContract::Remap<IDeviceImageUnpacker, DeviceImageUnpacker> unpacker_{this};
};

} // namespace Quorvane::Bootloader::HostInterop
