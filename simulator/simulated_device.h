// Inspection handle of one simulated device. Every accessor takes a consistent snapshot under
// the network's lock, so tests may call them from any thread, also after the network stopped.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/simulator/device_config.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Simulator {

namespace Detail {
class Bus;
}

using DeviceNetwork::NodeHandle;
using InterfaceContract::InterfaceID;

// One packet of a task: its type byte and payload.
struct Packet {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;

    friend bool operator==(const Packet&, const Packet&) = default;
};

// A packet the host sent to a device task.
struct RecordedPacket {
    InterfaceID task{};
    NodeHandle node = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
};

// A packet the device delivered to the host. For a task started with a receiver, `hostResult`
// holds what the host's receivePacket returned.
struct DeliveredPacket {
    InterfaceID task{};
    NodeHandle node = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> hostResult;
};

class SimulatedDevice {
  public:
    SimulatedDevice(std::shared_ptr<Detail::Bus> bus, std::uint32_t id);

    // Stable for the device's whole life, unlike its node handle.
    std::uint32_t id() const noexcept { return id_; }

    // The current node handle; 0 while the device is not on the network.
    NodeHandle node() const;
    bool present() const;
    DeviceMode mode() const;
    Generation generation() const;
    // The identity it currently reports (firmware fields change with accepted firmware).
    DeviceConfig config() const;
    std::string serialNumber() const;
    std::string firmwareName() const;
    std::string firmwareVersion() const;

    // Flash written through the write-memory task (0xFF where never written).
    std::vector<std::uint8_t> flash() const;
    // The last firmware image accepted, exactly its declared length; empty before any.
    std::vector<std::uint8_t> firmware() const;
    // The property store (generations 6 and 7), identity keys excluded.
    std::map<std::string, std::vector<std::uint8_t>> properties() const;
    bool keyWasSet() const;
    std::array<std::uint8_t, 32> key() const; // for tests only; never reported anywhere

    // Packets the host sent, in order; for one task, or for all tasks.
    std::vector<RecordedPacket> hostPackets(const InterfaceID& task) const;
    std::vector<RecordedPacket> hostPackets() const;
    // Packets the device handed to the host, in order (for cotasks: when put in the task's queue).
    std::vector<DeliveredPacket> devicePackets(const InterfaceID& task) const;
    std::vector<DeliveredPacket> devicePackets() const;
    // Request/reply exchanges per task or operation name (for example "WriteMemoryTaskId",
    // "nodeGetStringProperty").
    std::map<std::string, std::uint64_t> exchangeCounts() const;
    // How often the device left and came back on its own (bootloader entry, new firmware).
    std::uint32_t restartCount() const;
    // How often a task with this identifier was started on the device.
    std::uint32_t taskStarts(const InterfaceID& task) const;
    // How often the host released the task object of a task with this identifier.
    std::uint32_t taskReleases(const InterfaceID& task) const;
    // How often the host called receivePackets on tasks with this identifier.
    std::uint32_t receiveCalls(const InterfaceID& task) const;

    Faults faults() const;
    // Changes the faults from now on; Faults::busyPolls is read at plug() only (use reportBusyFor).
    void setFaults(const Faults& faults);

    // The next `polls` calls of getNodeStatus on this device answer 1 (a task runs), whatever
    // runs; later calls answer the real state again. Replaces a count still left.
    void reportBusyFor(std::uint32_t polls);

    // Blocks until the device is present (in `mode`, when given) or `timeout` passed; returns
    // whether it is. For tests that follow a restart; returns at once when already so.
    bool waitUntilPresent(std::chrono::milliseconds timeout, std::optional<DeviceMode> mode = std::nullopt) const;
    // Blocks until the device has gone or `timeout` passed; returns whether it is gone.
    bool waitUntilGone(std::chrono::milliseconds timeout) const;

  private:
    std::shared_ptr<Detail::Bus> bus_;
    std::uint32_t id_;
};

} // namespace Quorvane::Simulator
