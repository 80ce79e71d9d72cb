// The station tool under the faults a production line meets: devices it must not touch, a network
// that fails for a moment, a report that cannot be written, an operator who stops it, a second
// station on the same report, and the messages for each.
#include <quorvane/station/tests/station_tool.h>
#include <quorvane/station/upgrade_report.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

using namespace Quorvane;
using namespace Quorvane::Station::Testing;
using testing::HasSubstr;

namespace {

// How often the stand-in says each serial number's device restarted.
std::map<std::string, std::vector<int>> restartsBySerial(const std::vector<Json>& devices) {
    std::map<std::string, std::vector<int>> restarts;
    for (const Json& device : devices) {
        restarts[device["serialNumber"].get<std::string>()].push_back(device["restarts"].get<int>());
    }
    return restarts;
}

Json otherModel(int generation, const std::string& serial) {
    return kolvo(generation, serial, {{"hardwareName", "Other"}});
}

Json alreadyCurrent(int generation, const std::string& serial) {
    return kolvo(generation, serial, {{"firmwareName", "KolvoNova"}, {"firmwareVersion", "3.0.0"}});
}

// --- Devices nobody chose -----------------------------------------------------------------------

TEST_F(StationTool, ASerialNumberOfAnotherModelIsRefusedAndLeftAlone) {
    const auto result = run(Json::array({otherModel(7, serialOf(0)), kolvo(7, serialOf(1))}),
                            {"upgrade", "--serial", serialOf(0), "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quorvane: the device with the serial number " + serialOf(0) +
                              " is a \"Other\" \"v2.0.0\", not the model \"Kolvo\" \"v2.0.0\"; it is left alone\n");
    EXPECT_EQ(restartsBySerial(simulatedDeviceList()),
              (std::map<std::string, std::vector<int>>{{serialOf(0), {0}}, {serialOf(1), {0}}}));
    // Nothing was attempted, so nothing was recorded: not even an empty report.
    EXPECT_FALSE(std::filesystem::exists(folder / "report.jsonl"));
}

struct SharedSerialCase {
    const char* name;
    std::vector<std::string> arguments;
    std::size_t refusedRecords; // --all takes the awaited model only; a serial number every device answering it
};

class SharedSerialNumbers : public StationTool, public testing::WithParamInterface<SharedSerialCase> {};

// Two devices answering one serial number: the station could not tell which of them comes back
// after a restart, so neither is touched (one of another model neither), and the others are
// upgraded as usual.
TEST_P(SharedSerialNumbers, NeitherDeviceIsTouched) {
    const Json attached =
        Json::array({kolvo(6, serialOf(0)), otherModel(7, serialOf(0)), kolvo(7, serialOf(0)), kolvo(5, serialOf(1))});
    auto arguments = GetParam().arguments;
    arguments.insert(arguments.end(), {"--report", (folder / "report.jsonl").string()});
    const auto result = run(attached, arguments);
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    const auto records = reportRecords();
    std::size_t refused = 0;
    // Each device of the serial number under a key of its own: the serial number and its node.
    std::set<std::string> keys;
    for (const Json& record : records) {
        if (record["before"]["serialNumber"] == serialOf(0)) {
            ++refused;
            EXPECT_EQ(record["device"], serialOf(0) + " (node " + std::to_string(record["node"].get<int>()) + ")");
            keys.insert(record["device"].get<std::string>());
            EXPECT_EQ(record["result"], "Failed");
            EXPECT_EQ(record["failure"]["code"], "shared-serial-number");
            EXPECT_EQ(record["failure"]["stage"], "identify");
        }
    }
    EXPECT_EQ(refused, GetParam().refusedRecords);
    EXPECT_EQ(keys.size(), refused);
    EXPECT_THAT(result.out, HasSubstr(serialOf(0) +
                                      " (node 1): Failed: Another attached device also answers the serial "
                                      "number " +
                                      serialOf(0)));
    const auto restarts = restartsBySerial(simulatedDeviceList());
    EXPECT_EQ(restarts.at(serialOf(0)), (std::vector<int>{0, 0, 0}));
    if (std::find(arguments.begin(), arguments.end(), "--all") != arguments.end()) {
        EXPECT_EQ(restarts.at(serialOf(1)), std::vector<int>{2});
    }
}

INSTANTIATE_TEST_SUITE_P(Selections, SharedSerialNumbers,
                         testing::Values(SharedSerialCase{"All", {"upgrade", "--all"}, 2},
                                         SharedSerialCase{"BySerial", {"upgrade", "--serial", "4B4C000000000000"}, 3}),
                         [](const testing::TestParamInfo<SharedSerialCase>& info) { return info.param.name; });

// --- A device that never comes back -----------------------------------------------------------

// Sixteen devices at once, one of them gone for good once it restarts into its bootloader: the
// run ends within the bootloader limit set, with that one failed and the fifteen others upgraded.
TEST_F(StationTool, ADeviceGoneDuringItsBootloaderEntryFailsWithinTheLimit) {
    constexpr int Leaving = 9;
    const Json attached = devices(16, [](int i) {
        return kolvo(
            5 + i % 3, serialOf(i),
            {{"timing", {{"model", "usbHighSpeed"}}}, {"faults", {{"staysGoneAfterBootloaderEntry", i == Leaving}}}});
    });
    const auto result = run(
        attached, {"upgrade", "--all", "--bootloader-timeout", "2", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    // Far below the library's own limit of a minute; a hang would end at the child's timeout.
    EXPECT_LT(result.elapsed, std::chrono::seconds(50));
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 16u);
    for (const Json& record : records) {
        if (record["device"] == serialOf(Leaving)) {
            EXPECT_EQ(record["result"], "Failed");
            EXPECT_EQ(record["failure"]["code"], "bootloader-entry-failed");
            EXPECT_EQ(record["failure"]["reason"], "The device did not come back in its bootloader within 2 s");
            EXPECT_GE(record["seconds"].get<double>(), 2.0);
        } else {
            EXPECT_EQ(record["result"], "Succeeded") << record.dump();
        }
    }
}

// --- Already current, forced, planned -----------------------------------------------------------

TEST_F(StationTool, ADeviceOnTheInstalledFirmwareIsLeftAloneUnlessForced) {
    const Json attached = Json::array({alreadyCurrent(7, serialOf(0)), kolvo(6, serialOf(1))});
    const auto listed = run(attached, {"list"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.err;
    const auto rows = linesOf(listed.out);
    ASSERT_EQ(rows.size(), 3u) << listed.out;
    EXPECT_THAT(rows[1], testing::EndsWith(serialOf(0) + "          already-current"));
    EXPECT_THAT(rows[2], testing::EndsWith(serialOf(1) + "          yes"));

    const auto left = run(attached, {"upgrade", "--all", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(left.exitStatus, 0) << left.out << left.err;
    EXPECT_THAT(left.out, HasSubstr(serialOf(0) + ": AlreadyCurrent\n"));
    EXPECT_THAT(left.out, HasSubstr(serialOf(1) + ": Succeeded\n"));
    EXPECT_EQ(simulatedDevices().at(serialOf(0))["restarts"], 0);
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 2u);
    const auto current = std::find_if(records.begin(), records.end(),
                                      [](const Json& record) { return record["device"] == serialOf(0); });
    ASSERT_NE(current, records.end());
    EXPECT_EQ((*current)["result"], "AlreadyCurrent");
    EXPECT_TRUE((*current)["failure"].is_null());

    const auto forced = run(attached, {"upgrade", "--all", "--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.out << forced.err;
    EXPECT_THAT(forced.out, HasSubstr(serialOf(0) + ": Succeeded\n"));
    EXPECT_EQ(simulatedDevices().at(serialOf(0))["restarts"], 2);
}

TEST_F(StationTool, ADryRunShowsThePlanAndTouchesNoDevice) {
    const Json attached = Json::array({kolvo(5, serialOf(0)), kolvo(6, serialOf(1), {{"mode", "bootloader"}}),
                                       alreadyCurrent(7, serialOf(2)), withoutSerialNumber(6)});
    const auto planned =
        run(attached, {"upgrade", "--all", "--dry-run", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(planned.exitStatus, 0) << planned.err;
    EXPECT_EQ(planned.out, serialOf(0) + ": upgrade: bootloader, firmware, reconnect, flash\n" + serialOf(1) +
                               ": resume from its bootloader: firmware, reconnect, flash\n" + serialOf(2) +
                               ": left alone: It already runs KolvoNova 3.0.0\n"
                               "node 4: refused: The device at node 4 reports no serial number, so it cannot be "
                               "found again after it restarts\n");
    for (const Json& device : simulatedDeviceList()) {
        EXPECT_EQ(device["restarts"], 0) << device.dump();
        EXPECT_EQ(device["firmwareName"], device["serialNumber"] == serialOf(2) ? "KolvoNova" : "KolvoApp");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "report.jsonl"));

    const auto json = run(attached, {"upgrade", "--serial", serialOf(1), "--dry-run", "--json"});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const Json plan = Json::parse(json.out);
    EXPECT_EQ(plan["event"], "plan");
    EXPECT_EQ(plan["device"], serialOf(1));
    EXPECT_EQ(plan["action"], "upgrade");
    EXPECT_EQ(plan["stages"], Json::array({"firmware", "reconnect", "flash"}));
}

// --- Station mode: counts and a failing node list -----------------------------------------------

TEST_F(StationTool, WatchStopsAfterCountDevicesAndCountsTowardsTheTarget) {
    const Json attached = Json::array({kolvo(5, serialOf(0), {{"count", 3}, {"plugInIntervalMs", 200}})});
    const auto result = runScenario(Json{{"devices", attached}}, {"watch", "--count", "2", "--target", "2"}, {},
                                    std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    const auto lines = linesOf(result.out);
    ASSERT_GE(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], serialOf(0) + ": Succeeded");
    EXPECT_EQ(lines[1], serialOf(1) + ": Succeeded");
    EXPECT_EQ(lines.back(), "2 of a target of 2 devices upgraded");
    EXPECT_EQ(result.err, "quorvane: the target of 2 upgraded devices is reached\n");
    EXPECT_EQ(simulatedDevices().at(serialOf(2))["restarts"], 0);
}

// The node list fails twice after the devices were upgraded (they take about 20 of its calls, an
// idle station 20 a second): the station says so, keeps what it did, and upgrades none of them
// again. A fourth device, plugged in later, ends the run.
TEST_F(StationTool, WatchKeepsWhatItDidWhenTheNodeListFailsForAMoment) {
    const Json scenario{
        {"devices",
         Json::array({kolvo(5, serialOf(0), {{"count", 3}}),
                      kolvo(6, serialOf(3),
                            {{"timing", {{"model", "instant"}, {"rebootDelayMs", 20}, {"plugInDelayMs", 6000}}}})})},
        {"failOperations", Json::array({{{"operation", "getNodes"},
                                         {"code", "0x80004005"},
                                         {"message", "bus reset"},
                                         {"times", 2},
                                         {"afterCalls", 60}}})}};
    const auto report = folder / "report.jsonl";
    const auto result =
        runScenario(scenario, {"watch", "--count", "4", "--report", report.string()}, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "quorvane: cannot read the network's node list: bus reset\n");
    std::multiset<std::string> upgraded;
    for (const Json& record : reportRecords()) {
        upgraded.insert(record["device"].get<std::string>());
        EXPECT_EQ(record["result"], "Succeeded") << record.dump();
    }
    EXPECT_EQ(upgraded, (std::multiset<std::string>{serialOf(0), serialOf(1), serialOf(2), serialOf(3)}));
    for (const auto& [serial, restarts] : restartsBySerial(simulatedDeviceList())) {
        EXPECT_EQ(restarts, std::vector<int>{2}) << serial;
    }
}

// --- Texts from devices -------------------------------------------------------------------------

// A serial number holding a terminal's control sequence reaches no terminal as one.
TEST_F(StationTool, ControlSequencesInDeviceTextsAreShownNotObeyed) {
    const std::string hostile = "\x1b[2J\x1b]0;pwned\x07"
                                "A1";
    const Json attached = Json::array({kolvo(7, hostile)});
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"}, {"upgrade", "--all"}}) {
        const auto result = run(attached, arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find('\x07'), std::string::npos) << result.out;
        EXPECT_THAT(result.out, HasSubstr("A1"));
    }
}

// --- Messages -----------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string errContains;
};

class Refusals : public StationTool, public testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhatIsWrongAndTouchNoDevice) {
    std::filesystem::create_directories(folder / "a-folder");
    auto arguments = GetParam().arguments;
    // "@name": that path in the test's folder.
    const auto inFolder = [this](const std::string& text) {
        return text.rfind('@', 0) == 0 ? (folder / text.substr(1)).make_preferred().string() : text;
    };
    for (auto& argument : arguments) {
        argument = inFolder(argument);
    }
    const auto result = run(Json::array({kolvo(5, serialOf(0))}), arguments);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr(inFolder(GetParam().errContains)));
    // A usage error ends the run before the device network library is even loaded.
    if (std::filesystem::exists(folder / "devices.json")) {
        EXPECT_EQ(simulatedDevices().at(serialOf(0))["restarts"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusals,
    testing::Values(
        Refusal{"JobsZero",
                {"upgrade", "--all", "--jobs", "0"},
                2,
                "--jobs: expects a whole number of at least 1, not \"0\""},
        Refusal{"JobsHuge", {"watch", "--jobs", "1e999"}, 2, "expects a whole number of at least 1, not \"1e999\""},
        Refusal{"CountWord", {"watch", "--count", "many"}, 2, "--count: expects a whole number"},
        // An option at the end without its value.
        Refusal{"CountMissing",
                {"watch", "--count"},
                2,
                "--count: expects a whole number of at least 1 after it, and none was given"},
        Refusal{"TimeoutMissing",
                {"upgrade", "--all", "--bootloader-timeout"},
                2,
                "--bootloader-timeout: expects a number of seconds above 0 (a decimal from 0.001 to a day, 86400) "
                "after it"},
        Refusal{"ReportMissing", {"upgrade", "--all", "--report"}, 2, "--report: expects a file after it"},
        Refusal{
            "TimeoutZero", {"upgrade", "--all", "--reconnect-timeout", "0"}, 2, "expects a number of seconds above 0"},
        // Read as 0 s and as 16 s they would say other limits than the operator meant.
        Refusal{"TimeoutBelowAMillisecond",
                {"upgrade", "--all", "--reconnect-timeout", "1e-4"},
                2,
                "--reconnect-timeout: expects a number of seconds above 0 (a decimal from 0.001 to a day, 86400), not "
                "\"1e-4\""},
        Refusal{"TimeoutInHexadecimal",
                {"upgrade", "--all", "--bootloader-timeout", "0x10"},
                2,
                "expects a number of seconds above 0 (a decimal from 0.001 to a day, 86400), not \"0x10\""},
        Refusal{"WordsNotExpected",
                {"upgrade", "--all", "--jobs", "3", "4", "5"},
                2,
                "The following arguments were not expected: 4 5\n"},
        Refusal{"EmptyReport", {"upgrade", "--all", "--report", ""}, 2, "--report: must not be empty"},
        Refusal{"EmptySerial", {"upgrade", "--serial", ""}, 2, "--serial: must not be empty"},
        Refusal{"ReportIsAFolder", {"upgrade", "--all", "--report", "@a-folder"}, 1, "@a-folder"},
        Refusal{"ReportInAMissingFolder",
                {"upgrade", "--all", "--report", "@missing/report.jsonl"},
                1,
                "@missing/report.jsonl"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(StationTool, AMissingLibraryIsNamedWithTheLoadersReason) {
    const auto alone = folder / "alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(thisProgramFolder() / programFileName("quorvane"), alone / programFileName("quorvane"));
    std::filesystem::copy_file(thisProgramFolder() / libraryFileName("QuorvaneDeviceUpdate"),
                               alone / libraryFileName("QuorvaneDeviceUpdate"));
    ChildRun child;
    child.program = alone / programFileName("quorvane");
    child.arguments = {"list"};
    child.folder = folder.path();
    auto result = runChild(child);
    result.err = withoutCarriageReturns(result.err);
    EXPECT_EQ(result.exitStatus, 1);
    // The file the loader looked for, and its reason, follow the library's name.
    const std::string said = "quorvane: Cannot load the library QuorvaneDeviceNetwork (";
    EXPECT_THAT(result.err, testing::StartsWith(said));
    EXPECT_THAT(result.err.substr(std::min(said.size(), result.err.size())), HasSubstr("QuorvaneDeviceNetwork"));
    EXPECT_THAT(result.err, testing::EndsWith(")\n"));
}

// --- The report ---------------------------------------------------------------------------------

// Records of several stations can be told apart: each names its station and its run.
TEST_F(StationTool, EveryRecordNamesTheStationGivenAndItsRun) {
    const auto report = folder / "report.jsonl";
    for (int run = 0; run < 2; ++run) {
        const auto result = StationTool::run(Json::array({kolvo(6, serialOf(0))}),
                                             {"upgrade", "--all", "--station", "line 3", "--report", report.string()});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
    }
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const Json& record : records) {
        EXPECT_EQ(record["station"], "line 3");
        EXPECT_TRUE(std::regex_match(record["run"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << record["run"];
    }
    EXPECT_NE(records[0]["run"], records[1]["run"]);
}

#if !defined(_WIN32)

// The disk fills up after the first record: the upgrades end in order, what could not be written
// is said with the file and the system's reason, and the run fails.
TEST_F(StationTool, AReportThatCannotBeWrittenEndsTheRunInOrder) {
    const auto report = folder / "report.jsonl";
    const auto scenarioFile = folder / "scenario.json";
    std::ofstream(scenarioFile)
        << Json{{"devices", devices(3, [](int i) { return kolvo(5 + i, serialOf(i)); })}}.dump();
    ChildRun child;
    child.program = thisProgramFolder() / programFileName("quorvane");
    child.arguments = {"upgrade", "--all", "--jobs", "1", "--report", report.string()};
    child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()}};
    child.folder = folder.path();
    // Files may grow to about one record; a write beyond fails with EFBIG instead of a signal.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 1500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = runChild(child);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr(report.string()));
    EXPECT_THAT(result.err, HasSubstr("File too large"));
    EXPECT_THAT(result.err, HasSubstr("quorvane: not in the report: "));
    // Every device was upgraded all the same, and what is in the report still verifies.
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(result.out, HasSubstr(serialOf(i) + ": Succeeded\n"));
    }
    EXPECT_THAT(Quorvane::Station::verifyReport(report).faults, testing::IsEmpty());
}

// Thread stacks mapped in the process: anonymous mappings of the default stack size.
std::size_t threadStacks(long processId) {
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    std::ifstream maps("/proc/" + std::to_string(processId) + "/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) == 2 && end - begin == stack.rlim_cur) {
            ++count;
        }
    }
    return count;
}

// A shift of many devices keeps no stacks of finished upgrades: only the running ones, and the
// few the C library keeps for reuse.
TEST_F(StationTool, WatchKeepsNoThreadsOfFinishedUpgrades) {
    const Json attached = Json::array({kolvo(5, serialOf(0), {{"count", 24}, {"plugInIntervalMs", 20}})});
    const auto report = folder / "report.jsonl";
    std::optional<std::size_t> stacks;
    const auto result = run(attached, {"watch", "--report", report.string()}, [&](long processId) {
        if (!stacks && linesOf(contents(report)).size() == 24) {
            // The next look joins what ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            stacks = threadStacks(processId);
            kill(static_cast<pid_t>(processId), SIGINT);
        }
    });
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_TRUE(stacks.has_value());
    EXPECT_LE(*stacks, 8u);
}

struct StopCase {
    const char* name;
    int signal;
    int exitStatus;
};

class Stops : public StationTool, public testing::WithParamInterface<StopCase> {};

// Stopped while the first of three devices upgrades (one at a time): that one finishes and is
// recorded, the others are not started, and the run ends with the signal's status.
TEST_P(Stops, FinishTheRunningUpgradeAndStartNoOther) {
    const Json slow = devices(3, [](int i) {
        return kolvo(5, serialOf(i), {{"timing", {{"model", "usbFullSpeed"}}}});
    });
    const auto report = folder / "report.jsonl";
    bool sent = false;
    const auto result =
        run(slow, {"upgrade", "--all", "--jobs", "1", "--report", report.string()}, [&](long processId) {
            if (!sent && contents(folder / "child.out").find(": firmware") != std::string::npos) {
                kill(static_cast<pid_t>(processId), GetParam().signal);
                sent = true;
            }
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.out << result.err;
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "Succeeded");
    EXPECT_THAT(result.err, HasSubstr("stopped before 2 of 3 devices were started"));
    const auto restarts = restartsBySerial(simulatedDeviceList());
    EXPECT_EQ(restarts.at(records[0]["device"].get<std::string>()), std::vector<int>{2});
    int untouched = 0;
    for (const auto& [serial, counts] : restarts) {
        untouched += counts == std::vector<int>{0} ? 1 : 0;
    }
    EXPECT_EQ(untouched, 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stops,
                         testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"Terminate", SIGTERM, 143}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

#endif

} // namespace
