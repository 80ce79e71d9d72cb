#include <quorvane/device_network/task_ids.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/simulator/replay/replay_session.h>

#include <algorithm>
#include <set>

namespace Quorvane::Simulator::Replay {

using namespace InterfaceContract;
using namespace DeviceNetwork::TaskIds;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::Interop::IConnection;
using LittleEndian::readU32;
using LittleEndian::writeU32;

namespace {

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

} // namespace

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
        const std::string actual = Digest::sha256Hex(bytes);
        if (actual != digest->get<std::string>()) {
            return "bytes differ from the recorded ones (the trace holds their SHA-256 only): expected digest " +
                   digest->get<std::string>() + ", actual " + actual;
        }
    }
    return "";
}

Session::Session(const ScenarioReplay& replay, const std::vector<ScenarioFailure>& failures)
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

void Session::startDeliveries() {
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

ReplayOutcome Session::finish() {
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

Call Session::take(std::optional<Detail::Operation> operation, const std::string& interfaceName,
                   const std::string& slot, const std::string& stream,
                   const std::function<std::string(const Call&)>& difference, const std::function<void()>& onMatch) {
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

std::string Session::describe(const Call& call) const {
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

TaskState& Session::newTask(const Call& startCall, NodeHandle node, const InterfaceID& task) {
    std::lock_guard lock(mutex_);
    const std::uint64_t object = startCall.json["created"].get<std::uint64_t>();
    TaskState& state = tasks_[object];
    state.object = object;
    state.node = node;
    state.task = task;
    state.device = deviceOf_.count(node) != 0 ? deviceOf_[node] : 0;
    return state;
}

void Session::attachReceiver(std::uint64_t object, InterfacePtr<IDataReceiver> receiver) {
    {
        std::lock_guard lock(mutex_);
        tasks_[object].hostReceiver = std::move(receiver);
    }
    changed_.notify_all();
}

void Session::hostSent(std::uint64_t object, std::uint8_t type, const Bytes& bytes) {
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

void Session::deviceSent(std::uint64_t object, const std::vector<Packet>& packets) {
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

const std::vector<Packet>& Session::lastBatch(std::uint64_t object) {
    std::lock_guard lock(mutex_);
    return tasks_[object].lastBatch;
}

std::string Session::packetNumber(std::uint64_t object) {
    std::lock_guard lock(mutex_);
    return "packet " + std::to_string(tasks_[object].hostPackets) + " the host sent on the task";
}

std::shared_ptr<Session> Session::self() { return shared_from_this(); }

void Session::refuseSeveralNetworks() const {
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

void Session::pop(Stream& stream) {
    stream.calls.pop_front();
    ++stream.matched;
    ++answered_;
}

void Session::raiseFailure() const {
    if (!failure_.empty()) {
        throw Exception(ReplayDeviation, failure_);
    }
}

void Session::fail(std::string text) {
    failure_ = std::move(text);
    changed_.notify_all();
    throw Exception(ReplayDeviation, failure_);
}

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
            failure_ = "Replay of " + origin_ + ": the trace ends within task " + std::to_string(*ended) + " (node " +
                       std::to_string(task.node) + ", " + taskName(task.task) + ") after packet " +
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
        const Stream& hostSide = streams_["task " + std::to_string(object)];
        if ((task->second.hostReceiver || next.slot == "release") &&
            hostSide.matched >= queue.entries.front().hostCallsBefore) {
            return object;
        }
    }
    return std::nullopt;
}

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
            const Bytes reply = packetBytes(trace_.calls[call].json["packet"]);
            return reply.size() == 4 ? readU32(reply.data()) : 0;
        }
    }
    return 0;
}

void Session::applyWriteMemoryRequest(TaskState& task, std::uint8_t type, const Bytes& request) {
    const std::uint32_t number = task.requests++;
    std::uint32_t status = recordedStatus(task.object, number);
    const auto parsed = Detail::readFlashRequest(type, request);
    if (const auto* erase = std::get_if<Detail::EraseRequest>(&parsed)) {
        const std::uint32_t index = task.erases++;
        if (faults_.refuseEraseAt == index) {
            status = task.statusInstead[number] = faults_.eraseStatus;
        }
        if (status == 0) {
            // The trace tells nothing of the flash's size: it holds what was written.
            Bytes& flash = deviceFor(task).flash;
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
            flash.resize(std::max(flash.size(), task.flash.fillPoint() + Detail::FlashWrites::chunkLength(*write)),
                         0xFF);
            task.flash.write(flash, *write);
        }
    }
}

} // namespace Quorvane::Simulator::Replay
