// The report as a file: one sealed, chained record per line, appended only, by one station at a
// time; what a crash, a full disk or an edit leaves behind, and what verifyReport finds in it.
#include <quorvane/digest/sha256.h>
#include <quorvane/station/tests/text_files.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/testing/test_files.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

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

void appendBytes(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// A record as the station's are: members in objects and in lists of objects.
Json testRecord(int index) {
    return Json{{"device", "SERIAL-" + std::to_string(index)},
                {"result", "Succeeded"},
                {"after", {{"firmwareName", "KolvoNova"}, {"firmwareVersion", "3.0.0"}}},
                {"stages", Json::array({{{"stage", "identify"}}, {{"stage", "flash"}}})}};
}

// Records appended by one run of a station.
void appendRecords(const std::filesystem::path& file, int count) {
    UpgradeReport report(file);
    for (int i = 0; i < count; ++i) {
        report.append(testRecord(i));
    }
}

// What writes of records cut off leave: the start of a record, without its line end.
const std::string CutRecord = R"({"device":"SERIAL-9","res)";
const std::string OtherCutRecord = R"({"device":"SER)";

class Report : public testing::Test {
  protected:
    void writeRecords(int count) { appendRecords(file, count); }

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
    EXPECT_THAT(check.tornLines, testing::IsEmpty());
    EXPECT_EQ(check.head, previous);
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

// --- Who writes the records ---------------------------------------------------------------------

TEST(ReportIdentity, IsTheHostAndANewRunUnlessGiven) {
    const ReportIdentity first;
    const ReportIdentity second;
    EXPECT_EQ(first.station, hostName());
    EXPECT_TRUE(std::regex_match(first.run, std::regex("[0-9a-f]{32}"))) << first.run;
    EXPECT_NE(first.run, second.run);
}

TEST(ReportRecord, NamesTheStationTheRunAndTheHost) {
    UpgradeResult result;
    result.before.node = 4;
    result.before.identity.serialNumber = "4B4C000000000004";
    result.outcome = Outcome::Succeeded;
    const Json record = reportRecord(result, ReportIdentity{"line-3", "00112233445566778899aabbccddeeff"});
    EXPECT_EQ(record["station"], "line-3");
    EXPECT_EQ(record["run"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(record["host"], hostName());
    EXPECT_EQ(record["device"], "4B4C000000000004");
}

// --- One station at a time ----------------------------------------------------------------------

TEST_F(Report, IsHeldByOneStationAtATime) {
    writeRecords(1);
    std::optional<UpgradeReport> first(std::in_place, file);
    const std::string before = contents(file);
    try {
        UpgradeReport second(file);
        ADD_FAILURE() << "a second station opened the report";
    } catch (const ReportError& error) {
        EXPECT_THAT(error.what(), HasSubstr("The report " + file.string() + " is in use by another station"));
    }
    EXPECT_EQ(contents(file), before);
    first->append(testRecord(1));
    first.reset();

    writeRecords(1); // once the first has let it go
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, 3u);
    EXPECT_THAT(check.faults, testing::IsEmpty());
}

// What the holder appends to is no chain's end for another: the lock is checked before reading.
TEST_F(Report, LockIsCheckedBeforeTheFileIsRead) {
    writeRecords(1);
    const UpgradeReport holder(file);
    overwrite(file, "not a report\n");
    try {
        UpgradeReport second(file);
        ADD_FAILURE() << "a second station opened the report";
    } catch (const ReportError& error) {
        EXPECT_THAT(error.what(), HasSubstr("is in use by another station"));
    }
}

// --- Reports that cannot be used ----------------------------------------------------------------

#if defined(_WIN32)
constexpr int FolderError = EACCES; // a folder is not opened as a file at all
#else
constexpr int FolderError = EISDIR;
#endif

struct UnusableReport {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& folder)> where;
    std::function<void(const std::filesystem::path&)> use;
    std::string message; // before the system's reason
    int error;
};

void PrintTo(const UnusableReport& unusable, std::ostream* out) { *out << unusable.name; }

class UnusableReports : public Report, public testing::WithParamInterface<UnusableReport> {};

TEST_P(UnusableReports, NameThePathAndTheSystemsReason) {
    const std::filesystem::path where = GetParam().where(folder.path());
    try {
        GetParam().use(where);
        ADD_FAILURE() << "no error";
    } catch (const ReportError& error) {
        EXPECT_EQ(error.what(), std::regex_replace(GetParam().message, std::regex("PATH"), where.string()) + ": " +
                                    std::generic_category().message(GetParam().error));
    }
}

const auto openForAppending = [](const std::filesystem::path& where) { UpgradeReport report(where); };
const auto verify = [](const std::filesystem::path& where) { verifyReport(where); };
const auto theFolder = [](const std::filesystem::path& folder) { return folder; };
const auto inMissingFolder = [](const std::filesystem::path& folder) { return folder / "none" / "report.jsonl"; };
const auto missingFile = [](const std::filesystem::path& folder) { return folder / "none.jsonl"; };

INSTANTIATE_TEST_SUITE_P(
    Reports, UnusableReports,
    testing::Values(UnusableReport{"AppendToAFolder", theFolder, openForAppending,
                                   "Cannot open the report PATH for appending", FolderError},
                    UnusableReport{"AppendInAMissingFolder", inMissingFolder, openForAppending,
                                   "Cannot open the report PATH for appending", ENOENT},
                    UnusableReport{"VerifyAMissingFile", missingFile, verify, "Cannot read the report PATH", ENOENT},
                    UnusableReport{"VerifyAFolder", theFolder, verify, "Cannot read the report PATH", FolderError}),
    [](const testing::TestParamInfo<UnusableReport>& info) { return std::string(info.param.name); });

TEST_F(Report, FileThatDoesNotEndWithARecordIsLeftAlone) {
    overwrite(file, "not a report\n");
    EXPECT_THROW(UpgradeReport{file}, ReportError);
    EXPECT_EQ(contents(file), "not a report\n");
}

// --- Tampering ----------------------------------------------------------------------------------

// Each way a record can be tampered with, and the faults that name it.
struct Tampering {
    const char* name;
    std::function<void(std::vector<std::string>&)> apply;
    std::vector<std::string> faults;
};

void PrintTo(const Tampering& tampering, std::ostream* out) { *out << tampering.name; }

class TamperedReport : public Report, public testing::WithParamInterface<Tampering> {};

TEST_P(TamperedReport, IsFoundOut) {
    writeRecords(4);
    auto lines = linesOf(contents(file));
    GetParam().apply(lines);
    overwrite(file, joined(lines));
    const ReportCheck check = verifyReport(file);
    for (const auto& fault : GetParam().faults) {
        EXPECT_THAT(check.faults, testing::Contains(HasSubstr(fault))) << testing::PrintToString(check.faults);
    }
}

void editResult(std::string& line) {
    Json record = Json::parse(line);
    record["result"] = "Failed";
    line = record.dump();
}

// A second value of a member in front of the sealed one: a parser that keeps the last value of a
// member finds the seal intact, one that keeps the first reads another record.
void repeatMember(std::string& line, const std::string& member, const std::string& otherValue) {
    const std::size_t at = line.find(member);
    ASSERT_NE(at, std::string::npos) << line;
    line.insert(at, member + otherValue + ",");
}

INSTANTIATE_TEST_SUITE_P(
    Tamperings, TamperedReport,
    testing::Values(
        Tampering{"EditedMiddleRecord", [](auto& lines) { editResult(lines[1]); }, {"line 2: the record was changed"}},
        Tampering{"EditedLastRecord", [](auto& lines) { editResult(lines[3]); }, {"line 4: the record was changed"}},
        Tampering{"EditedAndResealed",
                  [](auto& lines) {
                      Json record = Json::parse(lines[1]);
                      record["result"] = "Failed";
                      record["digest"] = recordDigest(record);
                      lines[1] = record.dump();
                  },
                  {"line 3: does not follow the record before it"}},
        Tampering{
            "RemovedFirstRecord", [](auto& lines) { lines.erase(lines.begin()); }, {"line 1: sequence 2, expected 1"}},
        Tampering{"RemovedMiddleRecord",
                  [](auto& lines) { lines.erase(lines.begin() + 2); },
                  {"line 3: sequence 4, expected 3"}},
        Tampering{"SwappedRecords",
                  [](auto& lines) { std::swap(lines[1], lines[2]); },
                  {"line 2: does not follow the record before it"}},
        Tampering{"LineThatIsNoRecord",
                  [](auto& lines) { lines[2] = "{\"result\":\"Succeeded\"}"; },
                  {"line 3: not a record of"}},
        Tampering{"LinesThatAreNoRecords",
                  [](auto& lines) {
                      lines.insert(lines.begin() + 1, {"a note", "{\"result\":\"Failed\"}"});
                  },
                  {"line 2: not a record of", "line 3: not a record of"}},
        Tampering{"LinesThatAreNoRecordsAtTheEnd",
                  [](auto& lines) {
                      lines.insert(lines.end(), {"{\"result\":\"Failed\"}", "a note"});
                  },
                  {"line 5: not a record of", "line 6: not a record of"}},
        Tampering{"RepeatedMember",
                  [](auto& lines) { repeatMember(lines[1], "\"result\":", "\"Failed\""); },
                  {"line 2: the member \"result\" is there more than once"}},
        Tampering{"RepeatedMemberOfAnObject",
                  [](auto& lines) { repeatMember(lines[2], "\"firmwareVersion\":", "\"1.9.3\""); },
                  {"line 3: the member \"after.firmwareVersion\" is there more than once"}},
        Tampering{"RepeatedMemberInAList",
                  [](auto& lines) { repeatMember(lines[3], "\"stage\":", "\"bootloader\""); },
                  {"line 4: the member \"stages.stage\" is there more than once"}}),
    [](const testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

// --- Torn lines ---------------------------------------------------------------------------------

using Step = std::function<void(const std::filesystem::path&)>;

Step records(int count) {
    return [count](const std::filesystem::path& file) { appendRecords(file, count); };
}
Step bytes(const std::string& text) {
    return [text](const std::filesystem::path& file) { appendBytes(file, text); };
}
// The last record is whole, but its line end was never written.
Step withoutLastLineEnd() {
    return [](const std::filesystem::path& file) {
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
    };
}
Step replaceLine(std::size_t index, const std::string& text) {
    return [index, text](const std::filesystem::path& file) {
        auto lines = linesOf(contents(file));
        lines.at(index) = text;
        overwrite(file, joined(lines));
    };
}

// A report made by runs of stations and writes cut off between them (each `records` step is a
// run of its own), what verifyReport finds in it, and what the next run does with it.
struct TornCase {
    const char* name;
    std::vector<Step> steps;
    std::size_t records;
    std::vector<std::size_t> tornLines;
    std::vector<std::string> faults; // none: the next run appends and the chain stays intact
    bool refused = false;            // by the next run
};

void PrintTo(const TornCase& torn, std::ostream* out) { *out << torn.name; }

class TornReport : public Report, public testing::WithParamInterface<TornCase> {};

TEST_P(TornReport, IsVerifiedAsTheNextRunTakesItUp) {
    const TornCase& test = GetParam();
    for (const auto& step : test.steps) {
        step(file);
    }
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, test.records);
    EXPECT_EQ(check.tornLines, test.tornLines);
    for (const auto& fault : test.faults) {
        EXPECT_THAT(check.faults, testing::Contains(HasSubstr(fault))) << testing::PrintToString(check.faults);
    }
    const std::string before = contents(file);
    if (test.refused) {
        EXPECT_THROW(UpgradeReport{file}, ReportError);
        EXPECT_EQ(contents(file), before);
    }
    if (!test.faults.empty()) {
        return;
    }
    EXPECT_THAT(check.faults, testing::IsEmpty());

    writeRecords(1);
    const std::string after = contents(file);
    EXPECT_EQ(after.substr(0, before.size()), before) << "the file was changed, not appended to";
    const auto lines = linesOf(after);
    const Json record = Json::parse(lines.back());
    EXPECT_EQ(record["previous"], check.head.empty() ? NoPreviousRecord : check.head);
    if (test.tornLines.empty()) {
        EXPECT_FALSE(record.contains("tornBefore"));
    } else {
        std::string torn;
        for (std::size_t i = 0; i < test.tornLines.size(); ++i) {
            torn += (i == 0 ? "" : "\n") + lines.at(test.tornLines[i] - 1);
        }
        EXPECT_EQ(record["tornBefore"], Quorvane::Digest::sha256Hex(torn));
    }
    const ReportCheck next = verifyReport(file);
    EXPECT_EQ(next.records, test.records + 1);
    EXPECT_THAT(next.faults, testing::IsEmpty());
    EXPECT_THAT(next.tornLines, testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornReport,
    testing::Values(
        TornCase{"TornLastLine", {records(2), bytes(CutRecord)}, 2, {3}, {}},
        TornCase{"TornLineThenRecord", {records(2), bytes(CutRecord), records(1)}, 3, {}, {}},
        TornCase{"TornLinesEachFollowedByARecord",
                 {records(1), bytes(CutRecord), records(1), bytes(OtherCutRecord), records(1)},
                 3,
                 {},
                 {}},
        // The next run's own write is cut off as well: the line end that closes the first and the
        // start of its record.
        TornCase{"TornLineTornAgain", {records(1), bytes(CutRecord), bytes("\n" + OtherCutRecord)}, 1, {2, 3}, {}},
        TornCase{"TornLineTornAgainThenRecord",
                 {records(1), bytes(CutRecord), bytes("\n" + OtherCutRecord), records(1)},
                 2,
                 {},
                 {}},
        // Cut off once right after the closing line end (a full disk), then again.
        TornCase{"TornLineClosedThenTornAgain",
                 {records(1), bytes(CutRecord), bytes("\n"), bytes("\n" + OtherCutRecord)},
                 1,
                 {2, 3, 4},
                 {}},
        TornCase{"TornTwiceBeforeTheFirstRecord", {bytes(CutRecord), bytes("\n" + OtherCutRecord)}, 0, {1, 2}, {}},
        TornCase{"RecordWithoutItsLineEnd", {records(2), withoutLastLineEnd()}, 2, {}, {}},
        TornCase{"AcknowledgedLineChanged",
                 {records(1), bytes(CutRecord), records(1), replaceLine(1, OtherCutRecord)},
                 2,
                 {},
                 {"line 2: not a record of"}},
        TornCase{"CompleteLineThatIsNoRecordAtTheEnd",
                 {records(1), bytes("{\"device\":\"x\"\n")},
                 1,
                 {},
                 {"line 2: not a record of"},
                 true},
        TornCase{"NoteBeforeATornLine",
                 {records(1), bytes("a note\n" + CutRecord)},
                 1,
                 {},
                 {"line 2: not a record of", "line 3: not a record of"},
                 true}),
    [](const testing::TestParamInfo<TornCase>& info) { return std::string(info.param.name); });

// --- A full disk --------------------------------------------------------------------------------

#if !defined(_WIN32)

// Files of this process may grow to `bytes` only, and a write past that fails (EFBIG) instead of
// ending the process: a disk that is full at a byte of the test's choosing.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }

  private:
    rlimit saved_{};
    void (*handler_)(int) = SIG_DFL;
    bool set_ = false;
};

// Where the disk is full: how much of a record's write (given its length) reaches the file.
struct CutWrite {
    const char* name;
    std::vector<Step> before;
    std::function<std::size_t(std::size_t)> written;
    std::size_t records; // after the next append
};

void PrintTo(const CutWrite& cut, std::ostream* out) { *out << cut.name; }

class FullDisk : public Report, public testing::WithParamInterface<CutWrite> {};

TEST_P(FullDisk, FailsTheAppendAndTheNextOneClosesTheChain) {
    for (const auto& step : GetParam().before) {
        step(file);
    }
    // The same record appended to a copy tells how long its write is.
    const auto twin = folder / "twin.jsonl";
    std::filesystem::copy_file(file, twin);
    UpgradeReport(twin).append(testRecord(7));
    const std::uintmax_t size = std::filesystem::file_size(file);
    const std::size_t written = GetParam().written(static_cast<std::size_t>(std::filesystem::file_size(twin) - size));

    UpgradeReport report(file);
    std::string failure;
    {
        const FileSizeLimit full(size + written);
        ASSERT_TRUE(full.set());
        try {
            report.append(testRecord(7));
        } catch (const ReportError& error) {
            failure = error.what();
        }
    }
    EXPECT_EQ(failure, "Cannot append to the report " + file.string() + ": " + std::generic_category().message(EFBIG));
    EXPECT_EQ(std::filesystem::file_size(file), size + written);

    report.append(testRecord(8));
    const ReportCheck check = verifyReport(file);
    EXPECT_EQ(check.records, GetParam().records);
    EXPECT_THAT(check.faults, testing::IsEmpty());
    EXPECT_THAT(check.tornLines, testing::IsEmpty());
}

const auto nothing = [](std::size_t) -> std::size_t { return 0; };
const auto oneByte = [](std::size_t) -> std::size_t { return 1; };
const auto half = [](std::size_t length) { return length / 2; };
const auto allButTheLineEnd = [](std::size_t length) { return length - 1; };

INSTANTIATE_TEST_SUITE_P(
    Cuts, FullDisk,
    testing::Values(CutWrite{"NothingWritten", {records(2)}, nothing, 3}, CutWrite{"OneByte", {records(2)}, oneByte, 3},
                    CutWrite{"HalfTheRecord", {records(2)}, half, 3},
                    // The record is whole; only its line end is missing, and it counts.
                    CutWrite{"AllButTheLineEnd", {records(2)}, allButTheLineEnd, 4},
                    CutWrite{"AfterATornLineOnlyItsLineEnd", {records(2), bytes(CutRecord)}, oneByte, 3},
                    CutWrite{"AfterATornLineHalfTheRecord", {records(2), bytes(CutRecord)}, half, 3},
                    CutWrite{"AfterATornLineAllButTheLineEnd", {records(2), bytes(CutRecord)}, allButTheLineEnd, 4},
                    CutWrite{"AfterARecordWithoutItsLineEndOnlyThat", {records(2), withoutLastLineEnd()}, oneByte, 3},
                    CutWrite{
                        "AfterARecordWithoutItsLineEndHalfTheRecord", {records(2), withoutLastLineEnd()}, half, 3}),
    [](const testing::TestParamInfo<CutWrite>& info) { return std::string(info.param.name); });

#endif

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
