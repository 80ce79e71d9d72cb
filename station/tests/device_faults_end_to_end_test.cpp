// The built station tool against devices that stop answering and devices that come back from
// their restart as others: every run ends within its limits, and only the device given the
// firmware gets the flash image.
#include <quorvane/station/tests/station_tool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#endif

using namespace Quorvane;
using namespace Quorvane::Station::Testing;
using testing::HasSubstr;

namespace StationDeviceFaultsEndToEnd {

// A device whose identity tasks never answer: it is read by the station's survey only.
Json silentDevice(const std::string& serial) {
    return kolvo(5, serial,
                 {{"faults", {{"silentTasks", {"SerialNumberTaskId", "HardwareInfoTaskId", "SoftwareInfoTaskId"}}}}});
}

// The limit of one call to a device (UpgradeTimings::answerLimit) and what a run of the built
// program may take beyond it: proof that it ends, no measure of its time.
constexpr auto AnswerLimit = std::chrono::seconds(10);
constexpr auto Slack = std::chrono::seconds(15);

// `list` and `upgrade` go on past a device that never answers: it is listed, and failed and
// recorded as not answering; the other device is upgraded.
TEST_F(StationTool, ASilentDeviceHoldsUpNeitherTheListNorTheUpgrade) {
    const Json attached = Json::array({silentDevice(serialOf(0)), kolvo(5, serialOf(1))});
    const auto listed = run(attached, {"list"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_LT(listed.elapsed, AnswerLimit + Slack);
    EXPECT_THAT(listed.out, HasSubstr("did not answer within 10 s"));
    EXPECT_THAT(listed.out, HasSubstr(serialOf(1)));

    const auto upgraded = run(attached, {"upgrade", "--all", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(upgraded.exitStatus, 1) << upgraded.out << upgraded.err;
    EXPECT_LT(upgraded.elapsed, AnswerLimit + Slack);
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 2u) << upgraded.out << upgraded.err;
    for (const Json& record : records) {
        if (record["device"] == serialOf(1)) {
            EXPECT_EQ(record["result"], "Succeeded");
        } else {
            EXPECT_EQ(record["result"], "Failed");
            EXPECT_EQ(record["failure"]["code"], "device-not-answering");
            EXPECT_EQ(record["failure"]["stage"], "identify");
        }
    }
    EXPECT_THAT(upgraded.out, HasSubstr("Failed: The device at node 1 did not answer within 10 s"));
}

// A device whose serial number never answers after its new firmware fails in its reconnect stage
// within the reconnect limit; the other device (done before the silent one restarts: a search that
// meets a node not answering first waits on it) is upgraded, and the run ends in order.
TEST_F(StationTool, ADeviceSilentAfterItsFirmwareFailsWithinTheReconnectLimit) {
    const Json attached = Json::array({kolvo(5, serialOf(0),
                                             {{"faults", {{"silentProperties", true}, {"silentAfterRestarts", 2}}},
                                              {"timing", {{"model", "usbFullSpeed"}}}}),
                                       kolvo(6, serialOf(1))});
    const auto result =
        run(attached, {"upgrade", "--all", "--reconnect-timeout", "3", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_LT(result.elapsed, std::chrono::seconds(3) + Slack);
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const Json& record : records) {
        if (record["device"] == serialOf(1)) {
            EXPECT_EQ(record["result"], "Succeeded");
        } else {
            EXPECT_EQ(record["failure"]["code"], "device-not-answering") << record.dump();
            EXPECT_EQ(record["failure"]["stage"], "reconnect");
        }
    }
    EXPECT_THAT(result.out, HasSubstr("SERIAL"));
}

#if !defined(_WIN32)
// The first SIGTERM while a device does not answer: the running upgrades end within their
// limits and are recorded, the summary follows, and the run ends with SIGTERM's status.
TEST_F(StationTool, ASignalWhileADeviceDoesNotAnswerEndsTheRunInOrder) {
    const Json attached = Json::array({kolvo(5, serialOf(0),
                                             {{"faults", {{"silentProperties", true}, {"silentAfterRestarts", 2}}},
                                              {"timing", {{"model", "usbFullSpeed"}}}}),
                                       kolvo(6, serialOf(1))});
    bool sent = false;
    const auto result =
        run(attached, {"upgrade", "--all", "--reconnect-timeout", "3", "--report", (folder / "report.jsonl").string()},
            [&](long processId) {
                if (!sent && contents(folder / "child.out").find(serialOf(0) + ": reconnect") != std::string::npos) {
                    kill(static_cast<pid_t>(processId), SIGTERM);
                    sent = true;
                }
            });
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exitStatus, 143) << result.out << result.err;
    EXPECT_LT(result.elapsed, std::chrono::seconds(3) + Slack);
    EXPECT_EQ(reportRecords().size(), 2u);
    EXPECT_THAT(result.out, HasSubstr("did not answer"));
    EXPECT_THAT(result.out, HasSubstr("SERIAL"));
}
#endif

// --- Who comes back after the restart ------------------------------------------------------------

struct ReturnCase {
    const char* name;
    Json faults;
};

class ComesBackAsAnother : public StationTool, public testing::WithParamInterface<ReturnCase> {};

// A device that comes back as another model or on its old firmware gets no flash image and is no
// success: wrong-device-returned, status 1.
TEST_P(ComesBackAsAnother, IsWrittenNothingAndFails) {
    const Json attached = Json::array({kolvo(5, serialOf(0), {{"faults", GetParam().faults}})});
    const auto result = run(attached, {"upgrade", "--all", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "Failed");
    EXPECT_EQ(records[0]["failure"]["code"], "wrong-device-returned");
    const auto simulated = simulatedDevices();
    ASSERT_EQ(simulated.count(serialOf(0)), 1u);
    const auto flash = readFile(folder / simulated.at(serialOf(0))["flashFile"].get<std::string>());
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(Returns, ComesBackAsAnother,
                         testing::Values(ReturnCase{"AnotherModel", {{"hardwareNameAfterFirmware", "OtherApp"}}},
                                         ReturnCase{"ItsOldFirmware", {{"keepsOldFirmware", true}}}),
                         [](const testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

} // namespace StationDeviceFaultsEndToEnd

namespace StationDeviceFaultsEndToEnd {

// --- Only success is called success --------------------------------------------------------------

// A device whose last record says it failed at its flash write, attached again on its new
// firmware, is resumed at its flash write (Recovered), not left alone as already current; once
// that succeeded, the next run leaves it alone.
TEST_F(StationTool, ADeviceThatFailedAtItsFlashIsResumedNotLeftAlone) {
    const auto report = (folder / "report.jsonl").string();
    const auto first = run(Json::array({kolvo(5, serialOf(0), {{"faults", {{"refuseWriteAt", 2}}}})}),
                           {"upgrade", "--all", "--report", report});
    ASSERT_EQ(first.exitStatus, 1) << first.out << first.err;
    // The same device at the next run, on the firmware the first installed (the stand-in starts
    // each run afresh).
    const Json current =
        Json::array({kolvo(7, serialOf(0), {{"firmwareName", "KolvoNova"}, {"firmwareVersion", "3.0.0"}})});
    const auto second = run(current, {"upgrade", "--all", "--report", report});
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
    auto records = reportRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["failure"]["stage"], "flash");
    EXPECT_EQ(records[1]["result"], "Recovered");
    ASSERT_EQ(records[1]["stages"].size(), 2u);
    EXPECT_EQ(records[1]["stages"][1]["stage"], "flash");
    const auto simulated = simulatedDevices();
    const auto flash = readFile(folder / simulated.at(serialOf(0))["flashFile"].get<std::string>());
    EXPECT_FALSE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xFF; }));

    const auto third = run(current, {"upgrade", "--all", "--report", report});
    EXPECT_EQ(third.exitStatus, 0) << third.out << third.err;
    records = reportRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["result"], "AlreadyCurrent");
}

// --- The report taken away -----------------------------------------------------------------------

#if !defined(_WIN32)
struct ReportFate {
    const char* name;
    bool replaced; // by an empty file of the same name, else deleted
};

class ReportTakenAway : public StationTool, public testing::WithParamInterface<ReportFate> {};

// The report deleted or replaced during `watch` after its first record: no record goes into the
// file the station still holds; the station says so, names the devices not recorded and ends 1.
TEST_P(ReportTakenAway, EndsTheRecordsAndSaysSo) {
    const auto report = folder / "report.jsonl";
    const Json attached = devices(3, [](int i) {
        return kolvo(5, serialOf(i),
                     {{"timing", {{"model", "instant"}, {"rebootDelayMs", 20}, {"plugInDelayMs", 700 * i}}}});
    });
    bool takenAway = false;
    const auto result = run(attached, {"watch", "--count", "3", "--report", report.string()}, [&](long) {
        if (!takenAway && linesOf(contents(report)).size() == 1) {
            std::filesystem::remove(report);
            if (GetParam().replaced) {
                std::ofstream{report};
            }
            takenAway = true;
        }
    });
    ASSERT_TRUE(takenAway);
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("is no longer the file this station holds"));
    EXPECT_THAT(result.err, HasSubstr("not in the report: "));
    EXPECT_THAT(result.err, HasSubstr(serialOf(2)));
    EXPECT_EQ(std::filesystem::exists(report), GetParam().replaced);
    if (GetParam().replaced) {
        EXPECT_EQ(contents(report), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Fates, ReportTakenAway,
                         testing::Values(ReportFate{"Deleted", false}, ReportFate{"Replaced", true}),
                         [](const testing::TestParamInfo<ReportFate>& info) { return info.param.name; });

// SIGHUP (the terminal or the SSH session closed) ends the run as SIGTERM does: the running
// upgrade finishes and is recorded. SIGPIPE (the output's reader gone) ends nothing.
TEST_F(StationTool, AHangUpFinishesTheRunningUpgradeAndAClosedOutputEndsNothing) {
    const Json slow = devices(2, [](int i) {
        return kolvo(5, serialOf(i), {{"timing", {{"model", "usbFullSpeed"}}}});
    });
    const auto report = folder / "report.jsonl";
    bool sent = false;
    const auto hungUp =
        run(slow, {"upgrade", "--all", "--jobs", "1", "--report", report.string()}, [&](long processId) {
            if (!sent && contents(folder / "child.out").find(": firmware") != std::string::npos) {
                kill(static_cast<pid_t>(processId), SIGHUP);
                sent = true;
            }
        });
    ASSERT_TRUE(sent);
    EXPECT_EQ(hungUp.exitStatus, 143) << hungUp.out << hungUp.err;
    ASSERT_EQ(reportRecords().size(), 1u);
    EXPECT_EQ(reportRecords()[0]["result"], "Succeeded");

    // The station's output into a pipe whose reader goes after the first byte.
    std::filesystem::remove(report);
    const auto scenarioFile = folder / "scenario.json";
    std::ofstream(scenarioFile) << Json{{"devices", devices(3, [](int i) { return kolvo(5, serialOf(i)); })}}.dump();
    ChildRun child;
    child.program = "/bin/sh";
    child.arguments = {"-c", "\"$0\" upgrade --all --report \"$1\" | head -c 1 >/dev/null",
                       (thisProgramFolder() / programFileName("quorvane")).string(), report.string()};
    child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()}};
    child.folder = folder.path();
    const auto piped = runChild(child);
    EXPECT_FALSE(piped.timedOut);
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 3u) << piped.err;
    for (const Json& record : records) {
        EXPECT_EQ(record["result"], "Succeeded");
    }
}
#endif

// --- Station mode with a slow device --------------------------------------------------------------

class WatchWithASlowDevice : public StationTool, public testing::WithParamInterface<int> {};

// Nine devices plugged in one after another, one of which, plugged in while the first ones
// upgrade, tells its identity slowly: each is upgraded once (two restarts), whatever the others'
// upgrades do meanwhile. Repeated: the interleavings differ from run to run.
TEST_P(WatchWithASlowDevice, UpgradesEachDeviceOnce) {
    constexpr int SlowOne = 4;
    const Json attached = devices(9, [](int i) {
        Json timing = {{"model", "usbFullSpeed"}, {"plugInDelayMs", 150 * i}};
        if (i == SlowOne) {
            timing["identityExchangeLatencyUs"] = 150000;
        }
        return kolvo(5 + i % 3, serialOf(i), {{"timing", timing}});
    });
    const auto result = run(attached, {"watch", "--count", "9", "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    std::map<std::string, int> records;
    for (const Json& record : reportRecords()) {
        ++records[record["device"].get<std::string>()];
        EXPECT_EQ(record["result"], "Succeeded") << record.dump();
    }
    const auto simulated = simulatedDeviceList();
    ASSERT_EQ(simulated.size(), 9u);
    for (const Json& device : simulated) {
        const auto serial = device["serialNumber"].get<std::string>();
        EXPECT_EQ(device["restarts"], 2) << serial << "\n" << result.out;
        EXPECT_EQ(records[serial], 1) << serial << "\n" << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Repeated, WatchWithASlowDevice, testing::Range(0, 20));

} // namespace StationDeviceFaultsEndToEnd
