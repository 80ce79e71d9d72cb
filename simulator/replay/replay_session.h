// The replay's matcher: the host's calls checked against a trace stream by stream, and the device's
// side of the trace delivered to the host's receivers, paced as recorded (replay_network.h tells
// the rules). The network objects of replay_network.cpp take their answers from it.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/device_network/network.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/simulator/detail/flash_writes.h>
#include <quorvane/simulator/detail/operations.h>
#include <quorvane/simulator/replay/replay_network.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Simulator::Replay {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceTrace::Call;
using DeviceTrace::Json;
using InterfaceContract::InterfaceID;
using InterfaceContract::InterfacePtr;

// Why the host's packet is not the recorded one; empty when it is.
std::string packetDifference(const Json& recorded, std::uint8_t type, const Bytes& bytes);

using DeviceTrace::devicesOfNodes;
using DeviceTrace::packetBytes;

struct TaskState {
    std::uint64_t object = 0;
    NodeHandle node = 0;
    InterfaceID task{};
    std::size_t device = 0;
    InterfacePtr<IDataReceiver> hostReceiver; // for a task started with a receiver
    std::uint32_t hostPackets = 0;            // packets the host sent so far
    // Write memory: requests the host sent, replies delivered, and the statuses that the faults
    // added on top put in place of recorded ones (by reply number).
    std::uint32_t requests = 0;
    std::uint32_t replies = 0;
    std::map<std::uint32_t, std::uint32_t> statusInstead;
    std::uint32_t erases = 0;
    std::uint32_t writes = 0;
    Detail::FlashWrites flash; // the write-memory region being filled
    Bytes firmware;
    std::vector<Packet> lastBatch; // a cotask's packets stay valid until the next call
};

struct Stream {
    std::deque<std::size_t> calls;
    std::size_t matched = 0; // calls the host made so far
    // Pacing: when the previous call of the stream ended, in the replay and in the trace.
    Clock::time_point lastEnd{};
    std::int64_t recordedLastEnd = -1;
    // The run of repeated polls at the front was first answered then.
    std::optional<Clock::time_point> runStarted;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(const ScenarioReplay& replay, const std::vector<ScenarioFailure>& failures);

    void startDeliveries();

    // Ends the deliveries and lets go of every host object; the outcome is final then.
    ReplayOutcome finish();

    // The host's call `slot` of `interface` on `stream`: checks it against the next call of the
    // stream and gives that call, paced as recorded. Throws for an injected failure, for a
    // deviation and past the trace's end.
    Call take(std::optional<Detail::Operation> operation, const std::string& interfaceName, const std::string& slot,
              const std::string& stream, const std::function<std::string(const Call&)>& difference,
              const std::function<void()>& onMatch = {});

    // Checks that the stream's call is what the host sent and names it otherwise.
    std::string describe(const Call& call) const;

    TaskState& newTask(const Call& startCall, NodeHandle node, const InterfaceID& task);

    void attachReceiver(std::uint64_t object, InterfacePtr<IDataReceiver> receiver);

    // Notes a packet the host sent on a task, as the device acts on it; called from take's onMatch,
    // with the lock held.
    void hostSent(std::uint64_t object, std::uint8_t type, const Bytes& bytes);

    // A cotask's batch from the device: a final firmware result of success makes the image the
    // device's.
    void deviceSent(std::uint64_t object, const std::vector<Packet>& packets);

    const std::vector<Packet>& lastBatch(std::uint64_t object);

    std::string packetNumber(std::uint64_t object);

    std::shared_ptr<Session> self();

  private:
    // Streams are told apart by node and task, not by network: a trace of a host that opened
    // several networks cannot be answered call by call.
    void refuseSeveralNetworks() const;

    void pop(Stream& stream);

    void raiseFailure() const;

    // The first deviation fails this call and every later one.
    [[noreturn]] void fail(std::string text);

    ReplayedDevice& deviceFor(const TaskState& task);

    // The device's packets to the host's receivers, in each task's order, paced as recorded.
    void deliver();

    // A task whose next call to the host is due: the replay holds the host's receiver (or the
    // call lets go of it) and the host made the calls that started before it.
    std::optional<std::uint64_t> deliverable();

    // A task started with a receiver whose calls to the host run out before the library let go of
    // the receiver: a trace cut short. The host's receiver is let go, so a host waiting for the
    // device learns that the task is over, and its next call fails.
    std::optional<std::uint64_t> endedWithinTask();

    // The recorded status of the device's reply to the task's `index`-th request (0 when the trace
    // has no such reply: the device acted on it and the recording ended).
    std::uint32_t recordedStatus(std::uint64_t object, std::uint32_t index) const;

    // A write-memory request as the device acts on it when it arrives: the faults added on top
    // change its reply's status, and an accepted erase or write changes the device's flash.
    void applyWriteMemoryRequest(TaskState& task, std::uint8_t type, const Bytes& request);

  public:
    // Defined with the objects below.
    InterfacePtr<IDataReceiver> makeDeviceSide(std::uint64_t object);

    Detail::OperationBoard board_;

  private:
    const std::string origin_;
    const DeviceTrace::Trace trace_;
    const bool recordedTiming_;
    const Faults faults_;
    std::map<NodeHandle, std::size_t> deviceOf_;

    std::mutex mutex_;
    std::condition_variable changed_;
    struct Delivery {
        std::size_t call;
        std::size_t hostCallsBefore; // the host's calls on the task that started before it
    };
    struct Deliveries {
        std::deque<Delivery> entries;
        std::vector<std::size_t> replies; // the packets among them, in order
        bool delivering = false;
    };

    std::map<std::string, Stream> streams_;
    std::map<std::uint64_t, Deliveries> deliveries_;
    std::map<std::uint64_t, TaskState> tasks_;
    std::vector<ReplayedDevice> devices_;
    std::string failure_;
    std::size_t answered_ = 0;
    bool stopping_ = false;
    std::thread deliverer_;
};

} // namespace Quorvane::Simulator::Replay
