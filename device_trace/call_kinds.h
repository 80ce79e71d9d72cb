// The closed vocabulary of a trace's calls: every interface and slot a recorder writes, the members
// each carries, and what each call is to those who read a trace back (a poll the recorder folds
// into runs, a call that leaves the device and the network as they were, one answered from the
// network's node list). The reader refuses what is not in it; the replay and the comparison ask
// it rather than keep lists of their own.
#pragma once

#include <string_view>
#include <vector>

namespace Quorvane::DeviceTrace {

enum class CallKind {
    OpenNetwork,
    LibraryQuery,
    GetChangeCount,
    GetNodes,
    GetNodeStatus,
    IsTaskSupported,
    StartTaskWithReceiver,
    StartTask,
    NodeGetStringProperty,
    StartPropertyTask,
    NetworkQuery,
    ReceivePackets,
    SendPacket,
    CotaskQuery,
    GetPropertyKey,
    GetStringProperty,
    SetStringProperty,
    GetBinaryProperty,
    SetBinaryProperty,
    DeleteProperty,
    EnableInternalProperties,
    PropertyQuery,
    HostPacket,   // the host's packet to the device side of a task started with a receiver
    DevicePacket, // the device's packet to the host's receiver
    SetPeer,
    Release,
    ReceiverQuery,
};

struct CallTraits {
    CallKind kind;
    const char* interfaceName;
    const char* slot;
    bool toHost; // made by the library on the host's objects
    // Asked again and again while a host waits; a run of identical answers is one line with
    // `repeats`.
    bool poll;
    // Leaves the device and the network as it found them: what it answers depends on the state the
    // device is in, not on how often or from where it is asked. Calls on a task are read-only when
    // the task is (isReadingTask).
    bool readOnly;
    // Answered from the network's node list: the change count and the nodes.
    bool listsNodes;
    std::vector<const char*> sent;     // members the call always carries
    std::vector<const char*> answered; // members it carries when it succeeded
};

// Every call a trace may hold, once.
const std::vector<CallTraits>& callVocabulary();

// The call's traits; none for a call outside the vocabulary.
const CallTraits* traitsOf(std::string_view interfaceName, std::string_view slot, bool toHost) noexcept;

// The tasks that only read what a device is (its serial number, hardware and software, its
// properties by a generation's means): started as often as a host looks, and leaving the device
// as it was.
bool isReadingTask(std::string_view task) noexcept;

} // namespace Quorvane::DeviceTrace
