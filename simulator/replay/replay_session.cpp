#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_trace/call_kinds.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/simulator/replay/replay_session.h>

#include <algorithm>
#include <set>

#if defined(_WIN32)
// The few system calls that tell whether a thread has ended, declared here: the system's header
// would bring its macros into every file compiled in one unit with this one.
extern "C" {
__declspec(dllimport) void* __stdcall GetCurrentProcess();
__declspec(dllimport) void* __stdcall GetCurrentThread();
__declspec(dllimport) int __stdcall DuplicateHandle(void* sourceProcess, void* source, void* targetProcess,
                                                    void** target, unsigned long access, int inherit,
                                                    unsigned long options);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
}
#endif

namespace Quorvane::Simulator::Replay {

using namespace InterfaceContract;
using namespace DeviceNetwork::TaskIds;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::Interop::IConnection;
using LittleEndian::readU32;
using LittleEndian::writeU32;

namespace {

constexpr std::size_t UnmadeListed = 8; // devices listed with the calls the host did not make

template <class Duration>
Clock::duration capped(Duration recorded) {
    return std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(recorded), MaxPause);
}

// `from` must not exceed the size, or end - from would wrap. For 100 bytes and from 12 it shows
// bytes 12 to 43 and adds the dots, as more follow.
std::string hexWindow(const Bytes& bytes, std::size_t from) {
    constexpr std::size_t Shown = 32;
    const std::size_t end = std::min(bytes.size(), from + Shown);
    std::string text = Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + from, end - from));
    return text + (end < bytes.size() ? "..." : "");
}

} // namespace

// Why the host's packet is not the recorded one; empty when it is.
std::string packetDifference(const DeviceTrace::RecordedPacket* recorded, std::uint8_t type, const Bytes& bytes,
                             bool secret) {
    if (recorded == nullptr) {
        return "the trace has no packet here";
    }
    if (recorded->type != type) {
        return "packet type " + std::to_string(type) + " where the trace has " + std::to_string(recorded->type);
    }
    if (secret) {
        // The key: its bytes are compared when the trace has them, and never shown.
        if (recorded->size != bytes.size()) {
            return "a key of " + std::to_string(bytes.size()) + " bytes where the trace has " +
                   std::to_string(recorded->size);
        }
        return recorded->bytes && *recorded->bytes != bytes ? "the key differs from the recorded one" : "";
    }
    if (recorded->bytes) {
        const Bytes& expected = *recorded->bytes;
        if (expected == bytes) {
            return "";
        }
        const auto mismatch = std::mismatch(expected.begin(), expected.end(), bytes.begin(), bytes.end());
        const std::size_t offset = static_cast<std::size_t>(mismatch.first - expected.begin());
        const std::size_t from = offset >= 8 ? offset - 8 : 0;
        return "bytes differ at offset " + std::to_string(offset) + " (" + std::to_string(bytes.size()) +
               " bytes sent, " + std::to_string(expected.size()) + " recorded); from offset " + std::to_string(from) +
               ": expected " + hexWindow(expected, std::min(from, expected.size())) + ", actual " +
               hexWindow(bytes, std::min(from, bytes.size()));
    }
    if (recorded->size != bytes.size()) {
        return std::to_string(bytes.size()) + " bytes where the trace has " + std::to_string(recorded->size);
    }
    if (recorded->sha256) {
        const std::string actual = Digest::sha256Hex(bytes);
        if (actual != *recorded->sha256) {
            return "bytes differ from the recorded ones (the trace holds their SHA-256 only): expected digest " +
                   *recorded->sha256 + ", actual " + actual;
        }
    }
    return "";
}

Bytes packetBytes(const DeviceTrace::RecordedPacket& packet) { return packet.bytes.value_or(Bytes{}); }

// A host thread as the replay knows it: the sessions it made calls in are told when it ends.
class LiveThread {
  public:
#if defined(_WIN32)
    // The thread's own handle, which tells whether it has ended.
    LiveThread() {
        constexpr unsigned long Synchronize = 0x00100000; // the right to wait on it
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle_, Synchronize, 0, 0);
    }
    bool ended() const { return handle_ != nullptr && WaitForSingleObject(handle_, 0) == 0; } // signalled
#else
    LiveThread() = default;
    // Ended threads say so themselves (below).
    bool ended() const { return false; }
#endif
    LiveThread(const LiveThread&) = delete;
    LiveThread& operator=(const LiveThread&) = delete;
    ~LiveThread() {
        for (const auto& [session, weak] : sessions_) {
            if (const auto alive = weak.lock()) {
                alive->threadEnded(this);
            }
        }
    }

    void joined(Session* session, std::weak_ptr<Session> weak) {
        if (std::none_of(sessions_.begin(), sessions_.end(),
                         [&](const auto& entry) { return entry.first == session; })) {
            sessions_.emplace_back(session, std::move(weak));
        }
    }

  private:
    std::vector<std::pair<Session*, std::weak_ptr<Session>>> sessions_;
#if defined(_WIN32)
    void* handle_ = nullptr;
#endif
};

namespace {
#if defined(_WIN32)
// A thread-local object's destructor in a library loaded by name runs at the thread's end even
// after the host let the library go, and at the process's exit it crashes or hangs there. On
// Windows each host thread's record therefore lives as long as the process (its address is never
// another thread's), and a thread's end is seen by its handle when a new thread makes its first
// call.
LiveThread& currentThread() {
    thread_local LiveThread* const thread = new LiveThread;
    return *thread;
}
#else
LiveThread& currentThread() {
    thread_local LiveThread thread;
    return thread;
}
#endif
} // namespace

Session::Session(const ScenarioReplay& replay, DeviceTrace::Trace trace, const std::vector<ScenarioFailure>& failures)
    : origin_(replay.trace.string()), trace_(std::move(trace)), recordedTiming_(replay.recordedTiming),
      faults_(replay.faults) {
    const Faults none;
    if (faults_.unplugAtWriteChunk || faults_.nakAtFirmwareChunk || faults_.failAtFirmwareChunk ||
        faults_.unplugAtFirmwareChunk || faults_.refuseKey || faults_.staysGoneAfterBootloaderEntry ||
        faults_.staysGoneAfterFirmware || faults_.busyPolls != none.busyPolls) {
        throw ScenarioError("Scenario file: replay.faults: a replay adds only refuseEraseAt and refuseWriteAt "
                            "(with eraseStatus, writeStatus)");
    }
    for (const ScenarioFailure& failure : failures) {
        if (const auto operation = Detail::operationByName(failure.operation)) {
            board_.install(*operation, failure.code, failure.message, failure.times, failure.afterCalls);
        }
    }
    refuseOtherThanOneNetwork();
    // Devices that restart together come back in any order: the reading that tells them apart by
    // the serial numbers the host read on their new nodes.
    const DeviceTrace::TraceAnalysis analysis = DeviceTrace::analyseTrace(trace_);
    deviceOf_ = analysis.deviceOf;
    answeredOnce_.assign(trace_.calls.size(), false);
    devices_.resize(analysis.devices.size());
    for (const auto& [node, device] : deviceOf_) {
        devices_[device].nodes.push_back(node);
    }
    // The host's calls on each task, for the order of the packets to the host below.
    std::map<std::uint64_t, std::vector<std::int64_t>> hostCallStarts;
    for (std::size_t i = 0; i < trace_.calls.size(); ++i) {
        const Call& call = trace_.calls[i];
        if (call.created && call.node) {
            nodeOfTask_[*call.created] = *call.node;
        }
        if (call.toHost || call.slot == "queryInterface") {
            // A queryInterface line is a note only: the host asked for something the recorder did
            // not know.
            continue;
        }
        if (call.interfaceName == "IDataReceiver") {
            taskSides_[call.object].deviceSideCalls.push_back(i);
        } else {
            threads_[call.thread].calls.push_back(i);
        }
        if (call.interfaceName != "INetwork" && call.interfaceName != "ILibrary") {
            hostCallStarts[call.object].push_back(call.t);
        }
    }
    for (std::size_t i = 0; i < trace_.calls.size(); ++i) {
        const Call& call = trace_.calls[i];
        if (!call.toHost) {
            continue;
        }
        // The library's calls on a host receiver go in their own order, each once the host's
        // calls on that task that started before it have been made (lines are in the order
        // the calls ended, which two threads may finish in either order).
        const auto& starts = hostCallStarts[call.object];
        const std::size_t before = static_cast<std::size_t>(
            std::count_if(starts.begin(), starts.end(), [&](std::int64_t t) { return t < call.t; }));
        deliveries_[call.object].entries.push_back(Delivery{i, before});
        if (call.slot == "receivePacket") {
            deliveries_[call.object].replies.push_back(i);
        }
    }
}

void Session::startDeliveries() {
    deliverer_ = std::thread([self = shared_from_this()] {
        try {
            self->deliver();
        } catch (const std::exception& error) {
            // The host's next call fails with it: a delivery that cannot be made is a deviation.
            std::lock_guard lock(self->mutex_);
            self->failAll("Replay of " + self->origin_ + ": " + error.what());
        }
    });
}

ReplayOutcome Session::finish() {
    {
        std::unique_lock lock(mutex_);
        // What is due goes out before the end, unpaced: the host's last call on a task may be the
        // last thing it did before it let go of the network, and the library then let go of the
        // host's receiver (a release recorded as the host's), which the deliverer may not have
        // had the time to make yet.
        draining_ = true;
        changed_.notify_all();
        if (deliverer_.joinable() && deliverer_.get_id() != std::this_thread::get_id()) {
            changed_.wait(lock, [&] {
                return failedAll_ || (!deliverable() && !failedWithReceiver() &&
                                      std::none_of(deliveries_.begin(), deliveries_.end(),
                                                   [](const auto& entry) { return entry.second.delivering; }));
            });
        }
        stopping_ = true;
    }
    changed_.notify_all();
    if (deliverer_.joinable()) {
        deliverer_.join();
    }
    std::vector<InterfacePtr<IDataReceiver>> receivers;
    ReplayOutcome outcome;
    {
        std::lock_guard lock(mutex_);
        for (auto& [object, task] : tasks_) {
            receivers.push_back(std::move(task.hostReceiver));
        }
        if (failure_.empty()) {
            failure_ = unmadeCalls();
        }
        outcome.trace = origin_;
        outcome.calls = trace_.calls.size();
        outcome.answered = answered_;
        outcome.deviation = failure_;
        outcome.devices = devices_;
    }
    receivers.clear(); // host code runs here, with the lock released
    return outcome;
}

bool Session::sameCall(const Call& call, const std::string& interfaceName, const std::string& slot, Target target) {
    if (call.interfaceName != interfaceName || call.slot != slot) {
        return false;
    }
    switch (target.kind) {
    case Target::Node:
        return call.node == target.value;
    case Target::Task:
    case Target::DeviceSide:
        return call.object == target.value;
    case Target::Library:
    case Target::Network:
        break;
    }
    return true;
}

const Call& Session::take(std::optional<Detail::Operation> operation, const std::string& interfaceName,
                          const std::string& slot, Target asked,
                          const std::function<std::string(const Call&)>& difference,
                          const std::function<void(const Call&)>& onMatch) {
    if (operation) {
        board_.enter(*operation);
    }
    const auto start = Clock::now();
    const Call* found = nullptr;
    const std::string called = interfaceName + "." + slot;
    const bool onTask = asked.kind == Target::Task || asked.kind == Target::DeviceSide;
    std::uint64_t object = 0; // the recorded task
    {
        std::unique_lock lock(mutex_);
        const std::optional<std::size_t> device = deviceOfTarget(asked);
        raiseFailure(std::nullopt);
        // The host names its tasks by the handles it was given; a rebinding may change what they stand for.
        const auto target = [&] {
            Target recordedTarget = asked;
            if (onTask) {
                recordedTarget.value = object = recorded(asked.value);
            }
            return recordedTarget;
        };
        const auto pastTheEnd = [&](const std::string& where) {
            const std::uint64_t last = trace_.calls.empty() ? 0 : trace_.calls.back().seq;
            fail("Replay of " + origin_ + ": " + called + " on " + where +
                     " goes past the end of the trace (its last call is sequence " + std::to_string(last) + ")",
                 device);
        };
        const auto hostCall = [&] {
            return called + (asked.kind == Target::Node ? " on node " + std::to_string(asked.value) : std::string());
        };
        const auto check = [&](const Call& call) {
            if (!sameCall(call, interfaceName, slot, target())) {
                fail(describe(call) + ": the host called " + hostCall() + " instead", device);
            }
            if (const std::string problem = difference(call); !problem.empty()) {
                fail(describe(call) + ": " + problem, device);
            }
        };
        const auto matches = [&](const Call& call) {
            return sameCall(call, interfaceName, slot, target()) && difference(call).empty();
        };
        passOverFailedDevices(matches);
        if (asked.kind == Target::DeviceSide) {
            TaskSide& side = taskSides_[target().value];
            if (side.deviceSideCalls.empty()) {
                pastTheEnd("task " + std::to_string(object));
            }
            found = &trace_.calls[side.deviceSideCalls.front()];
            check(*found);
            side.deviceSideCalls.pop_front();
            ++answered_;
        } else {
            auto bound = bindings_.find(&currentThread());
            if (bound == bindings_.end()) {
                unbindEndedThreads();
                // The thread's first call: it goes on with the free recorded thread whose next call
                // this is, the one whose call came first.
                const ThreadStream* firstFree = nullptr;
                const ThreadStream* sameSlot = nullptr;
                std::optional<std::uint64_t> chosen;
                for (auto& entry : threads_) {
                    const std::uint64_t thread = entry.first;
                    const ThreadStream& stream = entry.second;
                    if (stream.bound || stream.done()) {
                        continue;
                    }
                    const Call& next = trace_.calls[stream.calls[stream.next]];
                    const auto earlier = [&](const ThreadStream* other) {
                        return other == nullptr || stream.calls[stream.next] < other->calls[other->next];
                    };
                    if (earlier(firstFree)) {
                        firstFree = &stream;
                    }
                    if (!sameCall(next, interfaceName, slot, target())) {
                        continue;
                    }
                    if (earlier(sameSlot)) {
                        sameSlot = &stream;
                    }
                    if (difference(next).empty() && (!chosen || earlier(&threads_[*chosen]))) {
                        chosen = thread;
                    }
                }
                if (!chosen) {
                    chosen = takeOver(interfaceName, slot, target(), difference);
                }
                if (!chosen) {
                    if (firstFree == nullptr) {
                        pastTheEnd(asked.kind == Target::Node   ? "node " + std::to_string(asked.value)
                                   : asked.kind == Target::Task ? "task " + std::to_string(object)
                                                                : std::string("a thread of its own"));
                    }
                    const ThreadStream* shown = sameSlot != nullptr ? sameSlot : firstFree;
                    check(trace_.calls[shown->calls[shown->next]]);
                }
                ThreadStream& stream = threads_[*chosen];
                bound = bindings_.emplace(&currentThread(), Binding{*chosen, stream.next}).first;
                stream.bound = true;
                currentThread().joined(this, weak_from_this());
            }
            ThreadStream* stream = &threads_[bound->second.thread];
            // A read made again of a pass this thread left in a trade: answered as recorded, the
            // streams untouched.
            std::deque<std::size_t>& again = bound->second.again;
            if (!again.empty() && !matches(trace_.calls[again.front()])) {
                again.clear();
            }
            if (!again.empty()) {
                found = &trace_.calls[again.front()];
                again.pop_front();
            }
            if (found == nullptr) {
                leaveRunOfPolls(*stream, matches);
            }
            if (found == nullptr && (stream->done() || !matches(trace_.calls[stream->calls[stream->next]])) &&
                !passOverAnswered(*stream, matches) &&
                !repeatPass(*stream, bound->second.from, interfaceName, slot, target(), difference)) {
                if (rebind(&currentThread(), interfaceName, slot, target(), difference)) {
                    stream = &threads_[bindings_.at(&currentThread()).thread];
                } else if (stream->done()) {
                    pastTheEnd("thread " + std::to_string(bound->second.thread) + " of the trace");
                }
            }
            if (found != nullptr) {
                check(*found);
            } else {
                found = &trace_.calls[stream->calls[stream->next]];
                check(*found);
                if (found->repeats != 0) {
                    // A run of identical polls: answered for as long as it lasted when recorded.
                    if (!stream->runStarted) {
                        stream->runStarted = start;
                    }
                    if (!recordedTiming_ ||
                        start - *stream->runStarted >= capped(std::chrono::microseconds(found->us))) {
                        stream->runStarted.reset();
                        answeredOnce_[stream->calls[stream->next]] = true;
                        moveTo(*stream, stream->next + 1);
                    }
                } else {
                    answeredOnce_[stream->calls[stream->next]] = true;
                    moveTo(*stream, stream->next + 1);
                }
            }
        }
        if (onTask) {
            TaskSide& side = taskSides_[object];
            ++side.matched;
            side.recordedLastEnd = found->t + found->us;
        }
        if (onMatch) {
            // Before any reply to it can go out, and before another thread can trade places.
            onMatch(*found);
        }
    }
    changed_.notify_all();
    if (found->interfaceName == "INetwork" && found->slot == "startTask" && found->task == "EnterBootloaderTaskId" &&
        found->node && found->result == ExceptionCodes::Success) {
        // The device leaves its node here. The recorded reads of that node that came before it
        // on other threads (a search whose node list still held it) are made first, at most
        // MaxPause: a host whose threads run at their own pace would otherwise go on with this
        // device (its firmware, whose search begins with a node list) while the other search has
        // not yet listed the nodes, and the earlier of the two recorded lists, which still holds
        // the node this device has left, would be the one its search is given.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, MaxPause, [&] { return !failure_.empty() || !readsBefore(*found->node, found->seq); });
    }
    if (recordedTiming_ && found->repeats == 0) {
        std::this_thread::sleep_until(start + capped(std::chrono::microseconds(found->us)));
    }
    if (onTask) {
        std::lock_guard lock(mutex_);
        taskSides_[object].lastEnd = Clock::now();
    }
    if (found->result != ExceptionCodes::Success) {
        throw Exception(found->result, found->error);
    }
    return *found;
}

std::uint64_t Session::recorded(std::uint64_t handle) const {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? handle : found->second;
}

std::uint64_t Session::newHandle(std::uint64_t recordedObject) {
    handles_[nextHandle_] = recordedObject;
    return nextHandle_++;
}

bool Session::sameRun(std::size_t aThread, std::size_t aFrom, std::size_t bThread, std::size_t bFrom,
                      std::size_t length, bool anyNodeList, std::map<std::uint64_t, std::uint64_t>& pairs) const {
    const ThreadStream& a = threads_.at(aThread);
    const ThreadStream& b = threads_.at(bThread);
    if (aFrom + length > a.calls.size() || bFrom + length > b.calls.size()) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (!sameStep(trace_.calls[a.calls[aFrom + i]], trace_.calls[b.calls[bFrom + i]], anyNodeList, pairs)) {
            return false;
        }
    }
    return true;
}

bool Session::sameStep(const Call& x, const Call& y, bool anyNodeList,
                       std::map<std::uint64_t, std::uint64_t>& pairs) const {
    const bool same = x.interfaceName == y.interfaceName && x.slot == y.slot && x.node == y.node && x.task == y.task &&
                      x.result == y.result && x.error == y.error && x.count == y.count &&
                      (x.nodes == y.nodes || (anyNodeList && x.slot == "getNodes")) && x.status == y.status &&
                      x.supported == y.supported && x.accepted == y.accepted && x.index == y.index && x.key == y.key &&
                      x.value == y.value && x.packet == y.packet && x.packets == y.packets && x.filters == y.filters &&
                      x.created.has_value() == y.created.has_value();
    if (!same) {
        return false;
    }
    if (x.interfaceName != "INetwork" && x.interfaceName != "ILibrary") {
        const auto pair = pairs.find(x.object);
        if (pair == pairs.end() || pair->second != y.object) {
            return false;
        }
    }
    if (x.created) {
        // Only tasks the host drives call by call trade places; a receiver's deliveries do not.
        if (deliveries_.count(*x.created) != 0 || deliveries_.count(*y.created) != 0 ||
            !pairs.emplace(*x.created, *y.created).second) {
            return false;
        }
    }
    return true;
}

std::optional<Session::PassPlaces> Session::passPlaces(const ThreadStream& a, std::size_t aFrom, const ThreadStream& b,
                                                       std::size_t bFrom,
                                                       std::map<std::uint64_t, std::uint64_t>& pairs) const {
    if (aFrom >= a.calls.size() || bFrom >= b.calls.size()) {
        return std::nullopt;
    }
    const Call& aList = trace_.calls[a.calls[aFrom]];
    const Call& bList = trace_.calls[b.calls[bFrom]];
    const auto listsNodes = [](const Call& call) {
        return call.interfaceName == "INetwork" && (call.slot == "getNodes" || call.slot == "getChangeCount");
    };
    if (aList.interfaceName != "INetwork" || aList.slot != "getNodes" || bList.interfaceName != "INetwork" ||
        bList.slot != "getNodes" || aList.nodes == bList.nodes || aList.result != bList.result) {
        return std::nullopt;
    }
    // A pass's reads: those of the nodes both lists hold, and those of nodes only its own list
    // holds, by position in its stream; the thread it is bound to is within it.
    struct Pass {
        std::vector<std::size_t> common;
        std::vector<std::size_t> own;
    };
    const auto passOf = [&](const ThreadStream& stream, std::size_t from,
                            const std::vector<std::uint32_t>& other) -> std::optional<Pass> {
        Pass pass;
        std::size_t k = from + 1;
        for (; k < stream.calls.size(); ++k) {
            const Call& call = trace_.calls[stream.calls[k]];
            if (!reads(call) || !call.node || listsNodes(call)) {
                break;
            }
            (std::find(other.begin(), other.end(), *call.node) != other.end() ? pass.common : pass.own).push_back(k);
        }
        if (stream.next > k) {
            return std::nullopt;
        }
        return pass;
    };
    const auto aPass = passOf(a, aFrom, bList.nodes);
    const auto bPass = passOf(b, bFrom, aList.nodes);
    if (!aPass || !bPass) {
        return std::nullopt;
    }
    const auto madeOf = [](const ThreadStream& stream, const std::vector<std::size_t>& common) {
        return static_cast<std::size_t>(
            std::count_if(common.begin(), common.end(), [&](std::size_t k) { return k < stream.next; }));
    };
    const std::size_t aMade = madeOf(a, aPass->common);
    const std::size_t bMade = madeOf(b, bPass->common);
    const std::size_t compared = std::max(aMade, bMade);
    if (compared > aPass->common.size() || compared > bPass->common.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < compared; ++i) {
        if (!sameStep(trace_.calls[a.calls[aPass->common[i]]], trace_.calls[b.calls[bPass->common[i]]], true, pairs)) {
            return std::nullopt;
        }
    }
    // Where a thread goes on in the other's stream: after as many common reads as it made, and
    // past the reads of nodes only that list holds that its thread made. A read of such a node
    // that was never answered may not be passed over; one answered before the other thread went
    // over its pass again may (a search that reads only nodes it has not read does not read it
    // again).
    const auto placeIn = [&](const ThreadStream& stream, std::size_t from, const Pass& pass,
                             std::size_t count) -> std::optional<std::size_t> {
        std::size_t place = count == 0 ? from + 1 : pass.common[count - 1] + 1;
        while (place < stream.next && std::find(pass.own.begin(), pass.own.end(), place) != pass.own.end()) {
            ++place;
        }
        if (std::any_of(pass.own.begin(), pass.own.end(), [&](std::size_t k) {
                return k >= stream.next && k < place && !answeredOnce_[stream.calls[k]];
            })) {
            return std::nullopt;
        }
        return place;
    };
    const auto aInB = placeIn(b, bFrom, *bPass, aMade);
    const auto bInA = placeIn(a, aFrom, *aPass, bMade);
    if (!aInB || !bInA) {
        return std::nullopt;
    }
    return PassPlaces{*aInB, *bInA};
}

std::pair<const LiveThread*, Session::Binding> Session::goingOnWith(std::uint64_t recordedThread) const {
    std::pair<const LiveThread*, Binding> found{nullptr, Binding{recordedThread, threads_.at(recordedThread).next}};
    for (const auto& [live, binding] : bindings_) {
        if (binding.thread == recordedThread) {
            found = {live, binding};
        }
    }
    return found;
}

bool Session::isCallAt(const ThreadStream& stream, std::size_t position,
                       const std::map<std::uint64_t, std::uint64_t>& pairs, const std::string& interfaceName,
                       const std::string& slot, Target target,
                       const std::function<std::string(const Call&)>& difference) const {
    // The host's call, with the tasks of the run in the other stream's numbers.
    if (target.kind == Target::Task) {
        const auto pair = pairs.find(target.value);
        if (pair == pairs.end()) {
            return false;
        }
        target.value = pair->second;
    }
    const Call& next = trace_.calls[stream.calls[position]];
    return sameCall(next, interfaceName, slot, target) && difference(next).empty();
}

bool Session::rebind(const LiveThread* thread, const std::string& interfaceName, const std::string& slot, Target target,
                     const std::function<std::string(const Call&)>& difference) {
    const Binding mine = bindings_.at(thread);
    const std::size_t made = threads_[mine.thread].next - mine.from;
    for (const bool anyNodeList : {false, true}) {
        for (auto& [other, stream] : threads_) {
            if (other == mine.thread) {
                continue;
            }
            // Another live thread that goes on with `other`, and how far.
            const auto [otherLive, theirs] = goingOnWith(other);
            const std::size_t theirsMade = stream.next - theirs.from;
            std::map<std::uint64_t, std::uint64_t> pairs;
            const std::size_t common = std::max(made, theirsMade);
            if (theirs.from + made >= stream.calls.size() ||
                !sameRun(mine.thread, mine.from, other, theirs.from, common, anyNodeList, pairs)) {
                continue;
            }
            if (!isCallAt(stream, theirs.from + made, pairs, interfaceName, slot, target, difference)) {
                continue;
            }
            trade(thread, mine, other, otherLive, theirs, theirs.from + made, mine.from + theirsMade, pairs);
            return true;
        }
    }
    // Two searches that began at once, each bound to the other's recorded pass, whose node lists
    // differ at both ends (a node left and another came between the two recorded passes): each
    // read the nodes of its own list, and the nodes both lists hold answer alike. Each goes on in
    // the other's stream after as many of those reads as it made; the reads of a node that only
    // one list holds were made by the thread given that list.
    for (auto& [other, stream] : threads_) {
        if (other == mine.thread) {
            continue;
        }
        const auto [otherLive, theirs] = goingOnWith(other);
        ThreadStream& ours = threads_[mine.thread];
        std::map<std::uint64_t, std::uint64_t> pairs;
        const auto places = passPlaces(ours, mine.from, stream, theirs.from, pairs);
        if (!places || places->aInB >= stream.calls.size()) {
            continue;
        }
        if (!isCallAt(stream, places->aInB, pairs, interfaceName, slot, target, difference)) {
            continue;
        }
        // The other search, going over its pass again, has yet to read again what this thread
        // passes over in its stream; a search that reads every node again reads those first.
        std::deque<std::size_t> again;
        if (otherLive != nullptr && places->aInB > stream.next &&
            std::any_of(stream.calls.begin() + static_cast<std::ptrdiff_t>(stream.next),
                        stream.calls.begin() + static_cast<std::ptrdiff_t>(places->aInB),
                        [&](std::size_t call) { return answeredOnce_[call]; })) {
            again.assign(stream.calls.begin() + static_cast<std::ptrdiff_t>(stream.next),
                         stream.calls.begin() + static_cast<std::ptrdiff_t>(places->aInB));
        }
        trade(thread, mine, other, otherLive, theirs, places->aInB, places->bInA, pairs);
        if (otherLive != nullptr) {
            bindings_[otherLive].again = std::move(again);
        }
        return true;
    }
    // A thread that takes its work from a queue (a worker of several devices) may take another
    // device than it did when recorded: what another recorded thread does from the earliest call
    // not made yet that is this call is this thread's from here on; the other goes on with the
    // rest of ours once it gets there.
    const auto found = laterCall(mine.thread, interfaceName, slot, target, difference);
    if (!found || !selfContained(threads_[mine.thread].calls, threads_[mine.thread].next)) {
        return false;
    }
    ThreadStream& ours = threads_[mine.thread];
    ThreadStream& theirs = threads_[found->first];
    std::vector<std::size_t> ourRest(ours.calls.begin() + static_cast<std::ptrdiff_t>(ours.next), ours.calls.end());
    ours.calls.resize(ours.next);
    ours.calls.insert(ours.calls.end(), theirs.calls.begin() + static_cast<std::ptrdiff_t>(found->second),
                      theirs.calls.end());
    theirs.calls.resize(found->second);
    theirs.calls.insert(theirs.calls.end(), ourRest.begin(), ourRest.end());
    ours.runStarted.reset();
    return true;
}

void Session::trade(const LiveThread* thread, Binding mine, std::uint64_t other, const LiveThread* otherLive,
                    Binding theirs, std::size_t mineThere, std::size_t theirsHere,
                    const std::map<std::uint64_t, std::uint64_t>& pairs) {
    // This thread goes on with `other`, the other live thread (if any) with ours.
    ThreadStream& ours = threads_[mine.thread];
    ThreadStream& stream = threads_[other];
    moveTo(stream, mineThere);
    moveTo(ours, theirsHere);
    stream.runStarted.reset();
    ours.runStarted.reset();
    bindings_[thread] = Binding{other, theirs.from};
    if (otherLive != nullptr) {
        bindings_[otherLive] = Binding{mine.thread, mine.from};
    } else {
        ours.bound = false;
        stream.bound = true;
    }
    std::map<std::uint64_t, std::uint64_t> traded;
    for (const auto& [from, to] : pairs) {
        traded[from] = to;
        traded[to] = from;
    }
    for (auto& [handle, object] : handles_) {
        if (const auto found = traded.find(object); found != traded.end()) {
            object = found->second;
        }
    }
    for (const auto& [from, to] : pairs) {
        std::swap(tasks_[from], tasks_[to]);
        tasks_[from].object = from;
        tasks_[to].object = to;
        std::swap(taskSides_[from], taskSides_[to]);
    }
}

void Session::leaveRunOfPolls(ThreadStream& stream, const std::function<bool(const Call&)>& matches) {
    // The run's first poll was answered on the line before it; a host that asks something else now
    // has seen the answer it waited for sooner than the recorded host did (its own polls fell
    // otherwise in time), and the rest of the run is not owed.
    if (stream.done() || stream.next + 1 >= stream.calls.size()) {
        return;
    }
    const std::size_t run = stream.calls[stream.next];
    if (trace_.calls[run].repeats == 0 || matches(trace_.calls[run]) ||
        !matches(trace_.calls[stream.calls[stream.next + 1]])) {
        return;
    }
    stream.runStarted.reset();
    answeredOnce_[run] = true;
    moveTo(stream, stream.next + 1);
}

bool Session::onlyReads(const Call& call) { return call.repeats == 0 && reads(call); }

bool Session::reads(const Call& call) {
    if (call.interfaceName == "ICotask" || (call.interfaceName == "INetwork" && call.slot == "startTask")) {
        return DeviceTrace::isReadingTask(call.task);
    }
    const DeviceTrace::CallTraits* traits = DeviceTrace::traitsOf(call.interfaceName, call.slot, call.toHost);
    return call.interfaceName == "INetwork" && traits != nullptr && traits->readOnly &&
           traits->kind != DeviceTrace::CallKind::NetworkQuery;
}

bool Session::repeatPass(ThreadStream& stream, std::size_t from, const std::string& interfaceName,
                         const std::string& slot, Target target,
                         const std::function<std::string(const Call&)>& difference) {
    if (interfaceName != "INetwork" || (slot != "getNodes" && slot != "getChangeCount")) {
        return false;
    }
    // Back to the start of the pass the stream is in: its node list, or the change count just
    // before it.
    std::size_t lists = 0;
    for (std::size_t k = stream.next; k-- > from;) {
        const Call& call = trace_.calls[stream.calls[k]];
        if (!onlyReads(call)) {
            return false;
        }
        if (sameCall(call, interfaceName, slot, target) && difference(call).empty()) {
            if (!selfContained(
                    std::vector<std::size_t>(stream.calls.begin() + static_cast<std::ptrdiff_t>(k),
                                             stream.calls.begin() + static_cast<std::ptrdiff_t>(stream.next)),
                    0)) {
                return false;
            }
            moveTo(stream, k);
            stream.runStarted.reset();
            return true;
        }
        if (call.slot == "getNodes" && ++lists > 1) {
            return false;
        }
    }
    return false;
}

bool Session::passOverAnswered(ThreadStream& stream, const std::function<bool(const Call&)>& matches) {
    const auto readsNode = [&](std::size_t k) {
        const Call& call = trace_.calls[stream.calls[k]];
        return reads(call) && call.node && call.repeats == 0 &&
               !(call.interfaceName == "INetwork" && (call.slot == "getNodes" || call.slot == "getChangeCount"));
    };
    if (stream.done() || !withinPass(stream.calls, stream.next)) {
        return false;
    }
    std::size_t k = stream.next;
    while (k < stream.calls.size() && readsNode(k) && answeredOnce_[stream.calls[k]] &&
           !matches(trace_.calls[stream.calls[k]])) {
        ++k;
    }
    if (k == stream.next || k == stream.calls.size() || !readsNode(k) || !matches(trace_.calls[stream.calls[k]])) {
        return false;
    }
    moveTo(stream, k);
    stream.runStarted.reset();
    return true;
}

void Session::moveTo(ThreadStream& stream, std::size_t place) {
    answered_ = answered_ + place - stream.next;
    stream.next = place;
}

std::optional<std::pair<std::uint64_t, std::size_t>>
Session::laterCall(std::optional<std::uint64_t> except, const std::string& interfaceName, const std::string& slot,
                   Target target, const std::function<std::string(const Call&)>& difference) const {
    std::optional<std::pair<std::uint64_t, std::size_t>> chosen;
    std::size_t chosenCall = 0;
    for (const auto& [other, stream] : threads_) {
        if (other == except) {
            continue;
        }
        for (std::size_t k = stream.next; k < stream.calls.size(); ++k) {
            if (chosen && stream.calls[k] > chosenCall) {
                break;
            }
            const Call& call = trace_.calls[stream.calls[k]];
            if (sameCall(call, interfaceName, slot, target) && difference(call).empty() &&
                selfContained(stream.calls, k) && !withinPass(stream.calls, k)) {
                chosen = std::make_pair(other, k);
                chosenCall = stream.calls[k];
                break;
            }
        }
    }
    return chosen;
}

bool Session::selfContained(const std::vector<std::size_t>& calls, std::size_t from) const {
    std::set<std::uint64_t> started;
    for (std::size_t i = from; i < calls.size(); ++i) {
        const Call& call = trace_.calls[calls[i]];
        if (call.interfaceName != "INetwork" && call.interfaceName != "ILibrary" && started.count(call.object) == 0) {
            return false;
        }
        if (call.created) {
            started.insert(*call.created);
        }
    }
    return true;
}

bool Session::readsBefore(NodeHandle node, std::uint64_t seq) const {
    for (const auto& [thread, stream] : threads_) {
        for (std::size_t k = stream.next; k < stream.calls.size(); ++k) {
            const Call& call = trace_.calls[stream.calls[k]];
            // A read answered once was made, whether or not its stream went back over its pass
            // since.
            if (call.seq < seq && call.node == node && reads(call) && !answeredOnce_[stream.calls[k]]) {
                return true;
            }
        }
    }
    return false;
}

bool Session::withinPass(const std::vector<std::size_t>& calls, std::size_t at) const {
    const auto listsNodes = [](const Call& call) {
        return call.interfaceName == "INetwork" && (call.slot == "getNodes" || call.slot == "getChangeCount");
    };
    if (listsNodes(trace_.calls[calls[at]])) {
        return false; // a pass begins here
    }
    for (std::size_t k = at; k-- > 0;) {
        const Call& call = trace_.calls[calls[k]];
        if (call.interfaceName == "INetwork" && call.slot == "getNodes") {
            return true;
        }
        if (!reads(call)) {
            return false;
        }
    }
    return false;
}

std::optional<std::uint64_t> Session::takeOver(const std::string& interfaceName, const std::string& slot, Target target,
                                               const std::function<std::string(const Call&)>& difference) {
    // A new thread whose first call no free recorded thread makes next: what another recorded
    // thread does from the earliest such call becomes a recorded thread of its own.
    const auto found = laterCall(std::nullopt, interfaceName, slot, target, difference);
    if (!found) {
        return std::nullopt;
    }
    ThreadStream& from = threads_[found->first];
    const std::uint64_t thread = threads_.rbegin()->first + 1;
    ThreadStream& taken = threads_[thread];
    taken.calls.assign(from.calls.begin() + static_cast<std::ptrdiff_t>(found->second), from.calls.end());
    from.calls.resize(found->second);
    return thread;
}

void Session::threadEnded(const LiveThread* thread) {
    std::lock_guard lock(mutex_);
    unbind(thread);
}

void Session::unbind(const LiveThread* thread) {
    if (const auto bound = bindings_.find(thread); bound != bindings_.end()) {
        ThreadStream& stream = threads_[bound->second.thread];
        stream.bound = false;
        stream.runStarted.reset();
        bindings_.erase(bound);
    }
}

void Session::unbindEndedThreads() {
    std::vector<const LiveThread*> ended;
    for (const auto& [live, binding] : bindings_) {
        if (live->ended()) {
            ended.push_back(live);
        }
    }
    for (const LiveThread* live : ended) {
        unbind(live);
    }
}

std::string Session::deviceOfCall(const Call& call) const {
    std::optional<NodeHandle> node = call.node;
    if (!node) {
        if (const auto task = nodeOfTask_.find(call.object); task != nodeOfTask_.end()) {
            node = task->second;
        }
    }
    if (!node) {
        return "the network";
    }
    const auto device = deviceOf_.find(*node);
    return device == deviceOf_.end() ? "node " + std::to_string(*node) : "device " + std::to_string(device->second);
}

std::string Session::unmadeCalls() const {
    // What may be left: the rest of a run of repeated polls, answered for as long as it lasted;
    // the packets to the host after it let go of a task (deliveries are not counted here).
    std::map<std::string, std::vector<std::size_t>> byDevice;
    std::size_t total = 0;
    const auto note = [&](std::size_t index) {
        const Call& call = trace_.calls[index];
        if (call.repeats != 0) {
            return;
        }
        byDevice[deviceOfCall(call)].push_back(index);
        ++total;
    };
    for (const auto& [thread, stream] : threads_) {
        std::for_each(stream.calls.begin() + static_cast<std::ptrdiff_t>(stream.next), stream.calls.end(), note);
    }
    for (const auto& [object, side] : taskSides_) {
        std::for_each(side.deviceSideCalls.begin(), side.deviceSideCalls.end(), note);
    }
    if (total == 0) {
        return "";
    }
    std::string text = "Replay of " + origin_ + ": the host ended with " + std::to_string(total) + " of " +
                       std::to_string(trace_.calls.size()) + " recorded calls not made: ";
    std::size_t listed = 0;
    for (auto& [device, calls] : byDevice) {
        if (listed++ == UnmadeListed) {
            text += "; and " + std::to_string(byDevice.size() - UnmadeListed) + " more";
            break;
        }
        std::sort(calls.begin(), calls.end());
        const Call& first = trace_.calls[calls.front()];
        text += (listed == 1 ? "" : "; ") + device + ": " + std::to_string(calls.size()) + " calls from " +
                first.interfaceName + "." + first.slot + " (sequence " + std::to_string(first.seq) + ", line " +
                std::to_string(first.line) + ")";
    }
    return text;
}

std::string Session::describe(const Call& call) const {
    std::string text = "Replay of " + origin_ + ": " + call.interfaceName + "." + call.slot + " (sequence " +
                       std::to_string(call.seq) + ", line " + std::to_string(call.line);
    if (call.node) {
        text += ", node " + std::to_string(*call.node);
    }
    if (!call.task.empty()) {
        text += ", " + call.task;
    }
    return text + ")";
}

std::uint64_t Session::newTask(const Call& startCall, NodeHandle node, const InterfaceID& task) {
    const std::uint64_t object = startCall.created.value_or(0);
    TaskState& state = tasks_[object];
    state.object = object;
    state.node = node;
    state.task = task;
    state.device = deviceOf_.count(node) != 0 ? deviceOf_[node] : 0;
    return newHandle(object);
}

void Session::attachReceiver(std::uint64_t object, InterfacePtr<IDataReceiver> receiver) {
    {
        std::lock_guard lock(mutex_);
        tasks_[recorded(object)].hostReceiver = std::move(receiver);
    }
    changed_.notify_all();
}

void Session::hostSent(std::uint64_t object, std::uint8_t type, const Bytes& bytes) {
    TaskState& task = tasks_[recorded(object)];
    ++task.hostPackets;
    if (task.task == WriteMemoryTaskId) {
        applyWriteMemoryRequest(task, type, bytes);
    }
    if (task.task == SetKeyTaskId) {
        deviceFor(task).keySet = true;
    }
    if ((task.task == FirmwareTask128Id || task.task == FirmwareTask32Id) && type == 0) {
        task.firmware.insert(task.firmware.end(), bytes.begin(), bytes.end());
    }
}

void Session::deviceSent(std::uint64_t object, const std::vector<Packet>& packets) {
    std::lock_guard lock(mutex_);
    TaskState& task = tasks_[recorded(object)];
    if (task.task != FirmwareTask128Id && task.task != FirmwareTask32Id) {
        return;
    }
    for (const Packet& packet : packets) {
        if (packet.type == 2 && !packet.data.empty() && packet.data[0] == FirmwareStatus::Success) {
            Bytes image = task.firmware;
            if (const auto declared = declaredFirmwareLength(image); declared && *declared <= image.size()) {
                image.resize(static_cast<std::size_t>(*declared));
            }
            deviceFor(task).firmware = std::move(image);
        }
    }
}

std::string Session::packetNumber(std::uint64_t object) {
    std::lock_guard lock(mutex_);
    return "packet " + std::to_string(tasks_[recorded(object)].hostPackets) + " the host sent on the task";
}

std::shared_ptr<Session> Session::self() { return shared_from_this(); }

void Session::refuseOtherThanOneNetwork() const {
    bool opened = false;
    for (const Call& call : trace_.calls) {
        if (call.interfaceName == "ILibrary" && call.slot == "openNetwork" && !call.toHost) {
            if (opened) {
                throw DeviceTrace::TraceError("Trace file " + origin_ + ": line " + std::to_string(call.line) +
                                              ": the host opened a second network here; a replay answers one "
                                              "network, record a run that opens one");
            }
            opened = true;
        } else if (!opened && call.slot != "queryInterface") {
            throw DeviceTrace::TraceError("Trace file " + origin_ + ": line " + std::to_string(call.line) + ": " +
                                          call.interfaceName + "." + call.slot +
                                          " before the host opened the network; a replay answers a run that "
                                          "starts with ILibrary.openNetwork");
        }
    }
    if (!opened) {
        throw DeviceTrace::TraceError("Trace file " + origin_ + ": line " + std::to_string(trace_.calls.size() + 2) +
                                      ": the trace ends before the host opened the network; a replay answers a "
                                      "run that starts with ILibrary.openNetwork");
    }
}

void Session::raiseFailure(std::optional<std::size_t> device) const {
    if (failedAll_) {
        throw Exception(ReplayDeviation, failure_);
    }
    if (device) {
        if (const auto failed = failedDevices_.find(*device); failed != failedDevices_.end()) {
            throw Exception(ReplayDeviation, failed->second);
        }
    }
}

void Session::fail(std::string text, std::optional<std::size_t> device) {
    if (!device) {
        failAll(text);
        throw Exception(ReplayDeviation, text);
    }
    if (const auto failed = failedDevices_.find(*device); failed != failedDevices_.end()) {
        throw Exception(ReplayDeviation, failed->second); // the device's first deviation is its failure
    }
    text += " (device " + std::to_string(*device + 1) + " fails; the other devices go on)";
    if (failure_.empty()) {
        failure_ = text;
    }
    failedDevices_.emplace(*device, text);
    changed_.notify_all();
    throw Exception(ReplayDeviation, text);
}

void Session::failAll(std::string text) {
    if (failure_.empty()) {
        failure_ = std::move(text);
    }
    failedAll_ = true;
    changed_.notify_all();
}

std::optional<std::size_t> Session::deviceOfTarget(Target target) const {
    switch (target.kind) {
    case Target::Node:
        if (const auto found = deviceOf_.find(static_cast<NodeHandle>(target.value)); found != deviceOf_.end()) {
            return found->second;
        }
        break;
    case Target::Task:
    case Target::DeviceSide:
        if (const auto task = tasks_.find(recorded(target.value)); task != tasks_.end()) {
            if (const auto found = deviceOf_.find(task->second.node); found != deviceOf_.end()) {
                return found->second;
            }
        }
        break;
    case Target::Library:
    case Target::Network:
        break;
    }
    return std::nullopt;
}

bool Session::ofFailedDevice(const Call& call) const {
    if (failedDevices_.empty()) {
        return false;
    }
    const auto device = DeviceTrace::deviceOfCall(call, deviceOf_);
    return device && failedDevices_.count(*device) != 0;
}

void Session::passOverFailedDevices(const std::function<bool(const Call&)>& matches) {
    if (failedDevices_.empty()) {
        return;
    }
    const auto own = bindings_.find(&currentThread());
    for (auto& [thread, stream] : threads_) {
        if (stream.bound && (own == bindings_.end() || own->second.thread != thread)) {
            continue; // another host thread's, passed over when that thread calls
        }
        while (!stream.done() && ofFailedDevice(trace_.calls[stream.calls[stream.next]]) &&
               !matches(trace_.calls[stream.calls[stream.next]])) {
            ++stream.next;
            stream.runStarted.reset();
        }
    }
}

std::optional<std::uint64_t> Session::failedWithReceiver() {
    if (failedDevices_.empty()) {
        return std::nullopt;
    }
    for (auto& [object, task] : tasks_) {
        const auto device = deviceOf_.find(task.node);
        if (task.hostReceiver && device != deviceOf_.end() && failedDevices_.count(device->second) != 0) {
            return object;
        }
    }
    return std::nullopt;
}

// A trace without node lists yields no devices, so one is made on demand to hold what the tasks
// send.
ReplayedDevice& Session::deviceFor(const TaskState& task) {
    if (devices_.empty()) {
        devices_.resize(1);
    }
    return devices_[std::min(task.device, devices_.size() - 1)];
}

void Session::deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<std::uint64_t> next;
        std::optional<std::uint64_t> ended;
        std::optional<std::uint64_t> failed;
        changed_.wait(lock, [&] {
            if (stopping_ || failedAll_) {
                return true;
            }
            failed = failedWithReceiver();
            next = failed ? std::nullopt : deliverable();
            ended = failed || next ? std::nullopt : endedWithinTask();
            return failed.has_value() || next.has_value() || ended.has_value();
        });
        if (stopping_ || failedAll_) {
            return;
        }
        if (failed) {
            // A device that failed sends nothing more: the host learns that its task is over.
            InterfacePtr<IDataReceiver> receiver = std::move(tasks_[*failed].hostReceiver);
            changed_.notify_all();
            lock.unlock();
            receiver = nullptr;
            lock.lock();
            continue;
        }
        if (ended) {
            TaskState& task = tasks_[*ended];
            failAll("Replay of " + origin_ + ": the trace ends within task " + std::to_string(*ended) + " (node " +
                    std::to_string(task.node) + ", " + taskName(task.task) + ") after packet " +
                    std::to_string(task.hostPackets) + " the host sent on it: nothing past its end");
            InterfacePtr<IDataReceiver> receiver = std::move(task.hostReceiver);
            changed_.notify_all();
            lock.unlock();
            receiver = nullptr;
            lock.lock();
            continue;
        }
        const std::uint64_t object = *next;
        Deliveries& queue = deliveries_[object];
        queue.delivering = true;
        const Call& call = trace_.calls[queue.entries.front().call];
        TaskState& task = tasks_[object];
        const TaskSide& hostSide = taskSides_[object];
        auto due = Clock::now();
        if (recordedTiming_ && hostSide.recordedLastEnd >= 0 && !draining_) {
            due = hostSide.lastEnd +
                  capped(std::chrono::microseconds(std::max<std::int64_t>(0, call.t - hostSide.recordedLastEnd)));
        }
        changed_.wait_until(lock, due, [&] { return stopping_ || draining_; });
        if (stopping_) {
            return;
        }
        InterfacePtr<IDataReceiver> receiver = task.hostReceiver;
        std::string problem;
        if (call.slot == "release") {
            task.hostReceiver = nullptr;
            lock.unlock();
            receiver = nullptr; // the host learns that the task is over
        } else if (call.slot == "receivePacket") {
            Packet packet{call.packet->type, packetBytes(*call.packet)};
            if (task.task == WriteMemoryTaskId) {
                const auto instead = task.statusInstead.find(task.replies++);
                if (instead != task.statusInstead.end() && packet.data.size() == 4) {
                    writeU32(packet.data.data(), instead->second);
                }
            }
            lock.unlock();
            const TaskPacket raw{packet.type, packet.data.data(), static_cast<std::uint32_t>(packet.data.size())};
            const ExceptionCode code = receiver->receivePacket(&raw);
            if (code != call.result) {
                problem = "the host's receiver answered " + DeviceTrace::codeText(code) + " where the trace has " +
                          DeviceTrace::codeText(call.result);
            }
        } else if (call.slot == "setPeer") {
            InterfacePtr<IDataReceiver> peer;
            if (call.peer) {
                peer = makeDeviceSide(newHandle(call.object), task.task);
            }
            lock.unlock();
            auto connection = receiver.queryInterface<IConnection>();
            if (!connection) {
                problem = "the host's receiver is no connection";
            } else {
                connection->setPeer(peer.passReference());
            }
        } else {
            lock.unlock();
            problem = "the trace has a call to the host that the replay does not know";
        }
        receiver = nullptr;
        lock.lock();
        Deliveries& after = deliveries_[object];
        after.delivering = false;
        after.entries.pop_front();
        ++answered_;
        if (!problem.empty()) {
            failAll(describe(call) + ": " + problem);
        }
        changed_.notify_all();
    }
}

std::optional<std::uint64_t> Session::deliverable() {
    for (auto& [object, queue] : deliveries_) {
        if (queue.entries.empty() || queue.delivering) {
            continue;
        }
        const auto task = tasks_.find(object);
        if (task == tasks_.end()) {
            continue;
        }
        const Call& next = trace_.calls[queue.entries.front().call];
        const TaskSide& hostSide = taskSides_[object];
        if ((task->second.hostReceiver || next.slot == "release") &&
            hostSide.matched >= queue.entries.front().hostCallsBefore) {
            return object;
        }
    }
    return std::nullopt;
}

// A recorded release clears hostReceiver, so a receiver still held with no deliveries left means
// that the trace stopped before the task was over.
std::optional<std::uint64_t> Session::endedWithinTask() {
    for (auto& [object, task] : tasks_) {
        if (task.hostReceiver && deliveries_[object].entries.empty()) {
            return object;
        }
    }
    return std::nullopt;
}

std::uint32_t Session::recordedStatus(std::uint64_t object, std::uint32_t index) const {
    const auto found = deliveries_.find(object);
    if (found == deliveries_.end()) {
        return 0;
    }
    std::uint32_t seen = 0;
    for (const std::size_t call : found->second.replies) {
        if (seen++ == index) {
            const Bytes reply = packetBytes(*trace_.calls[call].packet);
            return reply.size() == 4 ? readU32(reply.data()) : 0;
        }
    }
    return 0;
}

// Updates the flash when the request is sent, before its reply goes out. A request that is neither
// erase nor write still takes a number, to stay in step with the replies.
void Session::applyWriteMemoryRequest(TaskState& task, std::uint8_t type, const Bytes& request) {
    const std::uint32_t number = task.requests++;
    std::uint32_t status = recordedStatus(task.object, number);
    const auto parsed = Detail::readFlashRequest(type, request);
    if (const auto* erase = std::get_if<Detail::EraseRequest>(&parsed)) {
        const std::uint32_t index = task.erases++;
        // Counted from 0 within the task: refuseEraseAt 2 hits its third erase. The stored status
        // goes out in place of the recorded one, and unless it is 0 the flash stays as it was.
        if (faults_.refuseEraseAt == index) {
            status = task.statusInstead[number] = faults_.eraseStatus;
        }
        if (status == 0) {
            // The trace tells nothing of the flash's size: it holds what was written.
            Bytes& flash = deviceFor(task).flash;
            // Grows but does not shrink: with 4096 bytes held, an erase of 2048 at 6144 makes it
            // 8192, the gap filled with 0xFF.
            flash.resize(std::max<std::size_t>(flash.size(), std::size_t{erase->address} + erase->size), 0xFF);
            task.flash.erase(flash, *erase);
        }
    } else if (const auto* write = std::get_if<Detail::WriteRequest>(&parsed)) {
        const std::uint32_t index = task.writes++;
        if (faults_.refuseWriteAt == index) {
            status = task.statusInstead[number] = faults_.writeStatus;
        }
        if (status == 0) {
            Bytes& flash = deviceFor(task).flash;
            // Room up to the fill point plus the chunk's length has to exist before the chunk is
            // written.
            flash.resize(std::max(flash.size(), task.flash.fillPoint() + Detail::FlashWrites::chunkLength(*write)),
                         0xFF);
            task.flash.write(flash, *write);
        }
    }
}

} // namespace Quorvane::Simulator::Replay
