// Small host-side helpers for calling the simulator through its interfaces, the way another
// module would.
#pragma once

#include "device_network/network.h"
#include "framework/exception.h"
#include "simulator/simulated_network.h"

#include <string>
#include <vector>

namespace Quorvane::Simulator::Testing {

using namespace InterfaceContract;
using namespace DeviceNetwork;

inline std::vector<NodeHandle> nodesOf(const InterfacePtr<INetwork>& network) {
    std::vector<NodeHandle> nodes;
    // Any failure code raises here, so an empty result means the network reported no nodes.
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
    // Starts at -1, which differs from the 0 and 1 the tests compare with, so a call that succeeds
    // without writing a status cannot pass for either.
    std::int32_t status = -1;
    raiseOnFailure(network, network->getNodeStatus(node, &status));
    return status;
}

inline InterfacePtr<ICotask> startTask(const InterfacePtr<INetwork>& network, NodeHandle node,
                                       const InterfaceID& task) {
    InterfacePtr<ICotask> cotask;
    // Only a failure code raises. An empty pointer returned along with success reaches the caller,
    // who has to test for it.
    raiseOnFailure(network, network->startTask(node, &task, cotask.put()));
    return cotask;
}

inline bool send(const InterfacePtr<ICotask>& task, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    // The packet borrows the bytes of `data` and is valid only while that vector lives. For an
    // empty vector data() may or may not be null, so empty input is sent uniformly as null with
    // size 0.
    TaskPacket packet{type, data.empty() ? nullptr : data.data(), static_cast<std::uint32_t>(data.size())};
    Bool accepted = False;
    // A refusal has two forms: a failure code raises, while a successful call that did not accept
    // the packet makes send return false.
    raiseOnFailure(task, task->sendPacket(&packet, &accepted));
    return fromBool(accepted);
}

// One receivePackets call, with the packets copied out.
inline std::vector<Packet> receive(const InterfacePtr<ICotask>& task) {
    std::vector<TaskPacket> raw;
    raiseOnFailure(task, task->receivePackets(outArray(raw)));
    std::vector<Packet> packets;
    for (const auto& packet : raw) {
        // Copies the bytes out, so the result owns its data and no longer depends on the pointers
        // in `raw`. A size of 0 gives an empty vector.
        packets.push_back(Packet{packet.type, std::vector<std::uint8_t>(packet.data, packet.data + packet.size)});
    }
    return packets;
}

// Every packet until the task ends.
inline std::vector<Packet> receiveAll(const InterfacePtr<ICotask>& task) {
    std::vector<Packet> all;
    for (;;) {
        auto batch = receive(task);
        // An empty batch is the sign that the task has ended. On a task that stays open this loop
        // goes on waiting for the next batch.
        if (batch.empty()) {
            return all;
        }
        all.insert(all.end(), batch.begin(), batch.end());
    }
}

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The code and text of the failure an interface call raised.
template <class Call>
Exception failureOf(Call&& call) {
    // Only an Exception is turned into a result; anything else thrown passes through to the test.
    // A call that does not throw yields the Success code, so tests can compare the code in both
    // cases.
    try {
        call();
    } catch (const Exception& error) {
        return error;
    }
    return Exception(ExceptionCodes::Success, "no failure");
}

} // namespace Quorvane::Simulator::Testing
