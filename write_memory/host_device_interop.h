// The task connection adapter of the write-memory task: typed requests of the cotask become
// packets for the device, status packets from the device become typed replies to the cotask.
#pragma once

#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/tasks/write_memory.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/write_memory/remaps.h>

#include <mutex>

namespace Quorvane::DeviceNetwork::Tasks::WriteMemory {

using InterfaceContract::InterfacePtr;
using InterfaceContract::LifeTimeController;
using InterfaceContract::Remap;
using Interop::IConnection;
using Interop::IDataReceiver;
using Interop::TaskPacket;

// Two lifetime groups break the reference cycle with the cotask from either end:
//  - group 0, the network side: the running task holds the adapter's receiver (IConnection and
//    IDataReceiver). When it lets go, the adapter drops the cotask's reply interface.
//  - group 1, the cotask side: the cotask holds IHostToDevice. When it lets go, the adapter drops
//    the device side of the connection, which lets the network end the task.
class HostDeviceInterop final : public LifeTimeController<0>, public LifeTimeController<1> {
  public:
    // `deviceToHost` is the cotask's reply interface, held until the network lets go.
    explicit HostDeviceInterop(InterfacePtr<IDeviceToHost> deviceToHost) noexcept;

    // The device side that startTaskWithReceiver handed back.
    void connect(InterfacePtr<IDataReceiver> deviceSide) noexcept;

    // IHostToDevice, on the writer's thread. Fails when the task has no device side (not started,
    // cleared by setPeer, or dropped at shutdown), or with the device side's own failure.
    void eraseRegion(MemoryRegion region);
    void writeChunk(const WriteChunk* chunk);

    // IDataReceiver, on the network's threads: a packet from the device. Only status packets are
    // understood (anything else: NotImplemented, the cotask untouched); a status packet too short
    // to hold a status is refused with InvalidArgument and reported to the cotask as malformed.
    void receivePacket(const TaskPacket* packet);

    // IConnection, on the network's threads: the receiver that takes the host's packets from now
    // on; null clears it.
    void setPeer(InterfacePtr<IDataReceiver> peer) noexcept;

    void lifeTimeEnded(int controllerIndex) noexcept override;

  private:
    ~HostDeviceInterop() override = default;

    void send(std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);

    // The fields are replaced from the network's threads (setPeer, group 0 ending) and the
    // writer's thread (group 1 ending) while the other side may be using them: callers take a
    // counted copy under the lock and call out without it, and a replaced reference is released
    // outside the lock, since that release may run the partner's shutdown back into this object.
    std::mutex mutex_;
    InterfacePtr<IDeviceToHost> deviceToHost_;
    InterfacePtr<IDataReceiver> connection_;

    // Declaration order sets the chain: the last declared answers first, so the chain runs
    // IConnection, IDataReceiver, IHostToDevice, then IInterface and IExceptionData. Asking for
    // IDataReceiver (or IInterface) therefore yields the IConnection pointer.
    Remap<IHostToDevice, HostDeviceInterop, LifeTimeController<1>> hostToDevice_{this};
    Remap<IDataReceiver, HostDeviceInterop, LifeTimeController<0>> dataReceiver_{this};
    Remap<IConnection, HostDeviceInterop, LifeTimeController<0>> connectionRemap_{this};
};

} // namespace Quorvane::DeviceNetwork::Tasks::WriteMemory
