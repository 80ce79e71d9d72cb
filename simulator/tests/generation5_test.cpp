/*
 * Checks the identity replies of a simulated generation 5 device byte by byte, along with the
 * tasks and serial numbers it refuses. The tests share no state, as each builds its own
 * SimulatedNetwork. Replies are read through readOnce(), which starts a task, takes the first
 * batch and then checks that the task ends without the host sending anything. A script replaces
 * the device's own reply for one run and must be queued before that run starts.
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

DeviceConfig generation5(std::string serial) {
    auto config = kolvo(Generation::Zel5, std::move(serial));
    config.firmwareVersion = "1.0.7";
    return config;
}

struct Read {
    std::vector<Packet> firstBatch;
    bool endedAfterIt;
};

// The second receive is what proves the end: an empty batch means no more packets will come. It
// must follow the first, whose packets are kept for comparison.
Read readOnce(const InterfacePtr<INetwork>& network, NodeHandle node, const InterfaceID& task) {
    auto cotask = startTask(network, node, task);
    EXPECT_TRUE(cotask);
    Read read{receive(cotask), false};
    read.endedAfterIt = receive(cotask).empty();
    return read;
}

TEST(Generation5, SerialRecordHoldsCountAndBytes) {
    SimulatedNetwork simulator;
    simulator.plug(generation5("AB01"));
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    const auto read = readOnce(network, node, SerialNumberTaskId);
    // The two bytes of "AB01" give a four-byte count with the low byte first (2, 0, 0, 0), then
    // 0xAB and 0x01. Zeros fill the record to 20 bytes, room for the count and 16 serial bytes.
    std::vector<std::uint8_t> expected{2, 0, 0, 0, 0xAB, 0x01};
    expected.resize(20, 0);
    EXPECT_EQ(read.firstBatch, (std::vector<Packet>{{0, expected}}));
    EXPECT_TRUE(read.endedAfterIt);
    // Only a 12-byte serial has the fallback.
    EXPECT_FALSE(supports(network, node, SerialNumberFallbackTaskId));
}

TEST(Generation5, TwelveByteSerialAlsoAnswersTheFallback) {
    SimulatedNetwork simulator;
    simulator.plug(generation5("000102030405060708090A0B"));
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    ASSERT_TRUE(supports(network, node, SerialNumberFallbackTaskId));
    const auto read = readOnce(network, node, SerialNumberFallbackTaskId);
    // The 24 digits arrive as 12 plain bytes, with neither the count nor the padding of the main
    // serial record.
    EXPECT_EQ(read.firstBatch,
              (std::vector<Packet>{{0, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}}}));
    EXPECT_TRUE(read.endedAfterIt);
}

TEST(Generation5, InfoTasksSendZeroTerminatedNameVersion) {
    SimulatedNetwork simulator;
    simulator.plug(generation5("01"));
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    auto hardware = bytes("Kolvo_v2.0.0");
    // The terminator is part of the packet: 12 characters and the zero make 13 bytes.
    hardware.push_back(0);
    auto software = bytes("KolvoApp_1.0.7");
    software.push_back(0);
    EXPECT_EQ(readOnce(network, node, HardwareInfoTaskId).firstBatch, (std::vector<Packet>{{0, hardware}}));
    EXPECT_EQ(readOnce(network, node, SoftwareInfoTaskId).firstBatch, (std::vector<Packet>{{0, software}}));
    EXPECT_EQ(nodeStatus(network, node), 0) << "the tasks ended by themselves";
}

TEST(Generation5, OffersOnlyItsOwnIdentityTasks) {
    SimulatedNetwork simulator;
    simulator.plug(generation5("01"));
    auto network = simulator.open();
    const NodeHandle node = nodesOf(network).at(0);
    EXPECT_TRUE(supports(network, node, SerialNumberTaskId));
    EXPECT_FALSE(supports(network, node, PropertyTaskId));
    EXPECT_FALSE(supports(network, node, Generation7TaskId));
    // Reading a property from a device without the property task yields an empty string, not an
    // error.
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareSerialNumber"), "");
    // A task it does not offer gives no object and no error.
    EXPECT_FALSE(startTask(network, node, PropertyTaskId));
}

TEST(Generation5, SerialMustBeUppercaseHexadecimal) {
    SimulatedNetwork simulator;
    // In order: no bytes at all, an odd number of digits, lowercase digits, letters that are not
    // hexadecimal, and 17 bytes where the record holds 16.
    for (const char* bad : {"", "ABC", "ab01", "SERIAL", "000102030405060708090A0B0C0D0E0F10"}) {
        EXPECT_THROW(simulator.plug(generation5(bad)), std::invalid_argument) << bad;
    }
}

// Reply variants a real device may give, scripted for one run each: the data of all packets of
// all batches forms the reply, and the task ends after it.
struct Variant {
    const char* name;
    std::vector<Packet> packets;
};

class Generation5Variants : public ::testing::TestWithParam<Variant> {};

TEST_P(Generation5Variants, AreDeliveredUnchangedThenTheTaskEnds) {
    SimulatedNetwork simulator;
    auto device = simulator.plug(generation5("AB01"));
    auto network = simulator.open();
    ScriptedTask script;
    // With no replies scripted and endAfterLastReply left at true, the task ends right after this
    // batch.
    script.atStart = GetParam().packets;
    simulator.scriptTask(*device, SerialNumberTaskId, script);
    const auto read = readOnce(network, nodesOf(network).at(0), SerialNumberTaskId);
    EXPECT_EQ(read.firstBatch, GetParam().packets);
    EXPECT_TRUE(read.endedAfterIt);
    // The next run is the device's own again.
    EXPECT_EQ(readOnce(network, nodesOf(network).at(0), SerialNumberTaskId).firstBatch.at(0).data.size(), 20u);
}

// The variants sit around the limits of the 20-byte record: one byte under, one over, a count of
// 0, and a count of 17 with only 16 bytes behind it. SplitOverPackets spreads the normal AB01
// record over 5 and 15 bytes with different packet types. With Nothing, the first receive is
// already empty.
INSTANTIATE_TEST_SUITE_P(
    Scripted, Generation5Variants,
    ::testing::Values(
        Variant{"Short19", {{0, std::vector<std::uint8_t>(19, 1)}}},
        Variant{"Long21", {{0, std::vector<std::uint8_t>(21, 1)}}},
        Variant{"CountZero", {{0, std::vector<std::uint8_t>(20, 0)}}},
        Variant{"CountAbove16", {{0, {17, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}}},
        Variant{"SplitOverPackets", {{0, {2, 0, 0, 0, 0xAB}}, {3, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        Variant{"Nothing", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Generation5, NullTaskScriptGivesNoObject) {
    SimulatedNetwork simulator;
    auto device = simulator.plug(generation5("AB01"));
    auto network = simulator.open();
    ScriptedTask script;
    script.nullTask = true;
    simulator.scriptTask(*device, SerialNumberTaskId, script);
    const NodeHandle node = nodesOf(network).at(0);
    EXPECT_FALSE(startTask(network, node, SerialNumberTaskId));
    // The start that gave no object still used up the script, so the second start runs the
    // device's own task.
    EXPECT_TRUE(startTask(network, node, SerialNumberTaskId));
}

} // namespace
