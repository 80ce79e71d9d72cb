// Host side of the write-memory task: one request at a time, each answered by one device status.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_network/tasks/write_memory.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/write_memory/remaps.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace Quorvane::McuInterface::Host {

using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::Tasks::WriteMemory::IDeviceToHost;
using DeviceNetwork::Tasks::WriteMemory::IHostToDevice;
using DeviceNetwork::Tasks::WriteMemory::MemoryRegion;
using DeviceNetwork::Tasks::WriteMemory::WriteChunk;
using InterfaceContract::IInterface;
using InterfaceContract::InterfacePtr;
using InterfaceContract::LifeTimeController;
using InterfaceContract::Remap;

// The device answered a request with a nonzero status.
class WriteMemoryException : public std::runtime_error {
  public:
    explicit WriteMemoryException(std::uint32_t deviceStatus)
        : std::runtime_error("Invalid operation status"), status(deviceStatus) {}

    std::uint32_t status;
};

// "Ok", "FlashEraseFailed", "FlashWriteFailed", "InvalidUsage", or "Unknown error".
const char* writeMemoryStatusText(std::uint32_t status) noexcept;

// Where the flash write's messages for the operator go: one line each, without its line break.
using MessageLines = std::function<void(std::string_view line)>;

// Group 0 is the owner's reference (the writer); group 1 is held by the adapter, which calls
// IDeviceToHost on the device network library's threads.
class WriteMemoryCotask final : public LifeTimeController<0>, public LifeTimeController<1> {
  public:
    // Long enough for a device to erase a large flash region before it answers.
    static constexpr std::chrono::milliseconds DefaultReplyTimeout{30000};

    explicit WriteMemoryCotask(std::chrono::milliseconds replyTimeout = DefaultReplyTimeout) noexcept;

    // The owner's interface (group 0): createObject takes the creator's reference through it.
    IInterface* ownerInterface() noexcept { return owner_.pointer(); }

    // Starts the task on `node` and connects to it, once per cotask. False, after the message
    // "Failed to start WriteFlash task", when the network hands back no device side; a failure
    // code of the network becomes an exception with its text.
    bool start(const InterfacePtr<INetwork>& network, NodeHandle node, const MessageLines& messages);

    // One exchange each, on the writer's thread: send, then wait for the device's status.
    // WriteMemoryException for a nonzero status; std::runtime_error when no reply comes in time,
    // when the connection is gone, or when the reply is malformed; InterfaceContract::Exception
    // when the request cannot be sent.
    void eraseRegion(MemoryRegion region);
    void writeChunk(const WriteChunk& chunk);

    // Waits for the next reply signal and gives the status that came with it (errors as above,
    // except the status check). Replies that arrived before the wait collapse into one signal.
    // Ends the outstanding request, if any.
    std::uint32_t waitForReply();

    // IDeviceToHost, on the network's threads. A malformed status answers the outstanding
    // request as a failure; with no request outstanding nobody waits for it, and it is dropped
    // so that it cannot fail the next request.
    void reportStatus(std::uint32_t status);
    void reportMalformedStatus(std::uint32_t payloadSize);

    void lifeTimeEnded(int controllerIndex) noexcept override;

  private:
    ~WriteMemoryCotask() override = default;

    // Sends one request through `send`, marking it outstanding until its reply is taken.
    template <class Send>
    void request(Send&& send);
    void expectOk();

    const std::chrono::milliseconds replyTimeout_;

    std::mutex mutex_;
    std::condition_variable replyArrived_;
    // Guarded by mutex_: the last status, the one-slot reply signal (0 or 1), and the two ways a
    // write ends without a status.
    std::uint32_t status_ = 0;
    std::uint64_t pendingReplies_ = 0;
    bool requestOutstanding_ = false;
    bool malformedReply_ = false;
    std::uint32_t malformedSize_ = 0;
    bool connectionLost_ = false;

    // Used on the writer's thread only (start, requests, and the owner's release).
    InterfacePtr<IHostToDevice> hostToDevice_;

    // The owner's IInterface is declared last, so it answers IInterface before IDeviceToHost.
    Remap<IDeviceToHost, WriteMemoryCotask, LifeTimeController<1>> deviceToHost_{this};
    Remap<IInterface, WriteMemoryCotask, LifeTimeController<0>> owner_{this};
};

} // namespace Quorvane::McuInterface::Host
