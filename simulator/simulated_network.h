// In-process simulated device network: one USB bus with its devices, for tests and the
// QuorvaneDeviceNetwork stand-in library. Nothing here reads the environment.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/simulator/device_config.h>
#include <quorvane/simulator/simulated_device.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Simulator {

using DeviceNetwork::UsbDeviceFilter;
using InterfaceContract::ExceptionCode;
using InterfaceContract::InterfacePtr;

// Codes the simulated library reports besides the framework's own.
namespace ErrorCodes {
inline constexpr ExceptionCode NodeNotPresent = 0x8007048F; // the node handle names no present device
inline constexpr ExceptionCode NetworkClosed = 0x80070015;  // the network has been shut down
inline constexpr ExceptionCode TaskEnded = 0x800700E8;      // a packet for a task that has ended
inline constexpr ExceptionCode AccessDenied = 0x80070005;   // write to a read-only or locked property
inline constexpr ExceptionCode NotFound = 0x80070490;       // no such property
} // namespace ErrorCodes

// Packet-level replies that replace a device's own behaviour for one run of a task (see
// SimulatedNetwork::scriptTask).
struct ScriptedTask {
    // Delivered as soon as the task starts, as one batch.
    std::vector<Packet> atStart;
    // The i-th packet the host sends is answered with replies[i] (possibly no packet at all);
    // later packets get no answer.
    std::vector<std::vector<Packet>> replies;
    // The task ends after the last scripted reply has been delivered (right after `atStart` when
    // there are no replies).
    bool endAfterLastReply = true;
    // The start succeeds but hands the host no task object (startTask / startTaskWithReceiver
    // give null); nothing else of the script applies.
    bool nullTask = false;
};

class SimulatedNetwork {
  public:
    SimulatedNetwork();
    // Stops every simulator thread, ends every task and releases every host object it holds.
    ~SimulatedNetwork();
    SimulatedNetwork(const SimulatedNetwork&) = delete;
    SimulatedNetwork& operator=(const SimulatedNetwork&) = delete;

    // Attaches a new device; it appears after its plug-in delay (at once when 0). Throws
    // std::invalid_argument for a configuration that cannot work (for example a generation-5
    // serial number that is not hexadecimal).
    std::shared_ptr<SimulatedDevice> plug(DeviceConfig config);
    // Detaches the device: its node disappears and its tasks end. Its state is kept.
    void unplug(const SimulatedDevice& device);
    // Attaches a detached device again, under a new node handle, with its state.
    void replug(const SimulatedDevice& device);
    std::vector<std::shared_ptr<SimulatedDevice>> devices() const;

    // An INetwork for code under test; only devices matching one of the filters are seen (all
    // devices when there is none; product id 0 matches every product of the vendor).
    InterfacePtr<DeviceNetwork::INetwork> open(std::vector<UsbDeviceFilter> filters = {});

    // Makes the named operation fail with `code` and `message`: the next `afterCalls` calls are
    // let through (counted from now), then `times` calls fail (every later call when negative).
    // Replaces an earlier failure of the same operation. Names: the INetwork operations
    // ("getChangeCount", "getNodes", "getNodeStatus", "isTaskSupported", "startTaskWithReceiver",
    // "startTask", "nodeGetStringProperty", "startPropertyTask"), the task operations
    // ("receivePackets", "sendPacket", "receivePacket" of a device side) and the property store
    // operations ("getPropertyKey", "getStringProperty", "setStringProperty", "getBinaryProperty",
    // "setBinaryProperty", "deleteProperty", "enableInternalProperties"). Throws
    // std::invalid_argument for any other name. [thread-safe]
    void failOperation(const std::string& operation, ExceptionCode code, std::string message, int times = -1,
                       std::uint32_t afterCalls = 0);
    void clearFailures();
    static bool canFail(const std::string& operation);

    // How often the named operation (a name failOperation accepts) was called through any
    // INetwork of this network and the objects it handed out, failed calls included. Throws
    // std::invalid_argument for any other name. [thread-safe]
    std::uint64_t operationCalls(const std::string& operation) const;

    // The next run of `task` on `device` follows `script` instead of the device's own behaviour.
    // Scripts for the same task queue up, one per run.
    void scriptTask(const SimulatedDevice& device, const InterfaceID& task, ScriptedTask script);

    // Blocks until the simulator has nothing due (no packet waiting to be acted on or delivered,
    // no call into a host in progress) or `timeout` passed; returns whether it is idle. Future
    // events (a device's reboot, an idle timeout) do not count.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    // Changes on every appearance and disappearance of a node; 0 before the first. Like
    // INetwork::getChangeCount, it takes no lock.
    std::uint32_t changeCount() const;

    // What the destructor does; later calls through INetwork objects fail with NetworkClosed.
    void shutdown();

    const std::shared_ptr<Detail::Bus>& bus() const noexcept { return bus_; }

  private:
    std::shared_ptr<Detail::Bus> bus_;
};

// Throws std::invalid_argument for a configuration that cannot work (what plug() refuses).
void validateDeviceConfig(const DeviceConfig& config);

// The task identifiers by their names in the device network declarations ("WriteMemoryTaskId").
std::string taskName(const InterfaceID& task);
std::optional<InterfaceID> taskByName(const std::string& name);

} // namespace Quorvane::Simulator
