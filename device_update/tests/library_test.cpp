// The library's entries as a host calls them, in process: through the interface tables.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/library.h>
#include <quorvane/device_update/tests/failing_allocation.h>
#include <quorvane/framework/library.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <new>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using InterfaceContract::inArray;
using InterfaceContract::outArray;

namespace {

// Calls a library object made in process through its interface tables, against the simulated
// network that SimulatorTest supplies. A test plugs devices, makes its calls and then checks
// separate outcomes: the returned code, the out slot and the library's last error message. A key
// of the wrong size gives code 0 with a False result and a message, while a network error gives
// its own code and leaves both alone. Failures are injected before the call that should meet them.
class LibraryEntries : public SimulatorTest {
  protected:
    std::string lastErrorMessage() {
        std::string message = "marker";
        EXPECT_EQ(library->getLastErrorMessage(outArray(message)), 0u);
        return message;
    }

    InterfacePtr<ILibrary> library = InterfaceContract::createInterface<ILibrary, Library>();
};

TEST_F(LibraryEntries, FreshLibraryReportsOk) { EXPECT_EQ(lastErrorMessage(), "OK"); }

TEST_F(LibraryEntries, KeyFailureMessageOutlivesALaterSuccess) {
    const auto device = plug(Generation::Zel7);
    const std::vector<std::uint8_t> shortKey(31, 1);
    const std::vector<std::uint8_t> key(32, 2);
    Bool result = 0x12345678;
    EXPECT_EQ(library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(shortKey), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::False);
    EXPECT_EQ(lastErrorMessage(), "Wrong encryption key size");
    EXPECT_EQ(library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::True);
    // A success does not clear the text, so a host has to read the Bool first: the message alone
    // does not tell whether the last call failed.
    EXPECT_EQ(lastErrorMessage(), "Wrong encryption key size");
    EXPECT_TRUE(device->keyWasSet());
}

// The session exists before the upgrade's copies are made: a copy that cannot be made is the
// session's error, reported by its first getState, and not the call's.
TEST_F(LibraryEntries, ImageThatCannotBeCopiedFailsTheSessionNotTheCall) {
    const auto device = plug(Generation::Zel7);
    const std::vector<std::uint8_t> image(777'777, 0); // a size nothing else allocates
    InterfacePtr<IDeviceUpdateSession> session;
    failNextAllocationOf(image.size());
    const auto code = library->startUpdate(network.passReference(), inArray(Serial7), inArray(image), session.put());
    // Set back before the first ASSERT, which can leave the test early, so the size does not stay
    // set for later tests.
    failNextAllocationOf(0);
    ASSERT_EQ(code, 0u);
    ASSERT_TRUE(session);
    // Preset to 7 so that the check below can tell that the failed getState left the status
    // unwritten.
    DeviceUpdateState state{7, 0.5};
    const auto stateCode = session->getState(&state);
    EXPECT_EQ(stateCode, InterfaceContract::ExceptionCodes::OutOfMemory);
    EXPECT_EQ(raisedBy([&] { InterfaceContract::raiseOnFailure(session, stateCode); }).message,
              std::bad_alloc().what());
    EXPECT_EQ(state.status, 7u);
    EXPECT_EQ(device->taskStarts(DeviceNetwork::TaskIds::EnterBootloaderTaskId), 0u);
}

TEST_F(LibraryEntries, KeyNetworkErrorLeavesResultAndMessageAlone) {
    plug(Generation::Zel7);
    simulator.failOperation("startTask", InjectedCode, InjectedText);
    const std::vector<std::uint8_t> key(32, 2);
    Bool result = 0x12345678;
    const auto code = library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(key), &result);
    EXPECT_EQ(code, InjectedCode);
    // Unlike the wrong key size, which comes back as code 0 and False, this failure is in the
    // code, so the result keeps its preset pattern. Its text is reached through the code, not
    // through getLastErrorMessage, which still says OK.
    EXPECT_EQ(result, 0x12345678u);
    EXPECT_EQ(raisedBy([&] { InterfaceContract::raiseOnFailure(library, code); }).message, InjectedText);
    EXPECT_EQ(lastErrorMessage(), "OK");
}

TEST_F(LibraryEntries, NoDeviceInfoForNodeZeroOrNoNetwork) {
    // Any network call would fail.
    simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText);
    simulator.failOperation("startTask", InjectedCode, InjectedText);
    IDeviceInfo* info = nullptr;
    // Code 0 does not promise an object: for node 0 or a null network the slot stays null, so a
    // host must test the slot as well.
    EXPECT_EQ(library->getDeviceInfo(network.passReference(), 0, &info), 0u);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(library->getDeviceInfo(nullptr, 5, &info), 0u);
    EXPECT_EQ(info, nullptr);
}

TEST_F(LibraryEntries, DeviceInfoReplacesWhatTheSlotHeldAndKeepsItOnError) {
    const auto device = plug(Generation::Zel6);
    InterfacePtr<IDeviceInfo> held;
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), held.put()), 0u);
    ASSERT_TRUE(held);
    // The slot's previous object is released when a new one is stored.
    auto& registry = InterfaceContract::UnloaderRegistry::instance();
    // Counted while one info object is alive. The next call makes a new one and releases the old,
    // so the count stays equal; a leaked old object would make it live + 1.
    const auto live = registry.liveObjects();
    IDeviceInfo* slot = held.detach();
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), &slot), 0u);
    EXPECT_EQ(registry.liveObjects(), live);
    held = InterfacePtr<IDeviceInfo>::adopt(slot);

    simulator.failOperation("getNodes", InjectedCode, InjectedText);
    simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText);
    // A borrowed pointer without a reference of its own: a failing call must neither release nor
    // replace it, since held still owns the object.
    IDeviceInfo* untouched = held.get();
    EXPECT_EQ(library->getDeviceInfo(network.passReference(), device->node(), &untouched), InjectedCode);
    EXPECT_EQ(untouched, held.get());
}

TEST_F(LibraryEntries, DeviceInfoIsReadOnce) {
    const auto device = plug(Generation::Zel7);
    InterfacePtr<IDeviceInfo> info;
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), info.put()), 0u);
    // Taken after the info was made, so the reading of the device is left out and the getters
    // alone must add no traffic.
    const auto traffic = device->exchangeCounts();
    std::string first;
    std::string second;
    EXPECT_EQ(info->getHardwareSerialNumber(outArray(first)), 0u);
    EXPECT_EQ(info->getHardwareSerialNumber(outArray(second)), 0u);
    EXPECT_EQ(first, Serial7);
    EXPECT_EQ(second, Serial7);
    EXPECT_EQ(device->exchangeCounts(), traffic);
    // It answers after the device is gone, too.
    simulator.unplug(*device);
    std::string version;
    EXPECT_EQ(info->getImageVersion(outArray(version)), 0u);
    EXPECT_EQ(version, "img-9");
}

// An output array's receiver that records the requested lengths and supplies no buffer. That is
// enough for empty texts, where nothing is to be written.
struct ResizeLog {
    std::vector<std::uint32_t> lengths;
    static char* QV_CALL resize(void* context, std::uint32_t length) noexcept {
        static_cast<ResizeLog*>(context)->lengths.push_back(length);
        return nullptr;
    }
};

TEST_F(LibraryEntries, SilentDeviceGivesSixEmptyTexts) {
    DeviceConfig silent;
    silent.timing = Simulator::Timing::instant();
    const auto device = plug(silent);
    InterfacePtr<IDeviceInfo> info;
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), info.put()), 0u);
    ResizeLog log;
    const InterfaceContract::OutArray<char> out{&log, &ResizeLog::resize};
    EXPECT_EQ(info->getHardwareName(out), 0u);
    EXPECT_EQ(info->getHardwareVersion(out), 0u);
    EXPECT_EQ(info->getFirmwareName(out), 0u);
    EXPECT_EQ(info->getFirmwareVersion(out), 0u);
    EXPECT_EQ(info->getImageVersion(out), 0u);
    EXPECT_EQ(info->getHardwareSerialNumber(out), 0u);
    // Six zeros stand for one request of length 0 from each of the six getters. A getter that
    // skipped the request for an empty text would leave a host's old text in place and shorten
    // this log.
    EXPECT_EQ(log.lengths, std::vector<std::uint32_t>(6, 0));
}

TEST_F(LibraryEntries, SwitchToBootloaderReturnsTheNewHandle) {
    const auto device = plug(Generation::Zel5);
    const NodeHandle before = device->node();
    NodeHandle after = 0;
    EXPECT_EQ(library->switchToBootloader(network.passReference(), before, &after), 0u);
    EXPECT_EQ(after, device->node());
    EXPECT_NE(after, before);
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
}

TEST_F(LibraryEntries, NullNetworkIsAnInvalidArgument) {
    NodeHandle node = 77;
    EXPECT_EQ(library->switchToBootloader(nullptr, 1, &node), InterfaceContract::ExceptionCodes::InvalidArgument);
    EXPECT_EQ(node, 77u);
    IDeviceUpdateSession* session = nullptr;
    // A null network is refused by the call itself, so no session is made; getDeviceInfo instead
    // answers one with code 0.
    EXPECT_EQ(library->startUpdate(nullptr, inArray("x"), {nullptr, 0}, &session),
              InterfaceContract::ExceptionCodes::InvalidArgument);
    EXPECT_EQ(session, nullptr);
}

TEST_F(LibraryEntries, EveryNetworkReferenceIsReleased) {
    const auto device = plug(Generation::Zel7);
    // addRef returns the count after adding, so the value is one above the real count both times:
    // 3 references would read as 4. The comparison is not affected.
    const auto count = [&] {
        const auto value = network->addRef();
        network->release();
        return value;
    };
    const auto before = count();
    // Each call takes one reference and gives it back, on success and on failure.
    InterfacePtr<IDeviceInfo> info;
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), info.put()), 0u);
    NodeHandle node = 0;
    ASSERT_EQ(library->switchToBootloader(network.passReference(), device->node(), &node), 0u);
    simulator.failOperation("getNodes", InjectedCode, InjectedText);
    Bool result = 0;
    const std::vector<std::uint8_t> key(32, 2);
    EXPECT_EQ(library->setEncryptionKey(network.passReference(), inArray(Serial7), inArray(key), &result),
              InjectedCode);
    // info is still held here, so the equal count also shows that a device info object keeps no
    // network reference.
    EXPECT_EQ(count(), before);
}

} // namespace
