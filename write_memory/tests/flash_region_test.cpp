/*
 * Checks how region texts of the form offset,address,size are turned into regions for an image of
 * a given size, and which error a bad text raises. A table of cases feeds one parameterized test,
 * which calls parseRegions, records the kind and text of an exception, and compares either the
 * regions or the error with the case. Only the image's size is passed, so images of 4 GiB are
 * tested without allocating them.
 */
#include <quorvane/write_memory/flash_region.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Quorvane::McuInterface::Host::FlashRegion;
using Quorvane::McuInterface::Host::parseRegions;

namespace {

// Exception kind as the test tells them apart; None means that parseRegions returned.
enum class Error { None, Runtime, InvalidArgument, OutOfRange };

struct ParseCase {
    const char* name;
    std::vector<std::string> regionSpecifications;
    std::uint64_t imageSize;
    std::vector<FlashRegion> regions; // when no error is expected
    Error error = Error::None;
    // Compared in full, and only when error is not None.
    std::string message = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseRegions : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRegions, YieldsRegionsOrTheExactError) {
    const ParseCase& c = GetParam();
    // Stays empty when parseRegions throws.
    std::optional<std::vector<FlashRegion>> regions;
    Error raised = Error::None;
    std::string message;
    try {
        regions = parseRegions(c.regionSpecifications, c.imageSize);
    } catch (const std::invalid_argument& e) {
        raised = Error::InvalidArgument;
        message = e.what();
    } catch (const std::out_of_range& e) {
        raised = Error::OutOfRange;
        message = e.what();
    } catch (const std::runtime_error& e) {
        raised = Error::Runtime;
        message = e.what();
    }
    // Must be an ASSERT: stopping on a mismatch guarantees that regions holds a value when it is
    // dereferenced below.
    ASSERT_EQ(raised, c.error) << message;
    if (c.error == Error::None) {
        EXPECT_EQ(*regions, c.regions);
    } else {
        EXPECT_EQ(message, c.message);
    }
}

// Both prefixes are followed by the region text exactly as it was given.
const std::string Overflow = "Invalid file offset or region size (overflow) in region: ";
const std::string BadOffset = "Invalid file offset in region: ";

// Numbers are hexadecimal and eof stands for the rest of the image: with size 0x40, "10,2000,eof"
// gives 0x40 - 0x10 = 0x30 bytes. Only lower-case eof without a space counts; otherwise the digit
// e is read and parsing stops at o, giving 14. A region may end exactly at the image's end, but
// its offset may not lie there. In "10,0,FFFFFFF8" the sum is 0x100000008, which cut to 32 bits
// would be 8 and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRegions,
    testing::Values(
        ParseCase{"WholeImage", {"0,0,eof"}, 8192, {{0, 0, 0x2000}}},
        ParseCase{"ExactFit", {"100,8000,100"}, 0x200, {{0x100, 0x8000, 0x100}}},
        ParseCase{"OneByteShort", {"100,8000,100"}, 0x1FF, {}, Error::Runtime, Overflow + "100,8000,100"},
        ParseCase{"HexPrefixesInEitherCase", {"0x10,0X20,0x30", "10,20,30"}, 0x100, {{16, 32, 48}, {16, 32, 48}}},
        ParseCase{"OffsetAtEnd", {"200,0,eof"}, 0x200, {}, Error::Runtime, BadOffset + "200,0,eof"},
        ParseCase{"TrailingComma", {"0,0,eof,"}, 0x200, {}, Error::Runtime, "Invalid region format!"},
        ParseCase{"Empty", {""}, 0x200, {}, Error::Runtime, "Invalid region format!"},
        ParseCase{"TwoFields", {"0,0"}, 0x200, {}, Error::Runtime, "Invalid region format!"},
        ParseCase{"EmptyFirstField", {",,eof"}, 0x200, {}, Error::InvalidArgument, "stoul"},
        ParseCase{"EmptyThirdField", {"0,0,"}, 0x200, {}, Error::InvalidArgument, "stoul"},
        ParseCase{"SpacedEofIsTheDigitE", {"0,0, eof"}, 0x200, {{0, 0, 14}}},
        ParseCase{"UpperCaseEofIsTheDigitE", {"0,0,EOF"}, 0x200, {{0, 0, 14}}},
        ParseCase{"SizeZero", {"0,0,0"}, 0x200, {{0, 0, 0}}},
        ParseCase{"SumWouldWrapIn32Bits", {"10,0,FFFFFFF8"}, 0x2000, {}, Error::Runtime, Overflow + "10,0,FFFFFFF8"},
        ParseCase{"NoSpecifications", {}, 0x200, {}},
        ParseCase{"SeveralInOrder", {"0,1000,10", "10,2000,eof"}, 0x40, {{0, 0x1000, 0x10}, {0x10, 0x2000, 0x30}}},
        ParseCase{"LeadingSpaceSignAndJunk", {" \t+1f,ab cd,8zz"}, 0x40, {{0x1f, 0xab, 8}}},
        ParseCase{"BarePrefixIsZero", {"0x,0xg,1"}, 0x40, {{0, 0, 1}}},
        ParseCase{"MinusWrapsModulo32Bits", {"0,-1,1"}, 0x40, {{0, 0xFFFFFFFF, 1}}},
        ParseCase{"MinusOffsetIsBeyondTheImage", {"-1,0,1"}, 0x40, {}, Error::Runtime, BadOffset + "-1,0,1"},
        ParseCase{"Largest32BitAddress", {"0,FFFFFFFF,1"}, 0x40, {{0, 0xFFFFFFFF, 1}}},
        ParseCase{"AddressAbove32Bits", {"0,100000000,1"}, 0x40, {}, Error::OutOfRange, "stoul"},
        ParseCase{"LongDigitRunAbove32Bits", {"0,0,1ffffffffffffffffffff"}, 0x40, {}, Error::OutOfRange, "stoul"},
        // A malformed number is reported before the offset check of the same region entry.
        ParseCase{"NumberErrorBeforeOffsetError", {"400,0,x"}, 0x40, {}, Error::InvalidArgument, "stoul"},
        // The first bad region entry decides, even after good ones.
        ParseCase{"FirstBadOneDecides", {"0,0,1", "0,0", "zz,0,1"}, 0x40, {}, Error::Runtime, "Invalid region format!"},
        ParseCase{"EofBeyond4GiBDoesNotFit", {"0,0,eof"}, 0x100000000ull, {}, Error::Runtime, Overflow + "0,0,eof"},
        ParseCase{"EofNear4GiBFits", {"1,0,eof"}, 0x100000000ull, {{1, 0, 0xFFFFFFFF}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

} // namespace
