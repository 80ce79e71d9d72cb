/*
 * Writes the image to the device as a strict sequence of confirmed requests. The region list is
 * parsed only once the task runs, then each region is erased and sent in chunks, and every request
 * blocks until its status arrives. A refused request surfaces as an exception that ends the whole
 * sequence.
 */
#include <quorvane/write_memory/flash_region.h>
#include <quorvane/write_memory/write_flash_regions.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Quorvane::McuInterface::Host {

using DeviceNetwork::Tasks::WriteMemory::ChunkCapacity;

namespace {
void writeRegion(WriteMemoryCotask& cotask, const std::uint8_t* bytes, const FlashRegion& region,
                 const std::function<void(float)>& onProgress) {
    // Returns only after the device confirms the erase, so no chunk can overtake it. A region of
    // size 0 skips the loop, and with it the division by size.
    cotask.eraseRegion(MemoryRegion{region.address, region.size});
    for (std::uint32_t offset = 0; offset < region.size; offset += ChunkCapacity) {
        WriteChunk chunk{};
        // With a capacity of 128, a region of 300 bytes goes out as 128, 128 and 44.
        chunk.length = std::min(region.size - offset, ChunkCapacity);
        std::memcpy(chunk.data, bytes + offset, chunk.length);
        onProgress(static_cast<float>(offset) / static_cast<float>(region.size));
        cotask.writeChunk(chunk);
    }
    onProgress(1.0f);
}
} // namespace

bool writeFlashRegions(InterfacePtr<INetwork> network, NodeHandle node, std::span<const std::uint8_t> image,
                       const std::vector<std::string>& regionSpecifications, const std::function<void()>& onRegionDone,
                       const std::function<void(float)>& onProgress, const MessageLines& messages,
                       std::chrono::milliseconds replyTimeout) {
    // Checked before the task starts rather than failing halfway through the first region.
    if (!onRegionDone || !onProgress || !messages) {
        throw std::invalid_argument("writeFlashRegions needs a region-done, a progress and a message callable");
    }
    // The owner's reference (cotask group 0); releasing it ends the task, on every way out.
    auto cotask = InterfaceContract::createObject<WriteMemoryCotask>(replyTimeout);
    if (!cotask.object->start(network, node, messages)) {
        throw std::runtime_error("Failed to start WriteFlash task");
    }
    // Parses the whole list before the first erase, so a bad later entry throws with the flash
    // untouched.
    const auto regions = parseRegions(regionSpecifications, image.size());
    try {
        for (const auto& region : regions) {
            writeRegion(*cotask.object, image.data() + region.fileOffset, region, onProgress);
            onRegionDone();
        }
    } catch (const WriteMemoryException& refused) {
        // Only device refusals land here; timeouts and lost connections are plain
        // std::runtime_error and reach the caller. Regions finished earlier stay written.
        messages("Failed to write region: " + std::to_string(refused.status) + "[" +
                 writeMemoryStatusText(refused.status) + "]");
        return false;
    }
    return true;
}

} // namespace Quorvane::McuInterface::Host
