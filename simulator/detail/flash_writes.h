// A device's flash as the write-memory task changes it, one model for the live devices and for the
// replay of a trace: an erase request empties a region (every byte 0xFF) and makes it the region
// being filled; a write request fills it on from where the last write stopped.
#pragma once

#include <quorvane/device_network/tasks/write_memory.h>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace Quorvane::Simulator::Detail {

struct EraseRequest {
    std::uint32_t address;
    std::uint32_t size;
};

struct WriteRequest {
    std::uint32_t length;                // as the host declared it; may exceed the chunk
    std::span<const std::uint8_t> bytes; // the chunk's ChunkCapacity bytes
};

// What a packet from the host asks of the write-memory task: an erase (type EraseRegion with a
// MemoryRegion payload), a write (type WriteChunk with a WriteChunk payload), or nothing it knows.
std::variant<std::monostate, EraseRequest, WriteRequest> readFlashRequest(std::uint8_t type,
                                                                          std::span<const std::uint8_t> payload);

class FlashWrites {
  public:
    // Whether `flash` holds the whole region.
    static bool holds(const std::vector<std::uint8_t>& flash, const EraseRequest& erase) noexcept;
    // Whether the write fits: 1 to ChunkCapacity bytes, within the region being filled.
    bool fits(const WriteRequest& write) const noexcept;

    // Empties the region, which `flash` must hold, and fills it from its start from now on.
    void erase(std::vector<std::uint8_t>& flash, const EraseRequest& erase);
    // Copies min(length, ChunkCapacity) bytes of the chunk where the region's filling stands, and
    // moves that point on. `flash` must hold them.
    void write(std::vector<std::uint8_t>& flash, const WriteRequest& write);
    // Where the next write goes, and how many bytes it may take; 0 with no region.
    std::size_t fillPoint() const noexcept;
    static std::uint32_t chunkLength(const WriteRequest& write) noexcept;
    // No region is being filled (a refused erase ends the previous one).
    void forget() noexcept { region_.reset(); }

  private:
    struct Region {
        std::uint32_t address;
        std::uint32_t size;
        std::uint32_t written;
    };
    std::optional<Region> region_;
};

} // namespace Quorvane::Simulator::Detail
