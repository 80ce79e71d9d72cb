/*
 * Runs whole upgrade sessions against simulated devices, from unpacking the image through
 * bootloader entry and the firmware write to the property files. A session's worker starts with
 * the object, and tests follow it from outside by polling getState, which gives status and
 * progress or the error that ended the upgrade, and getReach, which tells how far it came.
 * Devices, faults and injected failures must be set up before start is called, because the worker
 * may act at once. The last tests hold the worker inside its search pause to check state, progress
 * and release at a known point.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/device_update/firmware_upgrade.h>
#include <quorvane/device_update/session_state.h>
#include <quorvane/device_update/tests/tlv_builder.h>
#include <quorvane/framework/library.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using DeviceNetwork::TaskIds::EnterBootloaderTaskId;

namespace {

// The 700-byte body and the header make 764 bytes. The content is the same on every call, so tests
// may call this again to get the expected image instead of keeping a copy.
Bytes newFirmware() {
    Bytes body(700);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i ^ 0x5C);
    }
    return Simulator::buildFirmwareImage({Generation::Zel7, "Rundal", "2.0.0"}, body);
}

class Upgrade : public SimulatorTest {
  protected:
    struct Session {
        // Does not own the object. It stays valid only while the session below is held, and must
        // not be used once that is released.
        FirmwareUpgrade* object;
        InterfacePtr<IDeviceUpdateSession> session;
    };

    Session start(const Bytes& packedImage, const std::string& serial, SleepFunction sleep = quickSleep()) {
        auto created = InterfaceContract::createObject<FirmwareUpgrade>(network, serial, packedImage, std::move(sleep));
        // The creating reference ends with this function, so the returned interface is what keeps
        // the upgrade alive. Setting it to null is therefore the host's final release.
        return {created.object, created.owner.queryInterface<IDeviceUpdateSession>()};
    }

    // The error getState hands over, through the table as a host sees it.
    static InterfaceContract::Exception failureOf(const InterfacePtr<IDeviceUpdateSession>& session) {
        waitForEnd(session);
        // Values that a real read would hardly leave behind. If the status is still 7 after the
        // failed call, the out parameter was not touched.
        DeviceUpdateState state{7, 0.25};
        const auto code = session->getState(&state);
        EXPECT_NE(code, 0u);
        EXPECT_EQ(state.status, 7u) << "out parameter written on failure";
        // Turns the code back into an exception the way a host would, so tests can compare both
        // code and message.
        return raisedBy([&] { InterfaceContract::raiseOnFailure(session, code); });
    }
};

class CompleteUpgrade : public Upgrade, public testing::WithParamInterface<Generation> {};

TEST_P(CompleteUpgrade, WritesFirmwareThenFiles) {
    const auto device = plug(GetParam());
    const Bytes firmware = newFirmware();
    // The records are mixed on purpose: one file stands before the firmware, and the second one
    // has its data ahead of its name and that data is empty. The firmware must still be written
    // and both files must arrive under their names.
    const Bytes image = deviceImage({fileEntry(), fileName("cfg/limits"), fileData({1, 2, 3}), firmwareRecord(firmware),
                                     fileEntry(), fileData({}), fileName("cfg/empty")});
    auto upgrade = start(image, serialFor(GetParam()));
    const auto state = waitForEnd(upgrade.session);
    EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    EXPECT_EQ(state.progress, 1.0);
    EXPECT_EQ(device->firmware(), firmware);
    EXPECT_EQ(device->firmwareVersion(), "2.0.0");
    EXPECT_EQ(device->mode(), DeviceMode::Application);
    const auto properties = device->properties();
    // Asserted rather than expected, because at() throws when the key is absent.
    ASSERT_EQ(properties.count("cfg/limits"), 1u);
    EXPECT_EQ(properties.at("cfg/limits"), (Bytes{1, 2, 3}));
    ASSERT_EQ(properties.count("cfg/empty"), 1u);
    EXPECT_TRUE(properties.at("cfg/empty").empty());
    // The end state stays.
    DeviceUpdateState again{};
    EXPECT_EQ(upgrade.session->getState(&again), 0u);
    EXPECT_EQ(again.status, state.status);
}

INSTANTIATE_TEST_SUITE_P(Generations, CompleteUpgrade,
                         testing::Values(Generation::Zel5, Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             return "Zel" + std::to_string(static_cast<int>(info.param));
                         });

// Upgrades started together on one network: while one session lists the nodes and reads their
// serial numbers, the other devices restart into their bootloaders and leave. None of that may
// fail another device's upgrade.
TEST_F(Upgrade, DevicesRestartingTogetherDoNotFailEachOther) {
    constexpr int Devices = 8;
    const Bytes image = deviceImage({firmwareRecord(newFirmware())});
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<SimulatedDevice>> devices;
        std::vector<Session> upgrades;
        for (int i = 0; i < Devices; ++i) {
            // The round is part of the serial number, so no session can match a device of an
            // earlier round.
            auto config = deviceOf(Generation::Zel7, "BENCH-" + std::to_string(round) + "-" + std::to_string(i));
            config.timing = Simulator::Timing::usbHighSpeed();
            devices.push_back(plug(config));
        }
        // Every device is plugged in before the first session starts, and every session is started
        // before any is waited for. Joining these loops would run the upgrades one after another
        // and lose the overlap under test.
        for (int i = 0; i < Devices; ++i) {
            upgrades.push_back(start(image, devices[i]->serialNumber()));
        }
        for (int i = 0; i < Devices; ++i) {
            DeviceUpdateState state{};
            // Catches an error from the wait as well as from the state call, so one failing device
            // is reported with its round and number and the others are still checked. Code 0 means
            // nothing was raised.
            const auto error = raisedBy([&] {
                state = waitForEnd(upgrades[i].session);
                InterfaceContract::raiseOnFailure(upgrades[i].session, upgrades[i].session->getState(&state));
            });
            EXPECT_EQ(error.code, 0u) << "round " << round << ", device " << i << ": " << error.message;
            EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
            EXPECT_EQ(devices[i]->firmwareVersion(), "2.0.0");
        }
        // Clears the network so that the next round lists only its own devices.
        for (const auto& device : devices) {
            simulator.unplug(*device);
        }
    }
}

TEST_F(Upgrade, WithoutFilesNoPropertyTaskIsStarted) {
    const auto device = plug(Generation::Zel7);
    // Would fail the upgrade if a property task were started.
    simulator.failOperation("startPropertyTask", InjectedCode, InjectedText);
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), Serial7);
    EXPECT_EQ(waitForEnd(upgrade.session).status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    EXPECT_EQ(device->firmware(), newFirmware());
}

TEST_F(Upgrade, MalformedImageFailsBeforeAnyDeviceWork) {
    const auto device = plug(Generation::Zel7);
    // Seven bytes end before a TLV header can be read. Unpacking comes first in the worker, so the
    // device must see neither a bootloader task nor a restart.
    auto upgrade = start(Bytes(7, 0), Serial7);
    const auto error = failureOf(upgrade.session);
    EXPECT_EQ(error.code, InterfaceContract::ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(error.message, "Failed to read TLV header: Note enough memory in buffer");
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 0u);
    EXPECT_EQ(device->restartCount(), 0u);
}

// The absence of firmware is noticed only after the bootloader entry. The session then fails
// without bringing the device back, which is why it is still in bootloader mode at the end.
TEST_F(Upgrade, ImageWithoutFirmwareStillEntersTheBootloader) {
    const auto device = plug(Generation::Zel6);
    auto upgrade = start(deviceImage({fileEntry(), fileName("a"), fileData({1})}), Serial6);
    EXPECT_EQ(failureOf(upgrade.session).message, "No device firmware image");
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
}

// The error is kept in the session and not used up by the first read. A host that polls again must
// get the same code and text.
TEST_F(Upgrade, AbsentDeviceFailsTheSameWayOnEveryCall) {
    plug(Generation::Zel7);
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), "NOT-THERE", CountingSleep{});
    const auto first = failureOf(upgrade.session);
    EXPECT_EQ(first.message, "Node handle is null");
    const auto second = failureOf(upgrade.session);
    EXPECT_EQ(second.code, first.code);
    EXPECT_EQ(second.message, first.message);
}

// Without a firmware task in the bootloader, writeFirmware gives a status other than success. The
// session turns that into one general message, and the status itself does not appear in it.
TEST_F(Upgrade, RefusedTransferIsCantWriteFirmware) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.bootloaderOffers128 = false;
    config.bootloaderOffers32 = false;
    plug(config);
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), Serial7);
    EXPECT_EQ(failureOf(upgrade.session).message, "Can't write firmware");
}

TEST_F(Upgrade, DeviceNotBackAfterFirmware) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    // The device takes the whole image and then does not return. The file in the image matters,
    // since writing it is the step that has to find the device again.
    config.faults.staysGoneAfterFirmware = true;
    const auto device = plug(config);
    auto upgrade =
        start(deviceImage({firmwareRecord(newFirmware()), fileEntry(), fileName("a"), fileData({1})}), Serial7);
    EXPECT_EQ(failureOf(upgrade.session).message, "Device not found when trying to write property");
    // Nothing is rolled back: the new firmware stays.
    EXPECT_EQ(device->firmware(), newFirmware());
}

// The device leaves for its bootloader and never comes back: the session ends once the bootloader
// entry's limit is used up, before any firmware went out.
TEST_F(Upgrade, DeviceNotBackInItsBootloader) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.faults.staysGoneAfterBootloaderEntry = true;
    const auto device = plug(config);
    CountingSleep sleep;
    // Twice the number of pauses that fit into the entry limit. A search that keeps its limit ends
    // well before this bound, while one that overruns it is still stopped.
    sleep.giveUpAfter = 2 * static_cast<int>(BootloaderEntryLimitMs / DeviceSearchPauseMs);
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), Serial7, sleep);
    EXPECT_EQ(failureOf(upgrade.session).message, "Bootloader mode node handle is null");
    // The session received a copy of the sleep object, and the total is read through a pointer
    // that the copies share. It must equal the limit exactly: no pause too many and none cut
    // short.
    EXPECT_EQ(*sleep.totalMs, BootloaderEntryLimitMs);
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 1u);
    DeviceUpdateReach reach{};
    // getReach still succeeds after a failed upgrade, whereas getState then returns the error.
    ASSERT_EQ(upgrade.session.queryInterface<IDeviceUpdateReach>()->getReach(&reach), 0u);
    EXPECT_EQ(reach.stage, static_cast<std::uint32_t>(DeviceUpdateStage::EnteringBootloader));
    EXPECT_EQ(reach.firmwareAccepted, 0u);
}

// Each case takes away one of the two things the property step needs from the device, and the
// message tells which one was absent.
struct MissingPart {
    const char* name;
    bool propertyStore;
    bool internalProperties;
    std::string message;
};

class MissingPropertyParts : public Upgrade, public testing::WithParamInterface<MissingPart> {};

TEST_P(MissingPropertyParts, FailTheUpgradeAfterTheFirmware) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.offersPropertyStore = GetParam().propertyStore;
    config.offersInternalProperties = GetParam().internalProperties;
    const auto device = plug(config);
    auto upgrade =
        start(deviceImage({firmwareRecord(newFirmware()), fileEntry(), fileName("a"), fileData({1})}), Serial7);
    EXPECT_EQ(failureOf(upgrade.session).message, GetParam().message);
    // The parts are needed only after the firmware write, so the new firmware is in place although
    // the upgrade failed and no property was stored.
    EXPECT_EQ(device->firmware(), newFirmware());
    EXPECT_TRUE(device->properties().empty());
}

INSTANTIATE_TEST_SUITE_P(Parts, MissingPropertyParts,
                         testing::Values(MissingPart{"NoPropertyTask", false, true, "Can't start property task"},
                                         MissingPart{"NoInternalInterface", true, false,
                                                     "Can't query internal property interface"}),
                         [](const testing::TestParamInfo<MissingPart>& info) { return info.param.name; });

// The name lies under int/, and the session has to enable internal properties on its own before
// such a file can be stored. The test does nothing to enable them.
TEST_F(Upgrade, InternalFilesAreWrittenOnceInternalPropertiesAreEnabled) {
    const auto device = plug(Generation::Zel7);
    auto upgrade =
        start(deviceImage({firmwareRecord(newFirmware()), fileEntry(), fileName("int/calibration"), fileData({4, 5})}),
              Serial7);
    EXPECT_EQ(waitForEnd(upgrade.session).status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    const auto properties = device->properties();
    ASSERT_EQ(properties.count("int/calibration"), 1u);
    EXPECT_EQ(properties.at("int/calibration"), (Bytes{4, 5}));
}

// Either call of the property step: its own code and text give way to the step's message.
class PropertyStepFailure : public Upgrade, public testing::WithParamInterface<const char*> {};

TEST_P(PropertyStepFailure, BecomesCantSetBinaryProperty) {
    const auto device = plug(Generation::Zel7);
    // The parameter is the name of the simulator call that fails. It also serves as the test name,
    // so it may hold only characters that GoogleTest accepts there.
    simulator.failOperation(GetParam(), InjectedCode, InjectedText);
    auto upgrade = start(
        deviceImage({firmwareRecord(newFirmware()), fileEntry(), fileName("int/calibration"), fileData({1})}), Serial7);
    const auto error = failureOf(upgrade.session);
    EXPECT_EQ(error.code, InterfaceContract::ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(error.message, "Can't set binary property");
    EXPECT_EQ(device->properties().count("int/calibration"), 0u);
    EXPECT_EQ(device->firmware(), newFirmware());
}

INSTANTIATE_TEST_SUITE_P(Calls, PropertyStepFailure, testing::Values("enableInternalProperties", "setBinaryProperty"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(Upgrade, ProgressRisesThroughIntermediateValues) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    // About 200 ms of transfer: 128 chunks of a millisecond or more each.
    config.timing.exchangeLatency = std::chrono::microseconds(1500);
    plug(config);
    // The 16320 body bytes and the 64-byte header make 16384 bytes, which is exactly 128 chunks of
    // 128 bytes with no padded tail.
    const Bytes firmware = Simulator::buildFirmwareImage({Generation::Zel7, "Rundal", "2.0.0"}, Bytes(16320, 0x3C));
    auto upgrade = start(deviceImage({firmwareRecord(firmware)}), Serial7);
    std::vector<double> seen;
    DeviceUpdateState state{};
    // The body runs before the status is tested, so the finished state is recorded too and the
    // last value seen can be compared with 1.0.
    do {
        ASSERT_EQ(upgrade.session->getState(&state), 0u);
        // Keeps only changes. As neighbouring values then always differ, the sorted check below
        // means that progress truly rises and never steps back.
        if (seen.empty() || state.progress != seen.back()) {
            seen.push_back(state.progress);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (state.status == static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress));
    EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    // Needs at least one poll to fall within the transfer. The lengthened exchange latency gives
    // it room; with a fast device the values could jump from 0 straight to 1.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double value) { return value > 0.0 && value < 1.0; }))
        << "no progress between 0 and 1 among " << seen.size() << " values";
}

// A failing network call outside the property step reaches the host unchanged, with its own code
// and text. The property step differs, as it replaces both with its own message.
TEST_F(Upgrade, NetworkErrorsKeepCodeAndText) {
    plug(Generation::Zel7);
    simulator.failOperation("isTaskSupported", InjectedCode, InjectedText);
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), Serial7);
    const auto error = failureOf(upgrade.session);
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
}

// --- How far an upgrade came -------------------------------------------------------------------

// newFirmware() is 764 bytes: five whole 128-byte chunks and a padded sixth.
struct ReachCase {
    const char* name;
    // Changes the configuration before the device is plugged in, so a case can set a fault or even
    // give the device another serial number.
    std::function<void(DeviceConfig&)> device;
    bool withFirmware;
    bool withFiles;
    DeviceUpdateStage stage;
    // Bytes of the image itself, without padding. A complete transfer counts 764 and not the 768
    // bytes that six chunks carry.
    std::uint64_t accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name. Without it, a
// failure message would show the raw bytes of the struct.
void PrintTo(const ReachCase& reach, std::ostream* out) { *out << reach.name; }

class Reach : public Upgrade, public testing::WithParamInterface<ReachCase> {};

TEST_P(Reach, TellsTheStageAndTheFirmwareTheDeviceTook) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    GetParam().device(config);
    plug(config);
    const Bytes firmware = GetParam().withFirmware ? firmwareRecord(newFirmware()) : Bytes();
    const Bytes image = GetParam().withFiles ? deviceImage({firmware, fileEntry(), fileName("cfg/a"), fileData({1})})
                                             : deviceImage({firmware});
    // The stage Unpacking doubles as the switch for the malformed input. Such a case gets seven
    // zero bytes and its image flags have no effect on what is sent.
    auto upgrade = start(GetParam().stage == DeviceUpdateStage::Unpacking ? Bytes(7, 0) : image, Serial7);
    // The result is ignored because most cases fail on purpose. The wait only makes sure that the
    // stage no longer changes when it is read.
    waitForEnd(upgrade.session);
    const auto reach = upgrade.session.queryInterface<IDeviceUpdateReach>();
    ASSERT_TRUE(reach);
    DeviceUpdateReach extent{};
    ASSERT_EQ(reach->getReach(&extent), 0u);
    EXPECT_EQ(extent.stage, static_cast<std::uint32_t>(GetParam().stage));
    const bool unpacked = GetParam().withFirmware && GetParam().stage != DeviceUpdateStage::Unpacking;
    // The size is known once the image has been unpacked, even if the device is never found. It is
    // 0 when unpacking failed or the image holds no firmware.
    EXPECT_EQ(extent.firmwareSize, unpacked ? newFirmware().size() : 0u);
    EXPECT_EQ(extent.firmwareAccepted, GetParam().accepted);
}

const auto NoChange = [](DeviceConfig&) {};

// Chunk numbers in the faults start at 0, so a refusal at chunk 3 leaves three chunks accepted: 3
// * 128 = 384. A refusal at the padded chunk 5 leaves 5 * 128 = 640. The refused chunk itself
// never counts, and neither does one without a positive acknowledgement, as the stop at chunk 2
// with 256 shows.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Reach,
    testing::Values(ReachCase{"Finished", NoChange, true, false, DeviceUpdateStage::Finished, 764},
                    ReachCase{"FinishedWithFiles", NoChange, true, true, DeviceUpdateStage::Finished, 764},
                    ReachCase{"MalformedImage", NoChange, true, false, DeviceUpdateStage::Unpacking, 0},
                    ReachCase{"DeviceAbsent", [](DeviceConfig& c) { c.serialNumber = "ELSEWHERE"; }, true, false,
                              DeviceUpdateStage::FindingDevice, 0},
                    ReachCase{"NoFirmwareInImage", NoChange, false, true, DeviceUpdateStage::EnteringBootloader, 0},
                    ReachCase{"RefusedFirstChunk", [](DeviceConfig& c) { c.faults.failAtFirmwareChunk = 0; }, true,
                              false, DeviceUpdateStage::WritingFirmware, 0},
                    ReachCase{"RefusedFourthChunk", [](DeviceConfig& c) { c.faults.failAtFirmwareChunk = 3; }, true,
                              false, DeviceUpdateStage::WritingFirmware, 384},
                    ReachCase{"NoAcknowledgementForThirdChunk",
                              [](DeviceConfig& c) { c.faults.nakAtFirmwareChunk = 2; }, true, false,
                              DeviceUpdateStage::WritingFirmware, 256},
                    ReachCase{"RefusedPaddedLastChunk", [](DeviceConfig& c) { c.faults.failAtFirmwareChunk = 5; }, true,
                              false, DeviceUpdateStage::WritingFirmware, 640},
                    ReachCase{"GoneBeforeTheFiles", [](DeviceConfig& c) { c.faults.staysGoneAfterFirmware = true; },
                              true, true, DeviceUpdateStage::WritingFiles, 764}),
    [](const testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

// The upgrade fails while a host is between its reads of the state: whatever that read gives, it
// is never Failed without the error, and the next read raises it.
TEST(SessionState, FailedIsNeverSeenWithoutItsError) {
    SessionState state;
    bool raised = false;
    DeviceUpdateState seen{};
    try {
        // The callback runs inside read, which places the failure between its steps on every run.
        // This makes the overlap repeatable without a second thread.
        seen = state.read([&] { state.fail(std::make_exception_ptr(std::runtime_error("Can't write firmware"))); });
    } catch (const std::runtime_error& error) {
        raised = true;
        EXPECT_STREQ(error.what(), "Can't write firmware");
    }
    // Two outcomes are right: the read already raises the error, or it still gives the state from
    // before the failure. Only Failed as a plain status is wrong.
    EXPECT_TRUE(raised || seen.status != static_cast<std::uint32_t>(DeviceUpdateStatus::Failed))
        << "Failed without the error that ended the upgrade";
    // The error must still be there for this read, even if the first one has already raised it.
    EXPECT_THROW(state.read(), std::runtime_error);
}

// The same through real sessions whose workers fail at once, polled as fast as a host can.
TEST_F(Upgrade, PollingNeverSeesFailedWithoutTheError) {
    // Whether a poll meets the moment of failure depends on thread timing, so a single run would
    // prove little. The seven-byte image makes each worker fail during unpacking, and no device is
    // needed.
    for (int run = 0; run < 200; ++run) {
        auto upgrade = start(Bytes(7, 0), Serial7);
        DeviceUpdateState state{};
        InterfaceContract::ExceptionCode code = 0;
        // Ends at the first error code or at the first status other than InProgress. As this
        // upgrade cannot succeed, leaving the loop with code 0 means that Failed was seen without
        // its error.
        do {
            code = upgrade.session->getState(&state);
        } while (code == 0 && state.status == static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress));
        ASSERT_NE(code, 0u) << "run " << run << " ended as status " << state.status << " without an error";
    }
}

// A search pause that holds the worker until the test lets it go.
struct HeldSleep {
    // The sleep object is copied when it is handed to the session. The shared pointers make the
    // copy in the worker and the one in the test use the same promises and flag.
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    // Has to be declared after release, because members are initialised in order of declaration
    // and this one takes its future. A shared future can be copied and waited on from each copy,
    // which a plain future does not allow.
    std::shared_future<void> released = release->get_future().share();
    std::shared_ptr<std::atomic<bool>> first = std::make_shared<std::atomic<bool>>(true);

    void operator()(std::chrono::milliseconds) const {
        // Only the first pause signals and waits, later ones return at once. The exchange also
        // guards the promise, since setting its value a second time would throw.
        if (first->exchange(false)) {
            entered->set_value();
            released.wait();
        }
    }
};

TEST_F(Upgrade, StateIsInProgressAndZeroUntilTheWorkerMoves) {
    HeldSleep held;
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), "LATE", held);
    // Once this returns, the worker stands in its search pause and stays there. No device is
    // plugged in, so the search for LATE is sure to reach a pause.
    held.entered->get_future().wait();
    // Starts with values that differ from the expected ones, so the checks prove that a successful
    // call writes both fields.
    DeviceUpdateState state{9, 0.5};
    EXPECT_EQ(upgrade.session->getState(&state), 0u);
    EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress));
    EXPECT_EQ(state.progress, 0.0);
    // The worker must be let go before the upgrade leaves scope, because releasing the session
    // waits for it to end.
    held.release->set_value();
}

TEST_F(Upgrade, ProgressOutsideZeroToOneIsIgnored) {
    HeldSleep held;
    auto upgrade = start(deviceImage({firmwareRecord(newFirmware())}), "LATE", held);
    held.entered->get_future().wait();
    DeviceUpdateState state{};
    // Only the first value lies in the range. The others fall below it, above it or are not
    // finite, and NaN matters most because every ordered comparison with it is false. A check
    // written as value < 0 || value > 1 would let it through.
    for (const double value :
         {0.25, -0.1, 1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // Called directly on the object while the worker is held, so no report from the worker can
        // mix with these.
        upgrade.object->reportProgress(value);
    }
    ASSERT_EQ(upgrade.session->getState(&state), 0u);
    EXPECT_EQ(state.progress, 0.25);
    // The upper bound belongs to the range. This also shows that the ignored values did not stop
    // later reports from being taken.
    upgrade.object->reportProgress(1.0);
    ASSERT_EQ(upgrade.session->getState(&state), 0u);
    EXPECT_EQ(state.progress, 1.0);
    held.release->set_value();
}

TEST_F(Upgrade, ReleasingTheSessionWaitsForTheWorker) {
    auto& registry = InterfaceContract::UnloaderRegistry::instance();
    // Taken before the session exists, so the last check can tell that releasing it left no object
    // behind, without assuming that the count starts at zero.
    const auto liveBefore = registry.liveObjects();
    // Both flags are declared before the upgrade and so outlive it. The worker's sleep function
    // refers to them, and they are atomic because the host thread, the worker and the test thread
    // share them.
    std::atomic<bool> releaseReturned{false};
    std::atomic<bool> workerSawReleaseReturned{false};
    HeldSleep held;
    // The flags are captured by reference, the held sleep by copy. The copy still shares its
    // promises with the test.
    auto upgrade =
        start(deviceImage({firmwareRecord(newFirmware())}), "LATE", [&, held](std::chrono::milliseconds duration) {
            held(duration);
            // Once let go, the worker checks whether the host's release already
            // returned, which would mean it did not wait.
            workerSawReleaseReturned = workerSawReleaseReturned || releaseReturned;
        });
    held.entered->get_future().wait();
    EXPECT_GT(registry.liveObjects(), liveBefore);
    // The release runs on its own thread because it is expected to block. On the test thread it
    // would never return, as the worker is let go only further down.
    std::thread host([&] {
        upgrade.session = nullptr;
        // Set only after the assignment has returned, so a true value means that the release is
        // complete.
        releaseReturned = true;
    });
    // Gives the host thread time to get into the release. The flag must still be false afterwards,
    // since the worker is held in its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(releaseReturned);
    held.release->set_value();
    host.join();
    EXPECT_TRUE(releaseReturned);
    // Read after the join, when the worker has ended and can no longer change it. The worker only
    // ever turns it from false to true, so one early return seen in any pause is kept.
    EXPECT_FALSE(workerSawReleaseReturned);
    EXPECT_EQ(registry.liveObjects(), liveBefore);
}

} // namespace
