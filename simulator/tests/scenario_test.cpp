#include <quorvane/device_network/task_ids.h>
#include <quorvane/simulator/scenario.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

const char* const FullScenario = R"({
  "devices": [{
    "generation": 5, "mode": "bootloader", "vendorId": "family2", "productId": "0x0102",
    "serialNumber": "00A1B2", "hardwareName": "Kolvo", "hardwareVersion": "v2.0.0",
    "firmwareName": "KolvoApp", "firmwareVersion": "1.9.3", "imageVersion": "7",
    "properties": {"user/site": "bench 4"},
    "identityTasks": ["SerialNumberTaskId", "PropertyTaskId", "eda66e21-f84b-4d91-9e94-730f0a8225d8"],
    "offers": {"enterBootloader": false, "setKey": false, "writeMemory": true, "propertyStore": false,
               "internalProperties": false, "firmware128": false, "firmware32": true},
    "flashSize": 4096, "firmwareCapacity": 8192, "recordPackets": false,
    "timing": {"model": "usbFullSpeed", "rebootDelayMs": 5, "eraseTimeMs": 0, "plugInDelayMs": 0,
               "firmwareIdleTimeoutMs": 250, "identityExchangeLatencyUs": 150000},
    "faults": {"refuseEraseAt": 1, "eraseStatus": 1, "refuseWriteAt": 3, "writeStatus": 2,
               "unplugAtWriteChunk": 5, "nakAtFirmwareChunk": 2, "failAtFirmwareChunk": 4,
               "firmwareFailStatus": 48, "unplugAtFirmwareChunk": 6, "refuseKey": true,
               "staysGoneAfterBootloaderEntry": true, "staysGoneAfterFirmware": true, "busyPolls": 3,
               "silentTasks": ["SerialNumberTaskId"], "silentProperties": true, "silentAfterRestarts": 2,
               "hardwareNameAfterFirmware": "Other", "keepsOldFirmware": true},
    "scripts": [{"task": "SerialNumberTaskId", "atStart": [{"type": 0, "hex": "00000000"}],
                 "replies": [[{"type": 5, "text": "x"}], []], "endAfterLastReply": false},
                {"task": "f4b908ed-ad1e-4581-a2e9-b9217e2e5de0", "nullTask": true}]
  }, {"identityTasks": []}],
  "failOperations": [{"operation": "getNodes", "code": "0x80004005", "message": "bus reset", "times": 1,
                      "afterCalls": 2}, {"operation": "sendPacket", "code": 1}]
})";

TEST(Scenario, FullExampleIsRead) {
    const Scenario scenario = parseScenario(FullScenario, "full.json");
    ASSERT_EQ(scenario.devices.size(), 2u);
    const DeviceConfig& c = scenario.devices[0].config;
    EXPECT_EQ(c.generation, Generation::Zel5);
    EXPECT_EQ(c.mode, DeviceMode::Bootloader);
    EXPECT_EQ(c.vendorId, Quorvane::UsbIds::FamilyVendorId2);
    EXPECT_EQ(c.productId, 0x0102);
    EXPECT_EQ(c.serialNumber, "00A1B2");
    EXPECT_EQ(c.imageVersion, "7");
    EXPECT_EQ(c.stringProperties.at("user/site"), "bench 4");
    EXPECT_FALSE(c.offersEnterBootloader);
    EXPECT_FALSE(c.offersSetKey);
    EXPECT_FALSE(c.offersPropertyStore);
    EXPECT_FALSE(c.bootloaderOffers128);
    EXPECT_TRUE(c.bootloaderOffers32);
    EXPECT_EQ(c.flashSize, 4096u);
    EXPECT_EQ(c.firmwareCapacity, 8192u);
    EXPECT_FALSE(c.recordPackets);
    EXPECT_EQ(c.timing.exchangeLatency, std::chrono::microseconds(1000)) << "from the model";
    EXPECT_EQ(c.timing.rebootDelay, std::chrono::milliseconds(5)) << "the model overridden";
    EXPECT_EQ(c.timing.firmwareIdleTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(c.faults.refuseEraseAt, 1u);
    EXPECT_EQ(c.faults.writeStatus, 2u);
    EXPECT_EQ(c.faults.unplugAtWriteChunk, 5u);
    EXPECT_EQ(c.faults.nakAtFirmwareChunk, 2u);
    EXPECT_EQ(c.faults.failAtFirmwareChunk, 4u);
    EXPECT_EQ(c.faults.firmwareFailStatus, 48);
    EXPECT_EQ(c.faults.unplugAtFirmwareChunk, 6u);
    EXPECT_TRUE(c.faults.refuseKey);
    EXPECT_TRUE(c.faults.staysGoneAfterBootloaderEntry);
    EXPECT_TRUE(c.faults.staysGoneAfterFirmware);
    EXPECT_EQ(c.faults.busyPolls, 3u);
    EXPECT_EQ(c.faults.silentTasks, std::vector<InterfaceID>{SerialNumberTaskId});
    EXPECT_TRUE(c.faults.silentProperties);
    EXPECT_EQ(c.faults.silentAfterRestarts, 2u);
    EXPECT_EQ(c.faults.hardwareNameAfterFirmware, "Other");
    EXPECT_TRUE(c.faults.keepsOldFirmware);
    EXPECT_EQ(c.timing.identityExchangeLatency, std::chrono::microseconds(150000));
    EXPECT_EQ(c.identityTasks, (std::vector<InterfaceID>{SerialNumberTaskId, PropertyTaskId, Generation7TaskId}));
    const auto& scripts = scenario.devices[0].scripts;
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0].task, SerialNumberTaskId);
    EXPECT_EQ(scripts[0].script.atStart, (std::vector<Packet>{{0, {0, 0, 0, 0}}}));
    EXPECT_EQ(scripts[0].script.replies, (std::vector<std::vector<Packet>>{{{5, {'x'}}}, {}}));
    EXPECT_FALSE(scripts[0].script.endAfterLastReply);
    EXPECT_EQ(scripts[1].task, FirmwareTask32Id);
    EXPECT_TRUE(scripts[1].script.nullTask);
    // An almost empty device object is a default device; [] offers no identity task.
    EXPECT_EQ(scenario.devices[1].config.generation, Generation::Zel7);
    EXPECT_EQ(scenario.devices[1].config.identityTasks, std::vector<InterfaceID>{});
    EXPECT_EQ(scenario.devices[1].config.faults.busyPolls, 0u);
    ASSERT_EQ(scenario.failures.size(), 2u);
    EXPECT_EQ(scenario.failures[0].code, 0x80004005u);
    EXPECT_EQ(scenario.failures[0].times, 1);
    EXPECT_EQ(scenario.failures[0].afterCalls, 2u);
    EXPECT_EQ(scenario.failures[1].times, -1);
    EXPECT_EQ(scenario.failures[1].afterCalls, 0u);
}

// Follows one scenario through applyScenario to the behaviour seen by a caller of the network: a
// failing operation, a busy device, a limited set of tasks and a scripted packet.
TEST(Scenario, AppliedScenarioPlugsDevicesWithScriptsAndFailures) {
    SimulatedNetwork simulator;
    // The failure code is written in decimal here: 2147500037 equals 0x80004005, the value
    // expected from the call below. The instant timing model is chosen in place of the USB one.
    applyScenario(simulator, parseScenario(R"({
      "devices": [{"generation": 5, "serialNumber": "AB01", "timing": {"model": "instant"},
                   "identityTasks": ["SerialNumberTaskId", "PropertyTaskId"], "faults": {"busyPolls": 1},
                   "scripts": [{"task": "SerialNumberTaskId", "atStart": [{"type": 0, "hex": "01"}]}]}],
      "failOperations": [{"operation": "getChangeCount", "code": 2147500037, "message": "busy", "times": 1,
                          "afterCalls": 1}]})",
                                           "applied.json"));
    auto network = simulator.open();
    std::uint32_t count = 0;
    // With "afterCalls" 1 and "times" 1, the first call succeeds, the second fails and the third
    // succeeds again. The counter runs per scenario, so another getChangeCount call placed before
    // these lines would use up the one allowed success and shift the results.
    EXPECT_EQ(network->getChangeCount(&count), 0u);
    EXPECT_EQ(network->getChangeCount(&count), 0x80004005u);
    EXPECT_EQ(network->getChangeCount(&count), 0u);
    // Using at(0) makes the test fail with an exception if no node is listed, where plain indexing
    // would be undefined.
    const NodeHandle node = nodesOf(network).at(0);
    // With "busyPolls" 1, the first status read reports 1 and the next one 0. The two lines look
    // alike but depend on their order, and an earlier status read would use up the busy answer.
    EXPECT_EQ(nodeStatus(network, node), 1);
    EXPECT_EQ(nodeStatus(network, node), 0);
    // The scenario lists the serial number and property tasks, so the property task is offered
    // while the hardware info task, which is not in the list, is refused.
    EXPECT_TRUE(supports(network, node, PropertyTaskId));
    EXPECT_FALSE(supports(network, node, HardwareInfoTaskId));
    // Started after the status has dropped to 0, so the device is no longer busy. The task then
    // delivers the script's "atStart" packet: hex "01" arrives as type 0 with the single byte 1.
    auto task = startTask(network, node, SerialNumberTaskId);
    EXPECT_EQ(receive(task), (std::vector<Packet>{{0, {1}}}));
}

// Pins the device that defaultScenario supplies without any JSON: one generation-5 device in
// application mode, with no scripts and no injected failures.
TEST(Scenario, DefaultIsOneLegacyKolvo) {
    const Scenario scenario = defaultScenario();
    ASSERT_EQ(scenario.devices.size(), 1u);
    EXPECT_TRUE(scenario.failures.empty());
    EXPECT_TRUE(scenario.devices[0].scripts.empty());
    const DeviceConfig& c = scenario.devices[0].config;
    EXPECT_EQ(c.generation, Generation::Zel5);
    EXPECT_EQ(c.mode, DeviceMode::Application);
    EXPECT_EQ(c.hardwareName, "Kolvo");
    EXPECT_EQ(c.hardwareVersion, "v2.0.0");
    EXPECT_EQ(c.firmwareName, "KolvoApp");
    EXPECT_EQ(c.firmwareVersion, "1.9.3");
    EXPECT_EQ(c.serialNumber, "4B4C0000C0FFEE01");
    EXPECT_EQ(c.vendorId, Quorvane::UsbIds::FamilyVendorId1);
    // Unset differs from an empty list: unset leaves the choice of tasks to the generation, while
    // [] offers none.
    EXPECT_FALSE(c.identityTasks) << "the generation's own identity tasks";
    EXPECT_TRUE(c.offersEnterBootloader && c.offersWriteMemory && c.bootloaderOffers128 && c.bootloaderOffers32);
    // The timing is compared with the model's own values and not with fixed numbers, so retuning
    // usbFullSpeed does not break this test. FullExampleIsRead, by contrast, fixes the latency at
    // 1000 microseconds.
    const Timing fullSpeed = Timing::usbFullSpeed();
    EXPECT_EQ(c.timing.exchangeLatency, fullSpeed.exchangeLatency);
    EXPECT_EQ(c.timing.rebootDelay, fullSpeed.rebootDelay);
    EXPECT_EQ(c.timing.eraseTime, fullSpeed.eraseTime);
    EXPECT_FALSE(c.recordPackets) << "a default run keeps no packets";
    // The default is built in code, so it is also put through the configuration check, which
    // reports a bad configuration by throwing.
    EXPECT_NO_THROW(validateDeviceConfig(c));
}

struct Bad {
    // Becomes the last part of the generated test name, so it has to be unique within the table
    // and made of letters, digits or underscores.
    const char* name;
    const char* json;
    // The expected start of the error text, not all of it, so a row may stop before details that
    // come from elsewhere, such as the JSON parser's own explanation in NotJson.
    const char* message;
};

class MalformedScenario : public ::testing::TestWithParam<Bad> {};

// Runs once per table row. Only a ScenarioError is caught, so any other exception escapes and
// googletest reports it as a failure.
TEST_P(MalformedScenario, NamesTheFileAndTheProblem) {
    try {
        parseScenario(GetParam().json, "bad.json");
        // Reached only when the bad text was parsed without complaint. FAIL records the failure
        // and returns from the test, so the catch block plays no part.
        FAIL() << "accepted";
    } catch (const ScenarioError& error) {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the error begins with the expected text. On a mismatch the whole error is
        // printed.
        EXPECT_EQ(std::string(error.what()).rfind(GetParam().message, 0), 0u) << error.what();
    }
}

// Each row pairs one mistake with the path to it, with array positions counted from 0. Similar
// mistakes can meet different checks: generation 8 is over the limit of 7, while 4 passes that
// limit and is refused as not being 5, 6 or 7. The count rows fail when a serial number outgrows
// its width: "B-8" with 3 copies would need 8, 9 and 10, and "FFFF" with 2 would need a fifth
// hexadecimal digit. The lambda at the end takes the test names from the rows.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedScenario,
    ::testing::Values(
        Bad{"NotJson", "{\"devices\": [", "Scenario file bad.json: not valid JSON: "},
        Bad{"NotAnObject", "[]", "Scenario file bad.json: top level: expected an object"},
        Bad{"UnknownTopMember", R"({"device": []})", "Scenario file bad.json: device: unknown member"},
        Bad{"DevicesNotArray", R"({"devices": {}})", "Scenario file bad.json: devices: expected an array"},
        Bad{"UnknownDeviceMember", R"({"devices": [{"serial": "x"}]})",
            "Scenario file bad.json: devices[0].serial: unknown member"},
        Bad{"Generation4", R"({"devices": [{"generation": 4}]})",
            "Scenario file bad.json: devices[0].generation: expected 5, 6 or 7"},
        Bad{"Generation8", R"({"devices": [{"generation": 8}]})",
            "Scenario file bad.json: devices[0].generation: value 8 is above 7"},
        Bad{"Mode", R"({"devices": [{"mode": "dfu"}]})",
            "Scenario file bad.json: devices[0].mode: expected \"application\" or \"bootloader\""},
        Bad{"VendorText", R"({"devices": [{"vendorId": "acme"}]})",
            "Scenario file bad.json: devices[0].vendorId: expected a non-negative integer, not \"acme\""},
        Bad{"VendorTooLarge", R"({"devices": [{"vendorId": 70000}]})",
            "Scenario file bad.json: devices[0].vendorId: value 70000 is above 65535"},
        Bad{"NegativeFlash", R"({"devices": [{"flashSize": -1}]})",
            "Scenario file bad.json: devices[0].flashSize: expected a non-negative integer"},
        Bad{"SerialNotText", R"({"devices": [{"serialNumber": 12}]})",
            "Scenario file bad.json: devices[0].serialNumber: expected a string"},
        Bad{"FlagNotBool", R"({"devices": [{"offers": {"setKey": "yes"}}]})",
            "Scenario file bad.json: devices[0].offers.setKey: expected true or false"},
        Bad{"TimingModel", R"({"devices": [{"timing": {"model": "usb3"}}]})",
            "Scenario file bad.json: devices[0].timing.model: unknown timing model"},
        Bad{"FaultTypo", R"({"devices": [{"faults": {"refuseEraseAtt": 1}}]})",
            "Scenario file bad.json: devices[0].faults.refuseEraseAtt: unknown member"},
        // Found by the scenario fuzzer: an unknown member of a script after its replies leaked the
        // script read so far (the asan preset reports it).
        Bad{"UnknownScriptMember",
            R"({"devices": [{"scripts": [{"task": "PropertyTaskId", "atSTart": [], "replies": [[{"type": 5}]]}]}]})",
            "Scenario file bad.json: devices[0].scripts[0].atSTart: unknown member"},
        Bad{"UnknownPacketMember",
            R"({"devices": [{"scripts": [{"task": "PropertyTaskId", "atStart": [{"typ": 1}]}]}]})",
            "Scenario file bad.json: devices[0].scripts[0].atStart[0].typ: unknown member"},
        Bad{"UnknownOffer", R"({"devices": [{"offers": {"firmware64": true}}]})",
            "Scenario file bad.json: devices[0].offers.firmware64: unknown member"},
        Bad{"UnknownTimingMember", R"({"devices": [{"timing": {"rebootDelay": 5}}]})",
            "Scenario file bad.json: devices[0].timing.rebootDelay: unknown member"},
        Bad{"UnknownFailureMember", R"({"failOperations": [{"operation": "getNodes", "code": 1, "time": 2}]})",
            "Scenario file bad.json: failOperations[0].time: unknown member"},
        Bad{"Generation5Serial", R"({"devices": [{"generation": 5, "serialNumber": "K-1"}]})",
            "Scenario file bad.json: devices[0]: a generation-5 serial number is"},
        Bad{"UnknownTask", R"({"devices": [{"scripts": [{"task": "FlashTask"}]}]})",
            "Scenario file bad.json: devices[0].scripts[0].task: unknown task \"FlashTask\""},
        Bad{"IdentityTasksNotArray", R"({"devices": [{"identityTasks": "PropertyTaskId"}]})",
            "Scenario file bad.json: devices[0].identityTasks: expected an array of task names"},
        Bad{"IdentityTaskNotText", R"({"devices": [{"identityTasks": [5]}]})",
            "Scenario file bad.json: devices[0].identityTasks[0]: expected a task name"},
        Bad{"IdentityTaskUnknown", R"({"devices": [{"identityTasks": ["PropertyTaskId", "SerialTask"]}]})",
            "Scenario file bad.json: devices[0].identityTasks[1]: unknown task \"SerialTask\""},
        Bad{"IdentityTaskOfAnotherKind", R"({"devices": [{"identityTasks": ["SetKeyTaskId"]}]})",
            "Scenario file bad.json: devices[0]: SetKeyTaskId is not an identity task"},
        Bad{"BusyPollsNegative", R"({"devices": [{"faults": {"busyPolls": -3}}]})",
            "Scenario file bad.json: devices[0].faults.busyPolls: expected a non-negative integer"},
        Bad{"AfterCallsText", R"({"failOperations": [{"operation": "getNodes", "code": 1, "afterCalls": "x"}]})",
            "Scenario file bad.json: failOperations[0].afterCalls: expected a non-negative integer"},
        Bad{"OddHex", R"({"devices": [{"scripts": [{"task": "SetKeyTaskId", "atStart": [{"hex": "abc"}]}]}]})",
            "Scenario file bad.json: devices[0].scripts[0].atStart[0].hex: expected an even number"},
        Bad{"RepliesNotNested", R"({"devices": [{"scripts": [{"task": "SetKeyTaskId", "replies": [{"type": 1}]}]}]})",
            "Scenario file bad.json: devices[0].scripts[0].replies[0]: expected an array of packets"},
        Bad{"UnknownOperation", R"({"failOperations": [{"operation": "getNode", "code": 1}]})",
            "Scenario file bad.json: failOperations[0].operation: no operation named \"getNode\""},
        Bad{"CountZero", R"({"devices": [{"count": 0}]})",
            "Scenario file bad.json: devices[0].count: expected 1 or more devices"},
        Bad{"CountTooLarge", R"({"devices": [{"count": 1001}]})",
            "Scenario file bad.json: devices[0].count: value 1001 is above 1000"},
        Bad{"CountWithoutTrailingNumber", R"({"devices": [{"count": 2, "serialNumber": "BENCH"}]})",
            "Scenario file bad.json: devices[0].count: the serial number \"BENCH\" has no trailing number that can "
            "count 2 devices"},
        Bad{"CountOutgrowsTheDigits", R"({"devices": [{"count": 3, "serialNumber": "B-8"}]})",
            "Scenario file bad.json: devices[0].count: the serial number \"B-8\" has no trailing number"},
        Bad{"CountOutgrowsHexDigits", R"({"devices": [{"generation": 5, "count": 2, "serialNumber": "FFFF"}]})",
            "Scenario file bad.json: devices[0].count: the serial number \"FFFF\" has no trailing hexadecimal"},
        Bad{"UnplugAfterText", R"({"devices": [{"timing": {"unplugAfterMs": "soon"}}]})",
            "Scenario file bad.json: devices[0].timing.unplugAfterMs: expected a non-negative integer"},
        Bad{"ZeroCode", R"({"failOperations": [{"operation": "getNodes", "code": 0}]})",
            "Scenario file bad.json: failOperations[0].code: a nonzero code is required"},
        Bad{"ReplayWithDevices", R"({"devices": [{}], "replay": "t.jsonl"})",
            "Scenario file bad.json: devices: a replay takes its devices from the trace"},
        Bad{"ReplayWithoutTrace", R"({"replay": {"timing": "instant"}})",
            "Scenario file bad.json: replay: expected the path of a trace"},
        Bad{"ReplayTiming", R"({"replay": {"trace": "t", "timing": "fast"}})",
            "Scenario file bad.json: replay.timing: expected \"recorded\" or \"instant\""},
        Bad{"ReplayUnknownMember", R"({"replay": {"trace": "t", "speed": 2}})",
            "Scenario file bad.json: replay.speed: unknown member"},
        Bad{"ReplayFaultText", R"({"replay": {"trace": "t", "faults": {"refuseWriteAt": "x"}}})",
            "Scenario file bad.json: replay.faults.refuseWriteAt: expected a non-negative integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// "count" makes copies of a device entry with serial numbers counted up from the entry's own, in
// its width: hexadecimal on generation 5 (serial numbers of bytes), decimal otherwise.
struct Counted {
    const char* name;
    // A single device object as JSON text; the test wraps it in the "devices" array.
    const char* device;
    // The expected serial numbers in device order. The length counts too, since it fixes how many
    // copies the entry must produce.
    std::vector<std::string> serials;
};

// googletest finds this function through the argument's namespace, so it has to stay beside
// Counted. Without it, failure output would show the raw bytes of the struct instead of the row's
// name.
void PrintTo(const Counted& counted, std::ostream* out) { *out << counted.name; }

class CountedDevices : public ::testing::TestWithParam<Counted> {};

// Parses a scenario with one device entry and gathers the serial numbers of all the devices it
// expands to.
TEST_P(CountedDevices, GetSerialNumbersCountedUp) {
    // The explicit std::string is needed because two character pointers cannot be joined with +.
    const Scenario scenario = parseScenario(std::string(R"({"devices": [)") + GetParam().device + "]}", "count.json");
    std::vector<std::string> serials;
    for (const ScenarioDevice& device : scenario.devices) {
        serials.push_back(device.config.serialNumber);
    }
    // One comparison of whole vectors checks the number of copies, their order and the exact text,
    // leading zeros included.
    EXPECT_EQ(serials, GetParam().serials);
}

// BENCH-0098 counts in decimal through 0099 to 0100 and keeps four digits, while the hexadecimal
// row goes from 0E over 0F to 10. FFFE with 2 copies just fits, ending at FFFF; one more would be
// refused like the FFFF row of the malformed table. "K" has no trailing number, which is accepted
// because a count of 1 needs no counting.
INSTANTIATE_TEST_SUITE_P(
    Serials, CountedDevices,
    ::testing::Values(Counted{"Decimal",
                              R"({"generation": 7, "serialNumber": "BENCH-0098", "count": 3})",
                              {"BENCH-0098", "BENCH-0099", "BENCH-0100"}},
                      Counted{"HexOnGeneration5",
                              R"({"generation": 5, "serialNumber": "4B4C0000C0FFEE0E", "count": 3})",
                              {"4B4C0000C0FFEE0E", "4B4C0000C0FFEE0F", "4B4C0000C0FFEE10"}},
                      Counted{"UpToTheLastHexNumberOfTheWidth",
                              R"({"generation": 5, "serialNumber": "FFFE", "count": 2})",
                              {"FFFE", "FFFF"}},
                      Counted{"OneKeepsItsSerial", R"({"serialNumber": "K", "count": 1})", {"K"}},
                      Counted{"NoSerialStaysWithout", R"({"serialNumber": "", "count": 2})", {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Devices that come and go over time: copies plugged in one after another, and a device that is
// unplugged for good after a while.
TEST(Scenario, DevicesAppearAndLeaveOverTime) {
    // The first entry makes three copies that appear at 300, 900 and 1500 ms, and the second a
    // device that is there at once and leaves at 600 ms. The events lie at least 300 ms apart,
    // which gives the polling below time to see each state.
    const Scenario scenario = parseScenario(R"({"devices": [
        {"generation": 7, "serialNumber": "LINE-01", "count": 3, "plugInIntervalMs": 600,
         "timing": {"model": "instant", "plugInDelayMs": 300}},
        {"generation": 6, "serialNumber": "GONE-1", "timing": {"model": "instant", "unplugAfterMs": 600}}]})",
                                            "timed.json");
    // Three copies and the single device; the copies take the place of their entry, so the device
    // that leaves is last, at index 3.
    ASSERT_EQ(scenario.devices.size(), 4u);
    EXPECT_EQ(scenario.devices[0].config.timing.plugInDelay, std::chrono::milliseconds(300));
    // The third copy waits for its own delay plus two intervals: 300 + 2 * 600 = 1500 ms.
    EXPECT_EQ(scenario.devices[2].config.timing.plugInDelay, std::chrono::milliseconds(1500));
    EXPECT_EQ(scenario.devices[3].config.timing.unplugAfter, std::chrono::milliseconds(600));
    // Without "unplugAfterMs" the value stays unset, so the copies are not unplugged again.
    EXPECT_FALSE(scenario.devices[0].config.timing.unplugAfter);

    SimulatedNetwork network;
    applyScenario(network, scenario);
    // Holds all four devices, including the three that are not plugged in yet, so one list serves
    // for the whole test.
    const auto devices = network.devices();
    ASSERT_EQ(devices.size(), 4u);
    // Gives one character per device in scenario order, so "1001" means that the first and the
    // fourth are present. A single string lets one comparison check all four.
    const auto presence = [&] {
        std::string flags;
        for (const auto& device : devices) {
            flags += device->present() ? '1' : '0';
        }
        return flags;
    };
    // Only the order of the events is checked; their times are the simulator's own.
    const auto waitFor = [&](const std::string& expected) {
        // Stops as soon as the expected state is seen. Otherwise 2000 rounds with a sleep of at
        // least 1 ms allow about 2 seconds or more, which is longer than the last event at 1500
        // ms. The wait has to grow if later events are added.
        for (int i = 0; i < 2000 && presence() != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Returns the state actually found, so a timeout shows it in the failed comparison instead
        // of only reporting that time ran out.
        return presence();
    };
    // Read without waiting, before the first copy is due at 300 ms; only the fourth device has no
    // delay.
    EXPECT_EQ(presence(), "0001");
    // From here on the states must be awaited in the order of the events: first copy in at 300 ms,
    // fourth device out at 600, second copy in at 900 and third at 1500.
    EXPECT_EQ(waitFor("1001"), "1001");
    EXPECT_EQ(waitFor("1000"), "1000");
    EXPECT_EQ(waitFor("1100"), "1100");
    EXPECT_EQ(waitFor("1110"), "1110");
}

// Covers what parsing from text alone cannot: reading a file, resolving a trace path against the
// scenario's folder, and the error for a file that does not exist.
TEST(Scenario, FilesAreReadAndMissingFilesNamed) {
    const Quorvane::Testing::ScratchFolder folder;
    const auto file = folder / "one.json";
    {
        // The inner block closes the stream, which writes out its buffer, before loadScenario
        // opens the same file.
        std::ofstream stream(file);
        stream << R"({"devices": [{"serialNumber": "F1"}]})";
    }
    EXPECT_EQ(loadScenario(file).devices.at(0).config.serialNumber, "F1");
    // A replayed trace is found beside the scenario file.
    std::ofstream(folder / "replay.json") << R"({"replay": {"trace": "field.jsonl", "timing": "instant"}})";
    // The temporary stream above is destroyed at the end of its statement, so the file is complete
    // by now.
    const Scenario replay = loadScenario(folder / "replay.json");
    // Must hold before the next lines look inside the replay settings.
    ASSERT_TRUE(replay.replay);
    // The relative name is joined to the folder of the scenario file and not to the working
    // directory. No field.jsonl is created here, so loading a scenario must not require the trace
    // to exist.
    EXPECT_EQ(replay.replay->trace, folder / "field.jsonl");
    EXPECT_FALSE(replay.replay->recordedTiming);
    // A replay takes its devices from the trace, so none are listed in the scenario itself.
    EXPECT_TRUE(replay.devices.empty());
    const auto missing = folder / "missing.json";
    try {
        loadScenario(missing);
        FAIL();
    } catch (const ScenarioError& error) {
        // The whole message is compared here, unlike in the malformed table, so the full path and
        // the ending are both fixed.
        EXPECT_EQ(std::string(error.what()), "Scenario file " + missing.string() + ": cannot be read");
    }
}

} // namespace
