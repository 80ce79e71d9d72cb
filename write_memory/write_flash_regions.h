// Writes a raw flash image into a device, region by region, with the write-memory task.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/write_memory/write_memory_cotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::McuInterface::Host {

// Starts the write-memory task on `node`, parses `regionSpecifications` against the image
// (see parseRegions), and for each region erases it and writes its bytes in chunks of up to 128,
// calling onProgress (0.0 before the first chunk, offset / size before each, 1.0 when done) and
// then onRegionDone. One request is in flight at a time; each reply is awaited at most
// `replyTimeout`.
//
// Returns true when every region was written. When the device refuses a request, gives the message
// "Failed to write region: <status>[<text>]" to `messages`, leaves the remaining regions untouched
// and returns false. Every other failure throws: the network's own errors, region-list errors,
// "Failed to start WriteFlash task" (also given to `messages`), a device that stops answering or whose
// connection is gone, a malformed reply, and empty callables (std::invalid_argument). The task
// is released before returning either way.
bool writeFlashRegions(InterfacePtr<INetwork> network, NodeHandle node, std::span<const std::uint8_t> image,
                       const std::vector<std::string>& regionSpecifications, const std::function<void()>& onRegionDone,
                       const std::function<void(float)>& onProgress, const MessageLines& messages,
                       std::chrono::milliseconds replyTimeout = WriteMemoryCotask::DefaultReplyTimeout);

} // namespace Quorvane::McuInterface::Host
