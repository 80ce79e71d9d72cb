// The upgrade driver in process: its progress bar, and whole runs against simulated devices with
// both libraries' code in this program.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/legacy_upgrade/embedded_payloads.h>
#include <quorvane/legacy_upgrade/progressbar_drawer.h>
#include <quorvane/legacy_upgrade/tests/console_fixture.h>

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

namespace {

// --- The progress bar ---------------------------------------------------------------------------

std::string bar(int filled, bool head, long long percent) {
    const int blanks = ProgressbarDrawer::Cells - filled - (head ? 1 : 0);
    return "[" + std::string(static_cast<std::size_t>(filled), '=') + (head ? ">" : "") +
           std::string(static_cast<std::size_t>(blanks), ' ') + "] " + std::to_string(percent) + " %\r";
}

struct Drawing {
    const char* name;
    float progress;
    std::string text;
};

class ProgressBar : public testing::TestWithParam<Drawing> {};

TEST_P(ProgressBar, DrawsSeventyCellsAndThePercentage) {
    EXPECT_EQ(ProgressbarDrawer::render(GetParam().progress), GetParam().text);
}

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
    drawer(0.25f);
    drawer(0.25f);
    EXPECT_EQ(out.str(), bar(17, true, 25));
    // A copy carries its own last value.
    ProgressbarDrawer copy = drawer;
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

Bytes embeddedFlashImage() { return Bytes(legacyFlashImageData(), legacyFlashImageData() + legacyFlashImageSize()); }

class Driver : public ConsoleTest {
  protected:
    std::shared_ptr<SimulatedDevice> plugLegacyDevice(Faults faults = {}) {
        DeviceConfig config = deviceOf(Generation::Zel5, Serial5);
        config.faults = faults;
        return plug(config);
    }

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
                                     for (int chunk = 0; chunk < 64; ++chunk) {
                                         drawn += ProgressbarDrawer::render(static_cast<float>(chunk * 128) / 8192.0f);
                                     }
                                     return drawn;
                                 }() +
                                 bar(70, false, 100) + "\n\nUpgrade success\n"));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(keyWaits, 1);
    EXPECT_EQ(pausesOf(milliseconds(500)), 1);

    // The device came back on the new firmware line with the flash image at address 0.
    EXPECT_EQ(device->generation(), Generation::Zel7);
    const Bytes flash = device->flash();
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 8192), embeddedFlashImage());
    EXPECT_EQ(openedWith.size(), 2u);
}

TEST_F(Driver, Step2FailureEndsAsSuccessWithoutStep3) {
    Faults faults;
    faults.failAtFirmwareChunk = 3;
    const auto device = plugLegacyDevice(faults);
    EXPECT_EQ(application.run(), 0);
    const std::string output = out.str();
    EXPECT_THAT(output, StartsWith(opening()));
    EXPECT_THAT(output, EndsWith("Step2 failed. May be device already upgraded!\nUpgrade success\n"));
    EXPECT_THAT(output, Not(HasSubstr("Step3")));
    EXPECT_EQ(pausesOf(milliseconds(500)), 0);
    EXPECT_EQ(device->flash(), Bytes(device->flash().size(), 0xFF));
    EXPECT_EQ(err.str(), "");
}

TEST_F(Driver, RefusedRegionFailsTheRun) {
    Faults faults;
    faults.refuseWriteAt = 1;
    plugLegacyDevice(faults);
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith(bar(0, true, 0) + ProgressbarDrawer::render(128.0f / 8192.0f) +
                                    "Failed to write region: 2[FlashWriteFailed]\nUpgrade FAILED!\n"));
    EXPECT_EQ(err.str(), "LegacyUpgrade: The device refused to write a region of the flash image\n");
    EXPECT_EQ(pausesOf(milliseconds(500)), 0);
    EXPECT_EQ(keyWaits, 1);
}

TEST_F(Driver, ErrorInTheSecondWaitFailsTheRun) {
    plugLegacyDevice();
    // The device update library never reads the change counter: the first read after Step 2 has
    // started belongs to the second wait.
    onPause = [&](int) {
        if (pauses.back() == milliseconds(10) && out.str().find("Step2") != std::string::npos) {
            simulator.failOperation("getChangeCount", InjectedCode, InjectedText, 1);
        }
    };
    EXPECT_EQ(application.run(), -1);
    EXPECT_THAT(out.str(), EndsWith("\nUpgrade FAILED!\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Step3")));
    EXPECT_EQ(err.str(), "LegacyUpgrade: injected: device does not respond (error code 0x8007001F)\n");
}

TEST_F(Driver, MissingLibraryFailsTheRun) {
    Application withoutUpdate(console(),
                              {loaders().deviceNetwork, [] { return InterfacePtr<DeviceUpdate::ILibrary>(); }});
    EXPECT_EQ(withoutUpdate.run(), -1);
    EXPECT_EQ(out.str(), "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    EXPECT_EQ(err.str(), "LegacyUpgrade: Cannot load the library QuorvaneDeviceUpdate\n");
    EXPECT_EQ(keyWaits, 1);
}

TEST_F(Driver, NetworkThatCannotOpenFailsTheRun) {
    Application broken(console(), {[] { return InterfacePtr<DeviceNetwork::ILibrary>(); }, loaders().deviceUpdate});
    EXPECT_EQ(broken.run(), -1);
    EXPECT_EQ(err.str(), "LegacyUpgrade: Cannot load the library QuorvaneDeviceNetwork\n");
}

} // namespace
