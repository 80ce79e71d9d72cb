// The compiled-in payloads: exact bytes and sizes, the committed files they come from, and a packed
// image that legacy devices of every generation really accept.
#include <quorvane/device_update/image/device_image_unpacker_impl.h>
#include <quorvane/device_update/library.h>
#include <quorvane/framework/library.h>
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/testing/simulator_fixture.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/upgrade_host/device_identity.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/payload_generator/payload_generator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::UpgradeHost;
using Bootloader::HostInterop::DeviceImageUnpackerImpl;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceInfo;
using DeviceUpdate::IDeviceUpdateSession;
using DeviceUpdate::ILibrary;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::outArray;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the payloads compiled into the host in three ways: against sizes and first bytes written
// here, against the committed files, and by use. One row per payload feeds the parameterized
// tests, and the generator must make the two image files again. The packed image is then unpacked,
// its firmware validated, and the whole image installed on a simulated device of each of three
// generations. That last test compares the device's firmware with the same unpacked bytes, so it
// builds on the unpacking tests before it.
struct Payload {
    const char* name;
    const char* file;
    Bytes (*bytes)(); // the embedded payload, whether offered as bytes or as a text
    std::size_t expectedSize;
    Bytes expectedStart; // the first 16 bytes, or all of a shorter payload

    // Takes its length from the byte count, so a terminating zero inside the payload would show:
    // "0,0,eof" would come out with 8 characters instead of 7.
    std::string text() const {
        const Bytes content = bytes();
        return std::string(content.begin(), content.end());
    }
};

// The length comes from the view. A literal such as "Kolvo" converts to a view of 5 characters,
// without its terminating zero.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes spanBytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

const Payload LegacyFlashImage{
    "LegacyFlashImage",
    "legacy_flash_image.bin",
    [] { return spanBytes(legacyFlashImage()); },
    8192,
    {0xFA, 0x94, 0x92, 0x3B, 0x79, 0x8E, 0x08, 0x3A, 0xC1, 0x6A, 0x4B, 0x3D, 0x35, 0xAF, 0xBC, 0xB2}};
// At 7 bytes this is shorter than the 16 compared, so the expected start is the whole text.
const Payload FlashRegionList{"FlashRegionList", "flash_region_list.txt", [] { return textBytes(flashRegionList()); },
                              7, textBytes("0,0,eof")};
const Payload AwaitedHardwareName{"AwaitedHardwareName", "awaited_hardware_name.txt",
                                  [] { return textBytes(awaitedHardwareName()); }, 5, textBytes("Kolvo")};
const Payload AwaitedHardwareVersion{"AwaitedHardwareVersion", "awaited_hardware_version.txt",
                                     [] { return textBytes(awaitedHardwareVersion()); }, 6, textBytes("v2.0.0")};
const Payload PackedDeviceImage{
    "PackedDeviceImage",
    "packed_device_image.bin",
    [] { return spanBytes(packedDeviceImage()); },
    126192,
    {0x07, 0x00, 0x00, 0x00, 0xE8, 0xEC, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x01, 0x00}};

std::string payloadName(const testing::TestParamInfo<Payload>& info) { return info.param.name; }
void PrintTo(const Payload& payload, std::ostream* out) { *out << payload.name; }

// QV_PAYLOAD_FOLDER must be defined by the build. The check is an EXPECT because gtest's ASSERT
// macros work only in functions returning void; it puts the path in the failure text before the
// read is tried.
Bytes committedFile(const char* name) {
    const auto file = std::filesystem::path(QV_PAYLOAD_FOLDER) / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    return readFile(file);
}

// Every payload against its table row and its committed file.
class EveryPayload : public testing::TestWithParam<Payload> {};

TEST_P(EveryPayload, HasItsExactSizeAndFirstBytes) {
    const auto& payload = GetParam();
    const auto bytes = payload.bytes();
    // Stops on a wrong size, before the lines below slice the payload.
    ASSERT_EQ(bytes.size(), payload.expectedSize);
    // Compares 16 bytes of the large images but only 5 of "Kolvo", where going on to 16 would run
    // past the end.
    const auto start = std::min<std::size_t>(bytes.size(), 16);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start)), payload.expectedStart);
}

TEST_P(EveryPayload, EqualsTheCommittedFile) { EXPECT_EQ(GetParam().bytes(), committedFile(GetParam().file)); }

INSTANTIATE_TEST_SUITE_P(Payloads, EveryPayload,
                         testing::Values(LegacyFlashImage, FlashRegionList, AwaitedHardwareName, AwaitedHardwareVersion,
                                         PackedDeviceImage),
                         payloadName);

// The texts are exactly their files: no terminating zero counted, no line break.
class TextPayload : public testing::TestWithParam<Payload> {};

TEST_P(TextPayload, BuildsExactlyItsText) {
    const auto& payload = GetParam();
    const std::string text = payload.text();
    EXPECT_EQ(text.size(), payload.expectedSize);
    // The three texts have 7, 5 and 6 bytes, all under 16, so this compares the complete text and
    // not just its start.
    EXPECT_EQ(textBytes(text), payload.expectedStart);
    // The zero is passed as a character. As the string literal "\0" it would be an empty search
    // text, which is found at position 0 of any string.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextPayload,
                         testing::Values(FlashRegionList, AwaitedHardwareName, AwaitedHardwareVersion), payloadName);

// The generator makes the committed image files again, byte for byte.
struct Generated {
    // Pairs a generator function with the file it must reproduce; the name only labels the test.
    const char* name;
    const char* file;
    Bytes (*make)();
};

void PrintTo(const Generated& generated, std::ostream* out) { *out << generated.name; }

class GeneratedImage : public testing::TestWithParam<Generated> {};

TEST_P(GeneratedImage, ReproducesTheCommittedFile) {
    const Bytes made = GetParam().make();
    const Bytes committed = committedFile(GetParam().file);
    ASSERT_EQ(made.size(), committed.size());
    // Comparing inside EXPECT_TRUE makes a failure report the file's name instead of printing two
    // large byte vectors.
    EXPECT_TRUE(made == committed) << "the generator no longer makes " << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(
    Images, GeneratedImage,
    testing::Values(Generated{"LegacyFlashImage", "legacy_flash_image.bin", PayloadGenerator::makeLegacyFlashImage},
                    Generated{"PackedDeviceImage", "packed_device_image.bin", PayloadGenerator::makePackedDeviceImage}),
    [](const testing::TestParamInfo<Generated>& info) { return std::string(info.param.name); });

// The firmware inside the embedded packed image, as the device update library unpacks it.
Bytes embeddedFirmware() {
    const DeviceImageUnpackerImpl unpacked(packedDeviceImage());
    EXPECT_TRUE(unpacked.firmwareImage().has_value());
    // A missing firmware fails the expectation above and then gives an empty vector, so the caller
    // goes on to its own checks instead of meeting an exception.
    return unpacked.firmwareImage().value_or(Bytes{});
}

TEST(PackedDeviceImage, UnpacksToOneFirmwareAndNoFiles) {
    const DeviceImageUnpackerImpl unpacked(packedDeviceImage());
    // The image must carry firmware alone. The size below follows from the payload's: 126192 bytes
    // less 16 of record headers leave 126176.
    EXPECT_EQ(unpacked.fileCount(), 0u);
    ASSERT_TRUE(unpacked.firmwareImage().has_value());
    EXPECT_EQ(unpacked.firmwareImage()->size(), 126176u);
    // Passed on unchanged: the bytes after the two record headers.
    EXPECT_TRUE(*unpacked.firmwareImage() == Bytes(packedDeviceImage().begin() + 16, packedDeviceImage().end()));
}

TEST(PackedDeviceImage, FirmwareIsAValidImageOfTheNewLine) {
    const Bytes firmware = embeddedFirmware();
    const auto check = Simulator::checkFirmwareImage(firmware);
    // The fields below are compared only after a successful check.
    ASSERT_EQ(check.status, Simulator::FirmwareStatus::Success);
    EXPECT_EQ(check.info.generation, Generation::Zel7);
    EXPECT_EQ(check.info.firmwareName, "KolvoNova");
    EXPECT_EQ(check.info.firmwareVersion, "3.0.0");
    // What the station takes for a device that needs no upgrade.
    EXPECT_EQ(check.info.firmwareName, installedFirmwareName());
    // Name and version are compared both with literals and with the host's own constants, so
    // changing the image or the constants alone fails here.
    EXPECT_EQ(check.info.firmwareVersion, installedFirmwareVersion());
    // The checked length must cover the whole buffer, which rules out extra bytes after the
    // firmware.
    EXPECT_EQ(check.length, firmware.size());
    // The same length seen from its parts: 126176 less 126112 leaves 64 bytes for the header.
    EXPECT_EQ(check.length, Simulator::FirmwareHeaderSize + 126112);
}

// A real upgrade of a legacy device with the embedded image, through the device update library's
// entries, as LegacyUpgrade runs Step 2.
class LegacyDeviceUpgrade : public SimulatorTest, public testing::WithParamInterface<Generation> {
  protected:
    // Takes the getter as a member pointer, so one helper reads all five identity texts.
    std::string identityText(const InterfacePtr<IDeviceInfo>& info,
                             InterfaceContract::ExceptionCode (IDeviceInfo::*get)(InterfaceContract::OutArray<char>)) {
        // Starts with a value no device reports, so a getter that returned success without writing
        // would fail the comparison.
        std::string value = "marker";
        EXPECT_EQ((info.get()->*get)(outArray(value)), 0u);
        return value;
    }

    InterfacePtr<ILibrary> library = InterfaceContract::createInterface<ILibrary, DeviceUpdate::Library>();
};

TEST_P(LegacyDeviceUpgrade, ComesBackRunningTheNewFirmware) {
    const auto serial = serialFor(GetParam());
    const auto device = plug(deviceOf(GetParam(), serial));
    // Confirms the starting point. For Zel7 the generation is the same before and after, so there
    // the firmware's name, version and bytes have to prove the upgrade.
    ASSERT_EQ(device->generation(), GetParam());

    InterfacePtr<IDeviceUpdateSession> session;
    // The device is named by its serial number, not by its node handle.
    ASSERT_EQ(
        library->startUpdate(network.passReference(), inArray(serial), inArray(packedDeviceImage()), session.put()),
        0u);
    ASSERT_EQ(waitForEnd(session).status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));

    // A finished session is not taken as proof that the device is back: the identity is read only
    // once it is present in application mode, for which it gets up to 5 seconds.
    ASSERT_TRUE(device->waitUntilPresent(std::chrono::seconds(5), DeviceMode::Application));
    EXPECT_EQ(device->generation(), Generation::Zel7);
    EXPECT_EQ(device->firmwareName(), "KolvoNova");
    EXPECT_EQ(device->firmwareVersion(), "3.0.0");
    EXPECT_TRUE(device->firmware() == embeddedFirmware());

    // The host reads the new identity the way it reads any generation-7 device; the hardware
    // identity that LegacyUpgrade waits for stays.
    InterfacePtr<IDeviceInfo> info;
    // Asks the device for its node now instead of using a handle from before the upgrade.
    ASSERT_EQ(library->getDeviceInfo(network.passReference(), device->node(), info.put()), 0u);
    ASSERT_TRUE(info);
    EXPECT_EQ(identityText(info, &IDeviceInfo::getHardwareSerialNumber), serial);
    // Hardware name and version are the same texts as the AwaitedHardwareName and
    // AwaitedHardwareVersion payloads; only the firmware identity changes.
    EXPECT_EQ(identityText(info, &IDeviceInfo::getHardwareName), "Kolvo");
    EXPECT_EQ(identityText(info, &IDeviceInfo::getHardwareVersion), "v2.0.0");
    EXPECT_EQ(identityText(info, &IDeviceInfo::getFirmwareName), "KolvoNova");
    EXPECT_EQ(identityText(info, &IDeviceInfo::getFirmwareVersion), "3.0.0");
}

INSTANTIATE_TEST_SUITE_P(Generations, LegacyDeviceUpgrade,
                         testing::Values(Generation::Zel5, Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             return "Zel" + std::to_string(static_cast<int>(info.param));
                         });

} // namespace
