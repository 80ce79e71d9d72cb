/*
 * Feeds hand-built images to the TLV parser and the image unpacker and checks either the unpacked
 * firmware and files or the exact error text. An image is one outer record whose value is again a
 * row of records, so the same parser runs on two levels and its errors can come from either.
 * Builder helpers put the images together, and plain byte lists are used where the framing itself
 * must be broken. The last group repeats the checks through the module interface, where failures
 * of the accessors come back as codes and objects are counted.
 */
#include <quorvane/device_update/image/device_image_unpacker.h>
#include <quorvane/device_update/image/tlv_record.h>
#include <quorvane/device_update/tests/tlv_builder.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/library.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace Quorvane;
using namespace Quorvane::Testing;
using Bootloader::HostInterop::DeviceImageUnpacker;
using Bootloader::HostInterop::DeviceImageUnpackerImpl;
using Bootloader::HostInterop::IDeviceImageUnpacker;
using Bootloader::HostInterop::parseTlvRecords;
using InterfaceContract::ExceptionCodes::UnspecifiedFailure;

namespace {

// The tests compare whole messages, so these texts have to match the parser's wording letter for
// letter.
const std::string HeaderError = "Failed to read TLV header: Note enough memory in buffer";
const std::string DataError = "Failed to read TLV data: Note enough memory in buffer";

// Unpacking happens entirely in the constructor, so building the object is enough to provoke an
// error. An accepted image returns empty text, which matches none of the expected messages and so
// fails the case. Other exception types are not caught here and fail the test by themselves.
std::string errorOf(const Bytes& image) {
    try {
        DeviceImageUnpackerImpl unpacked(image);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// The middle record has no value and the highest possible type, which must neither end the walk
// nor be taken for a special mark. An empty buffer gives no records and is not an error at this
// level, whereas the unpacker rejects it.
TEST(ParseTlvRecords, SplitsBackToBackRecords) {
    const auto records = parseTlvRecords(concat({tlv(1, {0xAA}), tlv(0xFFFFFFFF, {}), tlv(3, {1, 2, 3})}));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 1u);
    EXPECT_EQ(records[0].value, Bytes{0xAA});
    EXPECT_EQ(records[1].type, 0xFFFFFFFFu);
    EXPECT_EQ(records[1].length, 0u);
    EXPECT_EQ(records[2].value, (Bytes{1, 2, 3}));
    EXPECT_TRUE(parseTlvRecords({}).empty());
}

TEST(ParseTlvRecords, LengthIsLittleEndianAndCheckedBeforeUse) {
    // A header announcing 4 GiB must fail at once, not allocate.
    Bytes huge{7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    // Eleven bytes leave three after the 8-byte header, far fewer than announced.
    EXPECT_THAT([&] { parseTlvRecords(huge); }, testing::ThrowsMessage<std::runtime_error>(DataError));
    Bytes exact{5, 0, 0, 0, 0x02, 0x01, 0, 0};
    // The length bytes 02 01 00 00 mean 0x0102, or 258, so the buffer grows to 266 bytes and fits
    // exactly. Read in the other byte order the length would be far larger than the buffer, and
    // parsing would fail.
    exact.resize(8 + 0x0102, 0x5A);
    const auto records = parseTlvRecords(exact);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].length, 0x0102u);
    EXPECT_EQ(records[0].value.size(), 0x0102u);
}

struct MalformedImage {
    const char* name;
    Bytes image;
    std::string message;
};

class MalformedImageTest : public testing::TestWithParam<MalformedImage> {};

TEST_P(MalformedImageTest, FailsWithItsMessage) { EXPECT_EQ(errorOf(GetParam().image), GetParam().message); }

// This image is valid by itself, so the cases that append something to it fail only because of
// what was appended.
const Bytes ValidEmpty = deviceImage({});

// The framing is checked before the content: one to seven stray bytes after a valid image are a
// header error, and only a complete second record gives the count error. In "ChildTruncated" the
// outer length is right, so the error comes from parsing the children. A file entry takes up to
// two records after it, in which the name is looked for before the data. That is why an entry at
// the end reports the missing name, and why a third record is judged as an ordinary child.
INSTANTIATE_TEST_SUITE_P(
    Unpacking, MalformedImageTest,
    testing::Values(
        MalformedImage{"Empty", {}, "Image format error: no device image found"},
        MalformedImage{"SevenBytes", Bytes(7, 0), HeaderError},
        MalformedImage{"ValueShort", {7, 0, 0, 0, 1, 0, 0, 0}, DataError},
        MalformedImage{"TwoRecords", concat({ValidEmpty, tlv(7, {})}), "Image format error: unexpected TLV count"},
        MalformedImage{"TrailingBytes", concat({ValidEmpty, Bytes(7, 0)}), HeaderError},
        MalformedImage{"TrailingByte", concat({ValidEmpty, Bytes(1, 0)}), HeaderError},
        MalformedImage{"NotDeviceImage", tlv(6, {}), "Image format error. Expected DeviceImage TLV"},
        MalformedImage{"ChildTruncated", tlv(7, {10, 0, 0, 0, 5, 0, 0, 0, 1}), DataError},
        MalformedImage{"ChildHeaderTruncated", tlv(7, {10, 0, 0}), HeaderError},
        MalformedImage{"TwoFirmwareImages", deviceImage({firmwareRecord({1}), firmwareRecord({2})}),
                       "Image format error. Expected single DeviceFirmwareImage but received multiple"},
        MalformedImage{"NameNameNoData", deviceImage({fileEntry(), fileName("a"), fileName("b")}),
                       "Image format error. Missing file data."},
        MalformedImage{"ThirdChildWalkedAsOrdinary",
                       deviceImage({fileEntry(), fileName("a"), fileData({1}), fileData({2})}),
                       "Image format error. Unexpected TLV type in DeviceImage"},
        MalformedImage{"EntryLast", deviceImage({firmwareRecord({1}), fileEntry()}),
                       "Image format error. Missing file name."},
        MalformedImage{"EntryWithDataOnly", deviceImage({fileEntry(), fileData({1})}),
                       "Image format error. Missing file name."},
        MalformedImage{"EntryWithNameOnly", deviceImage({fileEntry(), fileName("a")}),
                       "Image format error. Missing file data."},
        MalformedImage{"NameWithoutEntry", deviceImage({fileName("a")}),
                       "Image format error. Unexpected TLV type in DeviceImage"},
        MalformedImage{"EntryThenFirmware", deviceImage({fileEntry(), firmwareRecord({1})}),
                       "Image format error. Expected file name or file data TLV"},
        MalformedImage{"EntryThenEntry", deviceImage({fileEntry(), fileEntry(), fileName("a"), fileData({})}),
                       "Image format error. Expected file name or file data TLV"},
        MalformedImage{"UnknownChild", deviceImage({tlv(11, {})}),
                       "Image format error. Unexpected TLV type in DeviceImage"}),
    [](const testing::TestParamInfo<MalformedImage>& info) { return info.param.name; });

struct ExpectedFile {
    std::string name;
    Bytes data;
};

// A missing firmware value means that the image has no firmware record, while an empty one means a
// record of length zero. The unpacker keeps the two apart, so the expectation has to do so as
// well.
struct ValidImage {
    const char* name;
    Bytes image;
    std::optional<Bytes> firmware;
    std::vector<ExpectedFile> files;
};

class ValidImageTest : public testing::TestWithParam<ValidImage> {};

TEST_P(ValidImageTest, UnpacksFirmwareAndFilesInOrder) {
    const DeviceImageUnpackerImpl unpacked(GetParam().image);
    EXPECT_EQ(unpacked.firmwareImage(), GetParam().firmware);
    // The loop below uses one index for both lists, so the test stops here if their sizes differ.
    ASSERT_EQ(unpacked.fileCount(), GetParam().files.size());
    for (std::size_t i = 0; i < unpacked.fileCount(); ++i) {
        EXPECT_EQ(unpacked.getFileName(i), GetParam().files[i].name) << i;
        EXPECT_EQ(unpacked.getFileData(i), GetParam().files[i].data) << i;
    }
}

// Name and data may follow an entry in either order. A firmware record between two files does not
// shift their indexes: "one" stays 0 and "two" is 1. The name with a zero byte is built with an
// explicit length of 3, since a plain literal would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Unpacking, ValidImageTest,
    testing::Values(ValidImage{"EmptyDeviceImage", ValidEmpty, std::nullopt, {}},
                    ValidImage{"EmptyFirmware", deviceImage({firmwareRecord({})}), Bytes{}, {}},
                    ValidImage{"FirmwareOnly", deviceImage({firmwareRecord({1, 2, 3})}), Bytes{1, 2, 3}, {}},
                    ValidImage{"DataBeforeName",
                               deviceImage({fileEntry(), fileData({9}), fileName("cfg")}),
                               std::nullopt,
                               {{"cfg", {9}}}},
                    ValidImage{"NameKeepsZeroBytes",
                               deviceImage({fileEntry(), fileName(std::string_view("a\0b", 3)), fileData({})}),
                               std::nullopt,
                               {{std::string("a\0b", 3), {}}}},
                    ValidImage{"FilesAroundFirmware",
                               deviceImage({fileEntry(), fileName("one"), fileData({1}), firmwareRecord({7}),
                                            fileEntry(), fileName("two"), fileData({2, 2})}),
                               Bytes{7},
                               {{"one", {1}}, {"two", {2, 2}}}},
                    // The entry's own value is not looked at.
                    ValidImage{"EntryValueIgnored",
                               deviceImage({tlv(8, {1, 2, 3}), fileName("x"), fileData({5})}),
                               std::nullopt,
                               {{"x", {5}}}}),
    [](const testing::TestParamInfo<ValidImage>& info) { return info.param.name; });

TEST(DeviceImageUnpackerImpl, FileAccessorsRejectIndexAtCount) {
    // One file makes 1 the first index out of range, which catches a bound check that is off by
    // one.
    const DeviceImageUnpackerImpl unpacked(deviceImage({fileEntry(), fileName("a"), fileData({1})}));
    EXPECT_THAT([&] { (void)unpacked.getFileName(1); }, testing::ThrowsMessage<std::runtime_error>("id"));
    EXPECT_THAT([&] { (void)unpacked.getFileData(1); }, testing::ThrowsMessage<std::runtime_error>("id"));
}

// The interface as another module calls it: through the table, with marker-filled out values.
class UnpackerInterface : public testing::Test {
  protected:
    // A malformed image makes this call throw directly. Codes are returned only by the methods of
    // an object that exists.
    InterfaceContract::InterfacePtr<IDeviceImageUnpacker> make(const Bytes& image) {
        return InterfaceContract::createInterface<IDeviceImageUnpacker, DeviceImageUnpacker>(std::span(image));
    }

    // Turns a returned code back into an exception in order to get at the text behind it. A code
    // that means success raises nothing and gives the placeholder, so a missing error shows up in
    // the comparison.
    static std::string lastMessage(const InterfaceContract::InterfacePtr<IDeviceImageUnpacker>& unpacker,
                                   InterfaceContract::ExceptionCode code) {
        try {
            InterfaceContract::raiseOnFailure(unpacker, code);
        } catch (const InterfaceContract::Exception& error) {
            return error.message;
        }
        return "<no error>";
    }
};

TEST_F(UnpackerInterface, ServesFirmwareFilesAndCount) {
    auto unpacker = make(deviceImage(
        {firmwareRecord({4, 5}), fileEntry(), fileName("n"), fileData({6}), fileEntry(), fileName("m"), fileData({})}));
    Bytes firmware;
    EXPECT_EQ(unpacker->getDeviceFirmwareImage(InterfaceContract::outArray(firmware)), 0u);
    EXPECT_EQ(firmware, (Bytes{4, 5}));
    std::uint32_t count = 0xDEADBEEF;
    EXPECT_EQ(unpacker->getFileCount(&count), 0u);
    EXPECT_EQ(count, 2u);
    // The out values start with contents that no correct answer has. For the second file the data
    // must come back empty, which proves that it was written and not left alone.
    std::string name = "marker";
    Bytes data{0xEE};
    EXPECT_EQ(unpacker->getFileName(1, InterfaceContract::outArray(name)), 0u);
    EXPECT_EQ(unpacker->getFileData(1, InterfaceContract::outArray(data)), 0u);
    EXPECT_EQ(name, "m");
    EXPECT_TRUE(data.empty());
}

// Asking for absent firmware is an error here, although the class behind the interface reports it
// as a missing value. A failed call must also leave the caller's buffer as it was, so the markers
// are compared again after each failure.
TEST_F(UnpackerInterface, FailuresCarryTheirTexts) {
    auto unpacker = make(ValidEmpty);
    std::uint32_t count = 0xDEADBEEF;
    EXPECT_EQ(unpacker->getFileCount(&count), 0u);
    EXPECT_EQ(count, 0u);
    Bytes firmware{0xEE};
    auto code = unpacker->getDeviceFirmwareImage(InterfaceContract::outArray(firmware));
    EXPECT_EQ(code, UnspecifiedFailure);
    EXPECT_EQ(lastMessage(unpacker, code), "No device firmware image");
    EXPECT_EQ(firmware, Bytes{0xEE});
    std::string name = "marker";
    code = unpacker->getFileName(0, InterfaceContract::outArray(name));
    EXPECT_EQ(code, UnspecifiedFailure);
    EXPECT_EQ(lastMessage(unpacker, code), "id");
    EXPECT_EQ(name, "marker");
}

TEST_F(UnpackerInterface, CountsAsLiveObjectAndFormatErrorsLeaveNone) {
    auto& registry = InterfaceContract::UnloaderRegistry::instance();
    // The registry is shared by the whole process, so the test compares against the count found at
    // the start and does not assume zero.
    const auto before = registry.liveObjects();
    {
        auto unpacker = make(ValidEmpty);
        EXPECT_EQ(registry.liveObjects(), before + 1);
    }
    EXPECT_EQ(registry.liveObjects(), before);
    // Three bytes are too few for a header, so construction fails midway. The count must not keep
    // an object that was never handed out, because it would then stay too high for good.
    EXPECT_THROW(make(Bytes(3, 0)), std::runtime_error);
    EXPECT_EQ(registry.liveObjects(), before);
}

} // namespace
