// The host's views of a network, against the simulator: with a deadline every call goes through to
// the network until the deadline, none after it; with a node listed first, the node lists give it
// first and a search by serial number reads it before any other.
#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/upgrade_host/network_view.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using DeviceNetwork::INetwork;
using InterfaceContract::InterfacePtr;
using std::chrono::steady_clock;

namespace {

constexpr const char* TimeUpReason = "The device did not come back in its bootloader within 2 s";

// One call of each operation of the network (named as the simulator counts it), with arguments
// the simulator would take.
struct NetworkCall {
    const char* operation;
    std::function<InterfaceContract::ExceptionCode(INetwork&, DeviceNetwork::NodeHandle)> call;
};

void PrintTo(const NetworkCall& call, std::ostream* out) { *out << call.operation; }

const NetworkCall EveryNetworkCall[] = {
    {"getChangeCount",
     [](INetwork& network, DeviceNetwork::NodeHandle) {
         std::uint32_t count = 0;
         return network.getChangeCount(&count);
     }},
    {"getNodes",
     [](INetwork& network, DeviceNetwork::NodeHandle) {
         std::vector<DeviceNetwork::NodeHandle> nodes;
         return network.getNodes(InterfaceContract::outArray(nodes));
     }},
    {"getNodeStatus",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         std::int32_t status = 0;
         return network.getNodeStatus(node, &status);
     }},
    {"isTaskSupported",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         InterfaceContract::Bool supported = InterfaceContract::False;
         return network.isTaskSupported(node, &DeviceNetwork::TaskIds::WriteMemoryTaskId, &supported);
     }},
    {"startTaskWithReceiver",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         InterfacePtr<DeviceNetwork::IDataReceiver> deviceSide;
         return network.startTaskWithReceiver(node, &DeviceNetwork::TaskIds::WriteMemoryTaskId, nullptr,
                                              deviceSide.put());
     }},
    {"startTask",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         InterfacePtr<DeviceNetwork::ICotask> task;
         return network.startTask(node, &DeviceNetwork::TaskIds::EnterBootloaderTaskId, task.put());
     }},
    {"nodeGetStringProperty",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         std::string value;
         return network.nodeGetStringProperty(node, InterfaceContract::inArray("sys/serial"),
                                              InterfaceContract::outArray(value));
     }},
    {"startPropertyTask",
     [](INetwork& network, DeviceNetwork::NodeHandle node) {
         InterfacePtr<DeviceNetwork::IPropertyCotask> store;
         return network.startPropertyTask(node, store.put());
     }},
};

class NetworkDeadline : public SimulatorTest {};

class NetworkDeadlineCalls : public NetworkDeadline, public testing::WithParamInterface<NetworkCall> {
  protected:
    // The call through the network with this deadline, as a caller sees its outcome.
    InterfaceContract::Exception outcome(steady_clock::time_point deadline) {
        const auto bounded = UpgradeHost::withDeadline(network, deadline, TimeUpReason);
        return raisedBy([&] { InterfaceContract::raiseOnFailure(bounded, GetParam().call(*bounded.get(), node)); });
    }

    DeviceNetwork::NodeHandle node = plug(Generation::Zel7)->node();
};

// The simulator fails the call as it arrives: the failure coming back, code and text, proves it
// reached the network.
TEST_P(NetworkDeadlineCalls, BeforeItsDeadlineCarriesTheCallAndTheNetworksFailure) {
    simulator.failOperation(GetParam().operation, InjectedCode, InjectedText, 1);
    const auto error = outcome(steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(simulator.operationCalls(GetParam().operation), 1u);
}

TEST_P(NetworkDeadlineCalls, AfterItsDeadlineFailsWithoutAskingTheNetwork) {
    const auto error = outcome(steady_clock::now() - std::chrono::milliseconds(1));
    EXPECT_EQ(error.code, UpgradeHost::TimeIsUp);
    EXPECT_EQ(error.message, TimeUpReason);
    EXPECT_EQ(simulator.operationCalls(GetParam().operation), 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, NetworkDeadlineCalls, testing::ValuesIn(EveryNetworkCall),
                         [](const testing::TestParamInfo<NetworkCall>& info) { return info.param.operation; });

TEST_F(NetworkDeadline, GivesTheNetworksAnswersBeforeIt) {
    plug(Generation::Zel5);
    plug(Generation::Zel6);
    const auto bounded = UpgradeHost::withDeadline(network, steady_clock::now() + std::chrono::hours(1), TimeUpReason);
    EXPECT_EQ(DeviceNetwork::listNodes(bounded), DeviceNetwork::listNodes(network));
    EXPECT_EQ(DeviceNetwork::changeCount(bounded), DeviceNetwork::changeCount(network));
}

// --- A node listed first --------------------------------------------------------------------

class NodeListedFirst : public NetworkDeadline {
  protected:
    InterfacePtr<INetwork> listing(DeviceNetwork::NodeHandle node) { return UpgradeHost::listingFirst(network, node); }
};

TEST_F(NodeListedFirst, ComesFirstAndTheOthersKeepTheirOrder) {
    const auto first = plug(deviceOf(Generation::Zel7, "A"));
    const auto second = plug(deviceOf(Generation::Zel7, "B"));
    const auto third = plug(deviceOf(Generation::Zel7, "C"));
    using Nodes = std::vector<DeviceNetwork::NodeHandle>;
    EXPECT_EQ(DeviceNetwork::listNodes(listing(third->node())), (Nodes{third->node(), first->node(), second->node()}));
    EXPECT_EQ(DeviceNetwork::listNodes(listing(first->node())), DeviceNetwork::listNodes(network));
    // A node that has left is not listed, and nothing else is hidden.
    simulator.unplug(*third);
    EXPECT_EQ(DeviceNetwork::listNodes(listing(third->node())), (Nodes{first->node(), second->node()}));
    EXPECT_EQ(DeviceNetwork::listNodes(listing(0)), DeviceNetwork::listNodes(network));
}

// The library's search reads the node listed first and stops there, reading no other device.
TEST_F(NodeListedFirst, IsTheOneNodeTheLibrarysSearchReads) {
    const auto first = plug(deviceOf(Generation::Zel5, Serial5));
    const auto second = plug(deviceOf(Generation::Zel6, Serial6));
    const auto awaited = plug(deviceOf(Generation::Zel7, Serial7));
    const auto deviceId = std::make_shared<DeviceUpdate::SmartDeviceId>(listing(awaited->node()));
    EXPECT_EQ(DeviceUpdate::findNodeBySerialNumber(deviceId, Serial7, 0), awaited->node());
    EXPECT_TRUE(first->exchangeCounts().empty());
    EXPECT_TRUE(second->exchangeCounts().empty());
    // A device that came back elsewhere is found there.
    simulator.unplug(*awaited);
    simulator.replug(*awaited);
    EXPECT_EQ(DeviceUpdate::findNodeBySerialNumber(deviceId, Serial7, 0), awaited->node());
}

} // namespace
