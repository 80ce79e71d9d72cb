// The unpacked contents of a packed device image, as an interface.
#pragma once

#include <quorvane/framework/abi.h>
#include <quorvane/framework/arrays.h>
#include <quorvane/framework/interfaces.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::Bootloader::HostInterop {

using InterfaceContract::ExceptionCode;
using InterfaceContract::IInterface;
using InterfaceContract::InterfaceID;
using InterfaceContract::OutArray;

// Contents are fixed when the object is made, so every operation may be called from any thread.
struct IDeviceImageUnpacker : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("f073ce19-6f28-4acb-b30f-9684deaad667");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* getDeviceFirmwareImage)(IDeviceImageUnpacker* self, OutArray<std::uint8_t> image);
        ExceptionCode(QV_CALL* getFileName)(IDeviceImageUnpacker* self, std::uint32_t index, OutArray<char> name);
        ExceptionCode(QV_CALL* getFileData)(IDeviceImageUnpacker* self, std::uint32_t index,
                                            OutArray<std::uint8_t> data);
        ExceptionCode(QV_CALL* getFileCount)(IDeviceImageUnpacker* self, std::uint32_t* count);
    };

    // Fails with "No device firmware image" when the image holds none.
    ExceptionCode getDeviceFirmwareImage(OutArray<std::uint8_t> image) {
        return slots<IDeviceImageUnpacker>().getDeviceFirmwareImage(this, image);
    }
    // Fail with "id" for an index not below the file count.
    ExceptionCode getFileName(std::uint32_t index, OutArray<char> name) {
        return slots<IDeviceImageUnpacker>().getFileName(this, index, name);
    }
    ExceptionCode getFileData(std::uint32_t index, OutArray<std::uint8_t> data) {
        return slots<IDeviceImageUnpacker>().getFileData(this, index, data);
    }
    ExceptionCode getFileCount(std::uint32_t* count) { return slots<IDeviceImageUnpacker>().getFileCount(this, count); }
};

using InterfaceContract::SlotSize;
static_assert(offsetof(IDeviceImageUnpacker::Table, getDeviceFirmwareImage) == 3 * SlotSize);
static_assert(offsetof(IDeviceImageUnpacker::Table, getFileName) == 4 * SlotSize);
static_assert(offsetof(IDeviceImageUnpacker::Table, getFileData) == 5 * SlotSize);
static_assert(offsetof(IDeviceImageUnpacker::Table, getFileCount) == 6 * SlotSize);

} // namespace Quorvane::Bootloader::HostInterop
