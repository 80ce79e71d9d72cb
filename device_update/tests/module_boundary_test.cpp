// QuorvaneDeviceUpdate as a host sees it: loaded by name, called through its tables, with the
// devices of an in-process simulated network on the other side.
#include "device_network/task_ids.h"
#include "device_update/interfaces.h"
#include "device_update/tests/simulator_fixture.h"
#include "device_update/tests/tlv_builder.h"
#include "framework/library.h"
#include "simulator/firmware_image.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quorvane;
using namespace Quorvane::Testing;
using DeviceNetwork::NodeHandle;
using DeviceUpdate::DeviceUpdateState;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceInfo;
using DeviceUpdate::IDeviceUpdateSession;
using InterfaceContract::Bool;
using InterfaceContract::ExceptionCode;
using InterfaceContract::IInterface;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::outArray;

namespace {

constexpr const char* LibraryName = "QuorvaneDeviceUpdate";

// The host's unloader: counts how often the library says its last object died.
class CountingUnloader final : public InterfaceContract::InterfacedObject {
  public:
    ExceptionCode unloadLibrary() {
        ++calls;
        return InterfaceContract::ExceptionCodes::Success;
    }
    std::atomic<int> calls{0};

    // One reference for the library, which keeps it.
    InterfaceContract::ILibraryUnloader* passUnloader() {
        unloader_.pointer()->addRef();
        return unloader_.pointer();
    }

  private:
    ~CountingUnloader() override = default;
    InterfaceContract::Remap<InterfaceContract::ILibraryUnloader, CountingUnloader> unloader_{this};
};

InterfaceContract::GetLibraryInterfaceFunction libraryEntry() {
    void* module = InterfaceContract::Platform::openLibrary(LibraryName);
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<InterfaceContract::GetLibraryInterfaceFunction>(
        InterfaceContract::Platform::findExport(module, InterfaceContract::LibraryEntryName));
}

Bytes firmwareImage() {
    Bytes body(2000);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return Simulator::buildFirmwareImage({Generation::Zel7, "Rundal", "3.1.0"}, body);
}

class DeviceUpdateModule : public SimulatorTest {
  protected:
    void SetUp() override { ASSERT_TRUE(library) << LibraryName << " could not be loaded"; }

    // What a host reads back after a failed call: the library's code and text.
    template <class I>
    static InterfaceContract::Exception errorOf(const InterfacePtr<I>& object, ExceptionCode code) {
        EXPECT_NE(code, 0u);
        return raisedBy([&] { InterfaceContract::raiseOnFailure(object, code); });
    }

    static std::string text(const InterfacePtr<IDeviceInfo>& info,
                            ExceptionCode (IDeviceInfo::*getter)(InterfaceContract::OutArray<char>)) {
        std::string value = "marker";
        EXPECT_EQ((info.get()->*getter)(outArray(value)), 0u);
        return value;
    }

    InterfacePtr<DeviceUpdate::ILibrary> library =
        InterfaceContract::LibraryLoader<DeviceUpdate::ILibrary>::load(LibraryName);
};

TEST_F(DeviceUpdateModule, EntryMakesADistinctLibraryPerCallAndRegistersUnloaders) {
    const auto entry = libraryEntry();
    ASSERT_NE(entry, nullptr);
    auto unloaders = InterfaceContract::createObject<CountingUnloader>();
    InterfacePtr<IInterface> first;
    InterfacePtr<IInterface> second;
    EXPECT_EQ(entry(nullptr, first.put()), 0u);
    EXPECT_EQ(entry(unloaders.object->passUnloader(), second.put()), 0u);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    const auto firstLibrary = first.queryInterface<DeviceUpdate::ILibrary>();
    ASSERT_TRUE(firstLibrary);
    std::string message;
    EXPECT_EQ(firstLibrary->getLastErrorMessage(outArray(message)), 0u);
    EXPECT_EQ(message, "OK");

    // A slot that already holds an interface: it is released and replaced.
    IInterface* slot = second.detach();
    EXPECT_EQ(entry(nullptr, &slot), 0u);
    second = InterfacePtr<IInterface>::adopt(slot);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(unloaders.object->calls, 0);
}

TEST_F(DeviceUpdateModule, UnloadersWaitForARunningUpgrade) {
    const auto entry = libraryEntry();
    ASSERT_NE(entry, nullptr);
    // Only this test's objects may be alive in the module for the unloader to run: drop the
    // fixture's library first.
    library = nullptr;
    auto unloaders = InterfaceContract::createObject<CountingUnloader>();
    InterfacePtr<IInterface> root;
    ASSERT_EQ(entry(unloaders.object->passUnloader(), root.put()), 0u);
    auto host = root.queryInterface<DeviceUpdate::ILibrary>();
    root = nullptr;

    auto config = deviceOf(Generation::Zel6, Serial6);
    config.timing = Simulator::Timing::usbFullSpeed();
    const auto device = plug(config);
    const Bytes firmware = firmwareImage();
    const Bytes image = deviceImage({firmwareRecord(firmware)});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(host->startUpdate(network.passReference(), inArray(Serial6), inArray(image), session.put()), 0u);
    host = nullptr;
    EXPECT_EQ(unloaders.object->calls, 0) << "unloaded while an upgrade still runs";
    // Releasing the session waits for the worker, which ends the upgrade first.
    session = nullptr;
    EXPECT_EQ(device->firmware(), firmware);
    EXPECT_EQ(unloaders.object->calls, 1);
}

class DeviceInfoByGeneration : public DeviceUpdateModule, public testing::WithParamInterface<Generation> {};

TEST_P(DeviceInfoByGeneration, CarriesSixValues) {
    const auto device = plug(GetParam());
    InterfacePtr<IDeviceInfo> info;
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), info.put()), 0u);
    ASSERT_TRUE(info);
    EXPECT_EQ(text(info, &IDeviceInfo::getHardwareSerialNumber), serialFor(GetParam()));
    EXPECT_EQ(text(info, &IDeviceInfo::getHardwareName), "Kolvo");
    EXPECT_EQ(text(info, &IDeviceInfo::getHardwareVersion), "v2.0.0");
    EXPECT_EQ(text(info, &IDeviceInfo::getFirmwareName), "Rundal");
    EXPECT_EQ(text(info, &IDeviceInfo::getFirmwareVersion), "1.4.2");
    EXPECT_EQ(text(info, &IDeviceInfo::getImageVersion), GetParam() == Generation::Zel7 ? "img-9" : "1.4.2");
}

INSTANTIATE_TEST_SUITE_P(Generations, DeviceInfoByGeneration,
                         testing::Values(Generation::Zel5, Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             return "Zel" + std::to_string(static_cast<int>(info.param));
                         });

TEST_F(DeviceUpdateModule, CompleteUpgradeLeavesTheImagesFirmwareOnTheDevice) {
    const auto device = plug(Generation::Zel5);
    const Bytes firmware = firmwareImage();
    const Bytes image = deviceImage({firmwareRecord(firmware), fileEntry(), fileName("cal/table"), fileData({9, 8})});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(library->startUpdate(network.passReference(), inArray(Serial5), inArray(image), session.put()), 0u);
    const auto state = waitForEnd(session);
    EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
    EXPECT_EQ(state.progress, 1.0);
    EXPECT_EQ(device->firmware(), firmware);
    EXPECT_EQ(device->properties().at("cal/table"), (Bytes{9, 8}));
}

TEST_F(DeviceUpdateModule, SwitchToBootloader) {
    const auto device = plug(Generation::Zel7);
    NodeHandle node = 0;
    ASSERT_EQ(library->switchToBootloader(network.passReference(), device->node(), &node), 0u);
    EXPECT_EQ(node, device->node());
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
}

TEST_F(DeviceUpdateModule, SetEncryptionKeyAndItsFailures) {
    const auto device = plug(Generation::Zel6);
    auto lockedConfig = deviceOf(Generation::Zel7, "LOCKED");
    lockedConfig.offersSetKey = false;
    plug(lockedConfig);
    const auto lastMessage = [&] {
        std::string message;
        EXPECT_EQ(library->getLastErrorMessage(outArray(message)), 0u);
        return message;
    };
    const Bytes key(32, 0x3C);
    Bool result = 0x55;
    ASSERT_EQ(library->setEncryptionKey(network.passReference(), inArray(Serial6), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::True);
    EXPECT_EQ(lastMessage(), "OK");
    const auto stored = device->key();
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), key);

    const Bytes shortKey(16, 1);
    ASSERT_EQ(library->setEncryptionKey(network.passReference(), inArray(Serial6), inArray(shortKey), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::False);
    EXPECT_EQ(lastMessage(), "Wrong encryption key size");

    result = 0x55;
    ASSERT_EQ(library->setEncryptionKey(network.passReference(), inArray("LOCKED"), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::False);
    EXPECT_EQ(lastMessage(), "Can't set key on device");

    // The one slow case: the library searches 2000 ms for the absent device.
    result = 0x55;
    ASSERT_EQ(library->setEncryptionKey(network.passReference(), inArray("ABSENT"), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::False);
    EXPECT_EQ(lastMessage(), "Node handle is null");
}

// A network error keeps its code and text over two boundaries: simulator -> library -> host.
TEST_F(DeviceUpdateModule, NetworkErrorsReachTheHostFromEveryEntry) {
    const auto device5 = plug(Generation::Zel5);
    const auto device7 = plug(Generation::Zel7);

    // Device info and the identity readers.
    simulator.failOperation("receivePackets", InjectedCode, InjectedText, 1);
    InterfacePtr<IDeviceInfo> info;
    auto error = errorOf(library, library->getDeviceInfo(network.passReference(), device5->node(), info.put()));
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_FALSE(info);

    // Bootloader entry and re-discovery.
    simulator.failOperation("isTaskSupported", InjectedCode, InjectedText, 1);
    NodeHandle node = 0;
    error = errorOf(library, library->switchToBootloader(network.passReference(), device7->node(), &node));
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(node, 0u);

    // Key setting.
    simulator.failOperation("sendPacket", InjectedCode, InjectedText, 1);
    const Bytes key(32, 1);
    Bool result = 0x55;
    error =
        errorOf(library, library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(key), &result));
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(result, 0x55u);

    // Upgrade session and firmware transfer: the session hands the error over.
    simulator.failOperation("sendPacket", InjectedCode, InjectedText, 1);
    const Bytes image = deviceImage({firmwareRecord(firmwareImage())});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(library->startUpdate(network.passReference(), inArray(Serial5), inArray(image), session.put()), 0u);
    waitForEnd(session);
    DeviceUpdateState state{};
    error = errorOf(session, session->getState(&state));
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
}

TEST_F(DeviceUpdateModule, MalformedImageIsReportedBySession) {
    plug(Generation::Zel7);
    const Bytes image = deviceImage({fileEntry(), fileName("a")});
    InterfacePtr<IDeviceUpdateSession> session;
    ASSERT_EQ(library->startUpdate(network.passReference(), inArray(Serial7), inArray(image), session.put()), 0u);
    waitForEnd(session);
    DeviceUpdateState state{};
    const auto error = errorOf(session, session->getState(&state));
    EXPECT_EQ(error.code, InterfaceContract::ExceptionCodes::UnspecifiedFailure);
    EXPECT_EQ(error.message, "Image format error. Missing file data.");
}

} // namespace
