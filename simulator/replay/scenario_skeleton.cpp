/*
 * Walks a trace's calls once and builds one JSON entry per device, taking only what successful
 * calls showed. Replay::devicesOfNodes groups node handles into devices, and each device is
 * described from its lowest handle. Two sources fill an entry: property and task-support queries,
 * answered in the call itself, and information tasks, whose answer arrives in a later
 * receivePackets call and is traced back through the object id noted at startTask. Generation and
 * mode get defaults at the end if no call settled them.
 */
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/replay/replay_session.h>
#include <quorvane/simulator/replay/scenario_skeleton.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Quorvane::Simulator {

namespace ExceptionCodes = InterfaceContract::ExceptionCodes;
using LittleEndian::readU32;
using Replay::Bytes;
using Replay::Call;
using Replay::packetBytes;

namespace {

// "<name>_<version>" and a zero byte, as the generation-5 information tasks send them.
std::pair<std::string, std::string> splitInfo(const Bytes& bytes) {
    // Without a zero byte the whole packet is text. The cut is at the last underscore, so a name
    // may hold underscores itself: "Foo_Bar_1.2" gives "Foo_Bar" and "1.2". Without an underscore
    // the version stays empty.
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
    const auto deviceOf = Replay::devicesOfNodes(trace, count);
    std::vector<nlohmann::json> devices(count, nlohmann::json::object());
    std::vector<NodeHandle> firstNode(count, 0);
    for (const auto& [node, device] : deviceOf) {
        // Zero in firstNode means that no handle has been noted yet; after that the lowest handle
        // wins.
        if (firstNode[device] == 0 || node < firstNode[device]) {
            firstNode[device] = node;
        }
    }
    std::map<std::uint64_t, std::pair<std::size_t, std::string>> taskOf; // object: device, task
    for (const Call& call : trace.calls) {
        const NodeHandle node = call.json.value("node", 0u);
        const auto device = deviceOf.find(node);
        // Calls on a device's later nodes are skipped, so the entry describes the device as it
        // first appeared. Packets of a cotask already noted in taskOf pass anyway, since its start
        // was tied to a device.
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
            // Generation 7 overwrites and generation 6 is set only when nothing is there yet, so
            // the order in which the host asked does not matter: a device supporting both tasks
            // ends as 7.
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
            // Later packets name the object and not the task, so both device and task name are
            // kept under the object's id.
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
                // The packet is a little-endian length followed by that many bytes. The length is
                // capped at 16 and then checked against the packet: length 8 needs 12 bytes in all
                // and gives 16 hexadecimal digits. A shorter packet leaves the serial number
                // unset.
                const std::uint32_t size = std::min<std::uint32_t>(readU32(bytes.data()), 16);
                if (bytes.size() >= 4 + std::size_t{size}) {
                    target["serialNumber"] = Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + 4, size));
                }
            }
        }
    }
    nlohmann::json list = nlohmann::json::array();
    for (nlohmann::json& device : devices) {
        // Neither generation task was reported as supported on the first node.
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
    // The replace handler matters: with the library's default one, dump throws on text that is not
    // UTF-8.
    return scenarioSkeleton(trace).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Quorvane::Simulator
