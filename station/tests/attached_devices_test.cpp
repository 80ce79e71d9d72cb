// The station's look at the network and one device's upgrade, in process against simulated
// devices, with the device update library's code linked in.
#include <quorvane/device_update/library.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/upgrade_host/tests/altered_libraries.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::Station;
using Simulator::DeviceConfig;
using Simulator::Generation;

namespace {

class StationDevices : public SimulatorTest {
  protected:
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
    const auto leaving = plug(deviceOf(Generation::Zel7, "LEAVING-0001"));
    const auto staying = plug(Generation::Zel7);
    // The survey's first string property read is the first device's.
    if (GetParam().deviceLeaves) {
        simulator.beforeOperation("nodeGetStringProperty", [&] { simulator.unplug(*leaving); });
    } else {
        simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText, 1);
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
        UpgradeTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(5)});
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
        UpgradeTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(5)});
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, GetParam().failureCode);
    EXPECT_EQ(result.failedStage, Stage::Firmware);
    EXPECT_EQ(result.reason, "The upgrade session ended without installing the firmware");
    EXPECT_EQ(told, (std::vector<Stage>{Stage::Identify, Stage::Bootloader, Stage::Firmware, Stage::Done}));
}

INSTANTIATE_TEST_SUITE_P(Libraries, SessionFailedWithoutError,
                         testing::Values(FailedWithoutError{"TellingItsReach", false,
                                                            FailureCodes::FirmwareInterrupted},
                                         FailedWithoutError{"WithoutReach", true, FailureCodes::FirmwareRefused}),
                         [](const testing::TestParamInfo<FailedWithoutError>& info) { return info.param.name; });

} // namespace
