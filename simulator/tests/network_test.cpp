#include "device_network/task_ids.h"
#include "simulator/simulated_network.h"
#include "simulator/tests/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

constexpr auto Bounded = std::chrono::seconds(5);

DeviceConfig device(std::string serial, Generation generation = Generation::Zel7) {
    DeviceConfig config;
    config.generation = generation;
    config.serialNumber = std::move(serial);
    config.hardwareName = "Kolvo";
    config.hardwareVersion = "v2.0.0";
    config.firmwareName = "KolvoApp";
    config.firmwareVersion = "1.0.0";
    config.timing = Timing::instant();
    return config;
}

std::uint32_t changeCountOf(const InterfacePtr<INetwork>& network) {
    std::uint32_t count = 0;
    raiseOnFailure(network, network->getChangeCount(&count));
    return count;
}

TEST(Network, EveryAppearanceGetsAFreshHandleAndChangesTheCounter) {
    SimulatedNetwork simulator;
    auto network = simulator.open();
    EXPECT_EQ(changeCountOf(network), 0u);
    EXPECT_TRUE(nodesOf(network).empty());

    auto first = simulator.plug(device("A"));
    std::set<NodeHandle> seen{first->node()};
    std::uint32_t last = changeCountOf(network);
    EXPECT_NE(last, 0u);
    for (int round = 0; round < 3; ++round) {
        simulator.unplug(*first);
        EXPECT_TRUE(nodesOf(network).empty());
        EXPECT_NE(changeCountOf(network), last);
        last = changeCountOf(network);
        simulator.replug(*first);
        EXPECT_NE(changeCountOf(network), last);
        last = changeCountOf(network);
        EXPECT_NE(first->node(), 0u);
        EXPECT_TRUE(seen.insert(first->node()).second) << "handle reused";
    }
    auto second = simulator.plug(device("B"));
    EXPECT_TRUE(seen.insert(second->node()).second);
    EXPECT_EQ(nodesOf(network), (std::vector<NodeHandle>{first->node(), second->node()}));
}

TEST(Network, FiltersSelectVendorAndProduct) {
    SimulatedNetwork simulator;
    auto family1 = device("A");
    family1.productId = 7;
    auto family2 = device("B");
    family2.vendorId = Quorvane::UsbIds::FamilyVendorId2;
    auto stranger = device("C");
    stranger.vendorId = 0x1234;
    const NodeHandle a = simulator.plug(family1)->node();
    const NodeHandle b = simulator.plug(family2)->node();
    const NodeHandle c = simulator.plug(stranger)->node();

    EXPECT_EQ(nodesOf(simulator.open()), (std::vector<NodeHandle>{a, b, c}));
    const std::vector<UsbDeviceFilter> family{{Quorvane::UsbIds::FamilyVendorId1, 0},
                                              {Quorvane::UsbIds::FamilyVendorId2, 0}};
    auto filtered = simulator.open(family);
    EXPECT_EQ(nodesOf(filtered), (std::vector<NodeHandle>{a, b}));
    EXPECT_EQ(failureOf([&] { nodeStatus(filtered, c); }).code, ErrorCodes::NodeNotPresent);
    EXPECT_EQ(nodesOf(simulator.open({{Quorvane::UsbIds::FamilyVendorId1, 7}})), std::vector<NodeHandle>{a});
    EXPECT_TRUE(nodesOf(simulator.open({{Quorvane::UsbIds::FamilyVendorId1, 8}})).empty());
}

TEST(Network, DevicesMayShareASerialNumber) {
    SimulatedNetwork simulator;
    simulator.plug(device("SAME"));
    simulator.plug(device("SAME"));
    auto network = simulator.open();
    const auto nodes = nodesOf(network);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareSerialNumber"), "SAME");
    EXPECT_EQ(stringProperty(network, nodes[1], "sys/HardwareSerialNumber"), "SAME");
}

TEST(Network, PlugInDelay) {
    SimulatedNetwork simulator;
    auto config = device("A");
    config.timing.plugInDelay = std::chrono::milliseconds(20);
    auto late = simulator.plug(config);
    EXPECT_TRUE(late->waitUntilPresent(Bounded));
    EXPECT_EQ(nodesOf(simulator.open()), std::vector<NodeHandle>{late->node()});
}

struct Failing {
    const char* operation;
    std::function<void(const InterfacePtr<INetwork>&, NodeHandle)> call;
};

class InjectedFailure : public ::testing::TestWithParam<Failing> {};

TEST_P(InjectedFailure, ReachesTheCallerWithCodeAndText) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("A"))->node();
    auto network = simulator.open();
    simulator.failOperation(GetParam().operation, 0x80041234, std::string("injected ") + GetParam().operation, 1);
    const auto error = failureOf([&] { GetParam().call(network, node); });
    EXPECT_EQ(error.code, 0x80041234u);
    EXPECT_EQ(error.message, std::string("injected ") + GetParam().operation);
    EXPECT_EQ(failureOf([&] { GetParam().call(network, node); }).code, 0u) << "only once";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, InjectedFailure,
    ::testing::Values(
        Failing{"getChangeCount", [](auto& n, NodeHandle) { changeCountOf(n); }},
        Failing{"getNodes", [](auto& n, NodeHandle) { nodesOf(n); }},
        Failing{"getNodeStatus", [](auto& n, NodeHandle node) { nodeStatus(n, node); }},
        Failing{"isTaskSupported", [](auto& n, NodeHandle node) { supports(n, node, Generation7TaskId); }},
        Failing{"startTask", [](auto& n, NodeHandle node) { startTask(n, node, SetKeyTaskId); }},
        Failing{"nodeGetStringProperty", [](auto& n, NodeHandle node) { stringProperty(n, node, "sys/HardwareName"); }},
        Failing{"startPropertyTask",
                [](auto& n, NodeHandle node) {
                    InterfacePtr<IPropertyCotask> store;
                    raiseOnFailure(n, n->startPropertyTask(node, store.put()));
                }},
        Failing{
            "sendPacket",
            [](auto& n, NodeHandle node) { send(startTask(n, node, SetKeyTaskId), 0, std::vector<std::uint8_t>(32)); }},
        Failing{"receivePackets",
                [](auto& n, NodeHandle node) {
                    auto task = startTask(n, node, SetKeyTaskId);
                    send(task, 0, std::vector<std::uint8_t>(32));
                    receive(task);
                }},
        Failing{"setBinaryProperty",
                [](auto& n, NodeHandle node) {
                    InterfacePtr<IPropertyCotask> store;
                    raiseOnFailure(n, n->startPropertyTask(node, store.put()));
                    const std::vector<std::uint8_t> data{1};
                    raiseOnFailure(store, store->setBinaryProperty(inArray("f.bin"), inArray(data)));
                }}),
    [](const auto& info) { return std::string(info.param.operation); });

TEST(Network, UnknownOperationCannotBeMadeToFail) {
    SimulatedNetwork simulator;
    EXPECT_THROW(simulator.failOperation("getNode", 1, "typo"), std::invalid_argument);
}

TEST(Network, ReceiveWaitsForTheReplyOfASlowDevice) {
    SimulatedNetwork simulator;
    auto config = device("K", Generation::Zel6);
    config.timing = Timing::usbFullSpeed();
    const NodeHandle node = simulator.plug(config)->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    std::vector<std::uint8_t> key(16, 0);
    std::copy_n("def/serialN", 11, key.begin());
    ASSERT_TRUE(send(task, 2, key));
    const auto batch = receive(task); // blocks until the device acted, one exchange later
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batch[0].type, 1);
}

TEST(Network, UnplugEndsAWaitingReceive) {
    SimulatedNetwork simulator;
    auto property6 = simulator.plug(device("K", Generation::Zel6));
    auto network = simulator.open();
    auto task = startTask(network, property6->node(), PropertyTaskId);
    auto waiting = std::async(std::launch::async, [&] { return receive(task); });
    simulator.unplug(*property6);
    ASSERT_EQ(waiting.wait_for(Bounded), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
    EXPECT_FALSE(send(task, 2, std::vector<std::uint8_t>(16)));
}

TEST(Network, ShutdownEndsTasksAndRefusesCalls) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("K", Generation::Zel6))->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    auto waiting = std::async(std::launch::async, [&] { return receive(task); });
    simulator.shutdown();
    ASSERT_EQ(waiting.wait_for(Bounded), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
    const auto error = failureOf([&] { nodesOf(network); });
    EXPECT_EQ(error.code, ErrorCodes::NetworkClosed);
    EXPECT_EQ(error.message, "The simulated device network has been shut down");
}

TEST(Network, NullArgumentsAreRefused) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator.plug(device("A"))->node();
    auto network = simulator.open();
    EXPECT_EQ(network->getChangeCount(nullptr), ExceptionCodes::InvalidPointer);
    Bool supported = False;
    EXPECT_EQ(network->isTaskSupported(node, nullptr, &supported), ExceptionCodes::InvalidPointer);
    auto task = startTask(network, node, SetKeyTaskId);
    Bool accepted = False;
    EXPECT_EQ(task->sendPacket(nullptr, &accepted), ExceptionCodes::InvalidPointer);
    TaskPacket noData{0, nullptr, 4};
    EXPECT_EQ(task->sendPacket(&noData, &accepted), ExceptionCodes::InvalidPointer);
}

// --- generation-7 property store ---

class PropertyStore : public ::testing::Test {
  protected:
    void SetUp() override { open(device("P7")); }

    void open(DeviceConfig config) {
        simulated = simulator.plug(std::move(config));
        network = simulator.open();
        raiseOnFailure(network, network->startPropertyTask(simulated->node(), store.put()));
    }

    std::vector<std::uint8_t> binary(const std::string& key) {
        std::vector<std::uint8_t> value;
        raiseOnFailure(store, store->getBinaryProperty(inArray(key), outArray(value)));
        return value;
    }

    void setBinary(const std::string& key, const std::vector<std::uint8_t>& value) {
        raiseOnFailure(store, store->setBinaryProperty(inArray(key), inArray(value)));
    }

    std::string keyAt(std::uint32_t index) {
        std::string key;
        raiseOnFailure(store, store->getPropertyKey(index, outArray(key)));
        return key;
    }

    SimulatedNetwork simulator;
    std::shared_ptr<SimulatedDevice> simulated;
    InterfacePtr<INetwork> network;
    InterfacePtr<IPropertyCotask> store;
};

TEST_F(PropertyStore, BinaryValuesRoundTripWithZeroBytes) {
    const std::vector<std::uint8_t> file{0, 1, 0, 255, 0};
    setBinary("config.bin", file);
    EXPECT_EQ(binary("config.bin"), file);
    EXPECT_EQ(simulated->properties().at("config.bin"), file);
    std::string text;
    raiseOnFailure(store, store->setStringProperty(inArray("note"), inArray("hello")));
    raiseOnFailure(store, store->getStringProperty(inArray("note"), outArray(text)));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(stringProperty(network, simulated->node(), "note"), "hello");
}

TEST_F(PropertyStore, IdentityKeysAreReadOnly) {
    std::string serial;
    raiseOnFailure(store, store->getStringProperty(inArray("sys/HardwareSerialNumber"), outArray(serial)));
    EXPECT_EQ(serial, "P7");
    const auto error = failureOf([&] { setBinary("sys/HardwareName", {1}); });
    EXPECT_EQ(error.code, ErrorCodes::AccessDenied);
    EXPECT_EQ(error.message, "Property sys/HardwareName is read-only");
    EXPECT_EQ(store->deleteProperty(inArray("sys/HardwareName")), ErrorCodes::AccessDenied);
}

TEST_F(PropertyStore, InternalKeysNeedEnablingOnThatStore) {
    EXPECT_EQ(failureOf([&] { setBinary("int/calib", {1}); }).code, ErrorCodes::AccessDenied);
    auto internal = store.queryInterface<IInternalPropertyCotask>();
    ASSERT_TRUE(internal);
    raiseOnFailure(internal, internal->enableInternalProperties());
    setBinary("int/calib", {1});
    EXPECT_EQ(binary("int/calib"), std::vector<std::uint8_t>{1});

    // A new store starts locked again.
    InterfacePtr<IPropertyCotask> another;
    raiseOnFailure(network, network->startPropertyTask(simulated->node(), another.put()));
    const std::vector<std::uint8_t> value{2};
    EXPECT_EQ(another->setBinaryProperty(inArray("int/calib"), inArray(value)), ErrorCodes::AccessDenied);
}

TEST_F(PropertyStore, KeysEnumerateAndDelete) {
    setBinary("a.bin", {1});
    EXPECT_EQ(keyAt(0), "sys/HardwareSerialNumber");
    EXPECT_EQ(keyAt(8), "a.bin");
    EXPECT_EQ(keyAt(9), "");
    raiseOnFailure(store, store->deleteProperty(inArray("a.bin")));
    EXPECT_EQ(keyAt(8), "");
    const auto error = failureOf([&] { raiseOnFailure(store, store->deleteProperty(inArray("a.bin"))); });
    EXPECT_EQ(error.code, ErrorCodes::NotFound);
    EXPECT_EQ(failureOf([&] { binary("a.bin"); }).message, "No property named a.bin");
}

TEST_F(PropertyStore, FailsAfterTheDeviceLeft) {
    simulator.unplug(*simulated);
    const auto error = failureOf([&] { binary("sys/HardwareName"); });
    EXPECT_EQ(error.code, ErrorCodes::NodeNotPresent);
}

TEST_F(PropertyStore, OfferingsCanBeWithdrawn) {
    auto noInternal = device("P7b");
    noInternal.offersInternalProperties = false;
    open(noInternal);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store.queryInterface<IInternalPropertyCotask>());

    auto noStore = device("P7c");
    noStore.offersPropertyStore = false;
    open(noStore);
    EXPECT_FALSE(store);
}

} // namespace
