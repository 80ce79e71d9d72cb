// A failing device network call reaches the caller of every device-facing operation with the
// network's own code and text, and nothing of the device changes.
#include <quorvane/device_update/device_updater.h>
#include <quorvane/device_update/find_node_by_serial_number.h>
#include <quorvane/device_update/firmware_transfer.h>
#include <quorvane/device_update/identity/smart_device_id.h>
#include <quorvane/device_update/set_encryption_key.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using Bytes = std::vector<std::uint8_t>;

namespace {

using Network = InterfaceContract::InterfacePtr<INetwork>;

// The firmware transfer case calls writeFirmware directly, with no step that enters the
// bootloader, so its device has to start there.
DeviceConfig bootloaderOf(Generation generation) {
    auto config = deviceOf(generation, serialFor(generation));
    config.mode = DeviceMode::Bootloader;
    return config;
}

// One row of the table: the device to plug in, the network operation made to fail, and the call
// expected to run into it. The handle passed to call belongs to the plugged device; rows that look
// the device up by Serial7 ignore it.
struct FailingCall {
    const char* name;
    DeviceConfig device;
    const char* failingOperation;
    std::function<void(const Network&, NodeHandle)> call;
};

const std::vector<FailingCall> failingCalls = {
    {"IdentityRead", deviceOf(Generation::Zel5, Serial5), "receivePackets",
     [](const Network& network, NodeHandle node) { (void)SmartDeviceId(network).getHardwareSerialNumber(node); }},
    {"DeviceSearch", deviceOf(Generation::Zel7, Serial7), "getNodes",
     [](const Network& network, NodeHandle) {
         findNodeBySerialNumber(std::make_shared<SmartDeviceId>(network), Serial7, 2000, CountingSleep{});
     }},
    {"BootloaderEntry", deviceOf(Generation::Zel7, Serial7), "isTaskSupported",
     [](const Network& network, NodeHandle node) {
         DeviceUpdater().enterBootloader(std::make_shared<SmartDeviceId>(network), node, CountingSleep{});
     }},
    {"FirmwareTransfer", bootloaderOf(Generation::Zel7), "sendPacket",
     [](const Network& network, NodeHandle node) {
         // The image is built for Zel7, the generation of the plugged device, so the two agree and
         // the injected sendPacket failure is what the test observes.
         const Bytes image = Simulator::buildFirmwareImage({Generation::Zel7, "Rundal", "2.0.0"}, Bytes(300, 0x5A));
         writeFirmware(node, network, image.data(), image.size(), [](double) {});
     }},
    {"KeySetting", deviceOf(Generation::Zel7, Serial7), "sendPacket",
     [](const Network& network, NodeHandle) { setEncryptionKey(network, Serial7, Bytes(32, 0x40), CountingSleep{}); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailingCall. Failures then show the row's name instead of raw bytes.
void PrintTo(const FailingCall& call, std::ostream* out) { *out << call.name; }

class NetworkErrors : public SimulatorTest, public testing::WithParamInterface<FailingCall> {};

TEST_P(NetworkErrors, ReachTheCallerWithCodeAndText) {
    const auto device = plug(GetParam().device);
    const auto firmware = device->firmware();
    // Injected only after the device is plugged in and its firmware noted, so the setup runs
    // undisturbed and the later comparison has a true starting value.
    simulator.failOperation(GetParam().failingOperation, InjectedCode, InjectedText);
    const auto error = raisedBy([&] { GetParam().call(network, device->node()); });
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(device->restartCount(), 0u);
    EXPECT_EQ(device->firmware(), firmware);
    EXPECT_FALSE(device->keyWasSet());
}

// The row names become test name suffixes, such as KeySetting, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, NetworkErrors, testing::ValuesIn(failingCalls),
                         [](const testing::TestParamInfo<FailingCall>& info) { return info.param.name; });

} // namespace
