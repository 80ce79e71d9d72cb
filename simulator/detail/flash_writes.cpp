/*
 * Turns packets from the host into erase and write requests and applies them to a byte vector that
 * stands for a device's flash. A caller decodes with readFlashRequest, then asks holds or fits
 * before applying, because erase and write do not check the flash's bounds themselves. The steps
 * meet in region_: erase sets it with nothing written, write moves its count on, and fillPoint
 * works out the next offset from it.
 */
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/detail/flash_writes.h>

#include <algorithm>

namespace Quorvane::Simulator::Detail {

namespace WriteMemoryInterop = DeviceNetwork::Tasks::WriteMemory;

std::variant<std::monostate, EraseRequest, WriteRequest> readFlashRequest(std::uint8_t type,
                                                                          std::span<const std::uint8_t> payload) {
    if (type == WriteMemoryInterop::PacketType::EraseRegion &&
        payload.size() == WriteMemoryInterop::MemoryRegionPayloadSize) {
        return EraseRequest{LittleEndian::readU32(payload.data()), LittleEndian::readU32(payload.data() + 4)};
    }
    if (type == WriteMemoryInterop::PacketType::WriteChunk &&
        payload.size() == WriteMemoryInterop::WriteChunkPayloadSize) {
        // The request only views the payload, so it must not outlive the packet's bytes.
        return WriteRequest{LittleEndian::readU32(payload.data()),
                            payload.subspan(4, WriteMemoryInterop::ChunkCapacity)};
    }
    return std::monostate{};
}

bool FlashWrites::holds(const std::vector<std::uint8_t>& flash, const EraseRequest& erase) noexcept {
    // Summed in 64 bits so it cannot wrap: address 0xFFFFFFF0 with size 0x20 gives 0x100000010,
    // not 0x10.
    return std::uint64_t{erase.address} + erase.size <= flash.size();
}

bool FlashWrites::fits(const WriteRequest& write) const noexcept {
    return region_ && write.length != 0 && write.length <= WriteMemoryInterop::ChunkCapacity &&
           std::uint64_t{region_->written} + write.length <= region_->size;
}

void FlashWrites::erase(std::vector<std::uint8_t>& flash, const EraseRequest& erase) {
    std::fill_n(flash.begin() + erase.address, erase.size, std::uint8_t{0xFF});
    region_ = Region{erase.address, erase.size, 0};
}

std::uint32_t FlashWrites::chunkLength(const WriteRequest& write) noexcept {
    return std::min<std::uint32_t>(write.length, WriteMemoryInterop::ChunkCapacity);
}

std::size_t FlashWrites::fillPoint() const noexcept {
    return region_ ? std::size_t{region_->address} + region_->written : 0;
}

void FlashWrites::write(std::vector<std::uint8_t>& flash, const WriteRequest& write) {
    const std::uint32_t length = chunkLength(write);
    std::copy_n(write.bytes.begin(), length, flash.begin() + static_cast<std::ptrdiff_t>(fillPoint()));
    if (region_) {
        region_->written += length;
    }
}

} // namespace Quorvane::Simulator::Detail
