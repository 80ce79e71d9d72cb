// Builds packed device images for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace Quorvane::Testing {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first whatever the host's byte order: 5000, or 0x1388, becomes 88 13 00 00.
inline void appendU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The length counts the value alone, not the eight bytes of type and length before it:
// fileName("K1") gives 09 00 00 00, 02 00 00 00, 4B 31.
inline Bytes tlv(std::uint32_t type, const Bytes& value) {
    Bytes out;
    appendU32(out, type);
    appendU32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Record types of the packed image.
inline Bytes deviceImage(std::initializer_list<Bytes> children) { return tlv(7, concat(children)); }
inline Bytes firmwareRecord(const Bytes& firmware) { return tlv(6, firmware); }
// A record with length 0 that only marks the start of a file; its name and data follow as
// siblings, not as children.
inline Bytes fileEntry() { return tlv(8, {}); }
inline Bytes fileName(std::string_view name) { return tlv(9, text(name)); }
inline Bytes fileData(const Bytes& data) { return tlv(10, data); }

} // namespace Quorvane::Testing
