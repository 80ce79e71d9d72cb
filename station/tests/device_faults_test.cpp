// One device's upgrade under the faults of a line's devices, in process against simulated devices:
// a device that stops answering in each stage, and a device that comes back from its restart as
// another than the one given the firmware.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/library.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/station/device_upgrade.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::Station;
using Simulator::DeviceConfig;
using Simulator::Generation;
using testing::HasSubstr;

namespace StationDeviceFaults {

using namespace DeviceNetwork::TaskIds;
using Steady = std::chrono::steady_clock;

// Short limits, so that a device that stops answering ends its test soon.
UpgradeTimings shortLimits() {
    UpgradeTimings timings;
    timings.sessionPoll = std::chrono::milliseconds(1);
    timings.searchPoll = std::chrono::milliseconds(1);
    timings.reconnectLimit = std::chrono::seconds(2);
    timings.bootloaderLimit = std::chrono::seconds(2);
    timings.answerLimit = std::chrono::milliseconds(700);
    return timings;
}

bool flashUntouched(const SimulatedDevice& device) {
    const auto flash = device.flash();
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

class DeviceFaults : public SimulatorTest {
  protected:
    // The upgrade of the one attached device, on a thread of its own; one that outlives `bound`
    // (far above the limits it runs under: proof that it ends, no measure of its time) fails the
    // test, and shutting the network down then ends it.
    UpgradeResult upgradeOne(const UpgradeTimings& timings, const EventSink& events = {},
                             std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto attached = surveyDevices(network, deviceUpdate, {}, timings.answerLimit);
        EXPECT_EQ(attached.size(), 1u);
        if (attached.empty()) {
            return {};
        }
        auto upgrade = std::async(std::launch::async, [this, device = attached.front(), timings, events] {
            return upgradeDevice(network, deviceUpdate, device, events, timings);
        });
        if (upgrade.wait_for(bound) == std::future_status::timeout) {
            ADD_FAILURE() << "the upgrade was still running after " << bound.count() << " s";
            simulator.shutdown();
        }
        return upgrade.get();
    }

    InterfaceContract::InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate =
        InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>();
};

// --- A device that stops answering ---------------------------------------------------------------

// The survey lists a device whose identity task never answers as not answering, once its limit
// has passed, and reads the others meanwhile; an upgrade refuses it untouched.
TEST_F(DeviceFaults, TheSurveyListsASilentDeviceWithoutWaitingForIt) {
    auto silent = deviceOf(Generation::Zel5, Serial5);
    silent.faults.silentTasks = {SerialNumberTaskId, HardwareInfoTaskId, SoftwareInfoTaskId};
    plug(silent);
    plug(Generation::Zel7);

    const auto began = Steady::now();
    const auto devices = surveyDevices(network, deviceUpdate, {}, std::chrono::milliseconds(300));
    EXPECT_LT(Steady::now() - began, std::chrono::seconds(5));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].notAnswering);
    EXPECT_THAT(devices[0].problem, HasSubstr("did not answer within 0.3 s"));
    EXPECT_FALSE(devices[1].notAnswering);
    EXPECT_EQ(devices[1].identity.serialNumber, Serial7);

    const UpgradePlan plan = planUpgrade(devices[0], false);
    EXPECT_EQ(plan.settled, Outcome::Failed);
    EXPECT_EQ(plan.failureCode, FailureCodes::DeviceNotAnswering);
}

struct SilentStage {
    const char* name;
    Generation generation;
    std::vector<InterfaceID> tasks; // none: its string properties
    std::uint32_t afterRestarts;    // 1: in its bootloader, 2: after its new firmware
    Stage stage;
    const char* reason;
};

void PrintTo(const SilentStage& silent, std::ostream* out) { *out << silent.name; }

class SilentInAStage : public DeviceFaults, public testing::WithParamInterface<SilentStage> {};

// A device whose task stops answering during its upgrade fails in that stage as not answering,
// within that stage's limit, and nothing is written to its flash after it.
TEST_P(SilentInAStage, FailsTheDeviceWithinTheStagesLimit) {
    auto config = deviceOf(GetParam().generation, serialFor(GetParam().generation));
    config.faults.silentTasks = GetParam().tasks;
    config.faults.silentProperties = GetParam().tasks.empty();
    config.faults.silentAfterRestarts = GetParam().afterRestarts;
    const auto device = plug(config);

    const auto timings = shortLimits();
    const auto began = Steady::now();
    const auto result = upgradeOne(timings);
    const auto took = Steady::now() - began;
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, FailureCodes::DeviceNotAnswering) << result.reason;
    EXPECT_EQ(result.failedStage, GetParam().stage) << result.reason;
    EXPECT_THAT(result.reason, HasSubstr(GetParam().reason));
    // Within the stage's limit and the time the stages before took (at most a second here).
    const auto stageLimit = GetParam().stage == Stage::Bootloader  ? timings.bootloaderLimit
                            : GetParam().stage == Stage::Reconnect ? timings.reconnectLimit
                                                                   : timings.answerLimit;
    EXPECT_LT(took, stageLimit + std::chrono::seconds(2));
    EXPECT_TRUE(flashUntouched(*device));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SilentInAStage,
    testing::Values(SilentStage{"SerialInItsBootloader",
                                Generation::Zel5,
                                {SerialNumberTaskId},
                                1,
                                Stage::Bootloader,
                                "did not come back in its bootloader within 2 s (it stopped answering)"},
                    SilentStage{"FirmwareTask",
                                Generation::Zel5,
                                {FirmwareTask128Id, FirmwareTask32Id},
                                1,
                                Stage::Firmware,
                                "run the upgrade again to resume it"},
                    // The firmware installed speaks generation 7: its serial number is a property.
                    SilentStage{"SerialAfterItsFirmware",
                                Generation::Zel5,
                                {},
                                2,
                                Stage::Reconnect,
                                "did not answer when asked its serial number"},
                    SilentStage{"FlashWrite",
                                Generation::Zel7,
                                {WriteMemoryTaskId},
                                2,
                                Stage::Flash,
                                "stopped answering during its flash write"}),
    [](const testing::TestParamInfo<SilentStage>& info) { return info.param.name; });

// --- Who comes back after the restart ------------------------------------------------------------

struct Returned {
    const char* name;
    std::string hardwareNameAfterFirmware;
    bool keepsOldFirmware;
    const char* reason;
};

void PrintTo(const Returned& returned, std::ostream* out) { *out << returned.name; }

class ComesBackAs : public DeviceFaults, public testing::WithParamInterface<Returned> {};

// The device that answers the serial number after the firmware must be the awaited model on the
// firmware just installed; anything else gets no flash image.
TEST_P(ComesBackAs, GetsNothingWritten) {
    auto config = deviceOf(Generation::Zel5, Serial5);
    config.faults.hardwareNameAfterFirmware = GetParam().hardwareNameAfterFirmware;
    config.faults.keepsOldFirmware = GetParam().keepsOldFirmware;
    const auto device = plug(config);

    const auto result = upgradeOne(shortLimits());
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, FailureCodes::WrongDeviceReturned) << result.reason;
    EXPECT_EQ(result.failedStage, Stage::Reconnect);
    EXPECT_THAT(result.reason, HasSubstr(GetParam().reason));
    EXPECT_THAT(result.reason, HasSubstr("nothing was written to it"));
    EXPECT_TRUE(flashUntouched(*device));
}

INSTANTIATE_TEST_SUITE_P(Devices, ComesBackAs,
                         testing::Values(Returned{"AnotherModel", "Other", false, "is \"Other\" \"v2.0.0\""},
                                         Returned{"ItsOldFirmware", "", true, "runs \"Rundal\" \"1.4.2\""}),
                         [](const testing::TestParamInfo<Returned>& info) { return info.param.name; });

// A stranger with the same serial number, on the old firmware, plugged in while the device
// restarts and found before it: refused as not the device given the firmware. A second device of
// the serial number that arrives once the device is back: neither gets the flash image.
struct Stranger {
    const char* name;
    Stage pluggedAt;
    bool runsInstalledFirmware;
    const char* code;
};

void PrintTo(const Stranger& stranger, std::ostream* out) { *out << stranger.name; }

class StrangerOfTheSerial : public DeviceFaults, public testing::WithParamInterface<Stranger> {};

TEST_P(StrangerOfTheSerial, GetsNoFlashImageAndNeitherDoesTheDevice) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    // Long enough a restart that the stranger is found first.
    config.timing.rebootDelay = std::chrono::milliseconds(300);
    const auto device = plug(config);
    auto strangerConfig = deviceOf(Generation::Zel7, Serial7);
    if (GetParam().runsInstalledFirmware) {
        strangerConfig.firmwareName = "KolvoNova";
        strangerConfig.firmwareVersion = "3.0.0";
    }
    std::shared_ptr<SimulatedDevice> stranger;
    const auto result = upgradeOne(shortLimits(), [&](const UpgradeEvent& event) {
        if (!stranger && event.stage == GetParam().pluggedAt) {
            stranger = plug(strangerConfig);
        }
    });
    ASSERT_TRUE(stranger);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.failureCode, GetParam().code) << result.reason;
    EXPECT_TRUE(flashUntouched(*device));
    EXPECT_TRUE(flashUntouched(*stranger));
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, StrangerOfTheSerial,
    testing::Values(Stranger{"DuringTheRestart", Stage::Reconnect, false, FailureCodes::WrongDeviceReturned},
                    Stranger{"OnceTheDeviceIsBack", Stage::Flash, true, FailureCodes::SharedSerialNumber}),
    [](const testing::TestParamInfo<Stranger>& info) { return info.param.name; });

// --- Transient faults ----------------------------------------------------------------------------

// One bus reset while the device reconnects (the node list fails once) is read again, not taken
// for a device that vanished.
TEST_F(DeviceFaults, OneBusResetDuringTheReconnectIsReadAgain) {
    const auto device = plug(deviceOf(Generation::Zel6, Serial6));
    bool reset = false;
    const auto result = upgradeOne(shortLimits(), [&](const UpgradeEvent& event) {
        if (!reset && event.stage == Stage::Reconnect) {
            simulator.failOperation("getNodes", InjectedCode, "bus reset", 1);
            reset = true;
        }
    });
    ASSERT_TRUE(reset);
    EXPECT_EQ(result.outcome, Outcome::Succeeded) << result.failureCode << ": " << result.reason;
    EXPECT_FALSE(flashUntouched(*device));
}

// One transient fault while the device restarts: a serial number garbled on the wire once, or one
// call of the network failing once (a bus reset), in its bootloader or after its new firmware. Read
// again within the stage's limit, it is no failure of the device.
struct Transient {
    const char* name;
    Generation generation;
    std::uint32_t garbledAfterRestarts; // with garbledReads
    std::uint32_t garbledReads;
    Stage failsAt;         // Stage::Done: no failing call
    const char* operation; // the call that fails once, from the start of `failsAt`
    std::uint32_t afterCalls;
};

void PrintTo(const Transient& transient, std::ostream* out) { *out << transient.name; }

class OneTransientFault : public DeviceFaults, public testing::WithParamInterface<Transient> {};

TEST_P(OneTransientFault, IsReadAgainAndTheDeviceSucceeds) {
    auto config = deviceOf(GetParam().generation, serialFor(GetParam().generation));
    config.faults.corruptSerialReads = GetParam().garbledReads;
    config.faults.corruptSerialAfterRestarts = GetParam().garbledAfterRestarts;
    const auto device = plug(config);
    bool armed = GetParam().failsAt == Stage::Done;
    const auto result = upgradeOne(shortLimits(), [&](const UpgradeEvent& event) {
        if (!armed && event.stage == GetParam().failsAt) {
            simulator.failOperation(GetParam().operation, InjectedCode, "bus reset", 1, GetParam().afterCalls);
            armed = true;
        }
    });
    ASSERT_TRUE(armed);
    EXPECT_EQ(result.outcome, Outcome::Succeeded) << result.failureCode << ": " << result.reason;
    EXPECT_FALSE(flashUntouched(*device));
    EXPECT_EQ(device->restartCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OneTransientFault,
    testing::Values(
        Transient{"GarbledSerialInItsBootloader", Generation::Zel5, 1, 1, Stage::Done, "", 0},
        Transient{"GarbledSerialsAfterItsFirmware", Generation::Zel5, 2, 2, Stage::Done, "", 0},
        Transient{"GarbledSerialsOfAGeneration6Device", Generation::Zel6, 2, 2, Stage::Done, "", 0},
        Transient{"FailedReadInItsBootloader", Generation::Zel5, 0, 0, Stage::Bootloader, "nodeGetStringProperty", 1},
        Transient{"ChangeCountFailsAsItReconnects", Generation::Zel6, 0, 0, Stage::Reconnect, "getChangeCount", 0},
        Transient{"SerialReadFailsAsItReconnects", Generation::Zel6, 0, 0, Stage::Reconnect, "nodeGetStringProperty",
                  0},
        Transient{"IdentityReadFailsOnceItIsBack", Generation::Zel6, 0, 0, Stage::Reconnect, "nodeGetStringProperty",
                  1}),
    [](const testing::TestParamInfo<Transient>& info) { return info.param.name; });

// A read that fails as Step 2 starts ends the firmware stage before any firmware went out; the
// device waits in its bootloader, and the reason says that a rerun resumes it.
TEST_F(DeviceFaults, AFailedReadAsTheFirmwareStartsSaysTheDeviceWaitsInItsBootloader) {
    const auto device = plug(deviceOf(Generation::Zel5, Serial5));
    bool armed = false;
    const auto result = upgradeOne(shortLimits(), [&](const UpgradeEvent& event) {
        if (!armed && event.stage == Stage::Firmware) {
            simulator.failOperation("nodeGetStringProperty", InjectedCode, "bus reset", 1);
            armed = true;
        }
    });
    EXPECT_EQ(result.failureCode, FailureCodes::FirmwareRefused) << result.reason;
    EXPECT_THAT(result.reason, HasSubstr("waits in its bootloader; run the upgrade again to resume it"));
    EXPECT_EQ(device->mode(), Simulator::DeviceMode::Bootloader);
}

// A device whose every serial number read after its firmware answers another one (its serial
// number changed) is named with what it answers when the reconnect limit has passed.
TEST_F(DeviceFaults, ADeviceBackUnderAnotherSerialNumberIsNamedWithIt) {
    auto config = deviceOf(Generation::Zel6, Serial6);
    config.faults.corruptSerialReads = 1000;
    config.faults.corruptSerialAfterRestarts = 2;
    const auto device = plug(config);
    auto timings = shortLimits();
    // The whole limit passes (the device never answers its own serial number): long enough that
    // on a busy machine the device is back and read before it ends.
    timings.reconnectLimit = std::chrono::seconds(2);
    const auto result = upgradeOne(timings);
    EXPECT_EQ(result.failureCode, FailureCodes::DeviceVanished) << result.reason;
    EXPECT_THAT(result.reason, HasSubstr("did not come back under its serial number SIX-0006 within 2 s"));
    EXPECT_THAT(result.reason, HasSubstr("answers \"SIX-0000\" (if that is this device, its serial number changed"));
    EXPECT_TRUE(flashUntouched(*device));
}

// A serial number holding a NUL reads alike through each generation's way of asking: before its
// firmware (generation 6) as after it (generation 7), so the device is found again and its
// identity after the flash write is the one before it.
TEST_F(DeviceFaults, ASerialNumberWithANulReadsTheSameBeforeAndAfterItsFirmware) {
    const std::string serial("SIX\0-0006", 9);
    const auto device = plug(deviceOf(Generation::Zel6, serial));
    const auto result = upgradeOne(shortLimits());
    // As generation 6 ends its values: at the NUL.
    EXPECT_EQ(result.before.identity.serialNumber, "SIX");
    EXPECT_EQ(result.outcome, Outcome::Succeeded) << result.failureCode << ": " << result.reason;
    ASSERT_TRUE(result.after);
    EXPECT_EQ(result.after->serialNumber, result.before.identity.serialNumber);
}

// --- Each limit ends its own stage ----------------------------------------------------------------

struct StageLimit {
    const char* name;
    bool goneAfterBootloaderEntry;
    Stage stage;
    const char* code;
};

void PrintTo(const StageLimit& limit, std::ostream* out) { *out << limit.name; }

class EachLimit : public DeviceFaults, public testing::WithParamInterface<StageLimit> {};

// A device gone for good ends its stage near that stage's own limit, far from the other's.
TEST_P(EachLimit, EndsItsStageNearItself) {
    auto config = deviceOf(Generation::Zel6, Serial6);
    config.faults.staysGoneAfterBootloaderEntry = GetParam().goneAfterBootloaderEntry;
    config.faults.staysGoneAfterFirmware = !GetParam().goneAfterBootloaderEntry;
    plug(config);
    auto timings = shortLimits();
    const auto own = std::chrono::milliseconds(1000);
    const auto other = std::chrono::milliseconds(15000);
    timings.bootloaderLimit = GetParam().stage == Stage::Bootloader ? own : other;
    timings.reconnectLimit = GetParam().stage == Stage::Reconnect ? own : other;
    const auto result = upgradeOne(timings);
    EXPECT_EQ(result.failureCode, GetParam().code) << result.reason;
    EXPECT_EQ(result.failedStage, GetParam().stage);
    ASSERT_FALSE(result.stages.empty());
    const auto& stage = result.stages.back();
    EXPECT_EQ(stage.stage, GetParam().stage);
    const auto took = stage.end - stage.start;
    EXPECT_GE(took, own);
    EXPECT_LT(took, own + std::chrono::seconds(3)) << "the stage waited for the other limit";
}

INSTANTIATE_TEST_SUITE_P(
    Stages, EachLimit,
    testing::Values(StageLimit{"Bootloader", true, Stage::Bootloader, FailureCodes::BootloaderEntryFailed},
                    StageLimit{"Reconnect", false, Stage::Reconnect, FailureCodes::DeviceVanished}),
    [](const testing::TestParamInfo<StageLimit>& info) { return info.param.name; });

// A device in its bootloader that already reports the identity installed (left there after its
// new firmware was written, before its restart) is resumed, not left alone.
TEST_F(DeviceFaults, ADeviceInItsBootloaderOnTheInstalledIdentityIsResumed) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.mode = Simulator::DeviceMode::Bootloader;
    config.firmwareName = "KolvoNova";
    config.firmwareVersion = "3.0.0";
    const auto device = plug(config);
    std::vector<Stage> told;
    const auto result = upgradeOne(shortLimits(), [&](const UpgradeEvent& event) {
        if (told.empty() || told.back() != event.stage) {
            told.push_back(event.stage);
        }
    });
    EXPECT_EQ(result.outcome, Outcome::Recovered) << result.reason;
    EXPECT_EQ(told,
              (std::vector<Stage>{Stage::Identify, Stage::Firmware, Stage::Reconnect, Stage::Flash, Stage::Done}));
    EXPECT_FALSE(flashUntouched(*device));
}

} // namespace StationDeviceFaults
