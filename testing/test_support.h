// Small host-side helpers for calling the simulator through its interfaces, the way another
// module would.
#pragma once

#include <quorvane/device_network/network.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/simulated_network.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace Quorvane::Simulator::Testing {

using DeviceNetwork::ICotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::TaskPacket;
using InterfaceContract::Bool;
using InterfaceContract::Exception;
namespace ExceptionCodes = InterfaceContract::ExceptionCodes;
using InterfaceContract::ExceptionCode;
using InterfaceContract::False;
using InterfaceContract::fromBool;
using InterfaceContract::inArray;
using InterfaceContract::InterfaceID;
using InterfaceContract::InterfacePtr;
using InterfaceContract::outArray;
using InterfaceContract::raiseOnFailure;

// A device of the family's "Kolvo" "v2.0.0" model, running "KolvoApp" "1.9.3", with instant timing.
inline DeviceConfig kolvo(Generation generation, std::string serialNumber) {
    DeviceConfig config;
    config.generation = generation;
    config.serialNumber = std::move(serialNumber);
    config.hardwareName = "Kolvo";
    config.hardwareVersion = "v2.0.0";
    config.firmwareName = "KolvoApp";
    config.firmwareVersion = "1.9.3";
    config.timing = Timing::instant();
    return config;
}

inline std::vector<NodeHandle> nodesOf(const InterfacePtr<INetwork>& network) {
    std::vector<NodeHandle> nodes;
    raiseOnFailure(network, network->getNodes(outArray(nodes)));
    return nodes;
}

inline std::string stringProperty(const InterfacePtr<INetwork>& network, NodeHandle node, const std::string& key) {
    std::string value;
    raiseOnFailure(network, network->nodeGetStringProperty(node, inArray(key), outArray(value)));
    return value;
}

inline bool supports(const InterfacePtr<INetwork>& network, NodeHandle node, const InterfaceID& task) {
    Bool supported = False;
    raiseOnFailure(network, network->isTaskSupported(node, &task, &supported));
    return fromBool(supported);
}

inline std::int32_t nodeStatus(const InterfacePtr<INetwork>& network, NodeHandle node) {
    std::int32_t status = -1;
    raiseOnFailure(network, network->getNodeStatus(node, &status));
    return status;
}

inline InterfacePtr<ICotask> startTask(const InterfacePtr<INetwork>& network, NodeHandle node,
                                       const InterfaceID& task) {
    InterfacePtr<ICotask> cotask;
    raiseOnFailure(network, network->startTask(node, &task, cotask.put()));
    return cotask;
}

inline bool send(const InterfacePtr<ICotask>& task, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    TaskPacket packet{type, data.empty() ? nullptr : data.data(), static_cast<std::uint32_t>(data.size())};
    Bool accepted = False;
    raiseOnFailure(task, task->sendPacket(&packet, &accepted));
    return fromBool(accepted);
}

// One receivePackets call, with the packets copied out.
inline std::vector<Packet> receive(const InterfacePtr<ICotask>& task) {
    std::vector<TaskPacket> raw;
    raiseOnFailure(task, task->receivePackets(outArray(raw)));
    std::vector<Packet> packets;
    for (const auto& packet : raw) {
        packets.push_back(Packet{packet.type, std::vector<std::uint8_t>(packet.data, packet.data + packet.size)});
    }
    return packets;
}

// Every packet until the task ends.
inline std::vector<Packet> receiveAll(const InterfacePtr<ICotask>& task) {
    std::vector<Packet> all;
    for (;;) {
        auto batch = receive(task);
        if (batch.empty()) {
            return all;
        }
        all.insert(all.end(), batch.begin(), batch.end());
    }
}

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A 32-bit field as the devices' packets carry it (little-endian).
inline std::vector<std::uint8_t> u32(std::uint32_t value) {
    const auto field = LittleEndian::bytesOfU32(value);
    return {field.begin(), field.end()};
}

// How long a test waits for something that happens at once with instant timing: long enough for a
// loaded machine, short enough that a fault fails the test instead of hanging it.
constexpr auto Bounded = std::chrono::seconds(5);

// The 16-byte key field of the generation-6 property task.
inline std::vector<std::uint8_t> keyField(const std::string& key) {
    std::vector<std::uint8_t> field(16, 0);
    std::copy(key.begin(), key.end(), field.begin());
    return field;
}

// The value a generation-6 property task sends for a GetValue (2) request, as the host reads it:
// the length from the ValueSize (1) packet and the ValueData (3) chunks up to that length.
inline std::string readGeneration6Value(const InterfacePtr<ICotask>& task, const std::string& key) {
    EXPECT_TRUE(send(task, 2, keyField(key)));
    auto batch = receive(task);
    EXPECT_FALSE(batch.empty());
    if (batch.empty()) {
        return {};
    }
    EXPECT_EQ(batch.at(0).type, 1);
    EXPECT_EQ(batch.at(0).data.size(), 20u);
    const std::uint32_t length = LittleEndian::readU32(batch[0].data.data() + 16);
    std::string value;
    std::size_t received = 0;
    std::size_t index = 1;
    while (received < length) {
        if (index == batch.size()) {
            batch = receive(task);
            index = 0;
        }
        const Packet& chunk = batch.at(index++);
        EXPECT_EQ(chunk.type, 3);
        EXPECT_EQ(chunk.data.size(), 128u);
        value.append(chunk.data.begin(), chunk.data.begin() + std::min<std::size_t>(128, length - received));
        received += chunk.data.size();
    }
    EXPECT_EQ(index, batch.size()) << "nothing may follow the value";
    return value;
}

// Runs `call` and returns what it raised: an interface failure with its code and text, any other
// exception as UnspecifiedFailure with its text. A call that raises nothing gives Success and
// "no failure".
template <class Call>
Exception raisedBy(Call&& call) {
    try {
        call();
    } catch (const Exception& error) {
        return error;
    } catch (const std::exception& error) {
        return Exception(ExceptionCodes::UnspecifiedFailure, error.what());
    }
    return Exception(ExceptionCodes::Success, "no failure");
}

} // namespace Quorvane::Simulator::Testing
