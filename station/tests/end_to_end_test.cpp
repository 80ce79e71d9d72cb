// The built station tool as an operator or a script runs it: a child process beside the built
// device update library and the device network stand-in, whose devices come from scenario files
// and whose report tells what the devices ended up with.
#include <quorvane/digest/sha256.h>
#include <quorvane/station/tests/station_tool.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#if !defined(_WIN32)
#include <csignal>
#endif

using namespace Quorvane;
using namespace Quorvane::Testing;
using Json = nlohmann::json;
using Quorvane::Station::Testing::contents;
using Quorvane::Station::Testing::linesOf;
using testing::HasSubstr;
using testing::Not;

using namespace Quorvane::Station::Testing;

namespace {

// --- Upgrades -----------------------------------------------------------------------------------

// What one device shows: its stage lines, its result, and what the report and the stand-in say.
struct DeviceExpectation {
    // The text before the first ": " on each of the device's output lines, and the "device" value
    // of its record. It is the serial number, or a node name such as "node 2" for a device that
    // reports none.
    std::string key;
    // In the order they are printed. A stage that fails is still listed, as the last one, because
    // its line appears before the failure is known.
    std::vector<std::string> stages;
    // Checked in three places: the device's last line, its summary row and its record.
    const char* result;
    const char* failureCode = nullptr; // none: succeeded or recovered
    // Read only when failureCode is set, so both are given together.
    const char* failedStage = nullptr;
};

// The stages of a device that starts in its application. One already in its bootloader skips that
// stage, which is the only difference between the two lists.
const std::vector<std::string> FullUpgrade{"identify", "bootloader", "firmware", "reconnect", "flash"};
const std::vector<std::string> Resumed{"identify", "firmware", "reconnect", "flash"};

// One run of the tool and all it must leave behind. The scenario and the expectations are
// functions, so they are built inside the running test and not when the parameter table is.
struct UpgradeCase {
    const char* name;
    std::function<Json()> scenario;
    // Without --report, which the test adds itself so that each case is checked against a report
    // in its own folder.
    std::vector<std::string> arguments;
    int exitStatus;
    // In the network's order, not that of the arguments, because the summary rows are matched by
    // position.
    std::function<std::vector<DeviceExpectation>()> expected;
};

class Upgrades : public StationTool, public testing::WithParamInterface<UpgradeCase> {};

TEST_P(Upgrades, EachDeviceOnItsOwnLinesWithSummaryReportAndOutcome) {
    const UpgradeCase& test = GetParam();
    auto arguments = test.arguments;
    arguments.insert(arguments.end(), {"--report", (folder / "report.jsonl").string()});
    const auto result = run(test.scenario(), arguments);
    EXPECT_EQ(result.exitStatus, test.exitStatus) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const auto expected = test.expected();

    // Every line before the summary belongs to one device, in that device's order.
    const auto lines = linesOf(result.out);
    const auto summaryAt = std::find(lines.begin(), lines.end(), "");
    // Must hold before going on, because the heading and the rows are reached by index from here:
    // the heading at 1, the row of device i at 2 + i.
    ASSERT_NE(summaryAt, lines.end()) << result.out;
    std::map<std::string, std::vector<std::string>> byDevice;
    for (auto line = lines.begin(); line != summaryAt; ++line) {
        // The first ": " ends the key. A failed line has more of them, as in "node 2: Failed:
        // reason", and the rest has to stay in one piece for the comparison below.
        const auto colon = line->find(": ");
        ASSERT_NE(colon, std::string::npos) << *line;
        // Devices upgraded side by side may have their lines interleaved. Sorting them by key
        // drops the order between devices and keeps the order within each.
        byDevice[line->substr(0, colon)].push_back(*line);
    }
    // Catches a device that printed something but was not expected, such as one left out by
    // --serial. The loop over the expectations would not notice it.
    ASSERT_EQ(byDevice.size(), expected.size()) << result.out;

    std::map<std::string, Json> records;
    for (const Json& record : reportRecords()) {
        // Looked up by key later, so the order in which devices finished and were recorded does
        // not matter.
        records[record["device"].get<std::string>()] = record;
    }
    ASSERT_EQ(records.size(), expected.size());
    const auto simulated = simulatedDevices();

    // The summary: a heading and one row per device in the network's order.
    ASSERT_EQ(static_cast<std::size_t>(lines.end() - summaryAt), expected.size() + 2) << result.out;
    // The first 40 characters are the serial column (26), the generation column (5) and "FIRMWARE
    // " (9). The rest of the heading is not compared here.
    EXPECT_EQ(summaryAt[1].substr(0, 40), "SERIAL                    GEN  FIRMWARE ");

    // The index ties an expectation to its summary row, while lines, records and device states are
    // found by key.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const DeviceExpectation& device = expected[i];
        SCOPED_TRACE(device.key);
        const Json& record = records[device.key];
        std::vector<std::string> wanted;
        for (const auto& stage : device.stages) {
            wanted.push_back(device.key + ": " + stage);
        }
        std::string resultLine = device.key + ": " + device.result;
        if (device.failureCode != nullptr) {
            // The reason is taken from the record instead of the case, so this checks that screen
            // and report give the same words. Which failure it was is settled by the code and
            // stage further down.
            resultLine += ": " + record["failure"]["reason"].get<std::string>();
        }
        wanted.push_back(resultLine);
        EXPECT_EQ(byDevice[device.key], wanted);

        // The key is escaped first, since it goes into a pattern: each special character gets a
        // backslash, so "a.b" becomes "a\.b". The pattern then asks for the generation (or a
        // question mark), the firmware before and after, the result, and a number with one
        // decimal, for example "5  KolvoApp 1.9.3 -> KolvoNova 3.0.0  Succeeded  0.4".
        const std::regex row(std::regex_replace(device.key, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                             R"( +[567?] +.+ -> .+ +)" + device.result + R"( +\d+\.\d)");
        // The whole row has to match, so extra text at either end fails too.
        EXPECT_TRUE(std::regex_match(summaryAt[2 + i], row)) << summaryAt[2 + i];

        EXPECT_EQ(record["result"], device.result);
        EXPECT_EQ(record["tool"], "quorvane 1.0");
        // The expected digests are computed from the payloads linked into this test, so they
        // follow a change of payload without an edit here.
        EXPECT_EQ(record["payloads"]["packedDeviceImage"], Digest::sha256Hex(UpgradeHost::packedDeviceImage()));
        EXPECT_EQ(record["payloads"]["flashImage"], Digest::sha256Hex(UpgradeHost::legacyFlashImage()));
        // Stops here if the counts differ, because the loop below indexes the record's stages by
        // the expected ones.
        ASSERT_EQ(record["stages"].size(), device.stages.size());
        for (std::size_t s = 0; s < device.stages.size(); ++s) {
            EXPECT_EQ(record["stages"][s]["stage"], device.stages[s]);
            // Equal times are accepted, as a stage can begin and end at the same recorded time.
            EXPECT_LE(record["stages"][s]["start"], record["stages"][s]["end"]);
        }
        // Covers "Recovered" as well as "Succeeded": a resumed device must end in exactly the same
        // state as one upgraded from the start.
        if (device.failureCode == nullptr) {
            EXPECT_TRUE(record["failure"].is_null());
            EXPECT_EQ(record["before"]["firmwareName"], "KolvoApp");
            EXPECT_EQ(record["after"]["firmwareName"], "KolvoNova");
            EXPECT_EQ(record["after"]["firmwareVersion"], "3.0.0");
            const Json& state = simulated.at(device.key);
            EXPECT_EQ(state["firmwareName"], "KolvoNova");
            EXPECT_EQ(state["generation"], 7);
            EXPECT_EQ(state["mode"], "application");
            // The device must hold the packed image from byte 16 on, without the 16 bytes in
            // front. For an image of 1000 bytes that is 984, and the vectors must agree in length
            // as well as content.
            EXPECT_EQ(readFile(folder / state["firmwareFile"].get<std::string>()),
                      std::vector<std::uint8_t>(UpgradeHost::packedDeviceImage().begin() + 16,
                                                UpgradeHost::packedDeviceImage().end()));
            const auto flash = readFile(folder / state["flashFile"].get<std::string>());
            // Needed before the comparison below, which is given no end for the device's flash and
            // would read past it if it were shorter than the image. A longer flash is fine: only
            // its beginning is compared.
            ASSERT_GE(flash.size(), UpgradeHost::legacyFlashImage().size());
            EXPECT_TRUE(std::equal(UpgradeHost::legacyFlashImage().begin(), UpgradeHost::legacyFlashImage().end(),
                                   flash.begin()));
        } else {
            EXPECT_EQ(record["failure"]["code"], device.failureCode);
            EXPECT_EQ(record["failure"]["stage"], device.failedStage);
        }
    }
    // One station and one run wrote them all.
    std::set<std::string> runs;
    for (const auto& [key, record] : records) {
        // No case passes --station, so the records carry the default, the host's name.
        EXPECT_EQ(record["station"], Station::hostName()) << key;
        // A set keeps equal values once, so a size of 1 afterwards means that every record names
        // the same run.
        runs.insert(record["run"].get<std::string>());
    }
    EXPECT_EQ(runs.size(), 1u);
    // Records are chained by digest. This makes sure that devices finishing side by side did not
    // break the chain while appending to one file.
    EXPECT_THAT(Quorvane::Station::verifyReport(folder / "report.jsonl").faults, testing::IsEmpty());
}

// Expectations for serialOf(0) up to serialOf(count - 1), each with every stage. Cases with one
// bad device start from this list and replace that entry.
std::vector<DeviceExpectation> allSucceed(int count) {
    std::vector<DeviceExpectation> expected;
    for (int i = 0; i < count; ++i) {
        expected.push_back({serialOf(i), FullUpgrade, "Succeeded"});
    }
    return expected;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Upgrades,
    testing::Values(
        UpgradeCase{"OneDevice",
                    [] { return devices(1, [](int i) { return kolvo(5, serialOf(i)); }); },
                    {"upgrade", "--all"},
                    0,
                    [] { return allSucceed(1); }},
        UpgradeCase{"SixteenDevices",
                    [] {
                        return Json::array({kolvo(5, serialOf(0), {{"count", 16}})});
                    },
                    {"upgrade", "--all"},
                    0,
                    [] { return allSucceed(16); }},
        UpgradeCase{"SixteenDevicesOfEveryGeneration",
                    [] { return devices(16, [](int i) { return kolvo(5 + i % 3, serialOf(i)); }); },
                    {"upgrade", "--all"},
                    0,
                    [] { return allSucceed(16); }},
        UpgradeCase{"SixteenDevicesFourAtOnce",
                    [] {
                        // The same devices as in the unlimited case and the same expectations: a
                        // limit on the jobs may change the order of the lines, but not what
                        // happens to any device.
                        return Json::array({kolvo(5, serialOf(0), {{"count", 16}})});
                    },
                    {"upgrade", "--all", "--jobs", "4"},
                    0,
                    [] { return allSucceed(16); }},
        UpgradeCase{"MixOfGenerationsAtFullSpeed",
                    [] {
                        return devices(3, [](int i) {
                            // Gives generations 5, 6 and 7, each with the timing of a full-speed
                            // bus.
                            return kolvo(5 + i, serialOf(i), {{"timing", {{"model", "usbFullSpeed"}}}});
                        });
                    },
                    {"upgrade", "--all"},
                    0,
                    [] { return allSucceed(3); }},
        UpgradeCase{"NamedSerialsOnly",
                    [] { return devices(4, [](int i) { return kolvo(6, serialOf(i)); }); },
                    {"upgrade", "--serial", "4B4C000000000002", "--serial=4B4C000000000000"},
                    0,
                    [] {
                        // The arguments name device 2 before device 0, and use both spellings of
                        // the option. The expected order is still the network's, and devices 1 and
                        // 3 must not appear at all.
                        return std::vector<DeviceExpectation>{{serialOf(0), FullUpgrade, "Succeeded"},
                                                              {serialOf(2), FullUpgrade, "Succeeded"}};
                    }},
        UpgradeCase{"OneRefusingARegionAmongMany",
                    [] {
                        return devices(8, [](int i) {
                            // Device 5 is generation 6 here, where the formula for the others
                            // would have given 5 + 5 % 3 = 7.
                            return i == 5
                                       ? kolvo(6, serialOf(i), {{"faults", {{"refuseWriteAt", 3}, {"writeStatus", 2}}}})
                                       : kolvo(5 + i % 3, serialOf(i));
                        });
                    },
                    {"upgrade", "--all"},
                    1,
                    [] {
                        auto expected = allSucceed(8);
                        // The refusal comes in the last stage, so all five stages are listed. One
                        // failed device makes the exit status 1 although seven succeeded.
                        expected[5] = {serialOf(5), FullUpgrade, "Failed", "region-refused", "flash"};
                        return expected;
                    }},
        UpgradeCase{"OneFailingInItsFirmwareAmongMany",
                    [] {
                        return devices(4, [](int i) {
                            // The fault strikes partway through the firmware transfer, on one
                            // device of four.
                            return i == 1 ? kolvo(7, serialOf(i), {{"faults", {{"failAtFirmwareChunk", 5}}}})
                                          : kolvo(7, serialOf(i));
                        });
                    },
                    {"upgrade", "--all"},
                    1,
                    [] {
                        auto expected = allSucceed(4);
                        // The list ends with the stage that failed: neither reconnect nor flash
                        // may be announced after it.
                        expected[1] = {serialOf(1),
                                       {"identify", "bootloader", "firmware"},
                                       "Failed",
                                       "firmware-interrupted",
                                       "firmware"};
                        return expected;
                    }},
        UpgradeCase{"DeviceLeftInItsBootloaderIsRecovered",
                    [] {
                        // The first device is found already in its bootloader, as after an
                        // interrupted upgrade; the second starts normally.
                        return Json::array({kolvo(5, serialOf(0), {{"mode", "bootloader"}}), kolvo(6, serialOf(1))});
                    },
                    {"upgrade", "--all"},
                    0,
                    [] {
                        // "Recovered" counts as success, hence the exit status 0.
                        return std::vector<DeviceExpectation>{{serialOf(0), Resumed, "Recovered"},
                                                              {serialOf(1), FullUpgrade, "Succeeded"}};
                    }},
        UpgradeCase{"DeviceWithoutSerialNumberFailsAlone",
                    [] {
                        // The device without a serial number is second in the network, and nodes
                        // are numbered from 1, so its key is "node 2".
                        return Json::array({kolvo(7, serialOf(0)), withoutSerialNumber(6)});
                    },
                    {"upgrade", "--all", "--jobs=1"},
                    1,
                    [] {
                        return std::vector<DeviceExpectation>{
                            {serialOf(0), FullUpgrade, "Succeeded"},
                            {"node 2", {"identify"}, "Failed", "no-serial-number", "identify"}};
                    }}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// With --json each output line is one object. Events of devices running side by side are mixed, so
// they are sorted by their "device" value before their order is checked.
TEST_F(StationTool, JsonEventsTellDevicesApartAndEndWithTheResult) {
    const auto result =
        run(devices(3, [](int i) { return kolvo(5 + i, serialOf(i)); }), {"upgrade", "--all", "--json"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::map<std::string, std::vector<Json>> byDevice;
    std::set<std::uint64_t> sequences;
    const auto lines = linesOf(result.out);
    // Two lines at least, so that the first and the last are different events.
    ASSERT_GE(lines.size(), 2u) << result.out;
    // The run's start and summary frame the devices' events.
    EXPECT_EQ(Json::parse(lines.front())["event"], "start");
    EXPECT_EQ(Json::parse(lines.front())["devices"], 3);
    const Json summary = Json::parse(lines.back());
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["succeeded"], 3);
    for (const auto& line : lines) {
        const Json event = Json::parse(line);
        // The insertion reports false for a number seen before, so sequence numbers have to be
        // unique over the whole run, start and summary included.
        EXPECT_TRUE(sequences.insert(event["sequence"].get<std::uint64_t>()).second) << line;
        // Leaves out events that belong to the run as a whole.
        if (event.contains("device")) {
            byDevice[event["device"].get<std::string>()].push_back(event);
        }
    }
    ASSERT_EQ(byDevice.size(), 3u);
    for (const auto& [device, events] : byDevice) {
        SCOPED_TRACE(device);
        EXPECT_EQ(events.front()["stage"], "identify");
        EXPECT_EQ(events.back()["stage"], "done");
        EXPECT_EQ(events.back()["result"], "Succeeded");
        EXPECT_EQ(events.back()["progress"], 100);
        for (std::size_t i = 1; i < events.size(); ++i) {
            // Strictly rising within a device. Between devices only uniqueness is required, not
            // that lines come out in numerical order.
            EXPECT_LT(events[i - 1]["sequence"], events[i]["sequence"]);
        }
    }
}

// --- Listing ------------------------------------------------------------------------------------

TEST_F(StationTool, ListShowsEveryDeviceWithItsIdentityOrWhyNot) {
    // Four different answers to whether a device can be upgraded: a plain one, one waiting in its
    // bootloader, one without a serial number and one of another model.
    const Json attached = Json::array({kolvo(5, "00000001"), kolvo(7, "00000002", {{"mode", "bootloader"}}),
                                       withoutSerialNumber(6), kolvo(6, "00000004", {{"hardwareName", "Other"}})});
    const auto table = run(attached, {"list"});
    EXPECT_EQ(table.exitStatus, 0) << table.err;
    // The table is compared character for character, so a change of column width or wording shows
    // up here. The third row is split over two literals but is a single line.
    EXPECT_EQ(table.out,
              "NODE  GEN  MODE         HARDWARE          FIRMWARE            SERIAL                    UPGRADE\n"
              "1     5    application  Kolvo v2.0.0      KolvoApp 1.9.3      00000001                  yes\n"
              "2     7    bootloader   Kolvo v2.0.0      KolvoApp 1.9.3      00000002                  yes\n"
              "3     5    application  Kolvo v2.0.0      KolvoApp 1.9.3      -                         no (reports "
              "no serial number)\n"
              "4     6    application  Other v2.0.0      KolvoApp 1.9.3      00000004                  no\n");

    const auto json = run(attached, {"list", "--json"});
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    const auto rows = linesOf(json.out);
    ASSERT_EQ(rows.size(), 4u);
    // The whole object is compared, so a field added to the listing has to be added here too.
    EXPECT_EQ(Json::parse(rows[1]), (Json{{"node", 2},
                                          {"generation", 7},
                                          {"mode", "bootloader"},
                                          {"legacyUpgrade", true},
                                          {"alreadyCurrent", false},
                                          {"hardwareName", "Kolvo"},
                                          {"hardwareVersion", "v2.0.0"},
                                          {"firmwareName", "KolvoApp"},
                                          {"firmwareVersion", "1.9.3"},
                                          {"serialNumber", "00000002"}}));
    // A device that cannot be upgraded for want of a serial number is still listed and gives its
    // reason; the command itself succeeds.
    EXPECT_EQ(Json::parse(rows[2])["problem"], "reports no serial number");
    EXPECT_EQ(Json::parse(rows[2])["legacyUpgrade"], false);
}

// A device's texts need not be UTF-8 (here a hardware name in an old code page): the stray byte is
// written as U+FFFD and every device is still listed.
TEST_F(StationTool, ListJsonTakesANameThatIsNotUtf8) {
    // The script replaces the device's own answer to the hardware question. Name and version
    // travel as one text joined by an underscore, and a zero byte ends it.
    const Json oddName{{"scripts",
                        {{{"task", "HardwareInfoTaskId"},
                          {"atStart", {{{"type", 0}, {"hex", "4bf56c766f5f76322e302e3000"}}}}}}}}; // "K\xF5lvo_v2.0.0"
    const auto json = run(Json::array({kolvo(5, "00000001", oddName), kolvo(5, "00000002")}), {"list", "--json"});
    EXPECT_EQ(json.exitStatus, 0) << json.err;
    const auto rows = linesOf(json.out);
    ASSERT_EQ(rows.size(), 2u) << json.out;
    // Json::parse rejects text that is not valid UTF-8, so a row that still held the stray byte
    // would already fail to parse.
    EXPECT_EQ(Json::parse(rows[0])["hardwareName"], "K\uFFFDlvo");
    // The altered name is no longer the model's name, so the device is not offered an upgrade. Its
    // neighbour is listed as usual.
    EXPECT_EQ(Json::parse(rows[0])["legacyUpgrade"], false);
    EXPECT_EQ(Json::parse(rows[1])["hardwareName"], "Kolvo");
}

// --- The command line ---------------------------------------------------------------------------

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* outContains; // on standard output
    const char* errContains; // on standard error
};

class CommandLines : public StationTool, public testing::WithParamInterface<CommandLine> {};

// The statuses in the table: 0 for help and version, 2 for a wrong command line, 3 when a serial
// number asked for is not attached, 4 when a report cannot be read. One device is attached
// throughout, so status 3 is not due to an empty network.
TEST_P(CommandLines, AnswerWithTheirStatus) {
    const auto result = run(Json::array({kolvo(5, serialOf(0))}), GetParam().arguments);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(GetParam().outContains));
    EXPECT_THAT(result.err, HasSubstr(GetParam().errContains));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLines,
    testing::Values(
        CommandLine{"Help", {"--help"}, 0, "Usage: quorvane [OPTIONS] SUBCOMMAND", ""},
        CommandLine{"ListHelp", {"list", "--help"}, 0, "--json", ""},
        CommandLine{"UpgradeHelp", {"upgrade", "--help"}, 0, "Exit status: 0 every device succeeded", ""},
        CommandLine{"WatchHelp", {"watch", "--help"}, 0, "Ctrl-C", ""},
        CommandLine{"ReportVerifyHelp", {"report", "verify", "--help"}, 0, "FILE", ""},
        CommandLine{"ReportVerifyMissingFile",
                    {"report", "verify", "none.jsonl"},
                    4,
                    "",
                    "quorvane: Cannot read the report none.jsonl: No such file or directory\n"},
        CommandLine{"TraceSummaryHelp",
                    {"trace", "summary", "--help"},
                    0,
                    "4 the trace cannot be read.\nIt reads the trace only",
                    ""},
        CommandLine{"TraceDiffHelp", {"trace", "diff", "--help"}, 0, "0 alike, 1 they differ, 2 usage error", ""},
        CommandLine{
            "TraceWithoutSubcommand", {"trace"}, 2, "", "quorvane trace: a command is required\nCommands:\n  summary "},
        CommandLine{"TraceDiffOfOne", {"trace", "diff", "a.trace.jsonl"}, 2, "", "B is required"},
        CommandLine{"TraceSummaryMissingFile",
                    {"trace", "summary", "none.trace.jsonl"},
                    4,
                    "",
                    "quorvane: Cannot read the trace none.trace.jsonl: No such file or directory\n"},
        CommandLine{"TraceDiffMissingFile",
                    {"trace", "diff", "none-a.trace.jsonl", "none-b.trace.jsonl"},
                    4,
                    "",
                    "quorvane: Cannot read the trace none-a.trace.jsonl: No such file or directory\n"},
        CommandLine{"Version", {"--version"}, 0, "quorvane 1.0", ""},
        CommandLine{"NoSubcommand", {}, 2, "", "quorvane: a command is required\nCommands:\n  list "},
        CommandLine{
            "UnknownSubcommand", {"frobnicate"}, 2, "", "quorvane: unknown command \"frobnicate\"\nCommands:\n"},
        CommandLine{"HelpCommand", {"help"}, 0, "Usage: quorvane [OPTIONS] SUBCOMMAND", ""},
        CommandLine{"HelpOfACommand", {"help", "upgrade"}, 0, "Usage: quorvane upgrade [OPTIONS]", ""},
        CommandLine{"HelpOfANestedCommand", {"help", "report", "verify"}, 0, "Usage: quorvane report verify", ""},
        CommandLine{"HelpOfAnUnknownCommand", {"help", "frobnicate"}, 2, "", "unknown command \"frobnicate\""},
        CommandLine{
            "ReportWithoutCommand", {"report"}, 2, "", "quorvane report: a command is required\nCommands:\n  verify "},
        CommandLine{
            "ReportUnknownCommand", {"report", "check"}, 2, "", "unknown command \"check\" of \"quorvane report\""},
        CommandLine{"UpgradeWithoutDevices", {"upgrade"}, 2, "", "give either --all or one or more --serial"},
        CommandLine{"UpgradeAllAndSerial", {"upgrade", "--all", "--serial", "X"}, 2, "", "give either --all"},
        CommandLine{"NoJobs", {"upgrade", "--all", "--jobs", "0"}, 2, "", "--jobs"},
        CommandLine{"UnknownOption", {"list", "--colour"}, 2, "", "--colour"},
        CommandLine{"SerialNotAttached",
                    {"upgrade", "--serial", "4B4C000000000000", "--serial", "FFFF"},
                    3,
                    "",
                    "quorvane: no attached device has the serial number FFFF\n"}),
    [](const testing::TestParamInfo<CommandLine>& info) { return std::string(info.param.name); });

// A missing or unknown command is answered with every command there is and the way to its help.
TEST_F(StationTool, MissingCommandListsTheCommands) {
    const auto result = run(Json::array(), {});
    EXPECT_EQ(result.out, "");
    for (const char* command : {"list", "upgrade", "watch", "report"}) {
        EXPECT_THAT(result.err, HasSubstr(std::string("\n  ") + command + " ")) << command;
    }
    EXPECT_THAT(result.err, HasSubstr("Run \"quorvane COMMAND --help\""));
    EXPECT_THAT(result.err, Not(HasSubstr("A subcommand is required")));
}

// Each command's help says how it ends and, where it touches devices, where the libraries sit.
TEST_F(StationTool, EveryCommandsHelpNamesItsExitStatuses) {
    const std::vector<std::vector<std::string>> commands{{"list"}, {"upgrade"}, {"watch"}, {"report", "verify"}, {}};
    for (auto arguments : commands) {
        const bool loadsLibraries = arguments.empty() || arguments.front() != "report";
        arguments.emplace_back("--help");
        const auto result = run(Json::array(), arguments);
        EXPECT_EQ(result.exitStatus, 0) << arguments.front();
        if (arguments.size() > 1) {
            EXPECT_THAT(result.out, HasSubstr("Exit status: 0 ")) << arguments.front();
            EXPECT_THAT(result.out, HasSubstr("2 usage error")) << arguments.front();
        }
        if (loadsLibraries) {
            EXPECT_THAT(result.out, HasSubstr("QuorvaneDeviceNetwork")) << arguments.front();
            EXPECT_THAT(result.out, HasSubstr("QuorvaneDeviceUpdate")) << arguments.front();
            EXPECT_THAT(result.out, HasSubstr("must sit beside the program")) << arguments.front();
        }
    }
}

// The commands that only read files say so, and name no library to load.
TEST_F(StationTool, FileCommandsHelpSaysTheyLoadNoLibrary) {
    const std::vector<std::vector<std::string>> commands{
        {"report"}, {"report", "verify"}, {"trace"}, {"trace", "summary"}, {"trace", "diff"}};
    for (auto arguments : commands) {
        arguments.emplace_back("--help");
        const auto result = run(Json::array(), arguments);
        EXPECT_EQ(result.exitStatus, 0) << testing::PrintToString(arguments);
        EXPECT_THAT(result.out, testing::ContainsRegex("loads? no library")) << testing::PrintToString(arguments);
        EXPECT_THAT(result.out, Not(HasSubstr("QuorvaneDeviceNetwork"))) << testing::PrintToString(arguments);
    }
}

// The device has the right hardware name but another hardware version. Both have to match for it
// to count as the model.
TEST_F(StationTool, NoMatchingDeviceEndsWithItsOwnStatus) {
    const auto result =
        run(Json::array({kolvo(5, serialOf(0), {{"hardwareVersion", "v3.0.0"}})}), {"upgrade", "--all"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quorvane: no attached device of the model \"Kolvo\" \"v2.0.0\"\n");
    EXPECT_EQ(simulatedDevices().at(serialOf(0))["restarts"], 0);
}

// Verifies the same report twice, before and after changing a single word in its middle record.
TEST_F(StationTool, ReportVerifyFindsAnEditedRecord) {
    const auto upgraded = run(devices(3, [](int i) { return kolvo(7, serialOf(i)); }),
                              {"upgrade", "--all", "--report", (folder / "report.jsonl").string()});
    ASSERT_EQ(upgraded.exitStatus, 0) << upgraded.err;
    // Run with no devices: verifying needs only the file.
    const auto intact = run(Json::array(), {"report", "verify", (folder / "report.jsonl").string()});
    EXPECT_EQ(intact.exitStatus, 0);
    // The head is the digest of the last record. The edit does not touch that record, so the same
    // head is expected again for the broken report.
    const std::string head = "head " + reportRecords().back()["digest"].get<std::string>() + "\n";
    EXPECT_EQ(intact.out, head + "3 records, chain intact\n");

    auto lines = linesOf(contents(folder / "report.jsonl"));
    lines[1] = std::regex_replace(lines[1], std::regex("\"Succeeded\""), "\"Failed\"");
    // Binary, so that line ends are written as they were and the other two records keep their
    // exact bytes.
    std::ofstream edited(folder / "report.jsonl", std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) {
        edited << line << '\n';
    }
    // Closed before the tool starts, so that everything written has reached the file.
    edited.close();
    const auto broken = run(Json::array(), {"report", "verify", (folder / "report.jsonl").string()});
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_EQ(broken.out, "line 2: the record was changed after it was written (its digest does not match)\n" + head +
                              "3 records, chain BROKEN\n");
}

// Another station appending to the report: refused before any device is touched.
TEST_F(StationTool, ReportHeldByAnotherStationIsRefused) {
    const auto report = folder / "report.jsonl";
    // Takes the report's lock in this process and keeps it until the test ends. It has to outlive
    // the run below, or the tool would find the report free.
    const Station::UpgradeReport held(report);
    const auto result = run(Json::array({kolvo(5, serialOf(0))}), {"upgrade", "--all", "--report", report.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quorvane: The report " + report.string() +
                              " is in use by another station (it holds the report's lock); give each station a "
                              "report of its own\n");
    // The refusal has to come before any upgrade: a device restarted and then not recorded would
    // leave a gap in the report.
    EXPECT_EQ(simulatedDevices().at(serialOf(0))["restarts"], 0);
}

// --- Station mode -------------------------------------------------------------------------------

// Devices plugged in one after another while the station watches, and the station stopped from
// outside without warning (where no interrupt can be sent, as to a program under Wine, which has
// no console): each device was upgraded once, and the report holds its whole records.
TEST_F(StationTool, WatchUpgradesEachDeviceAsItAppearsUntilStopped) {
    const auto scenarioFile = folder / "scenario.json";
    // The stream is a temporary, closed at the end of this statement, so the scenario is complete
    // on disk before the child reads it.
    std::ofstream(scenarioFile)
        << Json{{"devices", Json::array({kolvo(5, serialOf(0), {{"count", 3}, {"plugInIntervalMs", 300}})})}}.dump();
    const auto report = folder / "report.jsonl";
    ChildRun child;
    child.program = thisProgramFolder() / programFileName("quorvane");
    child.arguments = {"watch", "--report", report.string()};
    child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()}};
    child.folder = folder.path();
    // Stopped long after the three devices are done (an upgrade at this timing takes well under a
    // second), so that a device upgraded twice would show.
    child.timeout = std::chrono::seconds(12);
    // Being stopped by the timeout is the expected end: a watching station that left by itself
    // would fail here.
    EXPECT_TRUE(runChild(child).timedOut);

    // A list and not a set, so that a device upgraded a second time would appear as a fourth
    // entry.
    std::vector<std::string> serials;
    for (const Json& record : reportRecords()) {
        serials.push_back(record["device"].get<std::string>());
        EXPECT_EQ(record["result"], "Succeeded") << record.dump();
    }
    EXPECT_EQ(serials, (std::vector<std::string>{serialOf(0), serialOf(1), serialOf(2)}));
    // The process was stopped without a chance to tidy up, so an intact chain shows that each
    // record was complete in the file by then.
    const auto verified = run(Json::array(), {"report", "verify", report.string()});
    EXPECT_EQ(verified.exitStatus, 0);
    EXPECT_EQ(verified.out,
              "head " + reportRecords().back()["digest"].get<std::string>() + "\n3 records, chain intact\n");
}

#if !defined(_WIN32)

// Devices plugged in one after another while the station watches; an operator's Ctrl-C once all
// are done ends it after the summary.
TEST_F(StationTool, WatchUpgradesEachDeviceAsItAppearsUntilInterrupted) {
    const Json attached = Json::array({kolvo(5, serialOf(0), {{"count", 3}, {"plugInIntervalMs", 300}})});
    const auto report = folder / "report.jsonl";
    // The callback runs again and again while the child lives, and this keeps it to one signal. A
    // second one would end the tool with status 130 instead of 0.
    bool interrupted = false;
    const auto result = run(attached, {"watch", "--report", report.string()}, [&](long processId) {
        // A device counts as done when its record is in the report, so three lines mean that all
        // three are finished.
        if (!interrupted && linesOf(contents(report)).size() == 3) {
            // A little longer, so that a device upgraded twice would show.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(static_cast<pid_t>(processId), SIGINT);
            interrupted = true;
        }
    });
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto lines = linesOf(result.out);
    // Eight lines: three results, the separator, the heading and three rows. Watching prints no
    // stage lines here, unlike the upgrade command.
    ASSERT_EQ(lines.size(), 3u + 1u + 1u + 3u) << result.out;
    // They appear one after another, so they end in that order.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], serialOf(i) + ": Succeeded");
    }
    EXPECT_EQ(lines[3], "");
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [serial, state] : simulatedDevices()) {
        EXPECT_EQ(state["firmwareName"], "KolvoNova") << serial;
        // One full upgrade takes two restarts, so a device upgraded twice would show more.
        EXPECT_EQ(state["restarts"], 2) << serial;
    }
}

// The second Ctrl-C does not wait for the upgrades that are running.
TEST_F(StationTool, SecondInterruptEndsAtOnce) {
    const Json slow = devices(2, [](int i) {
        return kolvo(5, serialOf(i), {{"timing", {{"model", "usbFullSpeed"}}}});
    });
    // The devices are seen within a few looks (100 ms each); an upgrade at full speed then takes
    // well over a second.
    int sent = 0;
    // The first signal goes out after about 800 ms, when the upgrades are running, and the second
    // about 100 ms later, well before either of them can finish.
    const auto result = run(slow, {"watch"}, [&](long processId) {
        if (sent < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sent == 0 ? 800 : 100));
            kill(static_cast<pid_t>(processId), SIGINT);
            ++sent;
        }
    });
    // 128 plus 2, the number of SIGINT: the usual status of a program ended by Ctrl-C.
    EXPECT_EQ(result.exitStatus, 130);
    EXPECT_EQ(result.out, "");
}

// --- At a terminal ------------------------------------------------------------------------------

// One line per device, drawn again in place: the cursor goes back up over the devices' lines and
// each line is cleared before it is written.
TEST_F(StationTool, TerminalLinesAreRedrawnInPlace) {
    const auto scenarioFile = folder / "scenario.json";
    std::ofstream(scenarioFile) << Json{
        {"devices", devices(3, [](int i) {
             return kolvo(5 + i, serialOf(i), {{"timing", {{"model", "usbHighSpeed"}}}});
         })}}.dump();
    // Runs the tool with a terminal as its output, which is what makes it draw progress lines. The
    // other tests capture plain output.
    TerminalChild program(thisProgramFolder() / programFileName("quorvane"), {"upgrade", "--all"},
                          {{"QV_SIM_SCENARIO", scenarioFile.string()}});
    // Everything is read before the exit status is asked for, since a child whose terminal output
    // nobody reads can block and never end.
    program.readToEnd(std::chrono::minutes(1));
    const std::string& shown = program.shown();
    ASSERT_EQ(program.exitStatus(std::chrono::seconds(30)), 0) << shown;

    // Frames: each after the first starts by going up over the three lines drawn before it.
    const std::string up = "\x1b[3A";
    // Holds the text between one cursor jump and the next. What was drawn before the first jump is
    // not in it, so these are the redraws only.
    std::vector<std::string> frames;
    for (std::size_t at = shown.find(up); at != std::string::npos;) {
        const std::size_t next = shown.find(up, at + up.size());
        // Skips the jump itself and stops before the next one. With jumps at 10 and 50, each 4
        // characters long, the text starts at 14 and is 50 - 10 - 4 = 36 long. The last frame runs
        // to the end of the output.
        frames.push_back(
            shown.substr(at + up.size(), (next == std::string::npos ? shown.size() : next) - at - up.size()));
        at = next;
    }
    // Three redraws show that progress was really updated, and the check keeps frames.back() from
    // being used on an empty list.
    ASSERT_GE(frames.size(), 3u) << shown;
    // One progress line: back to the left edge, clear the line, serial number, stage, a bar of
    // equals signs filled up with spaces, and the percentage.
    const std::regex progressLine(R"(\r\x1b\[2K4B4C0000000000\d\d  [a-z]+ +\[=* *\] \d+ %\r\n)");
    EXPECT_TRUE(std::regex_search(shown, progressLine)) << shown;
    // The last frame shows every device's result on its own line, and the summary follows.
    const std::string& last = frames.back();
    for (int i = 0; i < 3; ++i) {
        // Each result must also start with the return and the clearing, or remains of a longer
        // progress line would stay visible behind it.
        EXPECT_THAT(last, HasSubstr("\r\x1b[2K" + serialOf(i) + ": Succeeded\r\n"));
    }
    // No jump follows the last frame, so the summary printed after it is part of the same piece of
    // text.
    EXPECT_THAT(last, HasSubstr("SERIAL                    GEN  FIRMWARE BEFORE -> AFTER"));
}

#endif

} // namespace
