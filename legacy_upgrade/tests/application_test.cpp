// The upgrade driver in process: its progress bar, and whole runs against simulated devices with
// both libraries' code in this program.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>
#include <quorvane/legacy_upgrade/tests/console_fixture.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/tests/altered_libraries.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::LegacyUpgrade;
using Bytes = std::vector<std::uint8_t>;
using Simulator::Faults;
using std::chrono::milliseconds;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using UpgradeHost::legacyFlashImage;

namespace {

// --- The progress bar ---------------------------------------------------------------------------

std::string bar(int filled, bool head, long long percent) {
    // The head takes a cell of its own: 35 filled cells with a head leave 34 blanks. Without a
    // head the filled cells and blanks alone make up the 70, which is the case for a full bar and
    // for a negative value.
    const int blanks = ProgressbarDrawer::Cells - filled - (head ? 1 : 0);
    return "[" + std::string(static_cast<std::size_t>(filled), '=') + (head ? ">" : "") +
           std::string(static_cast<std::size_t>(blanks), ' ') + "] " + std::to_string(percent) + " %\r";
}

// One value and the exact text expected for it. The name becomes part of the test's name, so it
// has to be unique and made of letters and digits.
struct Drawing {
    const char* name;
    float progress;
    std::string text;
};

class ProgressBar : public testing::TestWithParam<Drawing> {};

TEST_P(ProgressBar, DrawsSeventyCellsAndThePercentage) {
    EXPECT_EQ(ProgressbarDrawer::render(GetParam().progress), GetParam().text);
}

// The bar and the percentage are limited separately. -0.5 gives -35 cells, held at -1, so no head
// is drawn while the percentage still reads -50. 128/300 gives 29.87 cells and 42.67 percent, both
// cut to whole numbers. 2.0 gives 140 cells, held at 70, beside an unlimited 200 percent. 1e30
// reaches the percentage's own limit of 10^12.
INSTANTIATE_TEST_SUITE_P(
    Values, ProgressBar,
    testing::Values(Drawing{"Zero", 0.0f, bar(0, true, 0)}, Drawing{"Half", 0.5f, bar(35, true, 50)},
                    Drawing{"Complete", 1.0f, bar(70, false, 100)},
                    // 70 x 0.29 is 20.3 in float; 0.29 as a double times 100 is just below 29.
                    Drawing{"TruncatedTowardZero", 0.29f, bar(20, true, 28)},
                    Drawing{"ChunkOf300", 128.0f / 300.0f, bar(29, true, 42)},
                    Drawing{"Negative", -0.5f, bar(0, false, -50)},
                    Drawing{"BeyondComplete", 2.0f, bar(70, false, 200)},
                    Drawing{"NotANumber", std::numeric_limits<float>::quiet_NaN(), bar(0, true, 0)},
                    Drawing{"Huge", 1e30f, bar(70, false, 1'000'000'000'000)}),
    [](const testing::TestParamInfo<Drawing>& info) { return info.param.name; });

TEST(ProgressbarDrawer, DrawsOnlyChangedValues) {
    std::ostringstream out;
    Console console;
    console.out = &out;
    ProgressbarDrawer drawer(console);
    drawer(-1.0f); // the value a new drawer counts as drawn
    EXPECT_EQ(out.str(), "");
    // 0.25 is 17.5 cells, cut to 17. The second call has the same value and must add nothing to
    // the output.
    drawer(0.25f);
    drawer(0.25f);
    EXPECT_EQ(out.str(), bar(17, true, 25));
    // A copy carries its own last value.
    ProgressbarDrawer copy = drawer;
    // The copy took over 0.25 as its last value, so this call draws nothing. Both then draw 1.0,
    // because the original's drawing does not update the copy; the two complete bars land in the
    // same stream.
    copy(0.25f);
    drawer(1.0f);
    copy(1.0f);
    EXPECT_EQ(out.str(), bar(17, true, 25) + bar(70, false, 100) + bar(70, false, 100));
    // A NaN equals nothing, not even itself.
    out.str("");
    drawer(std::nanf(""));
    drawer(std::nanf(""));
    EXPECT_EQ(out.str(), bar(0, true, 0) + bar(0, true, 0));
}

// --- Whole runs ---------------------------------------------------------------------------------

Bytes embeddedFlashImage() { return Bytes(legacyFlashImage().begin(), legacyFlashImage().end()); }

// Fixture for whole runs: a test plugs in simulated devices, calls run() on the inherited
// application and then checks the exit value, the recorded output and the state the device was
// left in.
class Driver : public ConsoleTest {
  protected:
    // The returned handle lets a test inspect the device after the run, when it may have
    // restarted, changed generation or been unplugged. Without an argument the device has no
    // faults.
    std::shared_ptr<SimulatedDevice> plugLegacyDevice(Faults faults = {}) {
        DeviceConfig config = deviceOf(Generation::Zel5, Serial5);
        config.faults = faults;
        return plug(config);
    }

    // All that a run prints before the first progress bar, for a device that is found, named by
    // its serial number and switched over. Runs that stop earlier compare against a shorter text
    // of their own.
    static std::string opening() {
        return "Quorvane legacy device firmware upgrade\n\n"
               "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n"
               "Waiting for device with serial \"" +
               std::string(Serial5) + "\"\nDevice discovered\nStep2\n";
    }
};

TEST_F(Driver, CompleteRunWritesFirmwareAndFlash) {
    const auto device = plugLegacyDevice();
    EXPECT_EQ(application.run(), 0);

    const std::string output = out.str();
    EXPECT_THAT(output, StartsWith(opening()));
    // Step 2 ends with its bar complete and the line ended; the device is awaited again.
    EXPECT_THAT(output,
                HasSubstr(bar(70, false, 100) + "\nWaiting for device with serial \"" + Serial5 + "\"\nStep3\n"));
    // Step 3 draws the region from 0 to complete, ends its line, then the run's own line break.
    EXPECT_THAT(output, EndsWith("Step3\n" +
                                 [] {
                                     std::string drawn;
                                     // The region's 8192 bytes go out as 64 chunks of 128, and the
                                     // bar shows the offset of each chunk before it is written.
                                     // Chunk 1 therefore draws 128/8192, one "=" and 1 percent,
                                     // and chunk 63 draws 8064/8192. The complete bar is a
                                     // separate, 65th drawing.
                                     for (int chunk = 0; chunk < 64; ++chunk) {
                                         drawn += ProgressbarDrawer::render(static_cast<float>(chunk * 128) / 8192.0f);
                                     }
                                     return drawn;
                                 }() +
                                 bar(70, false, 100) + "\n\nUpgrade success\n"));
    EXPECT_EQ(err.str(), "");
    // One wait for a key per run; the failing runs below expect the same count.
    EXPECT_EQ(keyWaits, 1);
    // The half-second pause belongs to the completed path: the runs below that end in Step 2 or at
    // a refused region expect none.
    EXPECT_EQ(pausesOf(milliseconds(500)), 1);

    // The device came back on the new firmware line with the flash image at address 0.
    EXPECT_EQ(device->generation(), Generation::Zel7);
    const Bytes flash = device->flash();
    // The flash is larger than the image or equal to it, so only its first 8192 bytes are
    // compared.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 8192), embeddedFlashImage());
    EXPECT_EQ(openedWith.size(), 2u);
}

// A device already on the new line refuses the legacy transfer before it takes any of it.
TEST_F(Driver, Step2RefusedOutrightEndsAsSuccessWithoutStep3) {
    Faults faults;
    // Refusing chunk 0 means that no firmware byte was accepted. That is what separates this run,
    // which counts as success, from the interrupted ones below, which refuse a later chunk and
    // fail.
    faults.failAtFirmwareChunk = 0;
    const auto device = plugLegacyDevice(faults);
    EXPECT_EQ(application.run(), 0);
    const std::string output = out.str();
    EXPECT_THAT(output, StartsWith(opening()));
    EXPECT_THAT(output,
                EndsWith("Can't write firmwareStep2 failed. May be device already upgraded!\nUpgrade success\n"));
    EXPECT_THAT(output, Not(HasSubstr("Step3")));
    EXPECT_EQ(pausesOf(milliseconds(500)), 0);
    // Every byte still reads 0xFF, so nothing of the flash image reached the device although the
    // run reports success.
    EXPECT_EQ(device->flash(), Bytes(device->flash().size(), 0xFF));
    EXPECT_EQ(err.str(), "");
}

// The packed image's firmware: 126176 bytes, sent in 128-byte chunks.
constexpr std::uint64_t EmbeddedFirmwareSize = 126176;

// A fault that breaks the transfer off, with the byte count the error message must then name.
// Chunks count from zero, so the count is the index of the failing chunk times 128.
struct Interruption {
    const char* name;
    Faults faults;
    std::uint64_t accepted; // firmware bytes the device acknowledged before the transfer broke off
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in
// messages; without it the parameter would be shown as raw bytes.
void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one Driver already has.
class InterruptedStep2 : public Driver, public testing::WithParamInterface<Interruption> {};

// Once the device has taken firmware it may sit in its bootloader half-written: that is no
// success, whatever line the device was on.
TEST_P(InterruptedStep2, FailsTheRunAndRunningAgainResumesTheDevice) {
    const auto device = plugLegacyDevice(GetParam().faults);
    EXPECT_EQ(application.run(), -1);
    const std::string output = out.str();
    EXPECT_THAT(output, StartsWith(opening()));
    // The bar ends in a carriage return, so a line break has to come before the failure message or
    // the message would overwrite the bar.
    EXPECT_THAT(output, EndsWith(" %\r\nUpgrade FAILED!\n"));
    EXPECT_THAT(output, Not(HasSubstr("May be device already upgraded")));
    EXPECT_THAT(output, Not(HasSubstr("Step3")));
    // The counts come from the session's report of how far the transfer got. The rest of the
    // message depends on the fault, so just its beginning and its closing advice are checked.
    EXPECT_THAT(err.str(), StartsWith("LegacyUpgrade: Step2 failed after the device had accepted " +
                                      std::to_string(GetParam().accepted) + " of " +
                                      std::to_string(EmbeddedFirmwareSize) + " firmware bytes: "));
    EXPECT_THAT(err.str(), HasSubstr(". The device may be left in its bootloader; run the upgrade again to resume it"));
    EXPECT_EQ(keyWaits, 1);
    EXPECT_EQ(device->mode(), DeviceMode::Bootloader);
    // A device that was unplugged has to be back on the bus before the second run can find it.
    if (GetParam().faults.unplugAtFirmwareChunk) {
        simulator.replug(*device);
    }

    // The operator runs the program again: the device, still reporting the awaited model from its
    // bootloader, is found and brought up to date.
    device->setFaults({});
    // Both streams are emptied so that the checks below see the second run's text alone.
    out.str("");
    err.str("");
    // A new Application stands for starting the program afresh; it shares the recorded console and
    // the simulated devices with the first one.
    Application again(console(), loaders());
    EXPECT_EQ(again.run(), 0) << err.str();
    EXPECT_THAT(out.str(), EndsWith("\nUpgrade success\n"));
    EXPECT_EQ(device->generation(), Generation::Zel7);
    EXPECT_EQ(device->mode(), DeviceMode::Application);
    const Bytes flash = device->flash();
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 8192), embeddedFlashImage());
}

// The three helpers each set one fault at a zero-based chunk: here the device refuses the chunk,
// in the next one it does not acknowledge it, and in the last one it disappears from the bus.
Faults failingAt(std::uint32_t chunk) {
    Faults faults;
    faults.failAtFirmwareChunk = chunk;
    return faults;
}
Faults unacknowledgedAt(std::uint32_t chunk) {
    Faults faults;
    faults.nakAtFirmwareChunk = chunk;
    return faults;
}
Faults unpluggedAt(std::uint32_t chunk) {
    Faults faults;
    faults.unplugAtFirmwareChunk = chunk;
    return faults;
}

// Worked counts: chunk 3 fails after 3 x 128 = 384 bytes, chunk 1 after 128 and chunk 5 after 640.
// 126176 bytes make 985 full chunks and one of 96 bytes, so the last chunk has index 985 and fails
// after 985 x 128 = 126080. That case shows that even a transfer lacking 96 bytes is a failure.
INSTANTIATE_TEST_SUITE_P(Faults, InterruptedStep2,
                         testing::Values(Interruption{"RefusedFourthChunk", failingAt(3), 384},
                                         Interruption{"UnacknowledgedSecondChunk", unacknowledgedAt(1), 128},
                                         Interruption{"RefusedLastChunk", failingAt(985), 126080},
                                         Interruption{"UnpluggedAtSixthChunk", unpluggedAt(5), 640}),
                         [](const testing::TestParamInfo<Interruption>& info) { return info.param.name; });

TEST_F(Driver, RefusedRegionFailsTheRun) {
    Faults faults;
    // The write index counts from zero, so the first chunk succeeds and the second is refused. Its
    // bar, for 128/8192, is already drawn by then, which is why the output holds two drawings
    // before the error.
    faults.refuseWriteAt = 1;
    plugLegacyDevice(faults);
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith(bar(0, true, 0) + ProgressbarDrawer::render(128.0f / 8192.0f) +
                                    "Failed to write region: 2[FlashWriteFailed]\nUpgrade FAILED!\n"));
    // The standard output carries the device's status and the error stream a plain sentence; the
    // text must match on both.
    EXPECT_EQ(err.str(), "LegacyUpgrade: The device refused to write a region of the flash image\n");
    EXPECT_EQ(pausesOf(milliseconds(500)), 0);
    EXPECT_EQ(keyWaits, 1);
}

TEST_F(Driver, ErrorInTheSecondWaitFailsTheRun) {
    plugLegacyDevice();
    // The device update library never reads the change counter: the first read after Step 2 has
    // started belongs to the second wait.
    onPause = [&](int) {
        // The hook runs inside the program's own pauses, which lets the test act in the middle of
        // a run. Requiring "Step2" in the output keeps a pause of the same length before Step 2
        // from setting off the failure too early.
        if (pauses.back() == milliseconds(10) && out.str().find("Step2") != std::string::npos) {
            simulator.failOperation("getChangeCount", InjectedCode, InjectedText, 1);
        }
    };
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith("\nUpgrade FAILED!\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Step3")));
    EXPECT_EQ(err.str(), "LegacyUpgrade: injected: device does not respond (error code 0x8007001F)\n");
}

TEST_F(Driver, DevicesOutsideTheFamilyAreNotSeen) {
    // The vendor ID alone puts this device outside the family; everything else is what deviceOf
    // gives a device of the new line.
    DeviceConfig stranger = deviceOf(Generation::Zel7, "STRANGER");
    stranger.vendorId = 0x1234;
    const auto outsider = plug(stranger);
    const auto device = plugLegacyDevice();
    EXPECT_EQ(application.run(), 0);
    // at() throws if fewer than two filters were recorded, so a missing filter fails the test
    // instead of reading past the end.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> filters{
        {openedWith.at(0).vendorId, openedWith.at(0).productId},
        {openedWith.at(1).vendorId, openedWith.at(1).productId}};
    EXPECT_EQ(filters, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{UsbIds::FamilyVendorId1, 0},
                                                                             {UsbIds::FamilyVendorId2, 0}}));
    EXPECT_EQ(device->generation(), Generation::Zel7);
    // No restart means that the run never switched the outside device into its bootloader.
    EXPECT_EQ(outsider->restartCount(), 0u);
}

TEST_F(Driver, MissingLibraryFailsTheRun) {
    // The working network loader is kept and the update loader yields a null library. The run has
    // to notice this before it waits for a device, so the output goes straight from the title to
    // the failure.
    Application withoutUpdate(console(),
                              {loaders().deviceNetwork, [] { return InterfacePtr<DeviceUpdate::ILibrary>(); }});
    EXPECT_EQ(withoutUpdate.run(), -1);
    EXPECT_EQ(out.str(), "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    EXPECT_EQ(err.str(), "LegacyUpgrade: Cannot load the library QuorvaneDeviceUpdate\n");
    EXPECT_EQ(keyWaits, 1);
}

TEST_F(Driver, MissingNetworkLibraryFailsTheRun) {
    // The reverse of the test above: the network loader yields null, and the error must name that
    // library even though the other one would load.
    Application broken(console(), {[] { return InterfacePtr<DeviceNetwork::ILibrary>(); }, loaders().deviceUpdate});
    EXPECT_EQ(broken.run(), -1);
    EXPECT_EQ(err.str(), "LegacyUpgrade: Cannot load the library QuorvaneDeviceNetwork\n");
}

// --- Devices without a serial number ------------------------------------------------------------

// A device of the awaited model whose serial number reads empty: generation-5 identity tasks
// over a serial number that has no byte form, so the serial record comes back empty.
DeviceConfig withoutSerialNumber(const std::string& serial) {
    DeviceConfig config = deviceOf(Generation::Zel6, serial);
    // These three tasks replace the ones a generation 6 device would offer. That is why the error
    // expected below speaks of protocol generation 5 although the configuration starts from Zel6.
    config.identityTasks = std::vector<InterfaceContract::InterfaceID>{DeviceNetwork::TaskIds::SerialNumberTaskId,
                                                                       DeviceNetwork::TaskIds::HardwareInfoTaskId,
                                                                       DeviceNetwork::TaskIds::SoftwareInfoTaskId};
    return config;
}

// The parameter is the number of such devices plugged in at once.
class NoSerialNumber : public Driver, public testing::WithParamInterface<int> {};

// It could never be found again after it restarts; with several such devices another one would
// be taken for it. The run ends before anything is done to a device.
TEST_P(NoSerialNumber, EndsTheRunNamingTheDevice) {
    std::vector<std::shared_ptr<SimulatedDevice>> devices;
    for (int i = 0; i < GetParam(); ++i) {
        devices.push_back(plug(withoutSerialNumber("NO-SERIAL-" + std::to_string(i))));
    }
    EXPECT_EQ(application.run(), -1);
    EXPECT_EQ(out.str(), "Quorvane legacy device firmware upgrade\n\n"
                         "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n"
                         "Upgrade FAILED!\n");
    // With two devices the message names the node of the one plugged in first.
    EXPECT_EQ(err.str(), "LegacyUpgrade: The device \"Kolvo\" \"v2.0.0\" (protocol generation 5) at node " +
                             std::to_string(devices.front()->node()) +
                             " reports no serial number, so it cannot be found again after it restarts\n");
    for (const auto& device : devices) {
        EXPECT_EQ(device->restartCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, NoSerialNumber, testing::Values(1, 2));

TEST_F(Driver, EmptySerialNumberNamesNoDevice) {
    plug(withoutSerialNumber("NO-SERIAL"));
    // An empty serial number would equal the one read from any device that reports none. The
    // lookup therefore answers 0, meaning no node, and the wait throws instead of waiting; the
    // last check shows that both decide this before asking the network for its nodes.
    EXPECT_EQ(waits().findNodeWithSerial(""), 0u);
    EXPECT_THROW(waits().waitForDeviceWithSerial(""), std::invalid_argument);
    EXPECT_EQ(simulator.operationCalls("getNodes"), 0u) << "the network was searched for no device";
}

// --- Libraries that behave otherwise ------------------------------------------------------------
// The program meets device update libraries of other versions and device network libraries of
// other makers. These stand-ins change one behaviour of the real ones.

// The simulated network, telling when its last reference went.
class LoggedNetwork final : public InterfaceContract::InterfacedObject {
  public:
    // The log is held by reference and written in the destructor, so it has to outlive every
    // reference to this object.
    LoggedNetwork(InterfacePtr<DeviceNetwork::INetwork> network, ReleaseLog& log)
        : network_(std::move(network)), log_(log) {}

    // The methods here return nothing, so a failure code from the wrapped network is raised again
    // as an exception. Dropping the code would make a failed call look like a successful one.
    void getChangeCount(std::uint32_t* count) { raise(network_->getChangeCount(count)); }
    void getNodes(InterfaceContract::OutArray<NodeHandle> nodes) { raise(network_->getNodes(nodes)); }
    void getNodeStatus(NodeHandle node, std::int32_t* status) { raise(network_->getNodeStatus(node, status)); }
    void isTaskSupported(NodeHandle node, const InterfaceContract::InterfaceID* task,
                         InterfaceContract::Bool* supported) {
        raise(network_->isTaskSupported(node, task, supported));
    }
    void startTaskWithReceiver(NodeHandle node, const InterfaceContract::InterfaceID* task,
                               InterfacePtr<DeviceNetwork::IDataReceiver> receiver,
                               DeviceNetwork::IDataReceiver** deviceSide) {
        raise(network_->startTaskWithReceiver(node, task, receiver.passReference(), deviceSide));
    }
    void startTask(NodeHandle node, const InterfaceContract::InterfaceID* task, DeviceNetwork::ICotask** cotask) {
        raise(network_->startTask(node, task, cotask));
    }
    void nodeGetStringProperty(NodeHandle node, InterfaceContract::InArray<char> key,
                               InterfaceContract::OutArray<char> value) {
        raise(network_->nodeGetStringProperty(node, key, value));
    }
    void startPropertyTask(NodeHandle node, DeviceNetwork::IPropertyCotask** cotask) {
        raise(network_->startPropertyTask(node, cotask));
    }

  private:
    // Runs when the last reference goes. The entry is written before network_ lets go of the real
    // network, since members are destroyed after the destructor's body.
    ~LoggedNetwork() override { log_.push_back("network"); }
    void raise(InterfaceContract::ExceptionCode code) const { InterfaceContract::raiseOnFailure(network_, code); }
    InterfacePtr<DeviceNetwork::INetwork> network_;
    ReleaseLog& log_;
    InterfaceContract::Remap<DeviceNetwork::INetwork, LoggedNetwork> remap_{this};
};

// How openNetwork ends: with a network, with an exception, or without an error but with a null
// network.
enum class Opening { Normally, WithError, WithoutNetwork };

// A device network library over the fixture's simulator. It can fail to open or, when given a log,
// record the release of itself and of the network it opened.
class AlteredDeviceNetwork final : public InterfaceContract::InterfacedObject {
  public:
    AlteredDeviceNetwork(Simulator::SimulatedNetwork& simulator, Opening opening, ReleaseLog* log)
        : simulator_(simulator), opening_(opening), log_(log) {}

    void openNetwork(InterfaceContract::InArray<DeviceNetwork::UsbDeviceFilter> filters,
                     DeviceNetwork::INetwork** network) {
        switch (opening_) {
        case Opening::WithError:
            // Reaches the program as a failed call with this text; the test for it expects the
            // error code 0x80004005 beside the text.
            throw std::runtime_error("no USB host controller");
        case Opening::WithoutNetwork:
            // The call itself succeeds here, so the caller has to check the pointer as well as the
            // result.
            InterfaceContract::writeOut(network, InterfacePtr<DeviceNetwork::INetwork>());
            return;
        case Opening::Normally:
            break;
        }
        auto opened = simulator_.open(InterfaceContract::toVector(filters));
        // The network is wrapped just when a log was given; otherwise the program gets the
        // simulator's own.
        if (log_ != nullptr) {
            opened =
                InterfaceContract::createInterface<DeviceNetwork::INetwork, LoggedNetwork>(std::move(opened), *log_);
        }
        InterfaceContract::writeOut(network, opened);
    }

  private:
    ~AlteredDeviceNetwork() override {
        if (log_ != nullptr) {
            log_->push_back("device network library");
        }
    }
    Simulator::SimulatedNetwork& simulator_;
    Opening opening_;
    ReleaseLog* log_;
    InterfaceContract::Remap<DeviceNetwork::ILibrary, AlteredDeviceNetwork> remap_{this};
};

class OtherLibraries : public Driver {
  protected:
    // Builds an Application whose two loaders create altered libraries. The log is put into
    // alterations before the second loader copies it, and both loaders hold copies of their
    // settings, since they are called after this function has returned. The simulator and the log
    // are not copied and must outlive the Application.
    Application with(Alterations alterations, Opening opening = Opening::Normally, ReleaseLog* log = nullptr) {
        alterations.log = log;
        return Application(
            console(),
            {[this, opening, log] {
                 return InterfaceContract::createInterface<DeviceNetwork::ILibrary, AlteredDeviceNetwork>(simulator,
                                                                                                          opening, log);
             },
             [alterations] {
                 return InterfaceContract::createInterface<DeviceUpdate::ILibrary, AlteredDeviceUpdate>(alterations);
             }});
    }
};

// Without the reach the program cannot tell a refused transfer from a broken-off one, and keeps
// to what it always did.
TEST_F(OtherLibraries, OlderLibraryKeepsTheStep2Guard) {
    // The same refusal after 384 bytes that fails the run with the current library. Here the
    // session cannot report those bytes, so the run ends as success.
    plugLegacyDevice(failingAt(3));
    Alterations older;
    older.olderSessions = true;
    EXPECT_EQ(with(older).run(), 0);
    EXPECT_THAT(out.str(),
                EndsWith("Can't write firmwareStep2 failed. May be device already upgraded!\nUpgrade success\n"));
    EXPECT_EQ(err.str(), "");
}

// The firmware is on the device, but storing the image's files failed.
TEST_F(OtherLibraries, FailureAfterTheFirmwareFailsTheRun) {
    DeviceConfig config = deviceOf(Generation::Zel5, Serial5);
    // Without a property store the device takes the firmware but cannot take the file that the
    // altered image carries, which places the failure after the transfer.
    config.offersPropertyStore = false;
    const auto device = plug(config);
    Alterations alterations;
    alterations.imageWithAFile = true;
    EXPECT_EQ(with(alterations).run(), -1);
    EXPECT_THAT(out.str(), EndsWith(bar(70, false, 100) + "\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: Step2 failed after the firmware was written, while writing the image's files: "
                         "Can't start property task. The device may be left without them; run the upgrade again to "
                         "complete it (error code 0x80004005)\n");
    // The new generation shows that the firmware did arrive, although the run counts as failed.
    EXPECT_EQ(device->generation(), Generation::Zel7);
}

// A session whose state says Failed without an error failed: Step 3 never runs as if the firmware
// had been installed.
TEST_F(OtherLibraries, SessionEndingFailedWithoutAnErrorAfterTheFirmwareFailsTheRun) {
    const auto device = plugLegacyDevice();
    Alterations alterations;
    // The program has to look at the session's final state, because no error is raised that would
    // stop it.
    alterations.sessionsEndFailedWithoutError = true;
    EXPECT_EQ(with(alterations).run(), -1);
    EXPECT_THAT(out.str(), Not(HasSubstr("Step3")));
    EXPECT_THAT(out.str(), EndsWith(bar(70, false, 100) + "\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: Step2 failed after the firmware was written, while writing the image's files: "
                         "The upgrade session ended without installing the firmware. The device may be left without "
                         "them; run the upgrade again to complete it\n");
    // The flash image is written in Step 3, so its absence confirms from the device's side that
    // the step did not run.
    const Bytes flash = device->flash();
    EXPECT_NE(Bytes(flash.begin(), flash.begin() + 8192), embeddedFlashImage());
}

// Without the reach, nothing tells that the device took firmware: the Step 2 guard's path.
TEST_F(OtherLibraries, OlderSessionEndingFailedWithoutAnErrorKeepsTheStep2Guard) {
    plugLegacyDevice();
    Alterations alterations;
    // The one difference from the test before last's successor is this setting: the same silent
    // failure now ends with 0, because the session gives no count of accepted bytes.
    alterations.olderSessions = true;
    alterations.sessionsEndFailedWithoutError = true;
    EXPECT_EQ(with(alterations).run(), 0);
    EXPECT_THAT(out.str(), Not(HasSubstr("Step3")));
    EXPECT_THAT(out.str(), EndsWith("The upgrade session ended without installing the firmware"
                                    "Step2 failed. May be device already upgraded!\nUpgrade success\n"));
    EXPECT_EQ(err.str(), "");
}

TEST_F(OtherLibraries, NoSessionIsAStep2Failure) {
    plugLegacyDevice();
    Alterations alterations;
    // The update library returns no session at all. No firmware was accepted, so this takes the
    // same path as a transfer refused outright and ends with 0.
    alterations.noSession = true;
    EXPECT_EQ(with(alterations).run(), 0);
    EXPECT_THAT(out.str(), EndsWith("Step2\nThe device update library started no upgrade"
                                    "Step2 failed. May be device already upgraded!\nUpgrade success\n"));
}

TEST_F(OtherLibraries, NoDeviceInfoForTheFoundDeviceFailsTheRun) {
    const auto device = plugLegacyDevice();
    Alterations alterations;
    alterations.noDeviceInfoAtCall = 2; // the first found the device; the second should name its serial number
    EXPECT_EQ(with(alterations).run(), -1);
    // The output stops before the line that waits for a serial number, because the serial number
    // could not be read.
    EXPECT_THAT(out.str(), EndsWith("version: \"v2.0.0\"\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: The device update library gave no identity for node " +
                             std::to_string(device->node()) + "\n");
}

TEST_F(OtherLibraries, NetworkThatFailsToOpenFailsTheRun) {
    plugLegacyDevice();
    EXPECT_EQ(with({}, Opening::WithError).run(), -1);
    EXPECT_EQ(out.str(), "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    EXPECT_EQ(err.str(), "LegacyUpgrade: no USB host controller (error code 0x80004005)\n");
}

TEST_F(OtherLibraries, NoNetworkFailsTheRun) {
    plugLegacyDevice();
    // A null network is detected apart from a failed call, which is why this message carries no
    // error code.
    EXPECT_EQ(with({}, Opening::WithoutNetwork).run(), -1);
    EXPECT_EQ(out.str(), "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    EXPECT_EQ(err.str(), "LegacyUpgrade: The device network library opened no network\n");
}

TEST_F(OtherLibraries, ReferencesAreReleasedInReverseOrder) {
    plugLegacyDevice();
    ReleaseLog log;
    {
        // The inner scope destroys the Application before the log is compared, while the log
        // itself lives on for the entries written during that destruction.
        Application application = with({}, Opening::Normally, &log);
        EXPECT_EQ(application.run(), 0);
        EXPECT_TRUE(log.empty()) << "released before the application was";
    }
    // The network must go before the library that opened it.
    EXPECT_EQ(log, (ReleaseLog{"device update library", "network", "device network library"}));
}

TEST_F(Driver, SwitchToBootloaderFailureFailsTheRun) {
    const auto device = plugLegacyDevice();
    // The serial number wait ends with a pause of a millisecond; the next call that starts a task
    // is the switch into the bootloader.
    onPause = [&](int) {
        // The text check limits the failure to the time before the device is reported as
        // discovered, so it strikes the bootloader switch and not a later task.
        if (pauses.back() == milliseconds(1) && out.str().find("Device discovered") == std::string::npos) {
            simulator.failOperation("isTaskSupported", InjectedCode, InjectedText);
        }
    };
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith("\nDevice discovered\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: injected: device does not respond (error code 0x8007001F)\n");
    // The failed query came before the switch, so the device was not restarted and remains as it
    // was.
    EXPECT_EQ(device->restartCount(), 0u);
}

// The program takes the device for generation 6 (it offers the property task) while the library
// reads it as generation 7; the program's manager gets no task object.
TEST_F(Driver, ManagerThatCannotStartItsTaskFailsTheRun) {
    DeviceConfig config = deviceOf(Generation::Zel7, "MIXED-0001");
    // The node supports tasks of two generations. PropertyManagerConstructor searches generation 6
    // before generation 7 and stops at the first match, so the property task decides its choice.
    config.identityTasks = std::vector<InterfaceContract::InterfaceID>{DeviceNetwork::TaskIds::Generation7TaskId,
                                                                       DeviceNetwork::TaskIds::PropertyTaskId};
    const auto device = plug(config);
    Simulator::ScriptedTask noTask;
    // Starting the task reports no error but hands back a null object, so the manager has to check
    // the object itself.
    noTask.nullTask = true;
    simulator.scriptTask(*device, DeviceNetwork::TaskIds::PropertyTaskId, noTask);
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith("Waiting for device with serial \"MIXED-0001\"\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: Can't start task\n");
}

} // namespace
