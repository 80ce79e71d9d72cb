/*
 * Reads device identity values from simulated devices of three generations and compares the text,
 * the packets sent and the task counts with what is expected. A typical case plugs a device in
 * first, then scripts the packets one of its tasks will answer with, or makes a named simulator
 * operation fail, and only then calls a reader or the property task client. The two newer
 * generation readers are tested for opposite error habits: one lets a failed serial number read
 * reach the caller, the other turns failures into empty text. The rest covers splitting a name
 * from a version, the packet exchange for reading and writing one property, and the serial number
 * with its second source.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/identity/device_id.h>
#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/identity/split_name_version.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using DeviceNetwork::TaskIds::PropertyTaskId;
using DeviceNetwork::TaskIds::SerialNumberFallbackTaskId;
using DeviceNetwork::TaskIds::SerialNumberTaskId;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One input text with the two halves expected from it. An absent half is the empty string, so
// "ABC_" and "ABC" differ only in the name.
struct Split {
    const char* text;
    const char* name;
    const char* version;
};

class SplitNameVersion : public testing::TestWithParam<Split> {};

// Only the first underscore separates, so "A_B_C" gives "A" and "B_C". A text with no underscore
// has no name either: "ABC" gives two empty halves, not the name "ABC".
TEST_P(SplitNameVersion, SplitsAtFirstUnderscore) {
    const auto [name, version] = splitNameVersion(GetParam().text);
    EXPECT_EQ(name, GetParam().name);
    EXPECT_EQ(version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitNameVersion,
                         testing::Values(Split{"ABC_v1.2.3", "ABC", "v1.2.3"}, Split{"A_B_C", "A", "B_C"},
                                         Split{"ABC_", "ABC", ""}, Split{"_v1", "", "v1"}, Split{"ABC", "", ""},
                                         Split{"", "", ""}));

// Every generation yields the same six values through the reader the library uses.
class SmartDeviceIdByGeneration : public SimulatorTest, public testing::WithParamInterface<Generation> {};

// The reader gets the network and a node but no generation, so it has to find the matching source
// of the values by itself. The serial number depends on the generation and comes from serialFor,
// while the other names and versions are shared.
TEST_P(SmartDeviceIdByGeneration, ReadsAllSixValues) {
    const auto device = plug(GetParam());
    SmartDeviceId reader(network);
    const NodeHandle node = device->node();
    EXPECT_EQ(reader.getHardwareSerialNumber(node), serialFor(GetParam()));
    EXPECT_EQ(reader.getHardwareName(node), "Kolvo");
    EXPECT_EQ(reader.getHardwareVersion(node), "v2.0.0");
    EXPECT_EQ(reader.getFirmwareName(node), "Rundal");
    EXPECT_EQ(reader.getFirmwareVersion(node), "1.4.2");
    // Only generation 7 has an image version of its own; the others report the firmware version.
    EXPECT_EQ(reader.getImageVersion(node), GetParam() == Generation::Zel7 ? "img-9" : "1.4.2");
}

INSTANTIATE_TEST_SUITE_P(Generations, SmartDeviceIdByGeneration,
                         testing::Values(Generation::Zel5, Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             // GoogleTest needs a unique name of letters, digits or underscores
                             // for each case, so it is built from the enumerator's number.
                             return "Zel" + std::to_string(static_cast<int>(info.param));
                         });

using Zel7Reader = SimulatorTest;

// With all three primary values cleared, two older properties are the only source left. The image
// version has no older key of its own here and ends at the firmware version, which is why "0.9" is
// expected twice.
TEST_F(Zel7Reader, FirmwareValuesFallBackToOlderKeys) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.firmwareName.clear();
    config.firmwareVersion.clear();
    config.imageVersion.clear();
    config.stringProperties["sys/SoftwareName"] = "Older";
    config.stringProperties["sys/SoftwareVersion"] = "0.9";
    const auto device = plug(config);
    DeviceIdZel7 reader(network);
    EXPECT_EQ(reader.getFirmwareName(device->node()), "Older");
    EXPECT_EQ(reader.getFirmwareVersion(device->node()), "0.9");
    EXPECT_EQ(reader.getImageVersion(device->node()), "0.9");
}

// A failed serial number read has to raise, with code and text intact, because an empty answer
// would look like a device without a number. Firmware name and image version are treated as
// optional, so the same failure reads as empty text.
TEST_F(Zel7Reader, IdentityErrorsReachTheCallerFirmwareErrorsReadEmpty) {
    const auto device = plug(Generation::Zel7);
    // The failure stays in force for every read that follows in this test, including those of the
    // smart reader at the end.
    simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText);
    DeviceIdZel7 reader(network);
    // raisedBy runs the call and hands back the exception, so code and message can be compared
    // separately. The cast drops the returned text, which is of no interest here.
    const auto error = raisedBy([&] { (void)reader.getHardwareSerialNumber(device->node()); });
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(reader.getFirmwareName(device->node()), "");
    EXPECT_EQ(reader.getImageVersion(device->node()), "");

    // The smart reader stops at the first error: later generations are not asked.
    SmartDeviceId smart(network);
    EXPECT_EQ(raisedBy([&] { (void)smart.getHardwareName(device->node()); }).code, InjectedCode);
}

// The config sets nothing but the timing, so no source has an identity value to give. The smart
// reader then ends with empty text and raises nothing, unlike the case above where an operation
// fails.
TEST_F(Zel7Reader, DeviceWithoutIdentityReadsEmptyEverywhere) {
    DeviceConfig config;
    config.timing = Simulator::Timing::instant();
    const auto device = plug(config);
    SmartDeviceId reader(network);
    EXPECT_EQ(reader.getHardwareSerialNumber(device->node()), "");
    EXPECT_EQ(reader.getHardwareName(device->node()), "");
    EXPECT_EQ(reader.getImageVersion(device->node()), "");
}

// Generation-6 property task replies, scripted packet by packet.
Bytes valueSize(std::uint32_t length, std::size_t packetSize = 20) {
    Bytes data(packetSize, 0);
    // The length goes into bytes 16 to 19, lowest byte first: valueSize(4) is sixteen zeros
    // followed by 4, 0, 0, 0. The second bound matters for a packet of 19 bytes, where only three
    // length bytes fit and the fourth would be written past the end.
    for (std::size_t i = 0; i < 4 && 16 + i < packetSize; ++i) {
        data[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return data;
}

// The byte count is kept apart from the value because the two can differ. For the data 'A', 'B',
// 0, 'C', 'D' the value is "AB" but five bytes were received.
struct PropertyReply {
    const char* name;
    std::vector<Packet> replies; // answer to the GetValue request; the task ends after them
    std::string value;
    std::uint32_t received;
};

class PropertyTaskReplies : public SimulatorTest, public testing::WithParamInterface<PropertyReply> {};

TEST_P(PropertyTaskReplies, GatherTheValue) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    // A script holds one batch of packets for each packet the host sends. Reading a property sends
    // a single request, so all the packets of a case form one batch.
    script.replies = {GetParam().replies};
    simulator.scriptTask(*device, PropertyTaskId, script);
    PropertyTaskClient client(network, device->node());
    EXPECT_EQ(client.readProperty("def/serialN"), GetParam().value);
    EXPECT_EQ(client.received(), GetParam().received);
    const auto sent = device->hostPackets(PropertyTaskId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 2);
    // The key travels in a field of 16 bytes filled up with zeros: eleven characters and five
    // zeros here.
    EXPECT_EQ(sent[0].data, (Bytes{'d', 'e', 'f', '/', 's', 'e', 'r', 'i', 'a', 'l', 'N', 0, 0, 0, 0, 0}));
}

// Packets are written as type and data. In these scripts type 1 announces the value's length, type
// 3 carries its bytes and type 5 is a status, which a read skips. A type that is not understood
// empties the value but leaves the count, so "UnknownTypeDropsValue" ends with "" and 2. In
// "ShortValueSize" the read is over at the first packet, so the two data bytes after it are not
// counted.
INSTANTIATE_TEST_SUITE_P(
    Replies, PropertyTaskReplies,
    testing::Values(PropertyReply{"SizeThenData", {{1, valueSize(4)}, {3, {'A', 'B', 'C', 'D'}}}, "ABCD", 4},
                    PropertyReply{"StatusIgnored", {{5, {1}}, {1, valueSize(2)}, {3, {'O', 'K'}}}, "OK", 2},
                    // Bytes after the first zero are dropped but counted.
                    PropertyReply{"DataStopsAtZero", {{1, valueSize(5)}, {3, {'A', 'B', 0, 'C', 'D'}}}, "AB", 5},
                    PropertyReply{"ZeroLengthValue", {{1, valueSize(0)}}, "", 0},
                    PropertyReply{"UnknownTypeDropsValue", {{1, valueSize(8)}, {3, {'A', 'B'}}, {4, {'x'}}}, "", 2},
                    // A ValueSize reply without room for its length is not understood: nothing is read past it.
                    PropertyReply{"ShortValueSize", {{1, valueSize(2, 19)}, {3, {'O', 'K'}}}, "", 0},
                    // The task ends before the announced length: the read keeps what arrived.
                    PropertyReply{"EndsEarly", {{1, valueSize(10)}, {3, {'A', 'B'}}}, "AB", 2}),
    [](const testing::TestParamInfo<PropertyReply>& info) { return info.param.name; });

using PropertyTaskKeys = SimulatorTest;

// Sixteen characters would fill the whole key field and leave no room for the zero that ends it.
// The client therefore answers with empty text and sends nothing, and it can still be used for the
// next key.
TEST_F(PropertyTaskKeys, KeyOfSixteenBytesIsNotRequested) {
    const auto device = plug(Generation::Zel6);
    PropertyTaskClient client(network, device->node());
    EXPECT_EQ(client.readProperty("0123456789abcdef"), "");
    EXPECT_TRUE(device->hostPackets(PropertyTaskId).empty());
    // Fifteen bytes still fit beside the terminating zero.
    (void)client.readProperty("0123456789abcde");
    ASSERT_EQ(device->hostPackets(PropertyTaskId).size(), 1u);
    EXPECT_EQ(device->hostPackets(PropertyTaskId)[0].data.back(), 0);
}

TEST_F(PropertyTaskKeys, MissingTaskObjectIsCantStartTask) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    script.nullTask = true;
    // A script serves one start of the task. It is installed a second time below so that the
    // reader's own start meets the missing task object too.
    simulator.scriptTask(*device, PropertyTaskId, script);
    // The client starts its task while it is being constructed, so the exception comes from the
    // constructor and no client exists afterwards.
    EXPECT_THAT([&] { PropertyTaskClient client(network, device->node()); },
                testing::ThrowsMessage<std::runtime_error>("Can't start task"));
    // The generation reader turns it into an empty value.
    simulator.scriptTask(*device, PropertyTaskId, script);
    EXPECT_EQ(DeviceIdZel6(network).getHardwareSerialNumber(device->node()), "");
}

// Two different stages fail in turn, starting the task and receiving its packets, and both must
// read as empty text. The last read shows that the same reader object recovers once the failures
// are gone.
TEST_F(PropertyTaskKeys, Zel6ReaderTurnsEveryFailureIntoEmpty) {
    const auto device = plug(Generation::Zel6);
    simulator.failOperation("startTask", InjectedCode, InjectedText);
    DeviceIdZel6 reader(network);
    EXPECT_EQ(reader.getHardwareSerialNumber(device->node()), "");
    // Without this the start would go on failing and the receive stage would not be reached.
    simulator.clearFailures();
    simulator.failOperation("receivePackets", InjectedCode, InjectedText);
    EXPECT_EQ(reader.getFirmwareVersion(device->node()), "");
    simulator.clearFailures();
    EXPECT_EQ(reader.getFirmwareVersion(device->node()), "1.4.2");
}

// Writing: each packet waits for its acknowledgement.
struct StatusReply {
    const char* name;
    std::vector<Packet> batch; // the device's answer to the header
    bool acknowledged;
    std::uint8_t status;
    std::string value; // what a value reply in place of a status added
};

class PropertyTaskStatusReplies : public SimulatorTest, public testing::WithParamInterface<StatusReply> {};

TEST_P(PropertyTaskStatusReplies, OnlyALoneStatusOfOneAcknowledges) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    script.replies = {GetParam().batch};
    // Only the case with an empty batch ends the task. In the others it stays open, so a refused
    // write is due to the packets that arrived and not to the end of the task.
    script.endAfterLastReply = GetParam().batch.empty();
    simulator.scriptTask(*device, PropertyTaskId, script);
    PropertyTaskClient client(network, device->node());
    EXPECT_EQ(client.writeProperty("user/x", Bytes(300, 'v')), GetParam().acknowledged);
    // The status keeps the value of a lone status packet, such as 2 in "OtherStatus". It stays 0
    // when the batch holds two of them, even though both carry 1, and when the packet has no data.
    EXPECT_EQ(client.status(), GetParam().status);
    // A value that arrives in place of a status is still collected and cut at its first zero, as
    // in a read: 'a', 'b', 0, 'c' leaves "ab".
    EXPECT_EQ(std::string(client.value().begin(), client.value().end()), GetParam().value);
    // Nothing follows a header that was not acknowledged.
    EXPECT_EQ(device->hostPackets(PropertyTaskId).size(), GetParam().acknowledged ? 5u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, PropertyTaskStatusReplies,
                         testing::Values(StatusReply{"Refused", {{5, {0}}}, false, 0, ""},
                                         StatusReply{"OtherStatus", {{5, {2}}}, false, 2, ""},
                                         StatusReply{"StatusWithoutData", {{5, {}}}, false, 0, ""},
                                         StatusReply{"TwoStatusPackets", {{5, {1}}, {5, {1}}}, false, 0, ""},
                                         StatusReply{"ValueInstead", {{3, {'a', 'b', 0, 'c'}}}, false, 0, "ab"},
                                         StatusReply{"KeyNameInstead", {{4, {'k'}}}, false, 0, ""},
                                         StatusReply{"TaskEnded", {}, false, 0, ""}),
                         [](const testing::TestParamInfo<StatusReply>& info) { return info.param.name; });

TEST_F(PropertyTaskKeys, WriteGoesOnWhileEachPacketIsAcknowledged) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    // One batch answers each of the five packets that a 300-byte value needs, the header and four
    // more. Four answers of 1 let the write go on to its end, and the last answer, 7, makes it
    // fail although everything was sent.
    script.replies = {{{5, {1}}}, {{5, {1}}}, {{5, {1}}}, {{5, {1}}}, {{5, {7}}}};
    simulator.scriptTask(*device, PropertyTaskId, script);
    PropertyTaskClient client(network, device->node());
    // The closing chunk's status decides the result.
    EXPECT_FALSE(client.writeProperty("user/x", Bytes(300, 'v')));
    EXPECT_EQ(client.status(), 7);
    EXPECT_EQ(device->hostPackets(PropertyTaskId).size(), 5u);
}

// A task that is not released would stay open on the device, so starts and releases are compared
// after every getter and not just once at the end, which ties a leak to the getter that caused it.
TEST_F(PropertyTaskKeys, EveryZel6GetterReleasesTheTaskItStarted) {
    const auto device = plug(Generation::Zel6);
    DeviceIdZel6 reader(network);
    using Getter = std::string (DeviceIdZel6::*)(NodeHandle);
    const Getter getters[] = {&DeviceIdZel6::getHardwareSerialNumber, &DeviceIdZel6::getHardwareName,
                              &DeviceIdZel6::getHardwareVersion,      &DeviceIdZel6::getFirmwareName,
                              &DeviceIdZel6::getFirmwareVersion,      &DeviceIdZel6::getImageVersion};
    for (const Getter getter : getters) {
        const auto started = device->taskStarts(PropertyTaskId);
        // Text that is not empty shows that the value was really read, so the release check below
        // covers the successful path.
        EXPECT_NE((reader.*getter)(device->node()), "");
        // One getter may start the task more than once, so the test asks for an increase and then
        // for as many releases as starts.
        EXPECT_GT(device->taskStarts(PropertyTaskId), started);
        EXPECT_EQ(device->taskReleases(PropertyTaskId), device->taskStarts(PropertyTaskId));
    }
    // Also when reading the value fails.
    simulator.failOperation("receivePackets", InjectedCode, InjectedText);
    EXPECT_EQ(reader.getHardwareName(device->node()), "");
    EXPECT_EQ(device->taskReleases(PropertyTaskId), device->taskStarts(PropertyTaskId));
}

// Generation-5 serial number: a 20-byte record (u32 count, 16 bytes), else 12 bytes.
Bytes record(std::uint32_t count, Bytes serial, std::size_t size = 20) {
    // The count is stored lowest byte first: 2 becomes 2, 0, 0, 0.
    Bytes data{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    data.insert(data.end(), serial.begin(), serial.end());
    // The record is filled up, or cut, to the requested size. With a count of 2 and two serial
    // bytes, fourteen filler bytes follow, and a reader that ignored the count would show them as
    // "EE" in its text.
    data.resize(size, 0xEE);
    return data;
}

// Twelve different bytes in rising order, so a swapped or missing byte changes the expected text
// "000102030405060708090A0B".
const Bytes Twelve{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// An empty record list stands for a task that cannot be created. A missing fallback means that the
// second task must not be started at all, which is stricter than its answer being ignored.
struct SerialReply {
    const char* name;
    std::vector<Packet> record;                  // packets of the serial task
    std::optional<std::vector<Packet>> fallback; // packets of the fallback task, if it is asked
    std::string serial;
};

class Zel5Serial : public SimulatorTest, public testing::WithParamInterface<SerialReply> {};

TEST_P(Zel5Serial, ReadsRecordOrFallback) {
    const auto device = plug(Generation::Zel5);
    ScriptedTask first;
    first.atStart = GetParam().record;
    first.nullTask = GetParam().record.empty();
    simulator.scriptTask(*device, SerialNumberTaskId, first);
    if (GetParam().fallback) {
        ScriptedTask second;
        second.atStart = *GetParam().fallback;
        simulator.scriptTask(*device, SerialNumberFallbackTaskId, second);
    }
    DeviceIdZel5 reader(network);
    EXPECT_EQ(reader.getHardwareSerialNumber(device->node()), GetParam().serial);
    // Comparing the serial number alone would not show a needless start of the second task, so its
    // starts are counted as well.
    EXPECT_EQ(device->taskStarts(SerialNumberFallbackTaskId), GetParam().fallback ? 1u : 0u);
}

// Each byte becomes two upper-case hex digits, and the count says how many bytes to take.
// "SplitOverPackets" joins 5 and 15 bytes to a full record whatever the packet types, and its two
// serial bytes, 0x0C and 0xD0, come from different packets. A total of 19 or 21 bytes is no
// record. When the second source is wrong as well, with 11 bytes instead of 12, the result is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Records, Zel5Serial,
    testing::Values(
        SerialReply{"CountTwo", {{0, record(2, {0xAB, 0x01})}}, std::nullopt, "AB01"},
        SerialReply{
            "FullSixteen", {{0, record(16, Bytes(16, 0xF0))}}, std::nullopt, "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0"},
        SerialReply{"SplitOverPackets", {{0, {2, 0, 0, 0, 0x0C}}, {7, Bytes(15, 0xD0)}}, std::nullopt, "0CD0"},
        SerialReply{"CountZeroFallsThrough",
                    {{0, record(0, {})}},
                    std::vector<Packet>{{0, Twelve}},
                    "000102030405060708090A0B"},
        SerialReply{"NineteenBytesIgnored",
                    {{0, record(2, {1, 2}, 19)}},
                    std::vector<Packet>{{0, Twelve}},
                    "000102030405060708090A0B"},
        SerialReply{"TwentyOneBytesIgnored",
                    {{0, record(2, {1, 2}, 21)}},
                    std::vector<Packet>{{0, Twelve}},
                    "000102030405060708090A0B"},
        // A count the record cannot hold: never read past its 20 bytes, ask the second source.
        SerialReply{"CountAboveSixteenIgnored",
                    {{0, record(17, Bytes(16, 0x11))}},
                    std::vector<Packet>{{0, Twelve}},
                    "000102030405060708090A0B"},
        SerialReply{"NoTaskObjectFallsThrough", {}, std::vector<Packet>{{0, Twelve}}, "000102030405060708090A0B"},
        SerialReply{"FallbackOfElevenBytesIgnored", {{0, record(0, {})}}, std::vector<Packet>{{0, Bytes(11, 1)}}, ""}),
    [](const testing::TestParamInfo<SerialReply>& info) { return info.param.name; });

using Zel5Reader = SimulatorTest;

TEST_F(Zel5Reader, TextStopsAtFirstZeroAndSplits) {
    const auto device = plug(Generation::Zel5);
    ScriptedTask script;
    // The text is cut at the zero before it is split, which leaves "Kolvo_v3" and the version
    // "v3". Splitting first would carry the bytes after the zero into the version.
    script.atStart = {{0, {'K', 'o', 'l', 'v', 'o', '_', 'v', '3', 0, 'x', '_', 'y'}}};
    simulator.scriptTask(*device, DeviceNetwork::TaskIds::HardwareInfoTaskId, script);
    DeviceIdZel5 reader(network);
    EXPECT_EQ(reader.getHardwareVersion(device->node()), "v3");
    // The next read runs the device's own task again.
    EXPECT_EQ(reader.getHardwareName(device->node()), "Kolvo");
}

} // namespace
