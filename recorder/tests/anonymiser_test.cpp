// Pseudonyms: each serial's own, drawn from a keyed digest of the whole serial, so that nothing of
// one serial's pseudonym tells another's.
#include <quorvane/framework/hex.h>
#include <quorvane/recorder/anonymiser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace Quorvane;
using Quorvane::Recorder::Anonymiser;
using Quorvane::Recorder::SerialStream;

namespace {

// The class each character keeps.
std::string classes(const std::string& text) {
    std::string shape;
    for (const char c : text) {
        shape += c >= '0' && c <= '9'   ? '9'
                 : c >= 'A' && c <= 'F' ? 'A'
                 : c >= 'G' && c <= 'Z' ? 'Z'
                 : c >= 'a' && c <= 'f' ? 'a'
                 : c >= 'g' && c <= 'z' ? 'z'
                                        : c;
    }
    return shape;
}

std::size_t commonPrefix(const std::string& a, const std::string& b) {
    std::size_t length = 0;
    while (length < a.size() && length < b.size() && a[length] == b[length]) {
        ++length;
    }
    return length;
}

// Neighbouring serials, as one production batch numbers them.
TEST(Anonymiser, NeighbouringSerialsShareNoPrefixAndKeepTheirShape) {
    Anonymiser anonymiser;
    const std::vector<std::string> serials{"KV6-0101", "KV6-0102", "KV6-0103", "4B4C000000000001", "4B4C000000000002"};
    std::vector<std::string> pseudonyms;
    for (const std::string& serial : serials) {
        pseudonyms.push_back(anonymiser.serial(serial));
        EXPECT_EQ(classes(pseudonyms.back()), classes(serial)) << serial;
        EXPECT_EQ(anonymiser.serial(serial), pseudonyms.back()) << "the same serial, another pseudonym";
    }
    for (std::size_t i = 0; i < serials.size(); ++i) {
        for (std::size_t j = i + 1; j < serials.size(); ++j) {
            if (serials[i].size() == serials[j].size()) {
                EXPECT_EQ(commonPrefix(pseudonyms[i], pseudonyms[j]), 0u) << pseudonyms[i] << " " << pseudonyms[j];
            }
        }
    }
}

// The order of the serials is not that of their pseudonyms: over many recordings, the pseudonym of
// the lower serial is the lower one about half the time, and a pseudonym's last digit does not follow
// its serial's.
TEST(Anonymiser, NoOrderSurvivesAcrossRecordings) {
    int lowerFirst = 0;
    int lastDigitFollows = 0;
    constexpr int Recordings = 200;
    for (int i = 0; i < Recordings; ++i) {
        Anonymiser anonymiser;
        const std::string a = anonymiser.serial("KV6-0101");
        const std::string b = anonymiser.serial("KV6-0102");
        lowerFirst += a < b;
        lastDigitFollows += (a.back() - '0' + 1) % 10 == b.back() - '0';
    }
    EXPECT_GT(lowerFirst, Recordings / 4);
    EXPECT_LT(lowerFirst, Recordings * 3 / 4);
    EXPECT_LT(lastDigitFollows, Recordings / 4);
}

// The host's pseudonym is a keyed digest too; two recordings give two names and two pseudonyms.
TEST(Anonymiser, HostNameAndPseudonymsAreEachRecordingsOwn) {
    Anonymiser one;
    Anonymiser other;
    // std::regex: GoogleTest's own expressions have no classes on Windows.
    EXPECT_TRUE(std::regex_match(one.hostName(), std::regex("host-[0-9A-F]{8}"))) << one.hostName();
    EXPECT_NE(one.hostName(), other.hostName());
    EXPECT_NE(one.serial("KV6-0101"), other.serial("KV6-0101"));
}

// Every spelling of a noted serial in any text goes: as text and as its characters' hexadecimal.
TEST(Anonymiser, SweepReplacesTextAndHexSpellings) {
    Anonymiser anonymiser;
    const std::string pseudonym = anonymiser.serial("KV6-0101");
    const auto hexOf = [](const std::string& text) {
        return Hex::encodeUpper(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    std::string text = "\"value\":\"KV6-0101\",\"hex\":\"" + hexOf("KV6-0101") + "\"";
    anonymiser.sweep(text);
    EXPECT_EQ(text, "\"value\":\"" + pseudonym + "\",\"hex\":\"" + hexOf(pseudonym) + "\"");
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Generation 6 sends a serial's value in ValueData packets: whole in one batch or split over two,
// the device shows the pseudonym the node's property read gave.
TEST(SerialStreamTest, ValueInPiecesShowsTheSerialsPseudonym) {
    Anonymiser anonymiser;
    const std::string pseudonym = anonymiser.serial("KV6-0101");
    const std::string request = "def/serialN";
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split over two batches" : "one batch");
        SerialStream stream(SerialStream::Kind::PropertyTask);
        stream.sent(2, reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
        std::vector<std::uint8_t> first = bytesOf(split ? "KV6-" : std::string("KV6-0101\0", 9));
        stream.received(anonymiser, 3, first);
        std::vector<std::uint8_t> second;
        if (split) {
            stream.endBatch(anonymiser);
            second = bytesOf(std::string("0101\0", 5));
            stream.received(anonymiser, 3, second);
        }
        stream.endBatch(anonymiser);
        std::string shown(first.begin(), first.end());
        shown.append(second.begin(), second.end());
        EXPECT_EQ(shown, pseudonym + std::string(1, '\0'));
    }
}

// Generation 5's serial record holds the serial's bytes, whose hexadecimal is the serial's text.
TEST(SerialStreamTest, SerialRecordShowsTheHexPseudonym) {
    Anonymiser anonymiser;
    const std::string serial = "4B4C000000000001";
    const std::string pseudonym = anonymiser.serial(serial);
    SerialStream stream(SerialStream::Kind::SerialRecord);
    std::vector<std::uint8_t> record{8, 0, 0, 0};
    const auto bytes = *Hex::decode(serial);
    record.insert(record.end(), bytes.begin(), bytes.end());
    stream.received(anonymiser, 1, record);
    stream.endBatch(anonymiser);
    EXPECT_EQ(Hex::encodeUpper(std::span<const std::uint8_t>(record.data() + 4, 8)), pseudonym);
}

} // namespace
