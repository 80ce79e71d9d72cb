// Any text is a possible region list: its specifications must become regions that lie inside the
// image, or fail with one of the documented errors.
//
// Input: four bytes of image size (little-endian), then the region list text.
#include <quorvane/framework/little_endian.h>
#include <quorvane/upgrade_host/text_pieces.h>
#include <quorvane/write_memory/flash_region.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

using namespace Quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::uint64_t imageSize = LittleEndian::readU32(data);
    const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
    try {
        const auto regions = McuInterface::Host::parseRegions(UpgradeHost::splitWords(text), imageSize);
        for (const auto& region : regions) {
            if (region.fileOffset >= imageSize ||
                static_cast<std::uint64_t>(region.fileOffset) + region.size > imageSize) {
                __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
