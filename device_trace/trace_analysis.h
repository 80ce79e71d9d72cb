// What a trace tells about the devices of a run, read from its calls: which node handles were one
// device, each device's identity as far as the host read it, the steps it went through, and the
// first failure. The one reading of these for the replay, the scenario skeleton and the station's
// trace commands. Nothing here throws on a trace that the reader accepted.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/device_trace/trace.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::DeviceTrace {

using DeviceNetwork::NodeHandle;

// A device is the chain of its node handles. A node whose serial number (`serials`, as the host read
// it there) is a device's that is not present is that device's; a node whose serial number is new
// takes the place of a device that left before its serial number was read, or is a device of its
// own (one that arrived); a node without one takes the place of the device that left first, if one
// did. A serial number that two nodes present at once answer tells neither. Gives each node's
// device (0 to count - 1), numbered as they appeared.
std::map<NodeHandle, std::size_t> devicesOfNodes(const Trace& trace, std::size_t& count,
                                                 const std::map<NodeHandle, std::string>& serials = {});

// The bytes of a recorded packet; none when the trace holds only their length or digest.
Bytes packetBytes(const Json& packet);

// The identity of a device as the host read it on one node. Texts the trace does not show are
// empty; so are the generation and mode when nothing in the trace tells them.
struct DeviceIdentity {
    std::optional<int> generation; // a supported Generation7TaskId: 7; PropertyTaskId: 6; a serial task: 5
    std::string mode;              // "bootloader" where a firmware task is offered, "application" where the
                                   // bootloader entry is
    std::string serialNumber;
    std::string hardwareName;
    std::string hardwareVersion;
    std::string firmwareName;
    std::string firmwareVersion;
    std::string imageVersion;
    std::map<std::string, std::string> properties; // other string properties read
};

// What a device went through, one step for each run of its calls of one kind. Identity reads of
// another thread while the device is in a step of another kind are in no step.
enum class StepKind {
    Identity,      // identity and property reads, by every generation's means
    Bootloader,    // the enter-bootloader task
    Firmware,      // a firmware transfer task
    Flash,         // the write-memory task
    Key,           // the key-setting task (never more than its packets' count)
    PropertyWrite, // properties written (an image's files)
    Other,         // a task this reading does not know
};

// In words ("firmware transfer"), and as a JSON member's value ("firmware").
const char* stepName(StepKind kind) noexcept;
const char* stepId(StepKind kind) noexcept;

struct FlashRegion {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

struct Step {
    StepKind kind = StepKind::Other;
    std::size_t firstLine = 0;
    std::size_t lastLine = 0;
    std::int64_t start = 0; // microseconds since the trace began
    std::int64_t end = 0;   // of the step's last call
    std::size_t calls = 0;
    std::uint64_t thread = 0;      // the recording's thread that began it
    std::vector<NodeHandle> nodes; // the device's nodes the step's calls went to
    // Bootloader: the node that appeared next for the device, and when.
    std::optional<NodeHandle> backAs;
    std::int64_t backAt = 0;
    // Firmware, flash, key, properties: the packets and bytes the host sent (bytes by size where
    // a redacted trace holds no bytes).
    std::size_t packetsSent = 0;
    std::uint64_t bytesSent = 0;
    std::size_t packetsReceived = 0;
    // Firmware: the device's final status (1: the firmware was taken), when it sent one, and the
    // chunks it acknowledged before it: a failing status after none is a refusal, after some an
    // interruption (the device waits in its bootloader).
    std::optional<int> finalStatus;
    std::size_t chunksAccepted = 0;
    // Flash: the regions erased (none known in a redacted trace), the chunks written, and the
    // first status other than 0 the device answered with.
    std::vector<FlashRegion> regions;
    std::size_t chunks = 0;
    std::optional<std::uint32_t> refusedStatus;
    // Properties: how many were written.
    std::size_t properties = 0;
    std::string task; // Other: the task's name
};

struct TraceDevice {
    std::vector<NodeHandle> nodes; // in the order they appeared
    DeviceIdentity first;          // as read on its first node
    DeviceIdentity last;           // as read on its last node (the first node's again when it had one)
    std::vector<Step> steps;
    std::size_t calls = 0;
};

// The first failure of the run: the first call that failed and was not made again with success
// later (same interface, slot, device and task), nor made on a node missing from the next node list
// (a device that had left, which a search passes over), or the device refusing its firmware or a
// flash request, whichever comes first.
struct Failure {
    std::size_t call = 0; // index in Trace::calls
    std::optional<std::size_t> device;
    std::string text; // what failed, in words (never a key's bytes)
};

struct TraceAnalysis {
    std::vector<TraceDevice> devices;
    // Each node's device: the chain of devicesOfNodes by the serial numbers read on the nodes
    // (devices that restart together come back in any order, and others arrive meanwhile).
    std::map<NodeHandle, std::size_t> deviceOf;
    // Each call's step in its device's steps; none for calls of no device, and for another
    // thread's identity reads during a step of the device's own (a search for another device).
    std::vector<std::optional<std::size_t>> stepOfCall;
    // Whether a call of a device reads its identity or looks at it (its status, a task it offers).
    std::vector<bool> identityRead;
    std::optional<Failure> failure;
    std::size_t failedCalls = 0;  // calls with a result other than success
    std::size_t retriedCalls = 0; // of those, made again with success later
    std::int64_t duration = 0;    // microseconds, to the end of the last call
};

TraceAnalysis analyseTrace(const Trace& trace);

// The device of a call (by its node), none for calls of the library and the network's polls.
std::optional<std::size_t> deviceOfCall(const Call& call, const std::map<NodeHandle, std::size_t>& deviceOf);

} // namespace Quorvane::DeviceTrace
