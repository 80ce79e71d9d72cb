// Any packets are possible device replies: the readers that take them apart (generation-5 identity
// records, generation-6 property values, status replies and key names) must turn what they do not
// understand into their documented outcome without reading past a packet or waiting in vain.
//
// Input: one byte choosing the reader, then the replies of one task run as batches. Each batch is
// a count byte followed by that many packets (0 to 3 for the first batch, 1 to 3 for the others),
// each a type byte, a size byte and up to that many data bytes (fewer when the input ends). The
// first batch is what the device sends as the task starts; batch i + 1 answers the host's i-th
// packet, and the task ends after the last. Each reader gets as many answer batches as it sends
// requests (further bytes are ignored), so a device never falls silent while a reader waits for
// it: such a device would hold any reader for ever, which is not what this fuzzer looks for.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/framework/exception.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/upgrade_host/zel6_property_manager.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quorvane;
using DeviceNetwork::TaskIds::HardwareInfoTaskId;
using DeviceNetwork::TaskIds::PropertyTaskId;
using DeviceNetwork::TaskIds::SerialNumberFallbackTaskId;
using DeviceNetwork::TaskIds::SerialNumberTaskId;
using Simulator::Generation;
using Simulator::Packet;
using Simulator::ScriptedTask;

namespace {

class Input {
  public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool empty() const noexcept { return position_ >= bytes_.size(); }
    std::uint8_t byte() noexcept { return empty() ? 0 : bytes_[position_++]; }

    std::vector<std::uint8_t> take(std::size_t count) {
        const std::size_t available = std::min(count, bytes_.size() - std::min(position_, bytes_.size()));
        std::vector<std::uint8_t> result(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                                         bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + available));
        position_ += available;
        return result;
    }

    std::vector<Packet> batch(std::size_t fewest) {
        std::vector<Packet> packets(fewest + byte() % (4u - fewest));
        for (auto& packet : packets) {
            packet.type = byte();
            packet.data = take(byte());
        }
        return packets;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

ScriptedTask scriptOf(Input& input, std::size_t requests) {
    ScriptedTask script;
    script.atStart = input.batch(0);
    while (!input.empty() && script.replies.size() < requests) {
        script.replies.push_back(input.batch(1));
    }
    return script;
}

enum class Reader : std::uint8_t {
    Zel5Serial,  // the serial number record and its fallback
    Zel5Text,    // a "name_version" text
    Zel6Value,   // a property value
    Zel6Write,   // the status replies of a property write
    Zel6KeyName, // the key enumeration
    Count,
};

void run(Reader reader, Input& input) {
    Simulator::SimulatedNetwork simulator;
    Simulator::DeviceConfig config;
    config.generation = reader <= Reader::Zel5Text ? Generation::Zel5 : Generation::Zel6;
    config.serialNumber = reader <= Reader::Zel5Text ? "0011223344556677" : "FUZZ-0001";
    config.timing = Simulator::Timing::instant();
    const auto device = simulator.plug(config);
    if (!device->waitUntilPresent(std::chrono::seconds(10))) {
        __builtin_trap();
    }
    const auto network = simulator.open();
    const DeviceNetwork::NodeHandle node = device->node();
    switch (reader) {
    case Reader::Zel5Serial: {
        simulator.scriptTask(*device, SerialNumberTaskId, scriptOf(input, 0));
        simulator.scriptTask(*device, SerialNumberFallbackTaskId, scriptOf(input, 0));
        const std::string serial = DeviceUpdate::DeviceIdZel5(network).getHardwareSerialNumber(node);
        // Hexadecimal text of at most 16 bytes (the record) or exactly 12 (the fallback).
        if (serial.size() > 32 || serial.size() % 2 != 0) {
            __builtin_trap();
        }
        break;
    }
    case Reader::Zel5Text:
        simulator.scriptTask(*device, HardwareInfoTaskId, scriptOf(input, 0));
        DeviceUpdate::DeviceIdZel5(network).getHardwareName(node);
        break;
    case Reader::Zel6Value:
        simulator.scriptTask(*device, PropertyTaskId, scriptOf(input, 1));
        DeviceUpdate::DeviceIdZel6(network).getHardwareSerialNumber(node);
        break;
    case Reader::Zel6Write: {
        // A header, three chunks and the closing chunk.
        simulator.scriptTask(*device, PropertyTaskId, scriptOf(input, 5));
        DeviceUpdate::PropertyTaskClient client(network, node);
        const std::vector<std::uint8_t> value(300, 0x41);
        client.writeProperty("cfg/value", value);
        break;
    }
    case Reader::Zel6KeyName: {
        simulator.scriptTask(*device, PropertyTaskId, scriptOf(input, 1));
        UpgradeHost::Zel6PropertyManager manager(network, node, {[](std::chrono::milliseconds) {}, {}});
        try {
            // A key is the text before the first zero byte, no longer than the key field.
            const std::string key = manager.getPropertyKey(0);
            if (key.size() > DeviceUpdate::PropertyTaskClient::DefaultKeySize || key.find('\0') != std::string::npos) {
                __builtin_trap();
            }
        } catch (const std::runtime_error&) {
        }
        break;
    }
    case Reader::Count:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(std::span<const std::uint8_t>(data, size));
    const auto reader = static_cast<Reader>(input.byte() % static_cast<std::uint8_t>(Reader::Count));
    try {
        run(reader, input);
    } catch (const std::runtime_error&) {
        // Documented failures: "Can't start task", "getPropertyKey failed".
    } catch (const InterfaceContract::Exception&) {
        // A network call refused, e.g. a packet sent after the scripted task ended.
    }
    return 0;
}
