#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using DeviceNetwork::TaskIds::EnterBootloaderTaskId;

namespace {

class FindNodeBySerialNumber : public SimulatorTest {
  protected:
    std::shared_ptr<SmartDeviceId> deviceId = std::make_shared<SmartDeviceId>(network);
    CountingSleep sleep;
};

TEST_F(FindNodeBySerialNumber, EmptySerialAsksNothing) {
    plug(Generation::Zel7);
    simulator.failOperation("getNodes", InjectedCode, InjectedText);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, "", 2000, sleep), 0u);
    EXPECT_EQ(*sleep.pauses, 0);
}

TEST_F(FindNodeBySerialNumber, PresentDeviceIsFoundWithoutPause) {
    plug(Generation::Zel5);
    const auto device = plug(Generation::Zel7);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, Serial7, 2000, sleep), device->node());
    EXPECT_EQ(*sleep.pauses, 0);
}

TEST_F(FindNodeBySerialNumber, MatchIsExact) {
    plug(Generation::Zel7);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, "seven-0007", 0, sleep), 0u);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, std::string(Serial7) + " ", 0, sleep), 0u);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, "SEVEN-000", 0, sleep), 0u);
    // A timeout of 0 is exactly one scan.
    EXPECT_EQ(*sleep.pauses, 0);
}

TEST_F(FindNodeBySerialNumber, AbsentDeviceCosts21ScansOver2000Ms) {
    plug(Generation::Zel6);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, Serial7, 2000, sleep), 0u);
    EXPECT_EQ(*sleep.pauses, 20);
    EXPECT_EQ(*sleep.totalMs, 2000);
    // A remainder shorter than the pause is slept as it is.
    CountingSleep odd;
    EXPECT_EQ(findNodeBySerialNumber(deviceId, Serial7, 250, odd), 0u);
    EXPECT_EQ(*odd.pauses, 3);
    EXPECT_EQ(*odd.totalMs, 250);
}

TEST_F(FindNodeBySerialNumber, DeviceArrivingInTheLastPauseIsFound) {
    std::shared_ptr<SimulatedDevice> late;
    sleep.onPause = [&](int pause) {
        if (pause == 20) {
            late = plug(Generation::Zel7);
        }
    };
    const NodeHandle found = findNodeBySerialNumber(deviceId, Serial7, 2000, sleep);
    ASSERT_TRUE(late);
    EXPECT_EQ(found, late->node());
    EXPECT_EQ(*sleep.pauses, 20);
}

TEST_F(FindNodeBySerialNumber, FirstListedOfTwoEqualSerialsWins) {
    plug(Generation::Zel7);
    plug(deviceOf(Generation::Zel6, Serial7));
    std::vector<NodeHandle> nodes;
    ASSERT_EQ(network->getNodes(InterfaceContract::outArray(nodes)), 0u);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(findNodeBySerialNumber(deviceId, Serial7, 0, sleep), nodes.front());
}

// Another device leaves between the node list and the read of its serial number (it restarts
// into its bootloader for an upgrade of its own): its node is passed over, and the device asked
// for is still found. The same failure on a node that is still there ends the search.
struct ScanInterruption {
    const char* name;
    bool otherDeviceLeaves;
};

void PrintTo(const ScanInterruption& interruption, std::ostream* out) { *out << interruption.name; }

class ScanInterrupted : public FindNodeBySerialNumber, public testing::WithParamInterface<ScanInterruption> {};

TEST_P(ScanInterrupted, ByADepartedNodeIsNoFailure) {
    const auto other = plug(deviceOf(Generation::Zel7, "OTHER-0001"));
    const auto wanted = plug(Generation::Zel7);
    std::vector<NodeHandle> nodes;
    ASSERT_EQ(network->getNodes(InterfaceContract::outArray(nodes)), 0u);
    ASSERT_EQ(nodes, (std::vector<NodeHandle>{other->node(), wanted->node()}));

    // The scan's first serial-number read (a string property on generation 7) is the other device's.
    if (GetParam().otherDeviceLeaves) {
        simulator.beforeOperation("nodeGetStringProperty", [&] { simulator.unplug(*other); });
        EXPECT_EQ(findNodeBySerialNumber(deviceId, Serial7, 2000, sleep), wanted->node());
        EXPECT_EQ(*sleep.pauses, 0);
    } else {
        simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText, 1);
        const auto error = raisedBy([&] { findNodeBySerialNumber(deviceId, Serial7, 2000, sleep); });
        EXPECT_EQ(error.code, InjectedCode);
        EXPECT_EQ(error.message, InjectedText);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanInterrupted,
                         testing::Values(ScanInterruption{"OtherDeviceLeaves", true},
                                         ScanInterruption{"PresentNodeFails", false}),
                         [](const testing::TestParamInfo<ScanInterruption>& info) { return info.param.name; });

class EnterBootloader : public SimulatorTest {
  protected:
    std::shared_ptr<SmartDeviceId> deviceId = std::make_shared<SmartDeviceId>(network);
    DeviceUpdater updater;
};

TEST_F(EnterBootloader, DeviceOfferingTheSwitchComesBackUnderNewHandle) {
    const auto device = plug(Generation::Zel6);
    const NodeHandle before = device->node();
    // Real pauses: the device needs its reboot time.
    const NodeHandle after = updater.enterBootloader(deviceId, before);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, device->node());
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 1u);
    // The task was only started and let go at once: nothing was sent on it.
    EXPECT_TRUE(device->hostPackets(EnterBootloaderTaskId).empty());
    EXPECT_EQ(device->taskReleases(EnterBootloaderTaskId), 1u);
}

class SerialNumberlessDevice : public EnterBootloader, public testing::WithParamInterface<Generation> {};

TEST_P(SerialNumberlessDevice, IsNotFoundAtOnceAndLeftAsItIs) {
    const auto device = plug(deviceOf(GetParam(), ""));
    CountingSleep sleep;
    EXPECT_EQ(updater.enterBootloader(deviceId, device->node(), sleep), 0u);
    EXPECT_EQ(*sleep.pauses, 0);
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 0u);
    EXPECT_EQ(device->restartCount(), 0u);
    EXPECT_EQ(device->mode(), DeviceMode::Application);
}

INSTANTIATE_TEST_SUITE_P(Generations, SerialNumberlessDevice, testing::Values(Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             return "Zel" + std::to_string(static_cast<int>(info.param));
                         });

TEST_F(EnterBootloader, DeviceWithoutTheSwitchIsLookedUpAfterOnePause) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.mode = DeviceMode::Bootloader;
    const auto device = plug(config);
    CountingSleep sleep;
    EXPECT_EQ(updater.enterBootloader(deviceId, device->node(), sleep), device->node());
    EXPECT_EQ(*sleep.pauses, 1);
    EXPECT_EQ(*sleep.totalMs, 100);
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 0u);
    EXPECT_EQ(device->restartCount(), 0u);
}

// The wait goes on while the device is away, for longer than one 2000 ms search too, and ends
// after BootloaderEntryLimitMs of pauses, 100 ms each, counted as they are slept: a device back in
// the very last pause is still found, one that never comes back gives 0.
constexpr int PausesInTheLimit = static_cast<int>(BootloaderEntryLimitMs / DeviceSearchPauseMs);

struct Absence {
    const char* name;
    int backInPause; // 0: never
};

void PrintTo(const Absence& absence, std::ostream* out) { *out << absence.name; }

class DeviceAway : public EnterBootloader, public testing::WithParamInterface<Absence> {};

TEST_P(DeviceAway, IsWaitedForUntilTheLimitOfPauses) {
    auto withoutSwitch = deviceOf(Generation::Zel7, Serial7);
    withoutSwitch.offersEnterBootloader = false;
    const auto device = plug(withoutSwitch);
    const auto node = device->node();
    CountingSleep sleep;
    sleep.giveUpAfter = 2 * PausesInTheLimit;
    sleep.onPause = [&](int pause) {
        if (pause == 1) {
            simulator.unplug(*device);
        } else if (pause == GetParam().backInPause) {
            simulator.replug(*device);
        }
    };
    const NodeHandle found = updater.enterBootloader(deviceId, node, sleep);
    const int pauses = GetParam().backInPause != 0 ? GetParam().backInPause : PausesInTheLimit;
    EXPECT_EQ(*sleep.pauses, pauses);
    EXPECT_EQ(*sleep.totalMs, static_cast<long long>(pauses) * DeviceSearchPauseMs);
    if (GetParam().backInPause != 0) {
        EXPECT_EQ(found, device->node());
        EXPECT_NE(found, node);
    } else {
        EXPECT_EQ(found, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceAway,
                         testing::Values(Absence{"BackDuringTheSecondSearch", 30},
                                         Absence{"BackInTheLastPause", PausesInTheLimit}, Absence{"NeverBack", 0}),
                         [](const testing::TestParamInfo<Absence>& info) { return info.param.name; });

// A device pulled out while it restarts into its bootloader: the switch was made, and the caller
// gets 0 once the limit is used up.
TEST_F(EnterBootloader, DeviceGoneForGoodAfterTheSwitchGivesZeroAtTheLimit) {
    auto config = deviceOf(Generation::Zel6, Serial6);
    config.faults.staysGoneAfterBootloaderEntry = true;
    const auto device = plug(config);
    CountingSleep sleep;
    sleep.giveUpAfter = 2 * PausesInTheLimit;
    EXPECT_EQ(updater.enterBootloader(deviceId, device->node(), sleep), 0u);
    EXPECT_EQ(device->taskStarts(EnterBootloaderTaskId), 1u);
    EXPECT_EQ(*sleep.totalMs, BootloaderEntryLimitMs);
}

} // namespace
