// The report as a file: one sealed, chained record per line, appended only; what a crash or an
// edit leaves behind, and what verifyReport finds in it.
#include <quorvane/digest/sha256.h>
#include <quorvane/station/tests/text_files.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/testing/test_files.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace Quorvane::Station;
using namespace Quorvane::Testing;
using Json = nlohmann::json;
using Quorvane::Station::Testing::contents;
using Quorvane::Station::Testing::linesOf;
using testing::HasSubstr;

namespace {

void overwrite(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

class Report : public testing::Test {
  protected:
    void writeRecords(int count) {
        UpgradeReport report(file);
        for (int i = 0; i < count; ++i) {
            report.append(Json{{"device", "SERIAL-" + std::to_string(i)}, {"result", "Succeeded"}});
        }
    }

    ScratchFolder folder;
    std::filesystem::path file = folder / "report.jsonl";
};

TEST(Sha256, GivesTheKnownDigests) {
    EXPECT_EQ(Quorvane::Digest::sha256Hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Quorvane::Digest::sha256Hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Report, RecordsAreSealedChainedAndNumbered) {
    writeRecords(2);
    writeRecords(1); // a later run appends to the same chain
    const auto lines = linesOf(contents(file));
    ASSERT_EQ(lines.size(), 3u);
    std::string previous = NoPreviousRecord;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json record = Json::parse(lines[i]);
        EXPECT_EQ(record["format"], ReportFormat);
        EXPECT_EQ(record["sequence"], i + 1);
        EXPECT_EQ(record["previous"], previous);
        EXPECT_EQ(record["digest"], recordDigest(record));
        previous = record["digest"];
    }
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, 3u);
    EXPECT_THAT(check.faults, testing::IsEmpty());
    EXPECT_FALSE(check.tornTail);
}

// A device's texts need not be UTF-8; the record still goes in whole and the chain holds.
TEST_F(Report, TextThatIsNotUtf8IsWrittenAsAReplacementCharacter) {
    {
        UpgradeReport report(file);
        report.append(Json{{"device", "SERIAL-\xF5"}, {"result", "Failed"}});
        report.append(Json{{"device", "SERIAL-2"}, {"result", "Succeeded"}});
    }
    const auto lines = linesOf(contents(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0])["device"], "SERIAL-\uFFFD");
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, 2u);
    EXPECT_THAT(check.faults, testing::IsEmpty());
}

// Each way a record can be tampered with, and the fault that names it.
struct Tampering {
    const char* name;
    std::function<void(std::vector<std::string>&)> apply;
    const char* fault;
};

class TamperedReport : public Report, public testing::WithParamInterface<Tampering> {};

TEST_P(TamperedReport, IsFoundOut) {
    writeRecords(4);
    auto lines = linesOf(contents(file));
    GetParam().apply(lines);
    overwrite(file, joined(lines));
    const ReportCheck check = verifyReport(file);
    EXPECT_THAT(check.faults, testing::Contains(HasSubstr(GetParam().fault))) << testing::PrintToString(check.faults);
}

void editResult(std::string& line) {
    Json record = Json::parse(line);
    record["result"] = "Failed";
    line = record.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Tamperings, TamperedReport,
    testing::Values(
        Tampering{"EditedMiddleRecord", [](auto& lines) { editResult(lines[1]); }, "line 2: the record was changed"},
        Tampering{"EditedLastRecord", [](auto& lines) { editResult(lines[3]); }, "line 4: the record was changed"},
        Tampering{"EditedAndResealed",
                  [](auto& lines) {
                      Json record = Json::parse(lines[1]);
                      record["result"] = "Failed";
                      record["digest"] = recordDigest(record);
                      lines[1] = record.dump();
                  },
                  "line 3: does not follow the record before it"},
        Tampering{"RemovedFirstRecord", [](auto& lines) { lines.erase(lines.begin()); },
                  "line 1: sequence 2, expected 1"},
        Tampering{"RemovedMiddleRecord", [](auto& lines) { lines.erase(lines.begin() + 2); },
                  "line 3: sequence 4, expected 3"},
        Tampering{"SwappedRecords", [](auto& lines) { std::swap(lines[1], lines[2]); },
                  "line 2: does not follow the record before it"},
        Tampering{"LineThatIsNoRecord", [](auto& lines) { lines[2] = "{\"result\":\"Succeeded\"}"; },
                  "line 3: not a record of"}),
    [](const testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

// A crash while a record was written leaves a line without its end. It is kept; the next record
// closes it, names its digest and chains to the record before it.
TEST_F(Report, TornLastLineIsKeptAndAcknowledged) {
    writeRecords(2);
    const std::string torn = R"({"device":"SERIAL-9","res)";
    std::ofstream(file, std::ios::binary | std::ios::app) << torn;
    EXPECT_TRUE(verifyReport(file).tornTail);
    EXPECT_THAT(verifyReport(file).faults, testing::IsEmpty());

    writeRecords(1);
    const auto lines = linesOf(contents(file));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], torn);
    const Json record = Json::parse(lines[3]);
    EXPECT_EQ(record["tornBefore"], Quorvane::Digest::sha256Hex(torn));
    EXPECT_EQ(record["previous"], Json::parse(lines[1])["digest"]);
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, 3u);
    EXPECT_THAT(check.faults, testing::IsEmpty());
    EXPECT_FALSE(check.tornTail);
}

TEST_F(Report, TornLineThatNoRecordAcknowledgesIsAFault) {
    writeRecords(1);
    std::ofstream(file, std::ios::binary | std::ios::app) << "{\"device\":\"x\"\n";
    EXPECT_THROW(writeRecords(1), ReportError); // the file does not end with a record
    EXPECT_THAT(verifyReport(file).faults, testing::Contains(HasSubstr("line 2: not a record of")));
}

TEST_F(Report, FileThatDoesNotEndWithARecordIsLeftAlone) {
    overwrite(file, "not a report\n");
    EXPECT_THROW(UpgradeReport{file}, ReportError);
    EXPECT_EQ(contents(file), "not a report\n");
}

TEST_F(Report, MissingFileCannotBeVerified) { EXPECT_THROW(verifyReport(folder / "none.jsonl"), ReportError); }

TEST_F(Report, RecordsAppendedFromManyThreadsFormOneChain) {
    {
        UpgradeReport report(file);
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&report, t] {
                for (int i = 0; i < 10; ++i) {
                    report.append(Json{{"device", t}, {"attempt", i}});
                }
            });
        }
    }
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, 80u);
    EXPECT_THAT(check.faults, testing::IsEmpty());
}

} // namespace
