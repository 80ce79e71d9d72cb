// Devices that offer identity tasks of several generations, or none (DeviceConfig::identityTasks).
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

// Serves both as the list of tasks to probe and as a configuration that offers everything.
const std::vector<InterfaceID> AllIdentityTasks{Generation7TaskId,          PropertyTaskId,     SerialNumberTaskId,
                                                SerialNumberFallbackTaskId, HardwareInfoTaskId, SoftwareInfoTaskId};

// The optional has two different kinds of nothing: std::nullopt keeps the generation's default
// tasks, while an empty vector offers no identity task at all.
DeviceConfig device(Generation generation, std::string serial, std::optional<std::vector<InterfaceID>> tasks) {
    DeviceConfig config = kolvo(generation, std::move(serial));
    config.identityTasks = std::move(tasks);
    return config;
}

// Every packet of one run of a task that sends its value and ends.
std::vector<Packet> readTask(const InterfacePtr<INetwork>& network, NodeHandle node, const InterfaceID& task) {
    // A failed start is recorded under the task's name and gives an empty list, so a null task is
    // not read from. ASSERT is not possible here because the function returns a value.
    auto cotask = startTask(network, node, task);
    EXPECT_TRUE(cotask) << taskName(task);
    return cotask ? receiveAll(cotask) : std::vector<Packet>{};
}

// The 20-byte record: the count as u32, then the serial bytes.
std::vector<std::uint8_t> serialRecord(const std::vector<std::uint8_t>& serial) {
    // Four count bytes leave room for 16 serial bytes, so callers must not pass more. The serial
    // AB 01 gives 02 00 00 00 AB 01 and then 14 zeros.
    std::vector<std::uint8_t> record(20, 0);
    record[0] = static_cast<std::uint8_t>(serial.size());
    std::copy(serial.begin(), serial.end(), record.begin() + 4);
    return record;
}

// A generation-6 write header: key field, then the value's length as u32.
std::vector<std::uint8_t> writeHeader(const std::string& key, std::uint8_t length) {
    // The key may fill its 16 bytes completely, as "sys/HardwareName" does, but a longer one would
    // run into the length at offset 16. The length is a single byte here, so it goes up to 255 and
    // the three bytes above it stay zero.
    std::vector<std::uint8_t> header(20, 0);
    std::copy(key.begin(), key.end(), header.begin());
    header[16] = length;
    return header;
}

// One device configuration with the identity tasks it is expected to offer. The name becomes part
// of the test's name, so it has to be unique and free of spaces and punctuation.
struct Offer {
    const char* name;
    Generation generation;
    // std::nullopt asks for the generation's default; a list replaces that default completely.
    std::optional<std::vector<InterfaceID>> tasks;
    // Affects the result too: on a Zel5 device, a serial of 12 bytes adds the fallback task to the
    // default.
    std::string serial;
    std::vector<InterfaceID> supported; // of the six identity tasks
};

class IdentityTaskOffer : public ::testing::TestWithParam<Offer> {};

// Asking for support and actually starting the task must agree for each of the six tasks. Both
// modes are run because the identity tasks do not depend on the mode, unlike the tasks checked at
// the end.
TEST_P(IdentityTaskOffer, DecidesSupportInBothModes) {
    for (const DeviceMode mode : {DeviceMode::Application, DeviceMode::Bootloader}) {
        SimulatedNetwork simulator;
        auto config = device(GetParam().generation, GetParam().serial, GetParam().tasks);
        config.mode = mode;
        // The simulator keeps the plugged device, so taking the handle from the temporary pointer
        // is enough.
        const NodeHandle node = simulator.plug(config)->node();
        auto network = simulator.open();
        for (const InterfaceID& task : AllIdentityTasks) {
            const bool expected =
                std::find(GetParam().supported.begin(), GetParam().supported.end(), task) != GetParam().supported.end();
            EXPECT_EQ(supports(network, node, task), expected)
                << taskName(task) << (mode == DeviceMode::Application ? " in application mode" : " in bootloader");
            // A task that is not offered gives a null pointer and no exception. A started one is
            // released at the end of this statement, so it is not left running while the next is
            // tried.
            EXPECT_EQ(static_cast<bool>(startTask(network, node, task)), expected) << taskName(task);
        }
        // The tasks of the device's mode stay as they were.
        EXPECT_EQ(supports(network, node, EnterBootloaderTaskId), mode == DeviceMode::Application);
        // The two modes exclude each other: entering the bootloader is offered in application
        // mode, the 128 firmware task in bootloader mode.
        EXPECT_EQ(supports(network, node, FirmwareTask128Id), mode == DeviceMode::Bootloader);
    }
}

// The rows come in two groups. With std::nullopt the generation and the serial decide: "AB01" is
// two bytes and gives three Zel5 tasks, while 24 hex digits are 12 bytes and add the fallback.
// With a list, the list alone decides, so the fallback is offered even for the two-byte serial.
INSTANTIATE_TEST_SUITE_P(
    Devices, IdentityTaskOffer,
    ::testing::Values(Offer{"Generation5Default",
                            Generation::Zel5,
                            std::nullopt,
                            "AB01",
                            {SerialNumberTaskId, HardwareInfoTaskId, SoftwareInfoTaskId}},
                      Offer{"Generation5TwelveByteSerialDefault",
                            Generation::Zel5,
                            std::nullopt,
                            "000102030405060708090A0B",
                            {SerialNumberTaskId, SerialNumberFallbackTaskId, HardwareInfoTaskId, SoftwareInfoTaskId}},
                      Offer{"Generation6Default", Generation::Zel6, std::nullopt, "K6", {PropertyTaskId}},
                      Offer{"Generation7Default", Generation::Zel7, std::nullopt, "K7", {Generation7TaskId}},
                      Offer{"Generation5AlsoProperty",
                            Generation::Zel5,
                            std::vector<InterfaceID>{SerialNumberTaskId, PropertyTaskId},
                            "AB01",
                            {SerialNumberTaskId, PropertyTaskId}},
                      Offer{"Generation5FallbackOnlyWithShortSerial",
                            Generation::Zel5,
                            std::vector<InterfaceID>{SerialNumberFallbackTaskId},
                            "AB01",
                            {SerialNumberFallbackTaskId}},
                      Offer{"Generation6None", Generation::Zel6, std::vector<InterfaceID>{}, "K6", {}},
                      Offer{"Generation7None", Generation::Zel7, std::vector<InterfaceID>{}, "K7", {}},
                      Offer{"Generation7AllSix", Generation::Zel7, AllIdentityTasks, "K7", AllIdentityTasks}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityTasks, Generation5WithThePropertyTaskAnswersItsIdentityUnderGeneration6Keys) {
    SimulatedNetwork simulator;
    const NodeHandle node = simulator
                                .plug(device(Generation::Zel5, "4B4C0000C0FFEE01",
                                             std::vector<InterfaceID>{SerialNumberTaskId, PropertyTaskId}))
                                ->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    ASSERT_TRUE(task);
    EXPECT_EQ(readGeneration6Value(task, "def/serialN"), "4B4C0000C0FFEE01");
    EXPECT_EQ(readGeneration6Value(task, "def/hardV"), "Kolvo_v2.0.0");
    // The version is the default from kolvo(), as this test does not set one.
    EXPECT_EQ(readGeneration6Value(task, "def/softV"), "KolvoApp_1.9.3");
    // No store to write to.
    ASSERT_TRUE(send(task, 1, writeHeader("user/x", 1)));
    EXPECT_EQ(receive(task), (std::vector<Packet>{{5, {0}}}));
    // Its own generation's behaviour everywhere else.
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareSerialNumber"), "");
    InterfacePtr<IPropertyCotask> store;
    // Offering the packet task does not bring the generation-7 store with it: the start succeeds
    // and the pointer stays null.
    EXPECT_EQ(network->startPropertyTask(node, store.put()), 0u);
    EXPECT_FALSE(store);
}

TEST(IdentityTasks, Generation7WithThePropertyTaskKeepsBothIdentitiesReadOnly) {
    SimulatedNetwork simulator;
    const NodeHandle node =
        simulator.plug(device(Generation::Zel7, "K7-1", std::vector<InterfaceID>{PropertyTaskId}))->node();
    auto network = simulator.open();
    auto task = startTask(network, node, PropertyTaskId);
    ASSERT_TRUE(task);
    EXPECT_EQ(readGeneration6Value(task, "def/serialN"), "K7-1");
    // One key from each generation's naming; a write through the packet task must be refused for
    // both.
    for (const char* key : {"def/serialN", "sys/HardwareName"}) {
        ASSERT_TRUE(send(task, 1, writeHeader(key, 1)));
        EXPECT_EQ(receive(task), (std::vector<Packet>{{5, {0}}})) << key;
    }
    // Generation 7 answers as before, also without offering its own marker task.
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareSerialNumber"), "K7-1");
    // The configured list names the property task alone, which drops the marker from the default.
    EXPECT_FALSE(supports(network, node, Generation7TaskId));
}

// The generation-5 value tasks on devices of every generation, and what a serial number without
// a byte form gives there.
struct ValueReply {
    const char* name;
    Generation generation;
    std::string serial;
    InterfaceID task;
    // The complete data of that packet. It may be empty, which still means that a packet arrives.
    std::vector<std::uint8_t> data;
};

class IdentityTaskValue : public ::testing::TestWithParam<ValueReply> {};

TEST_P(IdentityTaskValue, IsOnePacketThenTheEnd) {
    SimulatedNetwork simulator;
    // All six tasks are offered whatever the generation, so each row can start its task and the
    // serial affects only the data.
    const NodeHandle node = simulator.plug(device(GetParam().generation, GetParam().serial, AllIdentityTasks))->node();
    auto network = simulator.open();
    // Comparing the whole list requires exactly one packet of type 0, and no second one before the
    // end.
    EXPECT_EQ(readTask(network, node, GetParam().task), (std::vector<Packet>{{0, GetParam().data}}));
    EXPECT_EQ(nodeStatus(network, node), 0) << "the task ended by itself";
}

// The terminator is part of the packet's data, so the text K6 would give the three bytes 4B 36 00.
std::vector<std::uint8_t> zeroTerminated(const std::string& text) {
    auto data = bytes(text);
    data.push_back(0);
    return data;
}

// A serial has a byte form when it is hex text, two digits a byte. "KOLVO-000001" has none, so its
// record has count 0 but keeps its 20 bytes, while its fallback packet has no data. The 34-digit
// serial is 17 bytes, one more than the record holds, and is sent as count 0 and not cut short.
// The fallback has no fixed size: "AB01" is sent as two bytes.
INSTANTIATE_TEST_SUITE_P(
    Serials, IdentityTaskValue,
    ::testing::Values(
        ValueReply{"Generation7HexSerialRecord", Generation::Zel7, "4B4C0000C0FFEE01", SerialNumberTaskId,
                   serialRecord({0x4B, 0x4C, 0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01})},
        ValueReply{"Generation6TextSerialRecordIsEmpty", Generation::Zel6, "KOLVO-000001", SerialNumberTaskId,
                   serialRecord({})},
        ValueReply{"Generation7SerialAbove16BytesRecordIsEmpty", Generation::Zel7, "000102030405060708090A0B0C0D0E0F10",
                   SerialNumberTaskId, serialRecord({})},
        ValueReply{"Generation7TwelveByteFallback",
                   Generation::Zel7,
                   "000102030405060708090A0B",
                   SerialNumberFallbackTaskId,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        ValueReply{"Generation5ShortSerialFallbackSendsItsBytes",
                   Generation::Zel5,
                   "AB01",
                   SerialNumberFallbackTaskId,
                   {0xAB, 0x01}},
        ValueReply{
            "Generation6TextSerialFallbackIsEmpty", Generation::Zel6, "KOLVO-000001", SerialNumberFallbackTaskId, {}},
        ValueReply{"Generation6HardwareInfo", Generation::Zel6, "K6", HardwareInfoTaskId,
                   zeroTerminated("Kolvo_v2.0.0")},
        ValueReply{"Generation7SoftwareInfo", Generation::Zel7, "K7", SoftwareInfoTaskId,
                   zeroTerminated("KolvoApp_1.9.3")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityTasks, Generation7MarkerOnAnOlderDeviceEndsAtStart) {
    SimulatedNetwork simulator;
    const NodeHandle node =
        simulator.plug(device(Generation::Zel5, "AB01", std::vector<InterfaceID>{Generation7TaskId}))->node();
    auto network = simulator.open();
    // The start itself succeeds, as readTask checks; the task then ends without a packet. Its
    // presence is the whole message.
    EXPECT_TRUE(readTask(network, node, Generation7TaskId).empty());
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareName"), "") << "still a generation-5 device";
}

TEST(IdentityTasks, OnlyIdentityTasksMayBeListed) {
    SimulatedNetwork simulator;
    try {
        // The list is checked when the device is plugged, so a wrong configuration fails there and
        // not later in some host call.
        simulator.plug(device(Generation::Zel7, "K7", std::vector<InterfaceID>{WriteMemoryTaskId}));
        // Reached only when plug() did not throw. FAIL returns from the test without throwing, so
        // the handler below does not see it.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        // The text gives the task's name and not its raw identifier.
        EXPECT_EQ(std::string(error.what()), "WriteMemoryTaskId is not an identity task");
    }
}

} // namespace
