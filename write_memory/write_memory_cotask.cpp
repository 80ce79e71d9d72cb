#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/exception.h>
#include <quorvane/write_memory/host_device_interop.h>
#include <quorvane/write_memory/write_memory_cotask.h>

#include <string>
#include <utility>

namespace Quorvane::McuInterface::Host {

using DeviceNetwork::IDataReceiver;
using DeviceNetwork::Tasks::WriteMemory::HostDeviceInterop;
using DeviceNetwork::Tasks::WriteMemory::WriteMemoryStatus;
using InterfaceContract::raiseOnFailure;

const char* writeMemoryStatusText(std::uint32_t status) noexcept {
    switch (static_cast<WriteMemoryStatus>(status)) {
    case WriteMemoryStatus::Ok:
        return "Ok";
    case WriteMemoryStatus::FlashEraseFailed:
        return "FlashEraseFailed";
    case WriteMemoryStatus::FlashWriteFailed:
        return "FlashWriteFailed";
    case WriteMemoryStatus::InvalidUsage:
        return "InvalidUsage";
    }
    return "Unknown error";
}

WriteMemoryCotask::WriteMemoryCotask(std::chrono::milliseconds replyTimeout) noexcept : replyTimeout_(replyTimeout) {}

bool WriteMemoryCotask::start(const InterfacePtr<INetwork>& network, NodeHandle node, const MessageLines& messages) {
    if (!network) {
        throw std::invalid_argument("No device network to start the write-memory task on");
    }
    if (hostToDevice_) {
        throw std::logic_error("The write-memory task has already been started");
    }
    // The adapter holds our reply interface (group 1) until the network lets go of it; we hold
    // its request interface (its group 1) until our owner lets go.
    auto adapter =
        InterfaceContract::createObject<HostDeviceInterop>(InterfacePtr<IDeviceToHost>(deviceToHost_.pointer()));
    auto receiver = adapter.owner.queryInterface<IDataReceiver>();
    hostToDevice_ = adapter.owner.queryInterface<IHostToDevice>();
    adapter.owner.reset(); // the adapter now lives by its two groups

    InterfacePtr<IDataReceiver> deviceSide;
    const auto code = network->startTaskWithReceiver(node, &DeviceNetwork::TaskIds::WriteMemoryTaskId,
                                                     receiver.detach(), deviceSide.put());
    raiseOnFailure(network, code);
    if (!deviceSide) {
        messages("Failed to start WriteFlash task");
        return false;
    }
    // hostToDevice_ keeps the adapter alive, so its raw pointer is still valid.
    adapter.object->connect(std::move(deviceSide));
    return true;
}

template <class Send>
void WriteMemoryCotask::request(Send&& send) {
    if (!hostToDevice_) {
        throw std::logic_error("The write-memory task has not been started");
    }
    {
        // Before the request leaves: its reply may come back before the call returns.
        std::lock_guard lock(mutex_);
        requestOutstanding_ = true;
    }
    const auto code = send();
    if (code != InterfaceContract::ExceptionCodes::Success) {
        {
            std::lock_guard lock(mutex_);
            requestOutstanding_ = false;
        }
        raiseOnFailure(hostToDevice_, code);
    }
    expectOk();
}

void WriteMemoryCotask::eraseRegion(MemoryRegion region) {
    request([&] { return hostToDevice_->eraseRegion(region); });
}

void WriteMemoryCotask::writeChunk(const WriteChunk& chunk) {
    request([&] { return hostToDevice_->writeChunk(&chunk); });
}

void WriteMemoryCotask::expectOk() {
    const std::uint32_t status = waitForReply();
    if (status != 0) {
        throw WriteMemoryException(status);
    }
}

std::uint32_t WriteMemoryCotask::waitForReply() {
    std::unique_lock lock(mutex_);
    struct EndsRequest {
        bool& outstanding;
        ~EndsRequest() { outstanding = false; }
    } endsRequest{requestOutstanding_};
    const bool signalled = replyArrived_.wait_for(
        lock, replyTimeout_, [this] { return pendingReplies_ != 0 || malformedReply_ || connectionLost_; });
    if (!signalled) {
        throw std::runtime_error("The device did not answer the write-memory request within " +
                                 std::to_string(replyTimeout_.count()) + " ms");
    }
    // A reply that arrived before the connection went still counts.
    if (pendingReplies_ != 0 || malformedReply_) {
        pendingReplies_ = 0;
        if (malformedReply_) {
            malformedReply_ = false;
            throw std::runtime_error("The device answered the write-memory request with a status packet of " +
                                     std::to_string(malformedSize_) + " bytes instead of 4");
        }
        return status_;
    }
    throw std::runtime_error("The connection to the device's write-memory task was lost");
}

void WriteMemoryCotask::reportStatus(std::uint32_t status) {
    {
        std::lock_guard lock(mutex_);
        // The last status wins; replies that the writer has not waited for yet share one signal.
        status_ = status;
        if (pendingReplies_ != 0) {
            return;
        }
        pendingReplies_ = 1;
    }
    replyArrived_.notify_one();
}

void WriteMemoryCotask::reportMalformedStatus(std::uint32_t payloadSize) {
    {
        std::lock_guard lock(mutex_);
        if (!requestOutstanding_) {
            return;
        }
        malformedReply_ = true;
        malformedSize_ = payloadSize;
    }
    replyArrived_.notify_one();
}

void WriteMemoryCotask::lifeTimeEnded(int controllerIndex) noexcept {
    if (controllerIndex == 0) {
        // The owner let go: dropping the adapter's request interface makes it drop the device
        // side, which ends the task.
        InterfacePtr<IHostToDevice> released = std::move(hostToDevice_);
        return;
    }
    // The adapter let go of our replies: the network has released the task's receiver, so no
    // reply will come. A writer still waiting learns it now instead of at its time limit.
    {
        std::lock_guard lock(mutex_);
        connectionLost_ = true;
    }
    replyArrived_.notify_one();
}

} // namespace Quorvane::McuInterface::Host
