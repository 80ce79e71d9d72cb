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

// The longest pause the replay makes for one recorded length or gap (a call, a run of repeated
// polls, the wait before a packet to the host): a replay reproduces the order and the answers of a
// run, not its long waits.
inline constexpr std::chrono::milliseconds MaxPause{2000};

// Why the host's packet is not the recorded one; empty when it is. `secret`: the packet is the
// key's, whose bytes no text shows, whatever form the trace gives them in.
std::string packetDifference(const DeviceTrace::RecordedPacket* recorded, std::uint8_t type, const Bytes& bytes,
                             bool secret);

using DeviceTrace::packetBytes;

// The bytes of a recorded packet; none when the trace holds only their length or digest.
Bytes packetBytes(const DeviceTrace::RecordedPacket& packet);

// Where a host's call goes: the library, the network's polls, a node, a task the host drives, or
// the device side of a task started with a receiver.
struct Target {
    enum Kind { Library, Network, Node, Task, DeviceSide } kind = Library;
    std::uint64_t value = 0; // the node handle or the task's object
};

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
};

// The calls one recorded thread made, in its order; a live host thread takes them over.
struct ThreadStream {
    std::vector<std::size_t> calls;
    std::size_t next = 0; // the first call not made yet
    bool bound = false;   // a live thread makes its calls
    bool done() const { return next == calls.size(); }
    // The run of repeated polls at the front was first answered then.
    std::optional<Clock::time_point> runStarted;
};

// The host's side of a task: its calls on the device side of a receiver task (made on whatever
// thread delivers to the host, so in the task's order alone), and the pace of all its calls.
struct TaskSide {
    std::deque<std::size_t> deviceSideCalls;
    std::size_t matched = 0; // the host's calls on the task so far
    // Pacing: when the host's previous call on the task ended, in the replay and in the trace.
    Clock::time_point lastEnd{};
    std::int64_t recordedLastEnd = -1;
};

class LiveThread;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(const ScenarioReplay& replay, DeviceTrace::Trace trace, const std::vector<ScenarioFailure>& failures);

    void startDeliveries();

    // Ends the deliveries and lets go of every host object; the outcome is final then.
    ReplayOutcome finish();

    // The host's call `slot` of `interface` on `target`: checks it against the next call of the
    // recorded thread this host thread makes the calls of (bound at the thread's first call to the
    // free recorded thread whose next call it is, earliest first) and gives that call, paced as
    // recorded. Throws for an injected failure, for a deviation and past the trace's end.
    // `onMatch` gets the matched call with the lock held, before any other thread's call can trade
    // places with this one.
    const Call& take(std::optional<Detail::Operation> operation, const std::string& interfaceName,
                     const std::string& slot, Target target, const std::function<std::string(const Call&)>& difference,
                     const std::function<void(const Call&)>& onMatch = {});

    // A host thread that made calls has ended: the rest of its recorded thread is free for the
    // next thread that goes on with it.
    void threadEnded(const LiveThread* thread);

  private:
    // Frees the rest of the thread's recorded thread; with the lock held.
    void unbind(const LiveThread* thread);

    // Threads that ended without saying so (their records outlive them) free their recorded
    // threads; with the lock held.
    void unbindEndedThreads();

  public:
    // Checks that the stream's call is what the host sent and names it otherwise.
    std::string describe(const Call& call) const;

    // The task the call started; gives the host's handle of it (the calls on it name the handle).
    // Called from take's onMatch, with the lock held: a trade that falls between the match and
    // the handle would leave the handle on the task the host's thread no longer goes on with.
    std::uint64_t newTask(const Call& startCall, NodeHandle node, const InterfaceID& task);

    void attachReceiver(std::uint64_t object, InterfacePtr<IDataReceiver> receiver);

    // Notes a packet the host sent on a task, as the device acts on it; called from take's onMatch,
    // with the lock held.
    void hostSent(std::uint64_t object, std::uint8_t type, const Bytes& bytes);

    // A cotask's batch from the device: a final firmware result of success makes the image the
    // device's.
    void deviceSent(std::uint64_t object, const std::vector<Packet>& packets);

    std::string packetNumber(std::uint64_t object);

    std::shared_ptr<Session> self();

  private:
    // Calls are told apart by node and task, not by network: a trace of a host that opened
    // several networks cannot be answered call by call; one that opened none has nothing to answer.
    void refuseOtherThanOneNetwork() const;

    // The host's call is the recorded one (interface, slot, node or task); empty when it is.
    static bool sameCall(const Call& call, const std::string& interfaceName, const std::string& slot, Target target);

    // The recorded calls the host did not make, by device; empty when it made them all.
    std::string unmadeCalls() const;

    std::string deviceOfCall(const Call& call) const;

    // The recorded task a handle of the host's stands for.
    std::uint64_t recorded(std::uint64_t handle) const;
    std::uint64_t newHandle(std::uint64_t recordedObject);

    struct Binding {
        std::uint64_t thread;
        std::size_t from; // the recorded thread's first call this live thread made
        // A search that traded places while going over its pass again, before it read again the
        // nodes only its list holds: the reads of that pass it has yet to make again, answered
        // as recorded (reads leave the device as it was) until it makes another call.
        std::deque<std::size_t> again{};
    };

    // Whether the call at `position` of another recorded thread's stream is the host's call on
    // `target`, the tasks of `pairs` taken in that thread's numbers.
    bool isCallAt(const ThreadStream& stream, std::size_t position, const std::map<std::uint64_t, std::uint64_t>& pairs,
                  const std::string& interfaceName, const std::string& slot, Target target,
                  const std::function<std::string(const Call&)>& difference) const;

    // The live thread that goes on with a recorded thread, and from where; none, from where the
    // recorded thread stands, when no live thread does.
    std::pair<const LiveThread*, Binding> goingOnWith(std::uint64_t recordedThread) const;

    // The threads trade places: this one goes on with `other` from `mineThere`, the other live
    // thread (if any) with ours from `theirsHere`, and the tasks of `pairs` trade recorded objects.
    void trade(const LiveThread* thread, Binding mine, std::uint64_t other, const LiveThread* otherLive, Binding theirs,
               std::size_t mineThere, std::size_t theirsHere, const std::map<std::uint64_t, std::uint64_t>& pairs);

    // Where a host thread's call is not the next of its recorded thread, another recorded thread
    // may be the one it goes on with: one that made the same calls with the same answers so far
    // (threads of the same code, such as the searches for a device, differ only once each finds
    // its own) and whose next call this is. The threads trade places, and the tasks they started
    // trade recorded objects. True when that was done.
    bool rebind(const LiveThread* thread, const std::string& interfaceName, const std::string& slot, Target target,
                const std::function<std::string(const Call&)>& difference);

    // The earliest call not made yet, of a recorded thread other than `except`, that is the host's
    // and not within a search pass: its thread and position.
    std::optional<std::pair<std::uint64_t, std::size_t>>
    laterCall(std::optional<std::uint64_t> except, const std::string& interfaceName, const std::string& slot,
              Target target, const std::function<std::string(const Call&)>& difference) const;

    // The calls from `from` on use only tasks they start: a thread may go on with them alone.
    bool selfContained(const std::vector<std::size_t>& calls, std::size_t from) const;

    // The call at `at` reads a node within a search pass: a node list came before it with nothing
    // but reads between. The thread that was given that list reads it on; another thread that
    // reads the same node (a worker beginning its work on that device) does not take the rest of
    // the pass from there, whether or not the searching thread got to that read yet (it pauses
    // between its node list and its reads, however long its host takes).
    bool withinPass(const std::vector<std::size_t>& calls, std::size_t at) const;

    // A read of `node` recorded before `seq` (on any recorded thread) is not made yet.
    bool readsBefore(NodeHandle node, std::uint64_t seq) const;

    // For a host thread's first call that no free recorded thread makes next: the rest of another
    // recorded thread from the earliest such call, as a recorded thread of its own.
    std::optional<std::uint64_t> takeOver(const std::string& interfaceName, const std::string& slot, Target target,
                                          const std::function<std::string(const Call&)>& difference);

    // The two runs of calls are the same calls with the same answers, the tasks they start and
    // use corresponding one to one (added to `pairs`, from `a`'s objects to `b`'s). With
    // `anyNodeList`, node lists may differ: a search that ended at its own device read the same
    // nodes whether or not the list went on to nodes that came later.
    bool sameRun(std::size_t aThread, std::size_t aFrom, std::size_t bThread, std::size_t bFrom, std::size_t length,
                 bool anyNodeList, std::map<std::uint64_t, std::uint64_t>& pairs) const;

    // One step of two runs: the same call with the same answer, the tasks corresponding as in
    // `pairs` (a task started here is added).
    bool sameStep(const Call& x, const Call& y, bool anyNodeList, std::map<std::uint64_t, std::uint64_t>& pairs) const;

    // Two search passes over node lists that differ at both ends, each bound from its node list
    // (`aFrom`, `bFrom`): where the thread of each goes on in the other's stream, when the reads of
    // the nodes both lists hold are the same calls with the same answers (their tasks added to
    // `pairs`, from `a`'s objects to `b`'s) and no read of a node that only one list holds would be
    // passed over never answered (one answered before its stream went back over the pass may be).
    struct PassPlaces {
        std::size_t aInB;
        std::size_t bInA;
    };
    std::optional<PassPlaces> passPlaces(const ThreadStream& a, std::size_t aFrom, const ThreadStream& b,
                                         std::size_t bFrom, std::map<std::uint64_t, std::uint64_t>& pairs) const;

    // A host thread that begins its search pass anew (the node list it was given ended before the
    // recorded thread's did) reads again what it has read: reads leave the device as it was, so
    // the recorded pass is answered again from its start. True when the thread's stream went back.
    bool repeatPass(ThreadStream& stream, std::size_t from, const std::string& interfaceName, const std::string& slot,
                    Target target, const std::function<std::string(const Call&)>& difference);

    // A search that reads only the nodes it has not read before, going over a pass again, passes
    // over the reads of its stream that were answered once already (by it, before its stream went
    // back, or by the thread it traded places with) to the read of a node it has not read yet.
    // True when the stream went on to that read.
    bool passOverAnswered(ThreadStream& stream, const std::function<bool(const Call&)>& matches);

    // A host thread that asks for the call after a run of repeated polls, not for the poll again,
    // goes on there: the rest of the run is passed over (a run is answered for at most as long as it
    // lasted, never owed).
    void leaveRunOfPolls(ThreadStream& stream, const std::function<bool(const Call&)>& matches);

    // The stream's next call moves to `place`, the calls it passes over counted as answered (a
    // call made again is counted again, one passed over back is counted back).
    void moveTo(ThreadStream& stream, std::size_t place);

    // A call that only reads: the node list and change count, a node's properties and tasks, and
    // the tasks that read identities and properties; a run of repeated polls is none.
    static bool onlyReads(const Call& call);
    // The same, a run of repeated polls of such a call included.
    static bool reads(const Call& call);

    // Throws the deviation that fails the host's call: one that failed every call, or one of the
    // call's device.
    void raiseFailure(std::optional<std::size_t> device) const;

    // A deviation fails this call, and fails its device (`device`) alone: the device's later calls
    // that are not the trace's fail with the same text, the others go on. One of no device (the
    // library's calls, the network's polls, the deliveries) fails every later call.
    [[noreturn]] void fail(std::string text, std::optional<std::size_t> device = std::nullopt);
    // The same, from where nothing throws.
    void failAll(std::string text);

    // The device the host's call goes to: by its node, or by the node the task was started on.
    std::optional<std::size_t> deviceOfTarget(Target target) const;
    // The recorded call is one of a device that failed.
    bool ofFailedDevice(const Call& call) const;
    // The streams this host thread may go on with pass over the calls of devices that failed, up to
    // the host's call (`matches`): the rest of a failed device's work is not owed, and its reads by
    // another device's search are answered as recorded.
    void passOverFailedDevices(const std::function<bool(const Call&)>& matches);
    // A task of a device that failed whose host receiver the replay still holds.
    std::optional<std::uint64_t> failedWithReceiver();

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
    InterfacePtr<IDataReceiver> makeDeviceSide(std::uint64_t object, const InterfaceID& task);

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

    std::map<std::uint64_t, ThreadStream> threads_; // by recorded thread
    std::map<const LiveThread*, Binding> bindings_;
    std::map<std::uint64_t, std::uint64_t> handles_; // the host's task handles: their recorded objects
    std::uint64_t nextHandle_ = 1;
    std::map<std::uint64_t, TaskSide> taskSides_;
    std::map<std::uint64_t, NodeHandle> nodeOfTask_; // as recorded
    std::map<std::uint64_t, Deliveries> deliveries_;
    std::map<std::uint64_t, TaskState> tasks_;
    std::vector<ReplayedDevice> devices_;
    std::string failure_; // the first deviation
    bool failedAll_ = false;
    std::map<std::size_t, std::string> failedDevices_; // each failed device's deviation
    // The calls before each stream's next, and the device side's calls made and deliveries made.
    std::size_t answered_ = 0;
    // By trace call: answered at least once. A pass gone over again, or a stream a thread traded
    // places into, may have such calls after its next.
    std::vector<bool> answeredOnce_;
    bool draining_ = false; // the host let go: what is due goes out at once
    bool stopping_ = false;
    std::thread deliverer_;
};

} // namespace Quorvane::Simulator::Replay
