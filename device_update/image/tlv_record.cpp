/*
 * Splits a run of bytes into consecutive records, each a little-endian u32 type and u32 length
 * followed by the value. One function returns views into the input, which must outlive them; the
 * other copies those views into owning records. Nested records are left for the caller to parse.
 */
#include <quorvane/device_update/image/tlv_record.h>
#include <quorvane/framework/little_endian.h>

#include <algorithm>
#include <stdexcept>

namespace Quorvane::Bootloader::HostInterop {

using LittleEndian::readU32;

std::vector<TlvView> viewTlvRecords(std::span<const std::uint8_t> bytes) {
    std::vector<TlvView> records;
    std::size_t position = 0;
    // Empty input gives an empty list. The loop ends well only when the last record reaches the
    // end exactly; leftover bytes are read as another header.
    while (position < bytes.size()) {
        const std::size_t remaining = bytes.size() - position;
        // Hosts match on these texts, spelling included.
        if (remaining < TlvHeaderSize) {
            throw std::runtime_error("Failed to read TLV header: Note enough memory in buffer");
        }
        const std::uint32_t type = readU32(bytes.data() + position);
        const std::uint32_t length = readU32(bytes.data() + position + 4);
        // Advancing first makes the subtraction below count value bytes alone, and the header
        // check keeps it from wrapping. With 4 bytes left, a length of 4 passes and 5 fails.
        position += TlvHeaderSize;
        // The length is checked against what is there before anything is allocated for it.
        if (length > bytes.size() - position) {
            throw std::runtime_error("Failed to read TLV data: Note enough memory in buffer");
        }
        // A zero length is valid and gives an empty value; the header alone still moves the loop
        // forward.
        records.push_back(TlvView{type, bytes.subspan(position, length)});
        position += length;
    }
    return records;
}

std::vector<TlvRecord> parseTlvRecords(std::span<const std::uint8_t> bytes) {
    std::vector<TlvRecord> records;
    for (const TlvView& view : viewTlvRecords(bytes)) {
        // The cast loses nothing, as the view's size came from a u32 length.
        records.push_back(TlvRecord{view.type, static_cast<std::uint32_t>(view.value.size()),
                                    std::vector<std::uint8_t>(view.value.begin(), view.value.end())});
    }
    return records;
}

} // namespace Quorvane::Bootloader::HostInterop
