// The station's look at the network and one device's upgrade, in process against simulated
// devices, with the device update library's code linked in.
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/device_update/library.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/upgrade_host/tests/altered_libraries.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::Station;
using Simulator::DeviceConfig;
using Simulator::Generation;

namespace {

// Polls and searches every millisecond, so that tests of one device are quick.
UpgradeTimings quickTimings() {
    UpgradeTimings timings;
    timings.sessionPoll = std::chrono::milliseconds(1);
    timings.searchPoll = std::chrono::milliseconds(1);
    timings.reconnectLimit = std::chrono::seconds(5);
    return timings;
}

class StationDevices : public SimulatorTest {
  protected:
    // Each device's upgrade on a thread of its own, as the station runs them; the results in the
    // devices' order. An upgrade still running after `bound` (a generous one: proof that it ends,
    // no measure of its time) fails the test, and shutting the network down then ends it, since
    // every call of the network fails from then on.
    std::vector<UpgradeResult> upgradeEach(const std::vector<AttachedDevice>& devices, const UpgradeTimings& timings,
                                           const EventSink& events = {},
                                           std::chrono::seconds bound = std::chrono::seconds(45)) {
        std::vector<std::future<UpgradeResult>> running;
        for (const auto& device : devices) {
            running.push_back(std::async(std::launch::async, [this, device, &timings, &events] {
                return upgradeDevice(network, deviceUpdate, device, events, timings);
            }));
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::vector<UpgradeResult> results;
        for (auto& upgrade : running) {
            if (upgrade.wait_until(deadline) == std::future_status::timeout) {
                ADD_FAILURE() << "an upgrade was still running after " << bound.count() << " s";
                simulator.shutdown();
            }
            results.push_back(upgrade.get());
        }
        return results;
    }

    InterfaceContract::InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate =
        InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>();
};

TEST_F(StationDevices, SurveyTellsGenerationModeAndIdentityOfEachNode) {
    const auto five = plug(Generation::Zel5);
    auto inBootloader = deviceOf(Generation::Zel7, Serial7);
    inBootloader.mode = Simulator::DeviceMode::Bootloader;
    const auto seven = plug(inBootloader);
    auto other = deviceOf(Generation::Zel6, Serial6);
    other.hardwareName = "Other";
    const auto six = plug(other);

    const auto devices = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].node, five->node());
    EXPECT_EQ(devices[0].generation, 5);
    EXPECT_EQ(devices[0].mode, Station::DeviceMode::Application);
    EXPECT_EQ(devices[0].identity.serialNumber, Serial5);
    EXPECT_EQ(devices[0].identity.firmwareName, "Rundal");
    EXPECT_TRUE(devices[0].isAwaitedModel());
    EXPECT_EQ(devices[1].generation, 7);
    EXPECT_EQ(devices[1].mode, Station::DeviceMode::Bootloader);
    EXPECT_TRUE(devices[1].isAwaitedModel());
    EXPECT_EQ(devices[1].key(), Serial7);
    EXPECT_FALSE(devices[2].isAwaitedModel());
    for (const auto& device : devices) {
        EXPECT_EQ(device.problem, "") << device.node;
    }

    const auto leftAlone = surveyDevices(network, deviceUpdate, [&](NodeHandle node) { return node == seven->node(); });
    ASSERT_EQ(leftAlone.size(), 2u);
    EXPECT_EQ(leftAlone[1].node, six->node());
}

// A device that leaves while the station reads it (it restarts for an upgrade of its own) is not
// listed; the same failure on a node that stays is the node's problem, and the others are listed.
struct ReadInterruption {
    const char* name;
    bool deviceLeaves;
};

void PrintTo(const ReadInterruption& interruption, std::ostream* out) { *out << interruption.name; }

class SurveyInterrupted : public StationDevices, public testing::WithParamInterface<ReadInterruption> {};

TEST_P(SurveyInterrupted, PassesOverADepartedNodeOnly) {
    const auto leaving = plug(deviceOf(Generation::Zel5, Serial5));
    const auto staying = plug(Generation::Zel7);
    // The survey reads the devices at once; only the generation-5 device's identity is read from
    // the packets of its tasks.
    if (GetParam().deviceLeaves) {
        simulator.beforeOperation("receivePackets", [&] { simulator.unplug(*leaving); });
    } else {
        simulator.failOperation("receivePackets", InjectedCode, InjectedText, 1);
    }
    const auto devices = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(devices.size(), GetParam().deviceLeaves ? 1u : 2u);
    EXPECT_EQ(devices.back().node, staying->node());
    EXPECT_EQ(devices.back().identity.serialNumber, Serial7);
    if (!GetParam().deviceLeaves) {
        EXPECT_EQ(devices[0].problem, InjectedText);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SurveyInterrupted,
                         testing::Values(ReadInterruption{"DeviceLeaves", true},
                                         ReadInterruption{"PresentNodeFails", false}),
                         [](const testing::TestParamInfo<ReadInterruption>& info) { return info.param.name; });

// One device's upgrade tells each stage in order and ends with the result; a device found in its
// bootloader skips the bootloader entry and is Recovered.
struct UpgradeStart {
    const char* name;
    Simulator::DeviceMode mode;
    std::vector<Stage> stages;
    Outcome outcome;
};

void PrintTo(const UpgradeStart& start, std::ostream* out) { *out << start.name; }

class OneUpgrade : public StationDevices, public testing::WithParamInterface<UpgradeStart> {};

TEST_P(OneUpgrade, TellsItsStagesAndEndsWithItsOutcome) {
    auto config = deviceOf(Generation::Zel6, Serial6);
    config.mode = GetParam().mode;
    const auto device = plug(config);
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 1u);

    std::vector<UpgradeEvent> events;
    const auto result = upgradeDevice(
        network, deviceUpdate, attached[0], [&](const UpgradeEvent& event) { events.push_back(event); },
        quickTimings());
    EXPECT_EQ(result.outcome, GetParam().outcome) << result.reason;
    EXPECT_EQ(result.failureCode, "");
    ASSERT_TRUE(result.after.has_value());
    EXPECT_EQ(result.after->firmwareName, "KolvoNova");
    EXPECT_EQ(device->firmwareName(), "KolvoNova");

    std::vector<Stage> told;
    for (const auto& event : events) {
        EXPECT_EQ(event.device, Serial6);
        EXPECT_GE(event.progress, 0.0);
        EXPECT_LE(event.progress, 1.0);
        if (told.empty() || told.back() != event.stage) {
            told.push_back(event.stage);
        }
    }
    auto expected = GetParam().stages;
    expected.push_back(Stage::Done);
    EXPECT_EQ(told, expected);
    EXPECT_EQ(events.back().result, GetParam().outcome);
    EXPECT_EQ(events.back().node, device->node()); // the node it ended on
    ASSERT_EQ(result.stages.size(), GetParam().stages.size());
    for (const auto& stage : result.stages) {
        EXPECT_LE(stage.start, stage.end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OneUpgrade,
    testing::Values(UpgradeStart{"FromItsApplication",
                                 Simulator::DeviceMode::Application,
                                 {Stage::Identify, Stage::Bootloader, Stage::Firmware, Stage::Reconnect, Stage::Flash},
                                 Outcome::Succeeded},
                    UpgradeStart{"FromItsBootloader",
                                 Simulator::DeviceMode::Bootloader,
                                 {Stage::Identify, Stage::Firmware, Stage::Reconnect, Stage::Flash},
                                 Outcome::Recovered}),
    [](const testing::TestParamInfo<UpgradeStart>& info) { return info.param.name; });

// A session whose state says Failed without an error failed, whether or not the device had taken
// firmware; its reach (where the library tells it) decides which failure.
struct FailedWithoutError {
    const char* name;
    bool olderLibrary;
    const char* failureCode;
    const char* reason;
};

void PrintTo(const FailedWithoutError& failure, std::ostream* out) { *out << failure.name; }

class SessionFailedWithoutError : public StationDevices, public testing::WithParamInterface<FailedWithoutError> {};

TEST_P(SessionFailedWithoutError, FailsTheDeviceInItsFirmwareStage) {
    plug(deviceOf(Generation::Zel6, Serial6));
    Alterations alterations;
    alterations.sessionsEndFailedWithoutError = true;
    alterations.olderSessions = GetParam().olderLibrary;
    const auto altered = InterfaceContract::createInterface<DeviceUpdate::ILibrary, AlteredDeviceUpdate>(alterations);
    const auto attached = surveyDevices(network, altered);
    ASSERT_EQ(attached.size(), 1u);

    std::vector<Stage> told;
    const auto result = upgradeDevice(
        network, altered, attached[0],
        [&](const UpgradeEvent& event) {
            if (told.empty() || told.back() != event.stage) {
                told.push_back(event.stage);
            }
        },
        quickTimings());
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, GetParam().failureCode);
    EXPECT_EQ(result.failedStage, Stage::Firmware);
    EXPECT_EQ(result.reason, GetParam().reason);
    EXPECT_EQ(told, (std::vector<Stage>{Stage::Identify, Stage::Bootloader, Stage::Firmware, Stage::Done}));
}

INSTANTIATE_TEST_SUITE_P(Libraries, SessionFailedWithoutError,
                         testing::Values(FailedWithoutError{"TellingItsReach", false, FailureCodes::FirmwareInterrupted,
                                                            "The upgrade session ended without installing the firmware "
                                                            "(the device runs its new firmware but may lack the "
                                                            "image's files; run the upgrade again to complete it)"},
                                         FailedWithoutError{"WithoutReach", true, FailureCodes::FirmwareRefused,
                                                            "The upgrade session ended without installing the "
                                                            "firmware (the device waits in its bootloader; run the "
                                                            "upgrade again to resume it)"}),
                         [](const testing::TestParamInfo<FailedWithoutError>& info) { return info.param.name; });

// The identify stage tells a device whose identity could not be read from one that reports no
// serial number: both leave the serial number empty.
TEST_F(StationDevices, IdentifyTellsAnUnreadableIdentityFromAMissingSerialNumber) {
    plug(deviceOf(Generation::Zel5, Serial5));
    const auto serialless = plug(deviceOf(Generation::Zel7, ""));
    // The survey reads the devices at once; only the generation-5 device's identity is read from
    // the packets of its tasks.
    simulator.failOperation("receivePackets", InjectedCode, InjectedText, 1);
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 2u);
    ASSERT_EQ(attached[0].problem, InjectedText);

    const auto results = upgradeEach(attached, quickTimings());
    EXPECT_EQ(results[0].failureCode, FailureCodes::IdentityUnreadable);
    EXPECT_EQ(results[0].failedStage, Stage::Identify);
    EXPECT_EQ(results[0].reason, InjectedText);
    EXPECT_EQ(results[1].failureCode, FailureCodes::NoSerialNumber);
    EXPECT_EQ(results[1].failedStage, Stage::Identify);
    EXPECT_EQ(results[1].reason, "The device at node " + std::to_string(serialless->node()) +
                                     " reports no serial number, so it cannot be found again after it restarts");
}

// A device broken off in its firmware is left in its bootloader, and the reason says that a rerun
// resumes it, after the library's own text.
TEST_F(StationDevices, FirmwareInterruptedTellsThatARerunResumesTheDevice) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.faults.failAtFirmwareChunk = 5;
    const auto device = plug(config);
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 1u);
    const auto result = upgradeEach(attached, quickTimings())[0];
    EXPECT_EQ(result.failureCode, FailureCodes::FirmwareInterrupted);
    EXPECT_EQ(result.failedStage, Stage::Firmware);
    EXPECT_EQ(result.reason, "Can't write firmware (the device may be left in its bootloader; run the upgrade again to "
                             "resume it)");
    EXPECT_EQ(device->mode(), Simulator::DeviceMode::Bootloader);
}

// The station's own limit on the bootloader entry is the library's or shorter: the library's would
// otherwise end the wait first, with a reason that names no limit.
TEST(StationTimings, BootloaderLimitIsWithinTheLibrarysOwn) {
    EXPECT_LE(UpgradeTimings{}.bootloaderLimit, std::chrono::milliseconds(DeviceUpdate::BootloaderEntryLimitMs));
    EXPECT_EQ(UpgradeTimings{}.reconnectLimit, std::chrono::seconds(30));
}

// The bootloader entry fails: the device left for its bootloader and never came back within the
// station's limit, or the library gave no node. Either ends the device there, before Step 2.
struct BootloaderEntryFailure {
    const char* name;
    bool goneForGood;
    bool libraryGivesNoNode;
    const char* reason;
};

void PrintTo(const BootloaderEntryFailure& failure, std::ostream* out) { *out << failure.name; }

class BootloaderEntryFails : public StationDevices, public testing::WithParamInterface<BootloaderEntryFailure> {};

TEST_P(BootloaderEntryFails, EndsTheDeviceBeforeItsFirmware) {
    auto config = deviceOf(Generation::Zel6, Serial6);
    config.faults.staysGoneAfterBootloaderEntry = GetParam().goneForGood;
    const auto device = plug(config);
    if (GetParam().libraryGivesNoNode) {
        Alterations alterations;
        alterations.noBootloaderNode = true;
        deviceUpdate = InterfaceContract::createInterface<DeviceUpdate::ILibrary, AlteredDeviceUpdate>(alterations);
    }
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 1u);

    std::vector<Stage> told;
    auto timings = quickTimings();
    timings.bootloaderLimit = std::chrono::milliseconds(500);
    const auto result = upgradeEach(attached, timings, [&](const UpgradeEvent& event) {
        if (told.empty() || told.back() != event.stage) {
            told.push_back(event.stage);
        }
    })[0];
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, FailureCodes::BootloaderEntryFailed);
    EXPECT_EQ(result.failedStage, Stage::Bootloader);
    EXPECT_EQ(result.reason, GetParam().reason);
    EXPECT_EQ(told, (std::vector<Stage>{Stage::Identify, Stage::Bootloader, Stage::Done}));
    EXPECT_EQ(device->firmwareName(), "Rundal");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BootloaderEntryFails,
    testing::Values(BootloaderEntryFailure{"DeviceGoneForGood", true, false,
                                           "The device did not come back in its bootloader within 0.5 s"},
                    // The operator is told what the device did, not the library's words for it.
                    BootloaderEntryFailure{"LibraryGivesNoNode", false, true,
                                           "The device did not come back in its bootloader within 0.5 s"}),
    [](const testing::TestParamInfo<BootloaderEntryFailure>& info) { return info.param.name; });

// The network fails from the start of a stage on: the device fails in that stage, under that
// stage's code, with the network's text.
struct NetworkFailure {
    const char* name;
    Stage from;
    const char* operation;
    const char* failureCode;
    const char* hint = ""; // what the reason adds to the network's text
};

void PrintTo(const NetworkFailure& failure, std::ostream* out) { *out << failure.name; }

class NetworkFailsInAStage : public StationDevices, public testing::WithParamInterface<NetworkFailure> {};

TEST_P(NetworkFailsInAStage, FilesTheDeviceUnderThatStagesCode) {
    plug(deviceOf(Generation::Zel6, Serial6));
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 1u);

    bool failing = false;
    const auto result = upgradeEach(attached, quickTimings(), [&](const UpgradeEvent& event) {
        if (!failing && event.stage == GetParam().from) {
            failing = true;
            simulator.failOperation(GetParam().operation, InjectedCode, InjectedText);
        }
    })[0];
    EXPECT_TRUE(failing);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, GetParam().failureCode);
    EXPECT_EQ(result.failedStage, GetParam().from);
    EXPECT_EQ(result.reason, std::string(InjectedText) + GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(Stages, NetworkFailsInAStage,
                         testing::Values(NetworkFailure{"NodeListInTheBootloaderEntry", Stage::Bootloader, "getNodes",
                                                        FailureCodes::BootloaderEntryFailed},
                                         NetworkFailure{"NodeListInTheFirmware", Stage::Firmware, "getNodes",
                                                        FailureCodes::FirmwareRefused,
                                                        " (the device waits in its bootloader; run the upgrade "
                                                        "again to resume it)"},
                                         NetworkFailure{"ChangeCounterWhileReconnecting", Stage::Reconnect,
                                                        "getChangeCount", FailureCodes::DeviceVanished},
                                         NetworkFailure{"NodeListWhileReconnecting", Stage::Reconnect, "getNodes",
                                                        FailureCodes::DeviceVanished},
                                         NetworkFailure{"TaskStartInTheFlashWrite", Stage::Flash,
                                                        "startTaskWithReceiver", FailureCodes::FlashWriteFailed}),
                         [](const testing::TestParamInfo<NetworkFailure>& info) { return info.param.name; });

// Sixteen devices upgraded at once, as the station runs them, at high-speed timing; one is pulled
// out while it restarts into its bootloader. It fails alone, ended by the station's limit; the
// fifteen others are upgraded.
TEST_F(StationDevices, SixteenAtOnceWithOneGoneDuringItsBootloaderEntry) {
    constexpr int Count = 16;
    constexpr int Leaving = 9;
    const auto serialOf = [](int index) {
        constexpr const char* Hex = "0123456789ABCDEF";
        return std::string("4B4C0000C0FFEE") + Hex[index / 16] + Hex[index % 16];
    };
    std::map<std::string, std::shared_ptr<SimulatedDevice>> bySerial;
    for (int i = 0; i < Count; ++i) {
        auto config = deviceOf(static_cast<Generation>(5 + i % 3), serialOf(i));
        config.timing = Simulator::Timing::usbHighSpeed();
        config.faults.staysGoneAfterBootloaderEntry = i == Leaving;
        bySerial[serialOf(i)] = plug(config);
    }
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), static_cast<std::size_t>(Count));

    // The station's own polls; the limit leaves the devices that do come back ample time, on two
    // busy cores too.
    UpgradeTimings timings;
    timings.bootloaderLimit = std::chrono::seconds(3);
    const auto results = upgradeEach(attached, timings);
    for (const auto& result : results) {
        const std::string serial = result.before.identity.serialNumber;
        SCOPED_TRACE(serial);
        if (serial == serialOf(Leaving)) {
            EXPECT_EQ(result.outcome, Outcome::Failed);
            EXPECT_EQ(result.failureCode, FailureCodes::BootloaderEntryFailed);
            EXPECT_EQ(result.reason, "The device did not come back in its bootloader within 3 s");
        } else {
            EXPECT_EQ(result.outcome, Outcome::Succeeded) << result.failureCode << ": " << result.reason;
            EXPECT_EQ(bySerial.at(serial)->firmwareName(), "KolvoNova");
        }
    }
}

} // namespace
