// QuorvaneDeviceUpdate as a host sees it, loaded by name: its export and its unloading. What its
// entries do for a host is in loaded_library_test.cpp.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/device_update/tests/tlv_builder.h>
#include <quorvane/framework/library.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>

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

} // namespace
