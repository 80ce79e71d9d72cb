/*
 * Pins the conversion from an identifier's text to its sixteen stored bytes, and the comparison of
 * two identifiers. The parsing cases pair a text with the expected memory image, and one test body
 * runs for each pair.
 */
#include <quorvane/framework/interface_id.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

using Quorvane::InterfaceContract::InterfaceID;

namespace {

struct ParseCase {
    std::string text;
    std::array<std::uint8_t, 16> bytes; // the identifier as stored, little-endian fields
};

class InterfaceIdParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(InterfaceIdParsing, YieldsTheStoredBytes) {
    const InterfaceID id = InterfaceID::fromText(GetParam().text);
    std::array<std::uint8_t, 16> stored{};
    // Compares the raw memory, not the fields, because the layout itself is the subject: the
    // leading group 09a6cdf7 is stored as f7 cd a6 09, while the last two groups keep the order of
    // the text.
    std::memcpy(stored.data(), &id, sizeof id);
    EXPECT_EQ(stored, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    TextForms, InterfaceIdParsing,
    testing::Values(
        ParseCase{"09a6cdf7-4661-4571-9746-26debb92df46",
                  {0xf7, 0xcd, 0xa6, 0x09, 0x61, 0x46, 0x71, 0x45, 0x97, 0x46, 0x26, 0xde, 0xbb, 0x92, 0xdf, 0x46}},
        // Either case.
        ParseCase{"09A6CDF7-4661-4571-9746-26DEBB92DF46",
                  {0xf7, 0xcd, 0xa6, 0x09, 0x61, 0x46, 0x71, 0x45, 0x97, 0x46, 0x26, 0xde, 0xbb, 0x92, 0xdf, 0x46}},
        ParseCase{"00000000-0000-0000-c000-000000000046", {0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0x46}},
        // Hyphens are skipped by position, not checked.
        ParseCase{"ffffffffxffffxffffx0c00x000000000064",
                  {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0c, 0x00, 0, 0, 0, 0, 0, 0x64}}));

TEST(InterfaceId, EqualityComparesAllSixteenBytes) {
    // The texts differ only in the final digit, so a comparison that stopped before the last byte
    // would call them equal. Being constexpr, they also require fromText to work at compile time.
    constexpr InterfaceID a = InterfaceID::fromText("f4b908ed-ad1e-4581-a2e9-b9217e2e5de1");
    constexpr InterfaceID b = InterfaceID::fromText("f4b908ed-ad1e-4581-a2e9-b9217e2e5de0");
    static_assert(a == a);
    EXPECT_FALSE(a == b);
}

} // namespace
