#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/device_network/tasks/write_memory.h>
#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/little_endian.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

namespace Quorvane::DeviceTrace {

namespace IdentityKeys = DeviceNetwork::IdentityKeys;
namespace WriteMemory = DeviceNetwork::Tasks::WriteMemory;
using LittleEndian::readU32;

std::map<NodeHandle, std::size_t> devicesOfNodes(const Trace& trace, std::size_t& count,
                                                 const std::map<NodeHandle, std::string>& serials) {
    std::map<NodeHandle, std::size_t> deviceOf;
    std::set<NodeHandle> present;
    std::deque<std::size_t> gone;
    std::map<std::string, std::size_t> deviceOfSerial;
    std::set<std::string> shared; // serial numbers that two devices present at once answer
    std::vector<bool> hasSerial;
    const auto serialOf = [&](NodeHandle node) {
        const auto found = serials.find(node);
        return found == serials.end() ? std::string() : found->second;
    };
    // The device is on another node of the list (`now`) already.
    const auto presentDevice = [&](const std::set<NodeHandle>& now, std::size_t device) {
        return std::any_of(now.begin(), now.end(), [&](NodeHandle node) {
            const auto found = deviceOf.find(node);
            return found != deviceOf.end() && found->second == device;
        });
    };
    const auto newDevice = [&] {
        hasSerial.push_back(false);
        return count++;
    };
    const auto takeGone = [&](const std::function<bool(std::size_t)>& fits) -> std::optional<std::size_t> {
        const auto found = std::find_if(gone.begin(), gone.end(), fits);
        if (found == gone.end()) {
            return std::nullopt;
        }
        const std::size_t device = *found;
        gone.erase(found);
        return device;
    };
    count = 0;
    for (const Call& call : trace.calls) {
        if (call.interfaceName != "INetwork" || call.slot != "getNodes" || !call.json.contains("nodes")) {
            continue;
        }
        std::set<NodeHandle> now(call.nodes.begin(), call.nodes.end());
        for (const NodeHandle node : present) {
            if (now.count(node) == 0) {
                gone.push_back(deviceOf[node]);
            }
        }
        for (const NodeHandle node : call.nodes) {
            if (deviceOf.count(node) != 0) {
                continue;
            }
            const std::string serial = serialOf(node);
            std::optional<std::size_t> device;
            if (!serial.empty() && shared.count(serial) == 0) {
                if (const auto known = deviceOfSerial.find(serial); known != deviceOfSerial.end()) {
                    if (presentDevice(now, known->second)) {
                        shared.insert(serial); // a second device answering the same serial number
                    } else {
                        device = known->second;
                        std::erase(gone, known->second);
                    }
                } else {
                    // A serial number not seen yet: a device that left before its serial number
                    // was read, or one that arrived.
                    device = takeGone([&](std::size_t left) { return !hasSerial[left]; });
                }
            } else {
                // Nothing tells the node's device (a bootloader read by no search): it takes the
                // place of the device that left first.
                device = takeGone([](std::size_t) { return true; });
            }
            if (!device) {
                device = newDevice();
            }
            deviceOf[node] = *device;
            if (!serial.empty() && shared.count(serial) == 0) {
                deviceOfSerial.emplace(serial, *device);
                hasSerial[*device] = true;
            }
        }
        present.clear();
        for (const NodeHandle node : now) {
            present.insert(node);
        }
    }
    return deviceOf;
}

Bytes packetBytes(const Json& packet) {
    const auto hex = packet.is_object() ? packet.find("hex") : packet.end();
    return hex != packet.end() && hex->is_string() ? Hex::decode(hex->get<std::string>()).value_or(Bytes{}) : Bytes{};
}

std::optional<std::size_t> deviceOfCall(const Call& call, const std::map<NodeHandle, std::size_t>& deviceOf) {
    const auto node = call.json.find("node");
    if (node == call.json.end()) {
        return std::nullopt;
    }
    const auto device = deviceOf.find(node->get<NodeHandle>());
    return device == deviceOf.end() ? std::nullopt : std::optional<std::size_t>(device->second);
}

const char* stepName(StepKind kind) noexcept {
    switch (kind) {
    case StepKind::Identity:
        return "identity read";
    case StepKind::Bootloader:
        return "bootloader switch";
    case StepKind::Firmware:
        return "firmware transfer";
    case StepKind::Flash:
        return "flash write";
    case StepKind::Key:
        return "key set";
    case StepKind::PropertyWrite:
        return "properties written";
    case StepKind::Other:
        break;
    }
    return "other task";
}

const char* stepId(StepKind kind) noexcept {
    switch (kind) {
    case StepKind::Identity:
        return "identity";
    case StepKind::Bootloader:
        return "bootloader";
    case StepKind::Firmware:
        return "firmware";
    case StepKind::Flash:
        return "flash";
    case StepKind::Key:
        return "key";
    case StepKind::PropertyWrite:
        return "properties";
    case StepKind::Other:
        break;
    }
    return "other";
}

namespace {

// "<name>_<version>" and a zero byte, as generation-5 information tasks and generation-6
// properties send them.
std::pair<std::string, std::string> splitNameVersion(const std::string& text) {
    const auto cut = text.rfind('_');
    if (cut == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, cut), text.substr(cut + 1)};
}

std::string textUpToZero(const Bytes& bytes) {
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), std::uint8_t{0}));
}

std::string taskOf(const Call& call) { return call.json.contains("task") ? call.json["task"].get<std::string>() : ""; }

std::optional<NodeHandle> nodeOf(const Call& call) {
    const auto node = call.json.find("node");
    return node == call.json.end() ? std::nullopt : std::optional<NodeHandle>(node->get<NodeHandle>());
}

// The packets of a call: a cotask's batch, or the one packet of a send or a receiver call.
std::vector<const Json*> packetsOf(const Call& call) {
    std::vector<const Json*> packets;
    if (const auto batch = call.json.find("packets"); batch != call.json.end()) {
        for (const Json& packet : *batch) {
            packets.push_back(&packet);
        }
    }
    if (const auto one = call.json.find("packet"); one != call.json.end() && one->is_object()) {
        packets.push_back(&*one);
    }
    return packets;
}

// Whether the call's packets go from the host to the device.
bool hostSends(const Call& call) {
    return call.slot == "sendPacket" || (call.interfaceName == "IDataReceiver" && !call.toHost);
}

std::uint8_t typeOf(const Json& packet) { return static_cast<std::uint8_t>(packet.value("type", 0u)); }

std::uint64_t sizeOf(const Json& packet) {
    if (const auto hex = packet.find("hex"); hex != packet.end()) {
        return hex->get<std::string>().size() / 2;
    }
    return packet.value("size", std::uint64_t{0});
}

void setText(std::string& field, const std::string& value) {
    if (!value.empty()) {
        field = value;
    }
}

// Reads each node's identity from the calls that read it.
class IdentityReading {
  public:
    void read(const Call& call) {
        const auto node = nodeOf(call);
        if (!node || call.result != 0) {
            return;
        }
        DeviceIdentity& identity = identities_[*node];
        const std::string task = taskOf(call);
        if (call.slot == "isTaskSupported" && call.json.value("supported", false)) {
            noteTask(identity, task);
        } else if ((call.slot == "startTask" || call.slot == "startTaskWithReceiver") && created(call)) {
            noteTask(identity, task);
        } else if (call.slot == "nodeGetStringProperty" || call.slot == "getStringProperty") {
            property(identity, getText(call.json, "key").value_or(""), getText(call.json, "value").value_or(""));
        } else if (call.slot == "sendPacket" && task == "PropertyTaskId") {
            // Generation 6: a value is asked for by its key; the replies that follow carry it.
            for (const Json* packet : packetsOf(call)) {
                if (typeOf(*packet) == 2) {
                    requested_[call.object] = textUpToZero(packetBytes(*packet));
                    values_[call.object].clear();
                }
            }
        } else if (call.slot == "receivePackets") {
            received(identity, call, task);
        }
    }

    DeviceIdentity of(NodeHandle node) const {
        const auto found = identities_.find(node);
        return found == identities_.end() ? DeviceIdentity{} : found->second;
    }

  private:
    static bool created(const Call& call) {
        const auto object = call.json.find("created");
        return object != call.json.end() && !object->is_null();
    }

    static void noteTask(DeviceIdentity& identity, const std::string& task) {
        const auto generation = [&](int value) {
            identity.generation = std::max(identity.generation.value_or(0), value);
        };
        if (task == "Generation7TaskId") {
            generation(7);
        } else if (task == "PropertyTaskId") {
            generation(6);
        } else if (task == "SerialNumberTaskId" || task == "SerialNumberFallbackTaskId") {
            generation(5);
        } else if (task == "FirmwareTask128Id" || task == "FirmwareTask32Id") {
            identity.mode = "bootloader";
        } else if (task == "EnterBootloaderTaskId" && identity.mode.empty()) {
            identity.mode = "application"; // an application offers the way into its bootloader
        }
    }

    static void property(DeviceIdentity& identity, const std::string& key, const std::string& value) {
        namespace Keys = IdentityKeys::Zel7;
        if (value.empty()) {
            return; // a key this device does not have
        }
        if (key == Keys::HardwareSerialNumber) {
            identity.serialNumber = value;
        } else if (key == Keys::HardwareName) {
            identity.hardwareName = value;
        } else if (key == Keys::HardwareVersion) {
            identity.hardwareVersion = value;
        } else if (key == Keys::FirmwareName || (key == Keys::SoftwareName && identity.firmwareName.empty())) {
            identity.firmwareName = value;
        } else if (key == Keys::FirmwareVersion || (key == Keys::SoftwareVersion && identity.firmwareVersion.empty())) {
            identity.firmwareVersion = value;
        } else if (key == Keys::ImageVersion) {
            identity.imageVersion = value;
        } else if (key != Keys::SoftwareName && key != Keys::SoftwareVersion) {
            identity.properties[key] = value;
        }
    }

    void received(DeviceIdentity& identity, const Call& call, const std::string& task) {
        const auto packets = packetsOf(call);
        if (packets.empty()) {
            return;
        }
        const Bytes bytes = packetBytes(*packets.front());
        if (task == "HardwareInfoTaskId") {
            const auto [name, version] = splitNameVersion(textUpToZero(bytes));
            setText(identity.hardwareName, name);
            setText(identity.hardwareVersion, version);
        } else if (task == "SoftwareInfoTaskId") {
            const auto [name, version] = splitNameVersion(textUpToZero(bytes));
            setText(identity.firmwareName, name);
            setText(identity.firmwareVersion, version);
        } else if (task == "SerialNumberTaskId" && bytes.size() >= 4) {
            const std::uint32_t size = std::min<std::uint32_t>(readU32(bytes.data()), 16);
            if (bytes.size() >= 4 + std::size_t{size}) {
                setText(identity.serialNumber, Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + 4, size)));
            }
        } else if (task == "SerialNumberFallbackTaskId" && bytes.size() == 12) {
            setText(identity.serialNumber, Hex::encodeUpper(std::span<const std::uint8_t>(bytes)));
        } else if (task == "PropertyTaskId" && requested_.count(call.object) != 0) {
            Bytes& value = values_[call.object];
            for (const Json* packet : packets) {
                if (typeOf(*packet) == 3) {
                    const Bytes piece = packetBytes(*packet);
                    value.insert(value.end(), piece.begin(), piece.end());
                }
            }
            generation6Property(identity, requested_[call.object], textUpToZero(value));
        }
    }

    static void generation6Property(DeviceIdentity& identity, const std::string& key, const std::string& value) {
        namespace Keys = IdentityKeys::Zel6;
        if (value.empty()) {
            return;
        }
        if (key == Keys::HardwareSerialNumber) {
            identity.serialNumber = value;
        } else if (key == Keys::HardwareNameVersion) {
            std::tie(identity.hardwareName, identity.hardwareVersion) = splitNameVersion(value);
        } else if (key == Keys::FirmwareNameVersion) {
            std::tie(identity.firmwareName, identity.firmwareVersion) = splitNameVersion(value);
        } else {
            identity.properties[key] = value;
        }
    }

    std::map<NodeHandle, DeviceIdentity> identities_;
    std::map<std::uint64_t, std::string> requested_; // generation 6: the key a property task asked for
    std::map<std::uint64_t, Bytes> values_;          // and the value's pieces so far
};

// The kind of each task object and property store: a generation-6 property task or a property
// store that writes is a property write, one that only reads an identity read.
std::map<std::uint64_t, StepKind> objectKinds(const Trace& trace) {
    std::map<std::uint64_t, StepKind> kinds;
    for (const Call& call : trace.calls) {
        const bool writes = (call.interfaceName == "IPropertyCotask" &&
                             (call.slot == "setStringProperty" || call.slot == "setBinaryProperty" ||
                              call.slot == "deleteProperty" || call.slot == "enableInternalProperties")) ||
                            (call.slot == "sendPacket" && taskOf(call) == "PropertyTaskId" && [&] {
                                const auto packets = packetsOf(call);
                                return std::any_of(packets.begin(), packets.end(), [](const Json* packet) {
                                    const std::uint8_t type = typeOf(*packet);
                                    return type == 1 || type == 3 || type == 6;
                                });
                            }());
        if (writes) {
            kinds[call.object] = StepKind::PropertyWrite;
        }
    }
    return kinds;
}

StepKind kindOfTask(const std::string& task) {
    using DeviceNetwork::TaskIds::taskByName;
    if (task == "EnterBootloaderTaskId") {
        return StepKind::Bootloader;
    }
    if (task == "FirmwareTask128Id" || task == "FirmwareTask32Id") {
        return StepKind::Firmware;
    }
    if (task == "WriteMemoryTaskId") {
        return StepKind::Flash;
    }
    if (task == "SetKeyTaskId") {
        return StepKind::Key;
    }
    if (taskByName(task)) {
        return StepKind::Identity; // the property task and the identity tasks
    }
    return StepKind::Other;
}

// The step a call of a device belongs to; none for a call that joins whatever step runs (a
// status poll).
std::optional<StepKind> kindOfCall(const Call& call, const std::map<std::uint64_t, StepKind>& objects) {
    if (call.slot == "getNodeStatus" || call.slot == "isTaskSupported") {
        return std::nullopt; // a look at the device, part of whatever it is doing
    }
    const auto created = call.json.find("created");
    const bool starts = created != call.json.end() && created->is_number_unsigned();
    const std::uint64_t object = starts ? created->get<std::uint64_t>() : call.object;
    if ((starts || call.interfaceName != "INetwork") && objects.count(object) != 0) {
        return objects.at(object);
    }
    const std::string task = taskOf(call);
    if (!task.empty()) {
        return kindOfTask(task);
    }
    return StepKind::Identity; // property reads of the node and its property store
}

std::string callName(const Call& call) { return call.interfaceName + "." + call.slot; }

std::string writeMemoryStatusName(std::uint32_t status) {
    switch (static_cast<WriteMemory::WriteMemoryStatus>(status)) {
    case WriteMemory::WriteMemoryStatus::Ok:
        return "Ok";
    case WriteMemory::WriteMemoryStatus::FlashEraseFailed:
        return "FlashEraseFailed";
    case WriteMemory::WriteMemoryStatus::FlashWriteFailed:
        return "FlashWriteFailed";
    case WriteMemory::WriteMemoryStatus::InvalidUsage:
        return "InvalidUsage";
    }
    return "unknown";
}

// What the call's packets add to its step.
void addPackets(Step& step, const Call& call, std::optional<std::size_t> index,
                std::vector<std::pair<std::size_t, std::string>>& refusals) {
    const bool fromHost = hostSends(call);
    for (const Json* packet : packetsOf(call)) {
        const std::uint8_t type = typeOf(*packet);
        if (fromHost) {
            ++step.packetsSent;
        } else {
            ++step.packetsReceived;
        }
        if (step.kind == StepKind::Key) {
            continue; // the key's packets are counted, never read
        }
        const Bytes bytes = packetBytes(*packet);
        if (step.kind == StepKind::Firmware) {
            if (fromHost) {
                step.bytesSent += sizeOf(*packet);
            } else if (type == 1 && !bytes.empty() && bytes[0] == 1 && !step.finalStatus) {
                ++step.chunksAccepted;
            } else if (type == 2 && !bytes.empty() && !step.finalStatus) {
                step.finalStatus = bytes[0];
                if (bytes[0] != 1 && index) {
                    const std::string status = "(final status " + std::to_string(bytes[0]) + ")";
                    refusals.emplace_back(*index, step.chunksAccepted == 0
                                                      ? "the device refused the firmware " + status
                                                      : "the firmware was interrupted after the device took " +
                                                            std::to_string(step.chunksAccepted) + " chunks " + status);
                }
            }
        } else if (step.kind == StepKind::Flash) {
            if (fromHost && type == WriteMemory::PacketType::EraseRegion) {
                if (bytes.size() == WriteMemory::MemoryRegionPayloadSize) {
                    step.regions.push_back(FlashRegion{readU32(bytes.data()), readU32(bytes.data() + 4)});
                }
            } else if (fromHost && type == WriteMemory::PacketType::WriteChunk) {
                ++step.chunks;
                const std::uint64_t length = bytes.size() >= 4      ? readU32(bytes.data())
                                             : sizeOf(*packet) >= 4 ? sizeOf(*packet) - 4
                                                                    : 0;
                step.bytesSent += std::min<std::uint64_t>(length, WriteMemory::ChunkCapacity);
            } else if (!fromHost && type == WriteMemory::PacketType::Status && bytes.size() >= 4) {
                const std::uint32_t status = readU32(bytes.data());
                if (status != 0 && !step.refusedStatus) {
                    step.refusedStatus = status;
                    if (index) {
                        refusals.emplace_back(*index, "the device answered a flash write request with status " +
                                                          std::to_string(status) + " (" +
                                                          writeMemoryStatusName(status) + ")");
                    }
                }
            }
        } else if (step.kind == StepKind::PropertyWrite && fromHost) {
            step.bytesSent += sizeOf(*packet);
            step.properties += type == 1 ? 1 : 0;
        }
    }
}

} // namespace

TraceAnalysis analyseTrace(const Trace& trace) {
    TraceAnalysis analysis;
    std::size_t count = 0;
    IdentityReading identities;
    // Each node where it first appeared, in order.
    std::map<NodeHandle, std::int64_t> appeared;
    std::vector<NodeHandle> order;
    for (const Call& call : trace.calls) {
        identities.read(call);
        if (call.interfaceName == "INetwork" && call.slot == "getNodes" && call.json.contains("nodes")) {
            for (const auto& node : call.json["nodes"]) {
                const auto handle = node.get<NodeHandle>();
                if (appeared.emplace(handle, call.t).second) {
                    order.push_back(handle);
                }
            }
        }
        analysis.duration = std::max(analysis.duration, call.t + call.us);
    }
    // The serial number read on a node tells its device, whatever came and went meanwhile.
    std::map<NodeHandle, std::string> serials;
    for (const NodeHandle node : order) {
        serials[node] = identities.of(node).serialNumber;
    }
    analysis.deviceOf = devicesOfNodes(trace, count, serials);
    auto& deviceOf = analysis.deviceOf;
    analysis.devices.resize(count);
    for (const NodeHandle node : order) {
        analysis.devices[deviceOf.at(node)].nodes.push_back(node);
    }

    const auto objects = objectKinds(trace);
    std::vector<std::pair<std::size_t, std::string>> refusals; // call index, what the device refused
    analysis.stepOfCall.assign(trace.calls.size(), std::nullopt);
    analysis.identityRead.assign(trace.calls.size(), false);
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        const auto device = deviceOfCall(call, deviceOf);
        if (!device) {
            continue;
        }
        TraceDevice& owner = analysis.devices[*device];
        ++owner.calls;
        const NodeHandle node = nodeOf(call).value_or(0);
        // A look at the device (its status, a task it offers) is part of the step running on its
        // node; on another node it begins an identity read.
        auto kind = kindOfCall(call, objects);
        analysis.identityRead[i] = !kind || *kind == StepKind::Identity;
        if (!kind && !owner.steps.empty() && owner.steps.back().nodes.back() != node) {
            kind = StepKind::Identity;
        }
        const std::uint64_t thread = call.json.value("thread", std::uint64_t{0});
        // Another thread's identity read while the device is in a step of its own (a search for
        // another device reading every node) leaves the step as it is.
        if (analysis.identityRead[i] && !owner.steps.empty() && owner.steps.back().kind != StepKind::Identity &&
            owner.steps.back().thread != thread) {
            continue;
        }
        if (owner.steps.empty() || (kind && *kind != owner.steps.back().kind)) {
            Step step;
            step.kind = kind.value_or(StepKind::Identity);
            step.thread = thread;
            step.firstLine = call.line;
            step.start = call.t;
            if (step.kind == StepKind::Other) {
                step.task = taskOf(call);
            }
            owner.steps.push_back(step);
        }
        Step& step = owner.steps.back();
        analysis.stepOfCall[i] = owner.steps.size() - 1;
        step.lastLine = call.line;
        step.end = std::max(step.end, call.t + call.us);
        ++step.calls;
        if (std::find(step.nodes.begin(), step.nodes.end(), node) == step.nodes.end()) {
            step.nodes.push_back(node);
        }
        if (call.interfaceName == "IPropertyCotask" &&
            (call.slot == "setStringProperty" || call.slot == "setBinaryProperty")) {
            ++step.properties;
        }
        addPackets(step, call, call.result == 0 ? std::optional<std::size_t>(i) : std::nullopt, refusals);
    }

    for (TraceDevice& device : analysis.devices) {
        if (!device.nodes.empty()) {
            device.first = identities.of(device.nodes.front());
            device.last = identities.of(device.nodes.back());
        }
        for (Step& step : device.steps) {
            if (step.kind != StepKind::Bootloader) {
                continue;
            }
            for (const NodeHandle node : device.nodes) {
                if (appeared.at(node) > step.start) {
                    step.backAs = node;
                    step.backAt = appeared.at(node);
                    break;
                }
            }
        }
    }

    // A failed call that was made again with success later was retried: the run went on.
    using Stream = std::tuple<std::string, std::string, std::optional<std::size_t>, std::string>;
    std::map<Stream, std::size_t> lastSuccess;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        if (call.result == 0) {
            lastSuccess[{call.interfaceName, call.slot, deviceOfCall(call, deviceOf), taskOf(call)}] = i;
        }
    }
    // A call that failed on a node missing from the next node list met a device that had left
    // (restarting, or unplugged): a host's search passes such a node over, as the list tells it.
    const auto nodeLeft = [&](std::size_t failed) {
        const auto node = nodeOf(trace.calls[failed]);
        if (!node) {
            return false;
        }
        for (std::size_t k = failed + 1; k < trace.calls.size(); ++k) {
            const Call& later = trace.calls[k];
            if (later.slot == "getNodes" && later.result == 0) {
                return std::find(later.nodes.begin(), later.nodes.end(), *node) == later.nodes.end();
            }
        }
        return false;
    };
    std::optional<Failure> firstFailedCall;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        if (call.result == 0) {
            continue;
        }
        ++analysis.failedCalls;
        const auto device = deviceOfCall(call, deviceOf);
        const auto success = lastSuccess.find({call.interfaceName, call.slot, device, taskOf(call)});
        if (success != lastSuccess.end() && success->second > i) {
            ++analysis.retriedCalls;
            continue;
        }
        if (nodeLeft(i)) {
            continue;
        }
        if (!firstFailedCall) {
            std::string text = callName(call);
            if (const auto node = nodeOf(call)) {
                text += " on node " + std::to_string(*node);
            }
            if (const std::string task = taskOf(call); !task.empty()) {
                text += ", task " + task;
            }
            text += " failed with " + codeText(call.result);
            if (const auto error = call.json.find("error"); error != call.json.end()) {
                text += ": " + error->get<std::string>();
            }
            firstFailedCall = Failure{i, device, text};
        }
    }
    analysis.failure = firstFailedCall;
    if (!refusals.empty() && (!analysis.failure || refusals.front().first < analysis.failure->call)) {
        const auto& [index, text] = refusals.front();
        analysis.failure = Failure{index, deviceOfCall(trace.calls[index], deviceOf), text};
    }
    return analysis;
}

} // namespace Quorvane::DeviceTrace
