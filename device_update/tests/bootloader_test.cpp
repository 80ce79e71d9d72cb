#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <thread>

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

TEST_F(EnterBootloader, KeepsSearchingUntilTheDeviceReturns) {
    auto withoutSwitch = deviceOf(Generation::Zel7, Serial7);
    withoutSwitch.offersEnterBootloader = false;
    const auto device = plug(withoutSwitch);
    const auto node = device->node();
    // The device is gone for longer than one 2000 ms search: pull it out in the first pause and
    // bring it back during the second search.
    CountingSleep sleep;
    sleep.onPause = [&](int pause) {
        if (pause == 1) {
            simulator.unplug(*device);
        } else if (pause == 30) {
            simulator.replug(*device);
        }
    };
    const NodeHandle found = updater.enterBootloader(deviceId, node, sleep);
    EXPECT_EQ(found, device->node());
    EXPECT_NE(found, node);
    EXPECT_EQ(*sleep.pauses, 30);
}

} // namespace
