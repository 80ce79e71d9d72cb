// Stations pushing to the line as they upgrade, on both engines: the built program on simulated
// devices with --line, each record arriving once as the local report holds it; a line that is
// down told once while the upgrades go on, and caught up with afterwards.
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>
#include <quorvane/station/tests/station_tool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <thread>

namespace Quorvane::Line::Testing {
namespace {

using Json = nlohmann::json;
using ::Quorvane::Testing::ChildResult;
using Station::Testing::kolvo;
using Station::Testing::serialOf;

class StationPush : public Station::Testing::StationTool, public ::testing::WithParamInterface<Engine> {
  protected:
    StationPush() : test_(GetParam()), database_(openDatabase(test_.url())), store_(*database_) {
        const StationKey key = StationKey::generate("bench-1");
        key.write(keyFile_);
        store_.enrol("bench-1", key.publicKey().key);
    }

    void startService() {
        ServiceOptions options;
        options.database = test_.url();
        options.listen = {"127.0.0.1", port_, {}};
        options.threads = 2;
        service_ = std::make_unique<LineService>(options);
        const std::string url = service_->url();
        port_ = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    }

    std::string lineUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> upgradeWithLine() const {
        return {"upgrade",        "--all",   "--json", "--report", (folder / "report.jsonl").string(),
                "--station",      "bench-1", "--line", lineUrl(),  "--station-key",
                keyFile_.string()};
    }

    // The records the line holds, in chain order, as sealed.
    std::vector<Json> lineRecords() {
        std::vector<Json> records;
        Statement& rows = database_->statement("SELECT body FROM records ORDER BY chain, sequence");
        while (rows.step()) {
            records.push_back(Json::parse(rows.text(0)));
        }
        database_->settle();
        return records;
    }

    static std::size_t eventsOf(const std::string& out, const std::string& kind) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = out.find("\"event\":\"" + kind + "\"", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    }

    TestDatabase test_;
    std::unique_ptr<Database> database_;
    LineStore store_;
    std::filesystem::path keyFile_ = folder / "bench-1.key";
    unsigned port_ = 0;
    std::unique_ptr<LineService> service_;
};

TEST_P(StationPush, EveryRecordReachesTheLineOnceAsTheReportHoldsIt) {
    startService();
    const auto devices = Station::Testing::devices(4, [](int i) { return kolvo(5 + i % 3, serialOf(i)); });
    const ChildResult first = run(devices, upgradeWithLine());
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(eventsOf(first.out, "line-error"), 0u);
    // A second shift on the same report: its records follow the first's in the same chain.
    const ChildResult second = run(devices, upgradeWithLine());
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(lineRecords(), reportRecords());
    EXPECT_EQ(lineRecords().size(), 8u);
    // The runs told the line that the station ran.
    EXPECT_FALSE(stationsView(*database_)["stations"][0]["lastHeartbeat"].is_null());
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].faults.empty());
}

TEST_P(StationPush, LineThatIsDownIsToldOnceAndCaughtUpWith) {
    startService();
    service_->close(); // the port is known, and nothing listens there now
    const auto devices = Station::Testing::devices(3, [](int i) { return kolvo(6, serialOf(i)); });
    const ChildResult offline = run(devices, upgradeWithLine());
    EXPECT_EQ(offline.exitStatus, 0) << offline.err;
    EXPECT_EQ(eventsOf(offline.out, "line-error"), 1u) << offline.out;
    EXPECT_EQ(eventsOf(offline.out, "result"), 3u);
    // The outbox and the rules each say it once, from threads of their own.
    auto told = Station::Testing::linesOf(offline.err);
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{
                        "quorvane: cannot ask the line at " + lineUrl() +
                            " for the units' history: Cannot reach the "
                            "line at " +
                            lineUrl() +
                            ": Connection refused (this station's report judges them until it "
                            "answers)",
                        "quorvane: cannot send records to the line at " + lineUrl() + ": Cannot reach the line at " +
                            lineUrl() + ": Connection refused (they wait in the report and go when it is back)"}))
        << offline.err;
    EXPECT_EQ(lineRecords().size(), 0u);

    // Back: the next run sends what the report kept before its own records.
    startService();
    const ChildResult online = run(devices, upgradeWithLine());
    EXPECT_EQ(online.exitStatus, 0) << online.err;
    EXPECT_EQ(lineRecords(), reportRecords());
    EXPECT_EQ(lineRecords().size(), 6u);
}

TEST_P(StationPush, KeyOfAnotherStationOrNoReportIsRefusedBeforeAnyDevice) {
    auto arguments = upgradeWithLine();
    arguments[6] = "bench-2"; // --station
    const auto devices = Station::Testing::devices(1, [](int i) { return kolvo(7, serialOf(i)); });
    const ChildResult other = run(devices, arguments);
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.err, "quorvane: The station key " + keyFile_.string() +
                             " is the key of station \"bench-1\"; this station's records name it \"bench-2\" "
                             "(--station)\n");
    const ChildResult noReport =
        run(devices, {"upgrade", "--all", "--line", lineUrl(), "--station-key", keyFile_.string()});
    EXPECT_EQ(noReport.exitStatus, 2);
    EXPECT_EQ(noReport.err,
              "quorvane: --line needs --station-key FILE and --report FILE (the report is the station's outbox)\n");
    // Refused before the run: not even the report was opened.
    EXPECT_FALSE(std::filesystem::exists(folder / "report.jsonl"));
}

// The --json result events of a run's output, by device.
std::map<std::string, Json> resultsOf(const std::string& out) {
    std::map<std::string, Json> results;
    for (const auto& line : Station::Testing::linesOf(out)) {
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "result") {
            results[event["device"].get<std::string>()] = event;
        }
    }
    return results;
}

TEST_P(StationPush, UnitThatFailedMaxAttemptsTimesOnTheLineGoesToReworkUntouched) {
    startService();
    // KV 0 fails at every attempt; KV 1 passes at every one.
    const auto devices = Station::Testing::devices(2, [](int i) {
        return i == 0 ? kolvo(7, serialOf(i), {{"faults", {{"failAtFirmwareChunk", 2}}}}) : kolvo(7, serialOf(i));
    });
    auto arguments = upgradeWithLine();
    arguments.insert(arguments.end(), {"--max-attempts", "2"});
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ChildResult run = this->run(devices, arguments);
        EXPECT_EQ(run.exitStatus, 1) << run.err;
        EXPECT_EQ(resultsOf(run.out).at(serialOf(0))["code"], "firmware-interrupted") << run.out;
        // The outbox has sent the run's records before the next run asks.
    }
    const ChildResult third = run(devices, arguments);
    EXPECT_EQ(third.exitStatus, 1) << third.err;
    EXPECT_EQ(third.err, "");
    const auto results = resultsOf(third.out);
    const Json& refused = results.at(serialOf(0));
    EXPECT_EQ(refused["result"], "Failed");
    EXPECT_EQ(refused["code"], "attempt-limit");
    EXPECT_NE(refused["reason"].get<std::string>().find("already failed 2 times on the line (the last at bench-1, "),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused["stage"], "done");
    // Never touched: it still runs its old firmware in its application.
    const Json untouched = simulatedDevices().at(serialOf(0));
    EXPECT_EQ(untouched["mode"], "application") << untouched;
    EXPECT_EQ(untouched["restarts"], 0) << untouched;
    EXPECT_FALSE(untouched["exchanges"].contains("EnterBootloaderTaskId")) << untouched;
    EXPECT_EQ(results.at(serialOf(1))["result"], "Succeeded");
    // Its record says why, and the line holds it as the report does.
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 6u);
    const Json& last = records[4]["device"] == serialOf(0) ? records[4] : records[5];
    EXPECT_EQ(last["failure"]["code"], "attempt-limit");
    EXPECT_EQ(last["failure"]["stage"], "identify");
    EXPECT_TRUE(last["after"].is_null());
    EXPECT_EQ(lineRecords(), records);
    EXPECT_EQ(historyView(*database_, serialOf(0))["attempts"].size(), 3u);
}

TEST_P(StationPush, UnitThatPassedBeforeAndComesBackOnTheOldFirmwareIsUpgradedAndSaysWhereAndWhen) {
    startService();
    const auto devices = Station::Testing::devices(2, [](int i) { return kolvo(6, serialOf(i)); });
    const ChildResult first = run(devices, upgradeWithLine());
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_TRUE(resultsOf(first.out).at(serialOf(0))["upgradedBefore"].is_null());
    const auto firstRecords = reportRecords();
    ASSERT_EQ(firstRecords.size(), 2u);

    // The same units come back on their old firmware (a fresh stand-in) to a station printing lines.
    auto arguments = upgradeWithLine();
    std::erase(arguments, std::string("--json"));
    const ChildResult again = run(devices, arguments);
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 2; i < 4; ++i) {
        const Json& earlier = firstRecords[records[i]["device"] == firstRecords[0]["device"] ? 0 : 1];
        EXPECT_EQ(records[i]["result"], "Succeeded");
        EXPECT_EQ(records[i]["upgradedBefore"],
                  (Json{{"station", "bench-1"}, {"run", earlier["run"]}, {"started", earlier["started"]}}));
        const std::string line = records[i]["device"].get<std::string>() + ": Succeeded (upgraded before at bench-1, " +
                                 earlier["started"].get<std::string>() + ")";
        EXPECT_NE(again.out.find(line + "\n"), std::string::npos) << again.out;
    }
    EXPECT_EQ(lineRecords(), records);
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].faults.empty());
}

TEST_P(StationPush, LineOutOfReachLeavesTheRulesToTheStationsOwnReportAndSaysSo) {
    startService();
    const auto devices = Station::Testing::devices(3, [](int i) {
        return i == 0 ? kolvo(7, serialOf(i), {{"faults", {{"failAtFirmwareChunk", 2}}}}) : kolvo(7, serialOf(i));
    });
    auto arguments = upgradeWithLine();
    arguments.insert(arguments.end(), {"--max-attempts", "1"});
    const ChildResult online = run(devices, arguments);
    EXPECT_EQ(online.exitStatus, 1) << online.err;
    service_->close();
    const ChildResult offline = run(devices, arguments);
    EXPECT_EQ(offline.exitStatus, 1) << offline.err;
    const auto results = resultsOf(offline.out);
    EXPECT_EQ(results.at(serialOf(0))["code"], "attempt-limit");
    EXPECT_EQ(results.at(serialOf(1))["upgradedBefore"]["station"], "bench-1");
    EXPECT_EQ(results.at(serialOf(2))["upgradedBefore"]["station"], "bench-1");
    const std::string told = "quorvane: cannot ask the line at " + lineUrl() +
                             " for the units' history: Cannot reach the line at " + lineUrl() +
                             ": Connection refused (this station's report judges them until it answers)\n";
    EXPECT_NE(offline.err.find(told), std::string::npos) << offline.err;
    // Told once for the run, however many devices asked.
    EXPECT_EQ(offline.err.find(told), offline.err.rfind(told)) << offline.err;
}

TEST_P(StationPush, StationKilledBetweenAppendingAndSendingCatchesUpOnItsNextRun) {
    startService();
    service_->close(); // what the station appends now waits in its report
    const auto devices = Station::Testing::devices(4, [](int i) {
        return kolvo(6, serialOf(i), {{"timing", {{"model", "usbFullSpeed"}}}});
    });
    auto arguments = upgradeWithLine();
    arguments.insert(arguments.end(), {"--jobs", "1"});
    const auto report = folder / "report.jsonl";
    const ChildResult killed = run(devices, arguments, [&](long processId) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Station::Testing::linesOf(Station::Testing::contents(report)).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(static_cast<pid_t>(processId), SIGKILL);
    });
    EXPECT_NE(killed.exitStatus, 0);
    const auto appended = reportRecords();
    ASSERT_GE(appended.size(), 1u);
    ASSERT_LT(appended.size(), 4u) << "the station ended before it was killed";
    EXPECT_EQ(lineRecords().size(), 0u);

    // Its next run, with the line back, sends what the killed run appended before its own records.
    startService();
    const ChildResult next = run(devices, upgradeWithLine());
    ASSERT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(reportRecords().size(), appended.size() + 4);
    EXPECT_EQ(lineRecords(), reportRecords());
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].faults.empty());
}

TEST_P(StationPush, MaxAttemptsWithoutTheLineIsAUsageError) {
    const auto devices = Station::Testing::devices(1, [](int i) { return kolvo(7, serialOf(i)); });
    const ChildResult run = this->run(devices, {"upgrade", "--all", "--max-attempts", "2"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "quorvane: --max-attempts needs --line URL (the line counts the attempts)\n");
}

INSTANTIATE_TEST_SUITE_P(Line, StationPush, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
