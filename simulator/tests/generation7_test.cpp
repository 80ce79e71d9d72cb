/*
 * Checks what a simulated Zel7 device shows to a host that holds only a network and a node handle.
 * Identity is read as string properties by key, without a packet exchange, and values set in the
 * configuration take precedence over the built-in ones. The tests also fix which tasks the device
 * offers and how its node status follows a running property store. Each test builds its own
 * simulator, plugs the device and then opens the network, so no state passes between them.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

// The three versions differ from one another, so an answer taken from the wrong field is noticed.
DeviceConfig generation7() {
    auto config = kolvo(Generation::Zel7, "SN-7-0001");
    config.hardwareVersion = "v3.1.0";
    config.firmwareVersion = "4.2.0";
    config.imageVersion = "2024.1";
    return config;
}

TEST(Generation7, IdentityIsReadThroughStringProperties) {
    SimulatedNetwork simulator;
    auto device = simulator.plug(generation7());
    auto network = simulator.open();
    const auto nodes = nodesOf(network);
    // Fatal, because everything below indexes the first node.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0], device->node());
    EXPECT_NE(nodes[0], 0u);

    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareSerialNumber"), "SN-7-0001");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareName"), "Kolvo");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareVersion"), "v3.1.0");
    // The Firmware and Software keys are two names for the same configured values: both names give
    // KolvoApp and both versions give 4.2.0.
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/FirmwareName"), "KolvoApp");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/SoftwareName"), "KolvoApp");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/FirmwareVersion"), "4.2.0");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/SoftwareVersion"), "4.2.0");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/ImageVersion"), "2024.1");
    // An unknown key is no error: it reads as an empty string, while an unknown node raises one.
    EXPECT_EQ(stringProperty(network, nodes[0], "no/SuchKey"), "");
}

TEST(Generation7, ConfiguredPropertiesOverrideIdentityKeys) {
    SimulatedNetwork simulator;
    auto config = generation7();
    // An entry with empty text still overrides: FirmwareName reads as empty and does not fall back
    // to KolvoApp. To the reader this looks the same as a key that does not exist.
    config.stringProperties = {{"sys/FirmwareName", ""}, {"sys/SoftwareName", "Legacy"}};
    simulator.plug(config);
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    EXPECT_EQ(stringProperty(network, node, "sys/FirmwareName"), "");
    EXPECT_EQ(stringProperty(network, node, "sys/SoftwareName"), "Legacy");
}

TEST(Generation7, OffersItsMarkerTaskAndApplicationTasksOnly) {
    SimulatedNetwork simulator;
    simulator.plug(generation7());
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    EXPECT_TRUE(supports(network, node, Generation7TaskId));
    EXPECT_TRUE(supports(network, node, EnterBootloaderTaskId));
    EXPECT_TRUE(supports(network, node, SetKeyTaskId));
    EXPECT_TRUE(supports(network, node, WriteMemoryTaskId));
    // The property task and the serial number tasks belong to other generations' defaults, and the
    // two firmware tasks are not offered while the device runs its application.
    EXPECT_FALSE(supports(network, node, PropertyTaskId));
    EXPECT_FALSE(supports(network, node, SerialNumberTaskId));
    EXPECT_FALSE(supports(network, node, SerialNumberFallbackTaskId));
    EXPECT_FALSE(supports(network, node, FirmwareTask128Id));
    EXPECT_FALSE(supports(network, node, FirmwareTask32Id));
}

TEST(Generation7, NodeStatusIsOneWhileATaskRuns) {
    SimulatedNetwork simulator;
    simulator.plug(generation7());
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    EXPECT_EQ(nodeStatus(network, node), 0);
    InterfacePtr<IPropertyCotask> store;
    // Both the result code and the pointer are checked, since a start can succeed without handing
    // out a store.
    ASSERT_EQ(network->startPropertyTask(node, store.put()), 0u);
    ASSERT_TRUE(store);
    EXPECT_EQ(nodeStatus(network, node), 1);
    // Releasing the store ends its task, and the node is idle again at the next poll.
    store = nullptr;
    EXPECT_EQ(nodeStatus(network, node), 0);
}

TEST(Generation7, UnknownNodeIsAnErrorWithText) {
    SimulatedNetwork simulator;
    simulator.plug(generation7());
    auto network = simulator.open();
    // No plugged device has this handle. The error text must carry the handle in decimal, so that
    // a log names the node that was asked for.
    const auto error = raisedBy([&] { stringProperty(network, 4711, "sys/HardwareName"); });
    EXPECT_EQ(error.code, ErrorCodes::NodeNotPresent);
    EXPECT_EQ(error.message, "No device with node handle 4711");
}

} // namespace
