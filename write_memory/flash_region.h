// The region list: which bytes of a raw flash image go to which device flash address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::McuInterface::Host {

// One validated region: fileOffset < image size and fileOffset + size <= image size.
struct FlashRegion {
    std::uint32_t fileOffset; // first byte of the region in the image
    std::uint32_t address;    // device flash address of that byte
    std::uint32_t size;       // length in bytes; 0 asks for an erase only

    friend bool operator==(const FlashRegion&, const FlashRegion&) = default;
};

// Turns region specifications "fileOffset,address,size" (hexadecimal; size may be "eof", up to the end of
// the image) into regions of an image of `imageSize` bytes. Throws on the first bad region entry:
// std::runtime_error for a wrong field count or a region outside the image, std::invalid_argument
// ("stoul") for a field without hexadecimal digits, std::out_of_range ("stoul") for a number above
// 32 bits.
std::vector<FlashRegion> parseRegions(const std::vector<std::string>& regionSpecifications, std::uint64_t imageSize);

} // namespace Quorvane::McuInterface::Host
