// QuorvaneDeviceUpdate loaded by name and called through its tables, as a host calls it, on two
// benches: the devices of an in-process simulated network, and the QuorvaneDeviceNetwork
// stand-in loaded by name as well (as the console program loads it), set up from a scenario file,
// whose report tells what the devices ended up with. Every test runs on both.
#include <quorvane/device_network/network.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/device_update/tests/tlv_builder.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceUpdate::DeviceUpdateReach;
using DeviceUpdate::DeviceUpdateStage;
using DeviceUpdate::DeviceUpdateState;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceInfo;
using DeviceUpdate::IDeviceUpdateReach;
using DeviceUpdate::IDeviceUpdateSession;
using InterfaceContract::Bool;
using InterfaceContract::ExceptionCode;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::LibraryLoader;
using InterfaceContract::outArray;
using Json = nlohmann::json;

namespace {

// One device of a bench; every device has the same identity apart from these.
struct WantedDevice {
    Generation generation;
    std::string serialNumber; // hexadecimal for generation 5
    // Generation 7 has an image version of its own; for generations 5 and 6 the info test expects
    // the firmware version in its place.
    std::string imageVersion = {};
    // The device has the key task but turns the key down. With offersSetKey false the task is not
    // there at all; the library answers both with the same message.
    bool refusesKey = false;
    bool offersSetKey = true;
};

// A device network operation that fails `times` times with `code` and `message`.
struct FailingOperation {
    std::string operation;
    ExceptionCode code;
    std::string message;
    int times;
};

// What a device ended up with.
struct DeviceOutcome {
    DeviceMode mode = DeviceMode::Application;
    std::uint32_t restarts = 0;
    std::string firmwareVersion;
    Bytes firmware;
    std::map<std::string, Bytes> properties;
    bool keySet = false;
    std::optional<Bytes> key; // where the bench can tell
};

// Expected values for both benches. InProcessBench passes only the two firmware texts on, so the
// two hardware texts must equal what deviceOf gives or the info test fails there.
constexpr const char* HardwareName = "Kolvo";
constexpr const char* HardwareVersion = "v2.0.0";
constexpr const char* FirmwareName = "KolvoApp";
constexpr const char* FirmwareVersion = "1.9.3";

// The devices of an in-process simulated network.
class InProcessBench {
  public:
    static constexpr const char* Name = "InProcess";

    // Failures are set before the network opens, so even the first call on it can meet them.
    // Devices are plugged in the given order, which the tests that index nodes() or outcomes()
    // build on.
    void open(const std::vector<WantedDevice>& devices, const std::vector<FailingOperation>& failures = {}) {
        for (const auto& wanted : devices) {
            DeviceConfig config = deviceOf(wanted.generation, wanted.serialNumber);
            config.firmwareName = FirmwareName;
            config.firmwareVersion = FirmwareVersion;
            config.imageVersion = wanted.imageVersion;
            config.faults.refuseKey = wanted.refusesKey;
            config.offersSetKey = wanted.offersSetKey;
            devices_.push_back(simulator_.plug(config));
        }
        for (const auto& failure : failures) {
            simulator_.failOperation(failure.operation, failure.code, failure.message, failure.times);
        }
        network = simulator_.open();
    }

    // Ends the bench's network: library calls through it are over once this has run. The devices
    // are kept alive by devices_, so they can be read after the release, in the order they were
    // plugged in.
    std::vector<DeviceOutcome> outcomes() {
        network = nullptr;
        std::vector<DeviceOutcome> result;
        for (const auto& device : devices_) {
            DeviceOutcome outcome;
            outcome.mode = device->mode();
            outcome.restarts = device->restartCount();
            outcome.firmwareVersion = device->firmwareVersion();
            outcome.firmware = device->firmware();
            outcome.properties = device->properties();
            outcome.keySet = device->keyWasSet();
            if (outcome.keySet) {
                const auto key = device->key();
                outcome.key = Bytes(key.begin(), key.end());
            }
            result.push_back(std::move(outcome));
        }
        return result;
    }

    InterfacePtr<INetwork> network;

  private:
    Simulator::SimulatedNetwork simulator_;
    std::vector<std::shared_ptr<SimulatedDevice>> devices_;
};

// The stand-in library loaded by name, with its network set up from a scenario file.
class StandInBench {
  public:
    static constexpr const char* Name = "StandIn";

    // Puts the same wishes into a JSON file that the loaded library reads. It returns void because
    // the ASSERT macros leave the function with a plain return.
    void open(const std::vector<WantedDevice>& devices, const std::vector<FailingOperation>& failures = {}) {
        ASSERT_TRUE(library_) << "QuorvaneDeviceNetwork could not be loaded";
        // nlohmann::json turns a brace list into an object when every element is a pair that
        // begins with a string. This gives an object with two empty arrays, so both keys are in
        // the file even without failures.
        Json scenario{{"devices", Json::array()}, {"failOperations", Json::array()}};
        for (const auto& wanted : devices) {
            scenario["devices"].push_back({{"generation", static_cast<int>(wanted.generation)},
                                           {"serialNumber", wanted.serialNumber},
                                           {"hardwareName", HardwareName},
                                           {"hardwareVersion", HardwareVersion},
                                           {"firmwareName", FirmwareName},
                                           {"firmwareVersion", FirmwareVersion},
                                           {"imageVersion", wanted.imageVersion},
                                           {"offers", {{"setKey", wanted.offersSetKey}}},
                                           {"faults", {{"refuseKey", wanted.refusesKey}}},
                                           {"timing", {{"model", "instant"}, {"rebootDelayMs", 5}}}});
        }
        for (const auto& failure : failures) {
            scenario["failOperations"].push_back({{"operation", failure.operation},
                                                  {"code", failure.code},
                                                  {"message", failure.message},
                                                  {"times", failure.times}});
        }
        std::ofstream(folder_ / "scenario.json") << scenario.dump();
        // The stand-in reads both when the network is opened.
        setEnvironment("QV_SIM_SCENARIO", (folder_ / "scenario.json").string());
        setEnvironment("QV_SIM_REPORT", (folder_ / "report.json").string());
        ASSERT_EQ(library_->openNetwork({nullptr, 0}, network.put()), 0u);
        ASSERT_TRUE(network);
    }

    // Releasing the network makes the stand-in write its report.
    std::vector<DeviceOutcome> outcomes() {
        network = nullptr;
        std::ifstream stream(folder_ / "report.json");
        // EXPECT, because ASSERT cannot be used in a function that returns a value. Without a
        // report the list is empty, and the size checks or at(0) in the tests fail in turn.
        EXPECT_TRUE(stream.good()) << "no report";
        if (!stream.good()) {
            return {};
        }
        const Json report = Json::parse(stream);
        std::vector<DeviceOutcome> result;
        for (const Json& entry : report["devices"]) {
            DeviceOutcome outcome;
            outcome.mode = entry["mode"] == "bootloader" ? DeviceMode::Bootloader : DeviceMode::Application;
            outcome.restarts = entry["restarts"].get<std::uint32_t>();
            outcome.firmwareVersion = entry["firmwareVersion"].get<std::string>();
            // The report names files instead of holding bytes, relative to the bench's folder.
            // Where firmwareFile is not a string, the firmware stays empty.
            if (entry["firmwareFile"].is_string()) {
                outcome.firmware = readFile(folder_ / entry["firmwareFile"].get<std::string>());
            }
            for (const auto& [key, property] : entry["properties"].items()) {
                outcome.properties[key] = readFile(folder_ / property["file"].get<std::string>());
            }
            // Only the flag is taken from the report, so key stays nullopt on this bench and tests
            // must check it before use.
            outcome.keySet = entry["keySet"].get<bool>();
            result.push_back(std::move(outcome));
        }
        return result;
    }

    InterfacePtr<INetwork> network;

  private:
    ScratchFolder folder_;
    InterfacePtr<DeviceNetwork::ILibrary> library_ =
        LibraryLoader<DeviceNetwork::ILibrary>::load("QuorvaneDeviceNetwork");
};

template <class Bench>
class LoadedLibrary : public testing::Test {
  protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests use library without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(library) << "QuorvaneDeviceUpdate could not be loaded"; }

    // Asks the network directly, not the library under test. Entering the bootloader gives a
    // device another handle, so a list taken before that no longer fits.
    std::vector<NodeHandle> nodes() {
        std::vector<NodeHandle> handles;
        EXPECT_EQ(bench.network->getNodes(outArray(handles)), 0u);
        return handles;
    }

    std::string lastErrorMessage() {
        std::string message;
        EXPECT_EQ(library->getLastErrorMessage(outArray(message)), 0u);
        return message;
    }

    static std::string text(const InterfacePtr<IDeviceInfo>& info,
                            ExceptionCode (IDeviceInfo::*getter)(InterfaceContract::OutArray<char>)) {
        // The preset text shows that the getter wrote: one that returned 0 and left the array
        // alone would yield "marker".
        std::string value = "marker";
        EXPECT_EQ((info.get()->*getter)(outArray(value)), 0u);
        return value;
    }

    // What a host reads back after a failed call: the library's code and text.
    template <class I>
    static InterfaceContract::Exception errorOf(const InterfacePtr<I>& object, ExceptionCode code) {
        // A zero code would raise nothing, hence this check first. The object must be the one
        // whose call failed, as its text is read back: the library for its entries, the session
        // for getState.
        EXPECT_NE(code, 0u);
        return raisedBy([&] { InterfaceContract::raiseOnFailure(object, code); });
    }

    Bench bench;
    InterfacePtr<DeviceUpdate::ILibrary> library = LibraryLoader<DeviceUpdate::ILibrary>::load("QuorvaneDeviceUpdate");
};

struct BenchName {
    // googletest calls this for the suite's suffix, so tests are listed as LoadedLibrary/InProcess
    // and LoadedLibrary/StandIn instead of by number.
    template <class Bench>
    static std::string GetName(int) {
        return Bench::Name;
    }
};

using Benches = testing::Types<InProcessBench, StandInBench>;
TYPED_TEST_SUITE(LoadedLibrary, Benches, BenchName);

// Each body byte depends on its place: index 0 gives 5, index 15 gives 260 and so 4 after the
// cast. The pattern repeats after 256 bytes, so shifted or swapped pieces show unless they are
// moved by a multiple of 256.
Bytes newFirmware() {
    Bytes body(5000);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 17 + 5);
    }
    // 2.0.0 differs from the 1.9.3 the devices start with, so the version they report afterwards
    // tells whether the new firmware took over.
    return Simulator::buildFirmwareImage({Generation::Zel7, FirmwareName, "2.0.0"}, body);
}

constexpr const char* Serial5Hex = "0A0B0C0D";

TYPED_TEST(LoadedLibrary, CompleteUpgradeLeavesTheImagesFirmwareAndFilesOnTheDevice) {
    this->bench.open({{Generation::Zel5, Serial5Hex}, {Generation::Zel6, Serial6}});
    const Bytes firmware = newFirmware();
    // Each file is an entry, a name and its data, in this order. The first file has a zero byte
    // and 250, which show that data is carried as bytes and not as text.
    const Bytes image =
        deviceImage({firmwareRecord(firmware), fileEntry(), fileName("cal/offsets"), fileData({0, 1, 2, 250}),
                     fileEntry(), fileName("cal/name"), fileData(Testing::text("K1"))});
    for (const char* serial : {Serial5Hex, Serial6}) {
        InterfacePtr<IDeviceUpdateSession> session;
        ASSERT_EQ(this->library->startUpdate(this->bench.network.passReference(), inArray(serial), inArray(image),
                                             session.put()),
                  0u);
        DeviceUpdateState state{};
        double lastProgress = 0.0;
        // Polls until the status leaves InProgress. With at least 1 ms between polls the limit
        // gives the upgrade 20 s or more; if it runs out, the check for Finished below fails
        // instead of the test hanging.
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(session->getState(&state), 0u);
            ASSERT_GE(state.progress, lastProgress);
            lastProgress = state.progress;
            if (state.status != static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished)) << serial;
        // An exact comparison: a finished upgrade has to report 1.0 itself, not a sum that comes
        // near it.
        EXPECT_EQ(state.progress, 1.0);
        // The session's second view, across the boundary: the whole firmware was taken.
        const auto reach = session.template queryInterface<IDeviceUpdateReach>();
        ASSERT_TRUE(reach);
        DeviceUpdateReach extent{};
        ASSERT_EQ(reach->getReach(&extent), 0u);
        EXPECT_EQ(extent.stage, static_cast<std::uint32_t>(DeviceUpdateStage::Finished));
        EXPECT_EQ(extent.firmwareSize, firmware.size());
        EXPECT_EQ(extent.firmwareAccepted, firmware.size());
        EXPECT_EQ(reach.template queryInterface<IDeviceUpdateSession>().get(), session.get());
    }
    const auto devices = this->bench.outcomes();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& device : devices) {
        EXPECT_EQ(device.firmware, firmware);
        EXPECT_EQ(device.firmwareVersion, "2.0.0");
        EXPECT_EQ(device.mode, DeviceMode::Application);
        EXPECT_EQ(device.properties.at("cal/offsets"), (Bytes{0, 1, 2, 250}));
        EXPECT_EQ(device.properties.at("cal/name"), Testing::text("K1"));
    }
}

TYPED_TEST(LoadedLibrary, SwitchToBootloaderGivesTheDevicesNewHandle) {
    this->bench.open({{Generation::Zel5, Serial5Hex}});
    const auto before = this->nodes();
    ASSERT_EQ(before.size(), 1u);
    NodeHandle bootloader = 0;
    ASSERT_EQ(this->library->switchToBootloader(this->bench.network.passReference(), before[0], &bootloader), 0u);
    EXPECT_NE(bootloader, 0u);
    EXPECT_NE(bootloader, before[0]);
    EXPECT_EQ(this->nodes(), std::vector<NodeHandle>{bootloader});
    const auto devices = this->bench.outcomes();
    EXPECT_EQ(devices.at(0).mode, DeviceMode::Bootloader);
    EXPECT_EQ(devices.at(0).restarts, 1u);
}

TYPED_TEST(LoadedLibrary, SetEncryptionKeyAndItsFailures) {
    // The braces fill WantedDevice by position: the empty one is imageVersion, then refusesKey,
    // then offersSetKey. The second device refuses the key, the third has no key task.
    this->bench.open({{Generation::Zel7, "KEY-OK"},
                      {Generation::Zel6, "KEY-REFUSED", {}, true},
                      {Generation::Zel7, "NO-KEY-TASK", {}, false, false}});
    // Code 0 is expected even for a refused key, since such failures are told by the Bool and the
    // message. The 0x55 preset would show a result left unwritten.
    const auto set = [&](const char* serial, const Bytes& key) {
        Bool result = 0x55;
        EXPECT_EQ(this->library->setEncryptionKey(this->bench.network.passReference(), inArray(serial), inArray(key),
                                                  &result),
                  0u);
        return result;
    };
    const Bytes key(32, 0x7E);
    EXPECT_EQ(set("KEY-OK", key), InterfaceContract::True);
    // Has to come before the first failure, because a failure's message stays even after later
    // successes.
    EXPECT_EQ(this->lastErrorMessage(), "OK");
    // One byte too many. The key comparison at the end also shows, in process, that this attempt
    // did not replace the key already set.
    EXPECT_EQ(set("KEY-OK", Bytes(33, 0x7E)), InterfaceContract::False);
    EXPECT_EQ(this->lastErrorMessage(), "Wrong encryption key size");
    for (const char* serial : {"KEY-REFUSED", "NO-KEY-TASK"}) {
        EXPECT_EQ(set(serial, key), InterfaceContract::False) << serial;
        EXPECT_EQ(this->lastErrorMessage(), "Can't set key on device") << serial;
    }
    // The one slow case: the library searches 2000 ms for the absent device.
    EXPECT_EQ(set("ABSENT", key), InterfaceContract::False);
    EXPECT_EQ(this->lastErrorMessage(), "Node handle is null");
    const auto devices = this->bench.outcomes();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_TRUE(devices[0].keySet);
    if (devices[0].key) {
        EXPECT_EQ(*devices[0].key, key);
    }
    EXPECT_FALSE(devices[1].keySet);
    EXPECT_FALSE(devices[2].keySet);
}

TYPED_TEST(LoadedLibrary, DeviceInfoCarriesSixValuesOfEachGeneration) {
    this->bench.open(
        {{Generation::Zel5, Serial5Hex}, {Generation::Zel6, Serial6}, {Generation::Zel7, Serial7, "img-4"}});
    std::map<std::string, InterfacePtr<IDeviceInfo>> bySerial;
    for (const NodeHandle node : this->nodes()) {
        InterfacePtr<IDeviceInfo> info;
        ASSERT_EQ(this->library->getDeviceInfo(this->bench.network.passReference(), node, info.put()), 0u);
        ASSERT_TRUE(info);
        // Keyed by serial number, so the checks do not depend on the order of the nodes. Two
        // devices answering with one serial would leave fewer than three entries.
        bySerial[this->text(info, &IDeviceInfo::getHardwareSerialNumber)] = info;
    }
    ASSERT_EQ(bySerial.size(), 3u);
    for (const auto& [serial, info] : bySerial) {
        EXPECT_EQ(this->text(info, &IDeviceInfo::getHardwareName), HardwareName) << serial;
        EXPECT_EQ(this->text(info, &IDeviceInfo::getHardwareVersion), HardwareVersion) << serial;
        EXPECT_EQ(this->text(info, &IDeviceInfo::getFirmwareName), FirmwareName) << serial;
        EXPECT_EQ(this->text(info, &IDeviceInfo::getFirmwareVersion), FirmwareVersion) << serial;
    }
    EXPECT_EQ(this->text(bySerial.at(Serial5Hex), &IDeviceInfo::getImageVersion), FirmwareVersion);
    EXPECT_EQ(this->text(bySerial.at(Serial6), &IDeviceInfo::getImageVersion), FirmwareVersion);
    EXPECT_EQ(this->text(bySerial.at(Serial7), &IDeviceInfo::getImageVersion), "img-4");
}

// A network error keeps its code and text over two boundaries, network library -> device update
// library -> host, from every entry; each operation fails as often as the entries below need.
TYPED_TEST(LoadedLibrary, NetworkErrorsReachTheHostFromEveryEntry) {
    constexpr ExceptionCode Code = 0x8007001F;
    const std::string Text = "bus reset";
    // Four failures in all, 1 + 1 + 2, for four calls that are expected to fail, so each of them
    // meets exactly one. A further call added in between could use up a failure meant for a later
    // one.
    this->bench.open(
        {{Generation::Zel5, Serial5Hex}, {Generation::Zel7, Serial7}},
        {{"receivePackets", Code, Text, 1}, {"isTaskSupported", Code, Text, 1}, {"sendPacket", Code, Text, 2}});
    // In the order given to open: index 0 is generation 5, index 1 generation 7.
    const auto nodes = this->nodes();
    ASSERT_EQ(nodes.size(), 2u);
    auto& library = this->library;
    const auto& network = this->bench.network;

    // Device info and the identity readers (generation 5 reads through task packets).
    InterfacePtr<IDeviceInfo> info;
    auto error = this->errorOf(library, library->getDeviceInfo(network.passReference(), nodes[0], info.put()));
    EXPECT_EQ(error.code, Code);
    EXPECT_EQ(error.message, Text);
    EXPECT_FALSE(info);
    // The failure was injected once: the next call succeeds.
    EXPECT_EQ(library->getDeviceInfo(network.passReference(), nodes[0], info.put()), 0u);
    EXPECT_TRUE(info);

    // Bootloader entry and re-discovery.
    NodeHandle node = 0;
    error = this->errorOf(library, library->switchToBootloader(network.passReference(), nodes[1], &node));
    EXPECT_EQ(error.code, Code);
    EXPECT_EQ(error.message, Text);
    // The out slot keeps its 0, as the Bool keeps its 0x55 further down: a call that fails here
    // writes no result.
    EXPECT_EQ(node, 0u);

    // Key setting.
    Bool result = 0x55;
    error = this->errorOf(
        library, library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(Bytes(32, 1)), &result));
    EXPECT_EQ(error.code, Code);
    EXPECT_EQ(error.message, Text);
    EXPECT_EQ(result, 0x55u);

    // Upgrade session and firmware transfer: the session hands the error over.
    const Bytes image = deviceImage({firmwareRecord(newFirmware())});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(library->startUpdate(network.passReference(), inArray(Serial5Hex), inArray(image), session.put()), 0u);
    // Without the wait getState could still answer 0 with InProgress, and errorOf would find no
    // failure to read.
    waitForEnd(session);
    DeviceUpdateState state{};
    error = this->errorOf(session, session->getState(&state));
    EXPECT_EQ(error.code, Code);
    EXPECT_EQ(error.message, Text);
}

TYPED_TEST(LoadedLibrary, MalformedImageIsReportedBySession) {
    this->bench.open({{Generation::Zel7, Serial7}});
    // The file has a name but no data. startUpdate still returns 0, as the fault in the image is
    // reported by the session and not by the call.
    const Bytes image = deviceImage({fileEntry(), fileName("a")});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(this->library->startUpdate(this->bench.network.passReference(), inArray(Serial7), inArray(image),
                                         session.put()),
              0u);
    waitForEnd(session);
    DeviceUpdateState state{};
    const auto error = this->errorOf(session, session->getState(&state));
    EXPECT_EQ(error.code, InterfaceContract::ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(error.message, "Image format error. Missing file data.");
    // Unlike getState, the reach answers after the failure: nothing reached the device.
    DeviceUpdateReach extent{9, 9, 9, 9};
    ASSERT_EQ(session.template queryInterface<IDeviceUpdateReach>()->getReach(&extent), 0u);
    EXPECT_EQ(extent.stage, static_cast<std::uint32_t>(DeviceUpdateStage::Unpacking));
    // The preset 9s show that getReach writes all four fields, reserved among them.
    EXPECT_EQ(extent.reserved, 0u);
    EXPECT_EQ(extent.firmwareSize, 0u);
    EXPECT_EQ(extent.firmwareAccepted, 0u);
    const auto devices = this->bench.outcomes();
    EXPECT_EQ(devices.at(0).restarts, 0u) << "the device was touched";
}

} // namespace
