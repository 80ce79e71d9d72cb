// Streams a firmware image through the bootloader's firmware-write task, stop-and-wait: one
// chunk, then the device's answer, then the next chunk.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>

#include <cstdint>
#include <functional>

namespace Quorvane::DeviceUpdate {

using DeviceNetwork::ICotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfacePtr;

// 1 is success; anything else is a failure. Codes other than those below are the status byte of
// the device's final result.
using TransferStatus = std::uint8_t;
namespace TransferStatuses {
inline constexpr TransferStatus Success = 1;
inline constexpr TransferStatus NoAnswer = 2;        // neither a final result nor a positive acknowledgement
inline constexpr TransferStatus Acknowledged = 12;   // the next chunk may follow; a failure at the end
inline constexpr TransferStatus NoFirmwareTask = 13; // the device offers neither firmware task
inline constexpr TransferStatus NoTaskObject = 14;   // starting the task gave no object
} // namespace TransferStatuses

// Called on the transferring thread after each chunk with the share of the image sent before it
// (1.0 for the padded last chunk).
using ProgressCallback = std::function<void(double)>;
// Called on the transferring thread each time the device has acknowledged more of the image, with
// the image bytes it holds so far (padding not counted); the whole size once it accepted the image.
using AcceptedCallback = std::function<void(std::uint64_t)>;

inline constexpr std::uint32_t LargeFirmwareChunk = 128;
inline constexpr std::uint32_t SmallFirmwareChunk = 32;

// Picks the 128-byte task when the bootloader offers it, else the 32-byte one. `data` is sent in
// place and must stay valid for the call. Network errors are raised.
TransferStatus writeFirmware(NodeHandle node, InterfacePtr<INetwork> network, const std::uint8_t* data,
                             std::uint64_t size, const ProgressCallback& progress,
                             const AcceptedCallback& accepted = {});

// Sends `size` bytes in chunks of `chunkSize` (the last one zero-padded to full size) through
// `task`, which is released before return. Only a final result of 1 is success.
TransferStatus transferFirmware(InterfacePtr<ICotask> task, const std::uint8_t* data, std::uint64_t size,
                                std::uint32_t chunkSize, const ProgressCallback& progress,
                                const AcceptedCallback& accepted = {});

} // namespace Quorvane::DeviceUpdate
