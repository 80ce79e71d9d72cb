#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/detail/operations.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/simulator/replay/replay_network.h>
#include <quorvane/simulator/report.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace Quorvane::Simulator {

namespace {

using namespace InterfaceContract;
using namespace DeviceNetwork::TaskIds;
using DeviceNetwork::ICotask;
using DeviceNetwork::IInternalPropertyCotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::UsbDeviceFilter;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceTrace::Call;
using DeviceTrace::Json;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using LittleEndian::readU32;
using LittleEndian::writeU32;

std::string streamOf(const Call& call) {
    if (call.interfaceName == "INetwork") {
        if (call.slot == "getChangeCount" || call.slot == "getNodes") {
            return "network";
        }
        return "node " + std::to_string(call.json.value("node", 0u));
    }
    if (call.interfaceName == "ILibrary") {
        return "library";
    }
    return "task " + std::to_string(call.object);
}

std::string hexWindow(const Bytes& bytes, std::size_t from) {
    constexpr std::size_t Shown = 32;
    const std::size_t end = std::min(bytes.size(), from + Shown);
    std::string text = Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + from, end - from));
    return text + (end < bytes.size() ? "..." : "");
}

// Why the host's packet is not the recorded one; empty when it is.
std::string packetDifference(const Json& recorded, std::uint8_t type, const Bytes& bytes) {
    if (!recorded.is_object()) {
        return "the trace has no packet here";
    }
    const int recordedType = recorded.value("type", -1);
    if (recordedType != type) {
        return "packet type " + std::to_string(type) + " where the trace has " + std::to_string(recordedType);
    }
    if (const auto hex = recorded.find("hex"); hex != recorded.end()) {
        const auto expected = Hex::decode(hex->get<std::string>()).value_or(Bytes{});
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
    const std::size_t size = recorded.value("size", std::size_t{0});
    if (size != bytes.size()) {
        return std::to_string(bytes.size()) + " bytes where the trace has " + std::to_string(size);
    }
    if (const auto digest = recorded.find("sha256"); digest != recorded.end()) {
        const std::string actual = DeviceTrace::sha256Hex(bytes);
        if (actual != digest->get<std::string>()) {
            return "bytes differ from the recorded ones (the trace holds their SHA-256 only): expected digest " +
                   digest->get<std::string>() + ", actual " + actual;
        }
    }
    return "";
}

Bytes packetBytes(const Json& packet) { return Hex::decode(packet.value("hex", std::string())).value_or(Bytes{}); }

// A device is the chain of its node handles: a node that appears takes the place of the device
// that left first, if one did.
std::map<NodeHandle, std::size_t> devicesOfNodes(const DeviceTrace::Trace& trace, std::size_t& count) {
    std::map<NodeHandle, std::size_t> deviceOf;
    std::set<NodeHandle> present;
    std::deque<std::size_t> gone;
    count = 0;
    for (const Call& call : trace.calls) {
        if (call.interfaceName != "INetwork" || call.slot != "getNodes" || !call.json.contains("nodes")) {
            continue;
        }
        std::set<NodeHandle> now;
        for (const auto& node : call.json["nodes"]) {
            now.insert(node.get<NodeHandle>());
        }
        for (const NodeHandle node : present) {
            if (now.count(node) == 0) {
                gone.push_back(deviceOf[node]);
            }
        }
        for (const NodeHandle node : now) {
            if (deviceOf.count(node) != 0) {
                continue;
            }
            if (!gone.empty()) {
                deviceOf[node] = gone.front();
                gone.pop_front();
            } else {
                deviceOf[node] = count++;
            }
        }
        present = std::move(now);
    }
    return deviceOf;
}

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
    // The write-memory region being filled.
    std::uint32_t regionAddress = 0;
    std::uint32_t regionWritten = 0;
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
    Session(const ScenarioReplay& replay, const std::vector<ScenarioFailure>& failures)
        : origin_(replay.trace.string()), trace_(DeviceTrace::loadTrace(replay.trace)),
          recordedTiming_(replay.recordedTiming), faults_(replay.faults) {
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
        refuseSeveralNetworks();
        std::size_t deviceCount = 0;
        deviceOf_ = devicesOfNodes(trace_, deviceCount);
        devices_.resize(deviceCount);
        for (const auto& [node, device] : deviceOf_) {
            devices_[device].nodes.push_back(node);
        }
        for (std::size_t i = 0; i < trace_.calls.size(); ++i) {
            const Call& call = trace_.calls[i];
            if (call.slot != "queryInterface" && !call.toHost) {
                // A queryInterface line is a note only: the host asked the library for something
                // the recorder did not know.
                streams_[streamOf(call)].calls.push_back(i);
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
            std::size_t before = 0;
            for (const std::size_t index : streams_[streamOf(call)].calls) {
                before += trace_.calls[index].t < call.t ? 1 : 0;
            }
            deliveries_[call.object].entries.push_back(Delivery{i, before});
            if (call.slot == "receivePacket") {
                deliveries_[call.object].replies.push_back(i);
            }
        }
    }

    void startDeliveries() {
        deliverer_ = std::thread([self = shared_from_this()] {
            try {
                self->deliver();
            } catch (const std::exception& error) {
                // The host's next call fails with it: a delivery that cannot be made is a deviation.
                std::lock_guard lock(self->mutex_);
                if (self->failure_.empty()) {
                    self->failure_ = "Replay of " + self->origin_ + ": " + error.what();
                }
            }
        });
    }

    // Ends the deliveries and lets go of every host object; the outcome is final then.
    ReplayOutcome finish() {
        {
            std::lock_guard lock(mutex_);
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
            outcome.trace = origin_;
            outcome.calls = trace_.calls.size();
            outcome.answered = answered_;
            outcome.deviation = failure_;
            outcome.devices = devices_;
        }
        receivers.clear(); // host code runs here, with the lock released
        return outcome;
    }

    // The host's call `slot` of `interface` on `stream`: checks it against the next call of the
    // stream and gives that call, paced as recorded. Throws for an injected failure, for a
    // deviation and past the trace's end.
    Call take(std::optional<Detail::Operation> operation, const std::string& interfaceName, const std::string& slot,
              const std::string& stream, const std::function<std::string(const Call&)>& difference,
              const std::function<void()>& onMatch = {}) {
        if (operation) {
            board_.enter(*operation);
        }
        const auto start = Clock::now();
        Call call;
        {
            std::unique_lock lock(mutex_);
            Stream& entries = streams_[stream];
            raiseFailure();
            if (entries.calls.empty()) {
                const std::uint64_t last = trace_.calls.empty() ? 0 : trace_.calls.back().seq;
                fail("Replay of " + origin_ + ": " + interfaceName + "." + slot + " on " + stream +
                     " goes past the end of the trace (its last call is sequence " + std::to_string(last) + ")");
            }
            const std::size_t index = entries.calls.front();
            call = trace_.calls[index];
            if (call.interfaceName != interfaceName || call.slot != slot) {
                fail(describe(call) + ": the host called " + interfaceName + "." + slot + " instead");
            }
            if (const std::string problem = difference(call); !problem.empty()) {
                fail(describe(call) + ": " + problem);
            }
            if (call.json.contains("repeats")) {
                // A run of identical polls: answered for as long as it lasted when recorded.
                if (!entries.runStarted) {
                    entries.runStarted = start;
                }
                const auto recordedSpan = std::chrono::microseconds(call.us);
                if (!recordedTiming_ || start - *entries.runStarted >= recordedSpan) {
                    entries.runStarted.reset();
                    pop(entries);
                }
            } else {
                pop(entries);
            }
            entries.recordedLastEnd = call.t + call.us;
            if (onMatch) {
                // Before any reply to it can go out.
                onMatch();
            }
        }
        changed_.notify_all();
        if (recordedTiming_ && !call.json.contains("repeats")) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(call.us));
        }
        {
            std::lock_guard lock(mutex_);
            streams_[stream].lastEnd = Clock::now();
        }
        if (call.result != ExceptionCodes::Success) {
            throw Exception(call.result, call.json.value("error", std::string()));
        }
        return call;
    }

    // Checks that the stream's call is what the host sent and names it otherwise.
    std::string describe(const Call& call) const {
        std::string text = "Replay of " + origin_ + ": " + call.interfaceName + "." + call.slot + " (sequence " +
                           std::to_string(call.seq) + ", line " + std::to_string(call.line);
        if (call.json.contains("node")) {
            text += ", node " + std::to_string(call.json["node"].get<NodeHandle>());
        }
        if (call.json.contains("task")) {
            text += ", " + call.json["task"].get<std::string>();
        }
        return text + ")";
    }

    TaskState& newTask(const Call& startCall, NodeHandle node, const InterfaceID& task) {
        std::lock_guard lock(mutex_);
        const std::uint64_t object = startCall.json["created"].get<std::uint64_t>();
        TaskState& state = tasks_[object];
        state.object = object;
        state.node = node;
        state.task = task;
        state.device = deviceOf_.count(node) != 0 ? deviceOf_[node] : 0;
        return state;
    }

    void attachReceiver(std::uint64_t object, InterfacePtr<IDataReceiver> receiver) {
        {
            std::lock_guard lock(mutex_);
            tasks_[object].hostReceiver = std::move(receiver);
        }
        changed_.notify_all();
    }

    // Notes a packet the host sent on a task, as the device acts on it; called from take's onMatch,
    // with the lock held.
    void hostSent(std::uint64_t object, std::uint8_t type, const Bytes& bytes) {
        TaskState& task = tasks_[object];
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

    // A cotask's batch from the device: a final firmware result of success makes the image the
    // device's.
    void deviceSent(std::uint64_t object, const std::vector<Packet>& packets) {
        std::lock_guard lock(mutex_);
        TaskState& task = tasks_[object];
        task.lastBatch = packets;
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

    const std::vector<Packet>& lastBatch(std::uint64_t object) {
        std::lock_guard lock(mutex_);
        return tasks_[object].lastBatch;
    }

    std::string packetNumber(std::uint64_t object) {
        std::lock_guard lock(mutex_);
        return "packet " + std::to_string(tasks_[object].hostPackets) + " the host sent on the task";
    }

    std::shared_ptr<Session> self() { return shared_from_this(); }

  private:
    // Streams are told apart by node and task, not by network: a trace of a host that opened
    // several networks cannot be answered call by call.
    void refuseSeveralNetworks() const {
        bool opened = false;
        for (const Call& call : trace_.calls) {
            if (call.interfaceName == "ILibrary" && call.slot == "openNetwork" && !call.toHost) {
                if (opened) {
                    throw DeviceTrace::TraceError("Trace file " + origin_ + ": line " + std::to_string(call.line) +
                                                  ": the host opened a second network here; a replay answers one "
                                                  "network, record a run that opens one");
                }
                opened = true;
            }
        }
    }

    void pop(Stream& stream) {
        stream.calls.pop_front();
        ++stream.matched;
        ++answered_;
    }

    void raiseFailure() const {
        if (!failure_.empty()) {
            throw Exception(ReplayDeviation, failure_);
        }
    }

    // The first deviation fails this call and every later one.
    [[noreturn]] void fail(std::string text) {
        failure_ = std::move(text);
        changed_.notify_all();
        throw Exception(ReplayDeviation, failure_);
    }

    ReplayedDevice& deviceFor(const TaskState& task) {
        if (devices_.empty()) {
            devices_.resize(1);
        }
        return devices_[std::min(task.device, devices_.size() - 1)];
    }

    // The device's packets to the host's receivers, in each task's order, paced as recorded.
    void deliver() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::optional<std::uint64_t> next;
            std::optional<std::uint64_t> ended;
            changed_.wait(lock, [&] {
                if (stopping_ || !failure_.empty()) {
                    return true;
                }
                next = deliverable();
                ended = next ? std::nullopt : endedWithinTask();
                return next.has_value() || ended.has_value();
            });
            if (stopping_ || !failure_.empty()) {
                return;
            }
            if (ended) {
                TaskState& task = tasks_[*ended];
                failure_ = "Replay of " + origin_ + ": the trace ends within task " + std::to_string(*ended) +
                           " (node " + std::to_string(task.node) + ", " + taskName(task.task) + ") after packet " +
                           std::to_string(task.hostPackets) + " the host sent on it: nothing past its end";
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
            const Call call = trace_.calls[queue.entries.front().call];
            TaskState& task = tasks_[object];
            const Stream& hostSide = streams_["task " + std::to_string(object)];
            auto due = Clock::now();
            if (recordedTiming_ && hostSide.recordedLastEnd >= 0) {
                due = hostSide.lastEnd +
                      std::chrono::microseconds(std::max<std::int64_t>(0, call.t - hostSide.recordedLastEnd));
            }
            changed_.wait_until(lock, due, [&] { return stopping_; });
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
                Packet packet{static_cast<std::uint8_t>(call.json["packet"].value("type", 0)),
                              packetBytes(call.json["packet"])};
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
                if (call.json.value("peer", false)) {
                    peer = makeDeviceSide(call.object);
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
            if (!problem.empty() && failure_.empty()) {
                failure_ = describe(call) + ": " + problem;
            }
            changed_.notify_all();
        }
    }

    // A task whose next call to the host is due: the replay holds the host's receiver (or the
    // call lets go of it) and the host made the calls that started before it.
    std::optional<std::uint64_t> deliverable() {
        for (auto& [object, queue] : deliveries_) {
            if (queue.entries.empty() || queue.delivering) {
                continue;
            }
            const auto task = tasks_.find(object);
            if (task == tasks_.end()) {
                continue;
            }
            const Call& next = trace_.calls[queue.entries.front().call];
            const Stream& hostSide = streams_["task " + std::to_string(object)];
            if ((task->second.hostReceiver || next.slot == "release") &&
                hostSide.matched >= queue.entries.front().hostCallsBefore) {
                return object;
            }
        }
        return std::nullopt;
    }

    // A task started with a receiver whose calls to the host run out before the library let go of
    // the receiver: a trace cut short. The host's receiver is let go, so a host waiting for the
    // device learns that the task is over, and its next call fails.
    std::optional<std::uint64_t> endedWithinTask() {
        for (auto& [object, task] : tasks_) {
            if (task.hostReceiver && deliveries_[object].entries.empty()) {
                return object;
            }
        }
        return std::nullopt;
    }

    // The recorded status of the device's reply to the task's `index`-th request (0 when the trace
    // has no such reply: the device acted on it and the recording ended).
    std::uint32_t recordedStatus(std::uint64_t object, std::uint32_t index) const {
        const auto found = deliveries_.find(object);
        if (found == deliveries_.end()) {
            return 0;
        }
        std::uint32_t seen = 0;
        for (const std::size_t call : found->second.replies) {
            if (seen++ == index) {
                const Bytes reply = packetBytes(trace_.calls[call].json["packet"]);
                return reply.size() == 4 ? readU32(reply.data()) : 0;
            }
        }
        return 0;
    }

    // A write-memory request as the device acts on it when it arrives: the faults added on top
    // change its reply's status, and an accepted erase or write changes the device's flash.
    void applyWriteMemoryRequest(TaskState& task, std::uint8_t type, const Bytes& request) {
        const std::uint32_t number = task.requests++;
        std::uint32_t status = recordedStatus(task.object, number);
        if (type == 0 && request.size() == 8) {
            const std::uint32_t index = task.erases++;
            if (faults_.refuseEraseAt == index) {
                status = task.statusInstead[number] = faults_.eraseStatus;
            }
            if (status == 0) {
                const std::uint32_t address = readU32(request.data());
                const std::uint32_t size = readU32(request.data() + 4);
                Bytes& flash = deviceFor(task).flash;
                if (flash.size() < std::size_t{address} + size) {
                    flash.resize(std::size_t{address} + size, 0xFF);
                }
                std::fill_n(flash.begin() + address, size, std::uint8_t{0xFF});
                task.regionAddress = address;
                task.regionWritten = 0;
            }
        } else if (type == 1 && request.size() == 132) {
            const std::uint32_t index = task.writes++;
            if (faults_.refuseWriteAt == index) {
                status = task.statusInstead[number] = faults_.writeStatus;
            }
            const std::uint32_t length = std::min<std::uint32_t>(readU32(request.data()), 128);
            if (status == 0) {
                Bytes& flash = deviceFor(task).flash;
                const std::size_t at = std::size_t{task.regionAddress} + task.regionWritten;
                if (flash.size() < at + length) {
                    flash.resize(at + length, 0xFF);
                }
                std::copy_n(request.begin() + 4, length, flash.begin() + static_cast<std::ptrdiff_t>(at));
                task.regionWritten += length;
            }
        }
    }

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

std::string taskField(const InterfaceID* task) { return task == nullptr ? std::string() : taskName(*task); }

std::function<std::string(const Call&)> sameTask(const InterfaceID* task) {
    return [name = taskField(task)](const Call& call) -> std::string {
        const std::string recorded = call.json.value("task", std::string());
        return recorded == name ? "" : "the host named task " + name + " where the trace has " + recorded;
    };
}

std::function<std::string(const Call&)> sameText(const char* member, const std::string& sent) {
    return [member, sent](const Call& call) -> std::string {
        const auto recorded = DeviceTrace::getText(call.json, member);
        if (recorded == sent) {
            return "";
        }
        return std::string("the host sent ") + member + " \"" + sent + "\" where the trace has \"" +
               recorded.value_or("(none)") + "\"";
    };
}

const auto anything = [](const Call&) { return std::string(); };

// The device side of a task started with a receiver.
class ReplayDeviceSide final : public InterfacedObject {
  public:
    ReplayDeviceSide(std::shared_ptr<Session> session, std::uint64_t object)
        : session_(std::move(session)), object_(object) {}

    void receivePacket(const TaskPacket* packet) {
        if (packet == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null packet");
        }
        const Bytes bytes(packet->data, packet->data + packet->size);
        const std::string number = session_->packetNumber(object_);
        session_->take(
            Detail::Operation::ReceivePacket, "IDataReceiver", "receivePacket", stream(),
            [&](const Call& call) {
                const std::string problem = packetDifference(call.json["packet"], packet->type, bytes);
                return problem.empty() ? problem : problem + " (" + number + ")";
            },
            [&] { session_->hostSent(object_, packet->type, bytes); });
    }

  private:
    ~ReplayDeviceSide() override = default;
    std::string stream() const { return "task " + std::to_string(object_); }

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    Remap<IDataReceiver, ReplayDeviceSide> receiver_{this};
};

InterfacePtr<IDataReceiver> Session::makeDeviceSide(std::uint64_t object) {
    return createInterface<IDataReceiver, ReplayDeviceSide>(shared_from_this(), object);
}

class ReplayCotask final : public InterfacedObject {
  public:
    ReplayCotask(std::shared_ptr<Session> session, std::uint64_t object)
        : session_(std::move(session)), object_(object) {}

    void receivePackets(OutArray<TaskPacket> packets) {
        const Call call =
            session_->take(Detail::Operation::ReceivePackets, "ICotask", "receivePackets", stream(), anything);
        std::vector<Packet> batch;
        for (const auto& packet : call.json.value("packets", Json::array())) {
            batch.push_back(Packet{static_cast<std::uint8_t>(packet.value("type", 0)), packetBytes(packet)});
        }
        session_->deviceSent(object_, batch);
        const auto& kept = session_->lastBatch(object_);
        std::vector<TaskPacket> raw;
        for (const Packet& packet : kept) {
            raw.push_back(TaskPacket{packet.type, packet.data.data(), static_cast<std::uint32_t>(packet.data.size())});
        }
        writeOut(packets, raw);
    }

    void sendPacket(const TaskPacket* packet, Bool* accepted) {
        if (packet == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null packet");
        }
        const Bytes bytes(packet->data, packet->data + packet->size);
        const std::string number = session_->packetNumber(object_);
        const Call call = session_->take(
            Detail::Operation::SendPacket, "ICotask", "sendPacket", stream(),
            [&](const Call& recorded) {
                const std::string problem = packetDifference(recorded.json["packet"], packet->type, bytes);
                return problem.empty() ? problem : problem + " (" + number + ")";
            },
            [&] { session_->hostSent(object_, packet->type, bytes); });
        if (accepted != nullptr) {
            *accepted = toBool(call.json.value("accepted", true));
        }
    }

  private:
    ~ReplayCotask() override = default;
    std::string stream() const { return "task " + std::to_string(object_); }

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    Remap<ICotask, ReplayCotask> cotask_{this};
};

class ReplayPropertyStore final : public InterfacedObject {
  public:
    ReplayPropertyStore(std::shared_ptr<Session> session, std::uint64_t object)
        : session_(std::move(session)), object_(object) {}

    void getPropertyKey(std::uint32_t index, OutArray<char> key) {
        const Call call = take("getPropertyKey", Detail::Operation::GetPropertyKey, [index](const Call& recorded) {
            const auto expected = recorded.json.value("index", 0u);
            return expected == index ? std::string()
                                     : "the host asked for key " + std::to_string(index) + " where the trace has " +
                                           std::to_string(expected);
        });
        writeOut(key, DeviceTrace::getText(call.json, "key").value_or(""));
    }

    void getStringProperty(InArray<char> key, OutArray<char> value) {
        const Call call =
            take("getStringProperty", Detail::Operation::GetStringProperty, sameText("key", toString(key)));
        writeOut(value, DeviceTrace::getText(call.json, "value").value_or(""));
    }

    void setStringProperty(InArray<char> key, InArray<char> value) {
        takeSet("setStringProperty", Detail::Operation::SetStringProperty, toString(key), toString(value));
    }

    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
        const Call call =
            take("getBinaryProperty", Detail::Operation::GetBinaryProperty, sameText("key", toString(key)));
        const std::string bytes = DeviceTrace::getText(call.json, "value").value_or("");
        writeOut(value, Bytes(bytes.begin(), bytes.end()));
    }

    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        const Bytes bytes = toVector(value);
        takeSet("setBinaryProperty", Detail::Operation::SetBinaryProperty, toString(key),
                std::string(bytes.begin(), bytes.end()));
    }

    void deleteProperty(InArray<char> key) {
        take("deleteProperty", Detail::Operation::DeleteProperty, sameText("key", toString(key)));
    }

    void enableInternalProperties() {
        take("enableInternalProperties", Detail::Operation::EnableInternalProperties, anything);
    }

  private:
    ~ReplayPropertyStore() override = default;

    Call take(const char* slot, Detail::Operation operation, const std::function<std::string(const Call&)>& check) {
        return session_->take(operation, "IPropertyCotask", slot, "task " + std::to_string(object_), check);
    }

    void takeSet(const char* slot, Detail::Operation operation, const std::string& key, const std::string& value) {
        const auto sameKey = sameText("key", key);
        const auto sameValue = sameText("value", value);
        take(slot, operation, [&](const Call& call) {
            const std::string problem = sameKey(call);
            return problem.empty() ? sameValue(call) : problem;
        });
    }

    std::shared_ptr<Session> session_;
    std::uint64_t object_;
    Remap<IPropertyCotask, ReplayPropertyStore> store_{this};
    Remap<IInternalPropertyCotask, ReplayPropertyStore> internal_{this};
};

class ReplayNetwork final : public InterfacedObject {
  public:
    ReplayNetwork(std::shared_ptr<Session> session, std::function<void(const ReplayOutcome&)> onFinalRelease)
        : session_(std::move(session)), onFinalRelease_(std::move(onFinalRelease)) {}

    void getChangeCount(std::uint32_t* count) {
        const Call call =
            session_->take(Detail::Operation::GetChangeCount, "INetwork", "getChangeCount", "network", anything);
        if (count != nullptr) {
            *count = call.json.value("count", 0u);
        }
    }

    void getNodes(OutArray<NodeHandle> nodes) {
        const Call call = session_->take(Detail::Operation::GetNodes, "INetwork", "getNodes", "network", anything);
        writeOut(nodes, call.json.value("nodes", std::vector<NodeHandle>{}));
    }

    void getNodeStatus(NodeHandle node, std::int32_t* status) {
        const Call call =
            session_->take(Detail::Operation::GetNodeStatus, "INetwork", "getNodeStatus", nodeStream(node), anything);
        if (status != nullptr) {
            *status = call.json.value("status", 0);
        }
    }

    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
        const Call call = session_->take(Detail::Operation::IsTaskSupported, "INetwork", "isTaskSupported",
                                         nodeStream(node), sameTask(task));
        if (supported != nullptr) {
            *supported = toBool(call.json.value("supported", false));
        }
    }

    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> hostReceiver,
                               IDataReceiver** deviceSide) {
        if (task == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null task");
        }
        const Call call = session_->take(Detail::Operation::StartTaskWithReceiver, "INetwork", "startTaskWithReceiver",
                                         nodeStream(node), sameTask(task));
        InterfacePtr<IDataReceiver> side;
        if (call.json.contains("created") && !call.json["created"].is_null()) {
            const std::uint64_t object = call.json["created"].get<std::uint64_t>();
            session_->newTask(call, node, *task);
            side = session_->makeDeviceSide(object);
            session_->attachReceiver(object, std::move(hostReceiver));
        }
        if (deviceSide != nullptr) {
            writeOut(deviceSide, side);
        }
    }

    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        if (task == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null task");
        }
        const Call call =
            session_->take(Detail::Operation::StartTask, "INetwork", "startTask", nodeStream(node), sameTask(task));
        InterfacePtr<ICotask> result;
        if (call.json.contains("created") && !call.json["created"].is_null()) {
            const TaskState& state = session_->newTask(call, node, *task);
            result = createInterface<ICotask, ReplayCotask>(session_, state.object);
        }
        if (cotask != nullptr) {
            writeOut(cotask, result);
        }
    }

    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        const Call call = session_->take(Detail::Operation::NodeGetStringProperty, "INetwork", "nodeGetStringProperty",
                                         nodeStream(node), sameText("key", toString(key)));
        writeOut(value, DeviceTrace::getText(call.json, "value").value_or(""));
    }

    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        const Call call = session_->take(Detail::Operation::StartPropertyTask, "INetwork", "startPropertyTask",
                                         nodeStream(node), anything);
        InterfacePtr<IPropertyCotask> result;
        if (call.json.contains("created") && !call.json["created"].is_null()) {
            const TaskState& state = session_->newTask(call, node, InterfaceID{});
            result = createInterface<IPropertyCotask, ReplayPropertyStore>(session_, state.object);
        }
        if (cotask != nullptr) {
            writeOut(cotask, result);
        }
    }

  private:
    ~ReplayNetwork() override {
        const ReplayOutcome outcome = session_->finish();
        if (onFinalRelease_) {
            onFinalRelease_(outcome);
        }
    }

    static std::string nodeStream(NodeHandle node) { return "node " + std::to_string(node); }

    std::shared_ptr<Session> session_;
    std::function<void(const ReplayOutcome&)> onFinalRelease_;
    Remap<INetwork, ReplayNetwork> network_{this};
};

} // namespace

InterfacePtr<INetwork> openReplay(const ScenarioReplay& replay, const std::vector<ScenarioFailure>& failures,
                                  std::vector<UsbDeviceFilter> filters,
                                  std::function<void(const ReplayOutcome&)> onFinalRelease) {
    auto session = std::make_shared<Session>(replay, failures);
    Json sent = Json::array();
    for (const UsbDeviceFilter& filter : filters) {
        sent.push_back(Json::array({filter.vendorId, filter.productId}));
    }
    session->take(std::nullopt, "ILibrary", "openNetwork", "library", [&](const Call& call) {
        const Json recorded = call.json.value("filters", Json::array());
        return recorded == sent ? std::string()
                                : "the host opened the network with filters " + sent.dump() + " where the trace has " +
                                      recorded.dump();
    });
    session->startDeliveries();
    return createInterface<INetwork, ReplayNetwork>(session, std::move(onFinalRelease));
}

void writeReplayReport(const ReplayOutcome& outcome, const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    nlohmann::json devices = nlohmann::json::array();
    for (std::size_t i = 0; i < outcome.devices.size(); ++i) {
        const ReplayedDevice& device = outcome.devices[i];
        const std::string base = stem + ".device" + std::to_string(i);
        nlohmann::json entry;
        entry["nodes"] = device.nodes;
        entry["restarts"] = device.nodes.empty() ? 0 : device.nodes.size() - 1;
        entry["keySet"] = device.keySet;
        const std::string flashFile = base + ".flash.bin";
        writeBytesFile(folder / flashFile, device.flash);
        entry["flashFile"] = flashFile;
        if (device.firmware.empty()) {
            entry["firmwareFile"] = nullptr;
        } else {
            const std::string firmwareFile = base + ".firmware.bin";
            writeBytesFile(folder / firmwareFile, device.firmware);
            entry["firmwareFile"] = firmwareFile;
        }
        devices.push_back(std::move(entry));
    }
    nlohmann::json replay{{"trace", outcome.trace}, {"calls", outcome.calls}, {"answered", outcome.answered}};
    replay["deviation"] = outcome.deviation.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.deviation);
    std::ofstream stream(file, std::ios::trunc);
    stream << nlohmann::json{{"replay", replay}, {"devices", devices}}.dump(2) << '\n';
    if (!stream) {
        throw std::runtime_error("Simulator report: cannot write " + file.string());
    }
}

} // namespace Quorvane::Simulator

namespace Quorvane::Simulator {

namespace {

// "<name>_<version>" and a zero byte, as the generation-5 information tasks send them.
std::pair<std::string, std::string> splitInfo(const Bytes& bytes) {
    std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t{0}));
    const auto cut = text.rfind('_');
    if (cut == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, cut), text.substr(cut + 1)};
}

} // namespace

nlohmann::json scenarioSkeleton(const DeviceTrace::Trace& trace) {
    std::size_t count = 0;
    const auto deviceOf = devicesOfNodes(trace, count);
    std::vector<nlohmann::json> devices(count, nlohmann::json::object());
    std::vector<NodeHandle> firstNode(count, 0);
    for (const auto& [node, device] : deviceOf) {
        if (firstNode[device] == 0 || node < firstNode[device]) {
            firstNode[device] = node;
        }
    }
    std::map<std::uint64_t, std::pair<std::size_t, std::string>> taskOf; // object: device, task
    for (const Call& call : trace.calls) {
        const NodeHandle node = call.json.value("node", 0u);
        const auto device = deviceOf.find(node);
        if (device == deviceOf.end() || node != firstNode[device->second]) {
            if (call.interfaceName == "ICotask" && taskOf.count(call.object) != 0 && call.slot == "receivePackets") {
                // handled below
            } else {
                continue;
            }
        }
        if (call.result != ExceptionCodes::Success) {
            continue;
        }
        const std::size_t index = device != deviceOf.end() ? device->second : taskOf[call.object].first;
        nlohmann::json& entry = devices[index];
        const std::string task = call.json.value("task", std::string());
        if (call.slot == "isTaskSupported" && call.json.value("supported", false)) {
            if (task == "Generation7TaskId") {
                entry["generation"] = 7;
            } else if (task == "PropertyTaskId" && !entry.contains("generation")) {
                entry["generation"] = 6;
            } else if (task == "FirmwareTask128Id" || task == "FirmwareTask32Id") {
                entry["mode"] = "bootloader";
            }
        } else if (call.slot == "nodeGetStringProperty") {
            const std::string key = DeviceTrace::getText(call.json, "key").value_or("");
            const std::string value = DeviceTrace::getText(call.json, "value").value_or("");
            static const std::map<std::string, std::string> Identity{
                {"sys/HardwareSerialNumber", "serialNumber"}, {"sys/HardwareName", "hardwareName"},
                {"sys/HardwareVersion", "hardwareVersion"},   {"sys/FirmwareName", "firmwareName"},
                {"sys/FirmwareVersion", "firmwareVersion"},   {"sys/ImageVersion", "imageVersion"}};
            if (value.empty()) {
                continue; // a key this device does not have
            }
            if (const auto known = Identity.find(key); known != Identity.end()) {
                entry[known->second] = value;
            } else if (key != "sys/SoftwareName" && key != "sys/SoftwareVersion") {
                entry["properties"][key] = value;
            }
        } else if (call.slot == "startTask" && call.json.contains("created") && !call.json["created"].is_null()) {
            taskOf[call.json["created"].get<std::uint64_t>()] = {index, task};
        } else if (call.slot == "receivePackets" && taskOf.count(call.object) != 0) {
            const auto& [owner, name] = taskOf[call.object];
            const auto packets = call.json.value("packets", nlohmann::ordered_json::array());
            if (packets.empty()) {
                continue;
            }
            const Bytes bytes = packetBytes(packets[0]);
            nlohmann::json& target = devices[owner];
            if (name == "HardwareInfoTaskId") {
                std::tie(target["hardwareName"], target["hardwareVersion"]) = splitInfo(bytes);
            } else if (name == "SoftwareInfoTaskId") {
                std::tie(target["firmwareName"], target["firmwareVersion"]) = splitInfo(bytes);
            } else if (name == "SerialNumberTaskId" && bytes.size() >= 4) {
                const std::uint32_t size = std::min<std::uint32_t>(readU32(bytes.data()), 16);
                if (bytes.size() >= 4 + std::size_t{size}) {
                    target["serialNumber"] = Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + 4, size));
                }
            }
        }
    }
    nlohmann::json list = nlohmann::json::array();
    for (nlohmann::json& device : devices) {
        if (!device.contains("generation")) {
            device["generation"] = 5;
        }
        if (!device.contains("mode")) {
            device["mode"] = "application";
        }
        list.push_back(std::move(device));
    }
    return nlohmann::json{{"devices", list}};
}

std::string scenarioSkeletonText(const DeviceTrace::Trace& trace) {
    return scenarioSkeleton(trace).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Quorvane::Simulator
