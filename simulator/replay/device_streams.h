// A trace's calls by device, as a replay that matches per device reads them: what changes a device
// (its tasks other than the reading ones, their packets and replies, property writes, the bootloader
// entry, firmware, flash and key) is the device's ordered stream, owed call for call; what only reads
// (a node's status, properties and tasks, the reading tasks) is looked up by what was asked, and
// answered as the device was at its place in its stream, as often as a host asks.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_trace/trace.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Quorvane::Simulator::Replay {

using DeviceNetwork::NodeHandle;

class DeviceStreams {
  public:
    // `deviceOf` tells each node's device (DeviceTrace::analyseTrace), devices numbered 0 to
    // `devices` - 1. Calls of no device (the library's, the network's node lists) are in no stream.
    DeviceStreams(const DeviceTrace::Trace& trace, const std::map<NodeHandle, std::size_t>& deviceOf,
                  std::size_t devices);

    std::size_t devices() const noexcept { return streams_.size(); }
    // The device's changing calls (indices in the trace's calls), in their recorded order.
    const std::vector<std::size_t>& stream(std::size_t device) const { return streams_.at(device); }
    // The device whose stream holds the call; none for a read and for calls of no device.
    std::optional<std::size_t> streamOf(std::size_t call) const;

    // The recorded read that answers a host's read of `node` (slot, and the key or task it names)
    // for a device whose stream stands at `position` (the index of its next call in the trace's
    // calls): the last such read before it, or else the first after it; none when the trace never
    // made that read.
    std::optional<std::size_t> read(NodeHandle node, const std::string& slot, const std::string& argument,
                                    std::size_t position) const;

    // The recorded starts of the reading task `task` on `node` (indices in the trace's calls),
    // the one nearest before `position` first, then the others before it from the nearest back, then
    // those after it in order: the instances a host's start of that task may follow.
    std::vector<std::size_t> readingStarts(NodeHandle node, const std::string& task, std::size_t position) const;

    // The host's calls on a recorded task (by its object), in their recorded order; none for an
    // object that no call started.
    const std::vector<std::size_t>& taskCalls(std::uint64_t object) const;

  private:
    using ReadKey = std::tuple<NodeHandle, std::string, std::string>;
    static std::vector<std::size_t> nearest(const std::vector<std::size_t>& calls, std::size_t position);

    std::vector<std::vector<std::size_t>> streams_;
    std::map<std::size_t, std::size_t> streamOf_; // call: device
    std::map<ReadKey, std::vector<std::size_t>> reads_;
    std::map<ReadKey, std::vector<std::size_t>> readingStarts_; // the slot is "startTask"
    std::map<std::uint64_t, std::vector<std::size_t>> taskCalls_;
};

} // namespace Quorvane::Simulator::Replay
