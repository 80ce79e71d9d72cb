// Any bytes are a possible packed image: the reader must reject what is malformed without
// reading out of bounds or allocating more than the input can justify.
#include <quorvane/device_update/image/device_image_unpacker_impl.h>
#include <quorvane/device_update/image/tlv_record.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

using namespace Quorvane::Bootloader::HostInterop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        std::size_t total = 0;
        for (const auto& record : parseTlvRecords(bytes)) {
            total += TlvHeaderSize + record.value.size();
            if (record.value.size() != record.length) {
                __builtin_trap();
            }
        }
        // The records fill the buffer exactly.
        if (total != size) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    try {
        const DeviceImageUnpackerImpl unpacked(bytes);
        std::size_t total = unpacked.firmwareImage() ? unpacked.firmwareImage()->size() : 0;
        for (const auto& file : unpacked.files()) {
            total += file.name.size() + file.data.size();
        }
        // Unpacked contents are copies of bytes that were in the input.
        if (total > size) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
