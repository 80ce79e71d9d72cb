// Both libraries loaded by name, as the console program loads them: QuorvaneDeviceUpdate working
// on networks of the QuorvaneDeviceNetwork stand-in, set up from scenario files; what the devices
// ended up with is read from the stand-in's report.
#include "device_network/network.h"
#include "device_update/interfaces.h"
#include "device_update/tests/tlv_builder.h"
#include "framework/exception.h"
#include "framework/library.h"
#include "simulator/firmware_image.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Testing;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceUpdate::DeviceUpdateState;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceInfo;
using DeviceUpdate::IDeviceUpdateSession;
using InterfaceContract::Bool;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::LibraryLoader;
using InterfaceContract::outArray;
using Json = nlohmann::json;

namespace {

// The extra text is pasted in just before the closing brace, so it must start with a comma, as in
// , "offers": {"setKey": false}. The serial is inserted without escaping, and malformed text makes
// the parse throw.
Json device(const char* serial, int generation, const char* extra = "") {
    std::string text = std::string(R"({"serialNumber": ")") + serial + R"(", "generation": )" +
                       std::to_string(generation) +
                       R"(, "hardwareName": "Kolvo", "hardwareVersion": "v2.0.0", "firmwareName": "KolvoApp",
                          "firmwareVersion": "1.9.3", "timing": {"model": "instant", "rebootDelayMs": 5})" +
                       extra + "}";
    return Json::parse(text);
}

// Each test calls open() with a scenario, works through updateLibrary on the shared network, and
// where it checks the devices' final state calls report(), after which network is null.
class StandIn : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use both library
    // pointers without checking them.
    void SetUp() override {
        ASSERT_TRUE(networkLibrary) << "QuorvaneDeviceNetwork could not be loaded";
        ASSERT_TRUE(updateLibrary) << "QuorvaneDeviceUpdate could not be loaded";
    }

    // Tests that never call report() still hold the network here; it is let go while the scratch
    // folder that receives the report still exists.
    void TearDown() override { network = nullptr; }

    // Opens a network on a scenario; the stand-in reads the variables now.
    void open(const Json& scenario) {
        const auto file = folder / "scenario.json";
        // The temporary stream is closed at the end of this statement, so the scenario is complete
        // on disk before openNetwork reads it.
        std::ofstream(file) << scenario.dump();
        setEnvironment("QV_SIM_SCENARIO", file.string());
        setEnvironment("QV_SIM_REPORT", (folder / "report.json").string());
        ASSERT_EQ(networkLibrary->openNetwork({nullptr, 0}, network.put()), 0u);
        ASSERT_TRUE(network);
    }

    // Releases the network, which makes the stand-in write its report.
    Json report() {
        network = nullptr;
        std::ifstream stream(folder / "report.json");
        EXPECT_TRUE(stream.good()) << "no report";
        return stream.good() ? Json::parse(stream) : Json();
    }

    std::vector<NodeHandle> nodes() {
        std::vector<NodeHandle> handles;
        EXPECT_EQ(network->getNodes(outArray(handles)), 0u);
        return handles;
    }

    // Takes the getter as a member pointer, so one helper reads whichever string of the device
    // info a test names and checks its result code too.
    static std::string
    text(const InterfacePtr<IDeviceInfo>& info,
         InterfaceContract::ExceptionCode (IDeviceInfo::*getter)(InterfaceContract::OutArray<char>)) {
        std::string value;
        EXPECT_EQ((info.get()->*getter)(outArray(value)), 0u);
        return value;
    }

    // Members are destroyed in reverse order, so network, declared last, goes before the libraries
    // it came from and before the folder its report is written to.
    ScratchFolder folder;
    InterfacePtr<DeviceNetwork::ILibrary> networkLibrary =
        LibraryLoader<DeviceNetwork::ILibrary>::load("QuorvaneDeviceNetwork");
    InterfacePtr<DeviceUpdate::ILibrary> updateLibrary =
        LibraryLoader<DeviceUpdate::ILibrary>::load("QuorvaneDeviceUpdate");
    InterfacePtr<INetwork> network;
};

TEST_F(StandIn, CompleteUpgradeLeavesTheImagesFirmwareOnTheDevice) {
    open(Json{{"devices", {device("KOLVO-000001", 6)}}});
    Bytes body(5000);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Because 17 is odd, 256 consecutive bytes hold 256 different values: index 0 gives 5,
        // index 15 gives 260, stored as 4. Data shifted by fewer than 256 bytes therefore shows up
        // in the comparison.
        body[i] = static_cast<std::uint8_t>(i * 17 + 5);
    }
    // The device starts as generation 6 and the image is for Zel7, so the upgrade also has to
    // change the generation, which the report must show as 7.
    const Bytes firmware = Simulator::buildFirmwareImage({Simulator::Generation::Zel7, "KolvoApp", "2.0.0"}, body);
    // Each fileEntry opens a new file, and the name and data records after it belong to that file.
    const Bytes image =
        deviceImage({firmwareRecord(firmware), fileEntry(), fileName("cal/offsets"), fileData({0, 1, 2, 250}),
                     fileEntry(), fileName("cal/name"), fileData(Testing::text("K1"))});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(
        updateLibrary->startUpdate(network.passReference(), inArray("KOLVO-000001"), inArray(image), session.put()),
        0u);
    DeviceUpdateState state{};
    double lastProgress = 0.0;
    // Bounds the wait: 20000 polls with a sleep of at least 1 ms allow 20 seconds or more. If they
    // run out, the status is still InProgress and the check below fails instead of the test
    // hanging.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(session->getState(&state), 0u);
        // Progress may stand still between polls but must not fall; starting from 0.0 also rules
        // out a negative first value.
        ASSERT_GE(state.progress, lastProgress);
        lastProgress = state.progress;
        if (state.status != static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    EXPECT_EQ(state.progress, 1.0);
    // The session goes before the network, so the report is written once the update is entirely
    // over.
    session = nullptr;

    const Json result = report();
    ASSERT_EQ(result["devices"].size(), 1u);
    const Json& entry = result["devices"][0];
    EXPECT_EQ(entry["firmwareVersion"], "2.0.0");
    EXPECT_EQ(entry["generation"], 7);
    EXPECT_EQ(entry["mode"], "application");
    ASSERT_TRUE(entry["firmwareFile"].is_string());
    // The report names the file relative to the scratch folder, and its content must equal the
    // whole built image, not just the 5000-byte body.
    EXPECT_EQ(readFile(folder / entry["firmwareFile"].get<std::string>()), firmware);
    ASSERT_TRUE(entry["properties"].contains("cal/offsets"));
    EXPECT_EQ(readFile(folder / entry["properties"]["cal/offsets"]["file"].get<std::string>()), (Bytes{0, 1, 2, 250}));
    EXPECT_EQ(entry["properties"]["cal/name"]["text"], "K1");
}

TEST_F(StandIn, SwitchToBootloader) {
    open(Json{{"devices", {device("0A0B0C", 5)}}});
    const auto before = nodes();
    ASSERT_EQ(before.size(), 1u);
    NodeHandle bootloader = 0;
    ASSERT_EQ(updateLibrary->switchToBootloader(network.passReference(), before[0], &bootloader), 0u);
    EXPECT_NE(bootloader, 0u);
    // The restart into the bootloader gives the device a new handle. The old one must also be gone
    // from the network, so the next check expects the new handle alone.
    EXPECT_NE(bootloader, before[0]);
    EXPECT_EQ(nodes(), std::vector<NodeHandle>{bootloader});
    const Json result = report();
    EXPECT_EQ(result["devices"][0]["mode"], "bootloader");
    EXPECT_EQ(result["devices"][0]["restarts"], 1);
}

// A key that is not set is no failed call: the code stays 0, the result turns False and the reason
// is read through getLastErrorMessage.
TEST_F(StandIn, SetEncryptionKeyAndItsFailures) {
    open(Json{{"devices",
               {device("KEY-OK", 7), device("KEY-REFUSED", 6, R"(, "faults": {"refuseKey": true})"),
                device("NO-KEY-TASK", 7, R"(, "offers": {"setKey": false})")}}});
    const auto lastMessage = [&] {
        std::string message;
        EXPECT_EQ(updateLibrary->getLastErrorMessage(outArray(message)), 0u);
        return message;
    };
    const Bytes key(32, 0x7E);
    Bool result = 0;
    ASSERT_EQ(updateLibrary->setEncryptionKey(network.passReference(), inArray("KEY-OK"), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::True);
    EXPECT_EQ(lastMessage(), "OK");

    // One byte more than the 32-byte key accepted above. The device already has its key by now,
    // and the report must still show it as set.
    const Bytes longKey(33, 0x7E);
    ASSERT_EQ(updateLibrary->setEncryptionKey(network.passReference(), inArray("KEY-OK"), inArray(longKey), &result),
              0u);
    EXPECT_EQ(result, InterfaceContract::False);
    EXPECT_EQ(lastMessage(), "Wrong encryption key size");

    for (const char* serial : {"KEY-REFUSED", "NO-KEY-TASK"}) {
        // Preset to True so that the False expected below must have been written by this call and
        // not left over from an earlier one.
        result = InterfaceContract::True;
        ASSERT_EQ(updateLibrary->setEncryptionKey(network.passReference(), inArray(serial), inArray(key), &result), 0u);
        EXPECT_EQ(result, InterfaceContract::False) << serial;
        EXPECT_EQ(lastMessage(), "Can't set key on device") << serial;
    }
    const Json devices = report()["devices"];
    EXPECT_EQ(devices[0]["keySet"], true);
    EXPECT_EQ(devices[1]["keySet"], false);
    EXPECT_EQ(devices[2]["keySet"], false);
}

TEST_F(StandIn, DeviceInfoOfEachGeneration) {
    open(Json{{"devices",
               {device("0A0B0C0D", 5), device("SIX-1", 6), device("SEVEN-1", 7, R"(, "imageVersion": "img-4")")}}});
    std::map<std::string, InterfacePtr<IDeviceInfo>> bySerial;
    for (const NodeHandle node : nodes()) {
        InterfacePtr<IDeviceInfo> info;
        ASSERT_EQ(updateLibrary->getDeviceInfo(network.passReference(), node, info.put()), 0u);
        ASSERT_TRUE(info);
        // Keyed by the serial number read from the device, so the order of the handles does not
        // matter. Two devices giving the same serial would share an entry and fail the size check
        // below.
        bySerial[text(info, &IDeviceInfo::getHardwareSerialNumber)] = info;
    }
    ASSERT_EQ(bySerial.size(), 3u);
    for (const auto& [serial, info] : bySerial) {
        EXPECT_EQ(text(info, &IDeviceInfo::getHardwareName), "Kolvo") << serial;
        EXPECT_EQ(text(info, &IDeviceInfo::getHardwareVersion), "v2.0.0") << serial;
        EXPECT_EQ(text(info, &IDeviceInfo::getFirmwareName), "KolvoApp") << serial;
        EXPECT_EQ(text(info, &IDeviceInfo::getFirmwareVersion), "1.9.3") << serial;
    }
    // Only the generation 7 device was given an imageVersion of its own; for the other two the
    // image version equals the firmware version, 1.9.3.
    EXPECT_EQ(text(bySerial.at("0A0B0C0D"), &IDeviceInfo::getImageVersion), "1.9.3");
    EXPECT_EQ(text(bySerial.at("SIX-1"), &IDeviceInfo::getImageVersion), "1.9.3");
    EXPECT_EQ(text(bySerial.at("SEVEN-1"), &IDeviceInfo::getImageVersion), "img-4");
}

// An error of the device network library crosses two boundaries to the host with its code and text.
TEST_F(StandIn, NetworkErrorReachesTheHost) {
    open(Json{
        {"devices", {device("SEVEN-1", 7)}},
        {"failOperations",
         {{{"operation", "nodeGetStringProperty"}, {"code", "0x8007001F"}, {"message", "bus reset"}, {"times", 1}}}}});
    // Listing the nodes does not use up the single injected failure, which is tied to
    // nodeGetStringProperty and so strikes in getDeviceInfo.
    const auto node = nodes().at(0);
    InterfacePtr<IDeviceInfo> info;
    const auto code = updateLibrary->getDeviceInfo(network.passReference(), node, info.put());
    EXPECT_EQ(code, 0x8007001Fu);
    EXPECT_FALSE(info);
    try {
        // Turns the code into an exception whose text comes from the update library, which shows
        // that the network's message was carried along with the code.
        InterfaceContract::raiseOnFailure(updateLibrary, code);
        ADD_FAILURE() << "no error";
    } catch (const InterfaceContract::Exception& error) {
        EXPECT_EQ(error.code, 0x8007001Fu);
        EXPECT_EQ(error.message, "bus reset");
    }
    // The failure was injected once: the next call succeeds.
    EXPECT_EQ(updateLibrary->getDeviceInfo(network.passReference(), node, info.put()), 0u);
    EXPECT_TRUE(info);
}

} // namespace
