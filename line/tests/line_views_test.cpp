// The views on both engines over three stations' reports of a known shift: a unit's history
// across stations, yields by the first-attempt rule (whole, grouped, in a window), the failure
// Pareto, and the stations with their heartbeats; the service's API gives the same documents.
#include <quorvane/line/line_push.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>

#include <gtest/gtest.h>

namespace Quorvane::Line::Testing {
namespace {

using Json = nlohmann::json;

struct Attempt {
    const char* station;
    const char* serial;
    const char* started;
    const char* code; // nullptr: succeeded
};

// KV-1 fails at A and passes at B; KV-2 passes at A; KV-3 fails twice at C (the second time in the
// next hour); KV-4 passes at B in the next hour.
const Attempt Shift[] = {
    {"station-a", "KV-1", "2027-01-04T10:00:00.000Z", "flash-write-failed"},
    {"station-a", "KV-2", "2027-01-04T10:01:00.000Z", nullptr},
    {"station-c", "KV-3", "2027-01-04T10:02:00.000Z", "bootloader-timeout"},
    {"station-b", "KV-1", "2027-01-04T10:05:00.000Z", nullptr},
    {"station-c", "KV-3", "2027-01-04T11:03:00.000Z", "flash-write-failed"},
    {"station-b", "KV-4", "2027-01-04T11:10:00.000Z", nullptr},
};

class LineViewsTest : public ::testing::TestWithParam<Engine> {
  protected:
    LineViewsTest() : test_(GetParam()), database_(openDatabase(test_.url())), store_(*database_) {
        for (const char* station : {"station-a", "station-b", "station-c"}) {
            store_.enrol(station, std::string(64, 'a'));
            const auto file = test_.folder() / (std::string(station) + ".jsonl");
            {
                Station::UpgradeReport report(file);
                for (const Attempt& attempt : Shift) {
                    if (std::string(attempt.station) != station) {
                        continue;
                    }
                    Json record = stationRecord(station, 0, attempt.serial);
                    record["started"] = attempt.started;
                    record["result"] = attempt.code ? "Failed" : "Succeeded";
                    record["failure"] =
                        attempt.code ? Json{{"code", attempt.code}, {"stage", "flash"}, {"reason", "r"}} : Json();
                    record["after"] = attempt.code ? Json() : Json{{"firmwareVersion", "2.0"}};
                    report.append(record);
                }
            }
            const auto records = readReportRecords(file);
            EXPECT_EQ(store_.ingest({station, chainOf(records), records}).outcome, IngestOutcome::Stored);
        }
    }

    TestDatabase test_;
    std::unique_ptr<Database> database_;
    LineStore store_;
};

TEST_P(LineViewsTest, HistoryIsEveryAttemptOnTheLineInTimeOrder) {
    const Json history = historyView(*database_, "KV-1");
    ASSERT_EQ(history["attempts"].size(), 2u);
    EXPECT_EQ(history["attempts"][0]["station"], "station-a");
    EXPECT_EQ(history["attempts"][0]["result"], "Failed");
    EXPECT_EQ(history["attempts"][0]["failure"], (Json{{"code", "flash-write-failed"}, {"stage", "flash"}}));
    EXPECT_EQ(history["attempts"][0]["firmwareAfter"], nullptr);
    EXPECT_EQ(history["attempts"][1]["station"], "station-b");
    EXPECT_EQ(history["attempts"][1]["result"], "Succeeded");
    EXPECT_EQ(history["attempts"][1]["firmwareBefore"], "1.0");
    EXPECT_EQ(history["attempts"][1]["firmwareAfter"], "2.0");
    EXPECT_EQ(history["attempts"][1]["seconds"], 1.5);
    EXPECT_EQ(historyView(*database_, "KV-9")["attempts"], Json::array());
    EXPECT_EQ(historyText(historyView(*database_, "KV-9")), "No attempt on the line for KV-9\n");
}

TEST_P(LineViewsTest, YieldCountsEachUnitOnceByItsFirstAndLastAttempt) {
    const Json line = yieldView(*database_, YieldGrouping::None, {});
    EXPECT_EQ(line["units"], 4);
    EXPECT_EQ(line["firstPassYield"], 0.5);
    EXPECT_EQ(line["finalYield"], 0.75);
    EXPECT_EQ(line["attemptsPerUnit"], 1.5);

    const Json byStation = yieldView(*database_, YieldGrouping::Station, {});
    EXPECT_EQ(byStation["groups"], (Json{{{"group", "station-a"},
                                          {"units", 2},
                                          {"firstPassYield", 0.5},
                                          {"finalYield", 1.0},
                                          {"attemptsPerUnit", 1.5}},
                                         {{"group", "station-b"},
                                          {"units", 1},
                                          {"firstPassYield", 1.0},
                                          {"finalYield", 1.0},
                                          {"attemptsPerUnit", 1.0}},
                                         {{"group", "station-c"},
                                          {"units", 1},
                                          {"firstPassYield", 0.0},
                                          {"finalYield", 0.0},
                                          {"attemptsPerUnit", 2.0}}}));
    const Json byHour = yieldView(*database_, YieldGrouping::Hour, {});
    ASSERT_EQ(byHour["groups"].size(), 2u);
    EXPECT_EQ(byHour["groups"][0]["group"], "2027-01-04T10");
    EXPECT_EQ(byHour["groups"][0]["units"], 3);
    EXPECT_EQ(byHour["groups"][1]["units"], 1);
    const Json byCode = yieldView(*database_, YieldGrouping::Code, {});
    EXPECT_EQ(byCode["groups"][0]["group"], "bootloader-timeout");
    EXPECT_EQ(byCode["groups"][2]["group"], "none");
    EXPECT_EQ(byCode["groups"][2]["units"], 2);

    // From 11:00 on only KV-4 had its first attempt; KV-3's second attempt then does not make it a
    // unit of the window.
    const Json later = yieldView(*database_, YieldGrouping::None, {"2027-01-04T11:00:00.000Z", std::nullopt});
    EXPECT_EQ(later["units"], 1);
    EXPECT_EQ(later["firstPassYield"], 1.0);
    // Before 10:03: KV-1's pass at B came later, so its last attempt there is its failure.
    const Json early = yieldView(*database_, YieldGrouping::None, {std::nullopt, "2027-01-04T10:03:00.000Z"});
    EXPECT_EQ(early["units"], 3);
    EXPECT_DOUBLE_EQ(early["finalYield"].get<double>(), 1.0 / 3.0);
    EXPECT_EQ(yieldText(line), "      units  first pass  final  attempts/unit\n"
                               "line  4      50.0%       75.0%  1.50\n");
}

TEST_P(LineViewsTest, ParetoRanksTheFailureCodesWithTheirShare) {
    const Json pareto = paretoView(*database_, {});
    EXPECT_EQ(pareto["failures"], 3);
    ASSERT_EQ(pareto["codes"].size(), 2u);
    EXPECT_EQ(pareto["codes"][0]["code"], "flash-write-failed");
    EXPECT_EQ(pareto["codes"][0]["count"], 2);
    EXPECT_DOUBLE_EQ(pareto["codes"][0]["share"].get<double>(), 2.0 / 3.0);
    EXPECT_EQ(pareto["codes"][1]["code"], "bootloader-timeout");
    EXPECT_EQ(paretoView(*database_, {"2027-01-04T11:00:00.000Z", std::nullopt})["failures"], 1);
    EXPECT_EQ(paretoText(pareto), "failure code        count  share\n"
                                  "flash-write-failed  2      66.7%\n"
                                  "bootloader-timeout  1      33.3%\n");
}

TEST_P(LineViewsTest, StationsTellTheirRecordsAndWhetherTheyRun) {
    store_.heartbeat("station-b");
    const Json stations = stationsView(*database_)["stations"];
    ASSERT_EQ(stations.size(), 3u);
    EXPECT_EQ(stations[0]["station"], "station-a");
    EXPECT_EQ(stations[0]["records"], 2);
    EXPECT_EQ(stations[0]["running"], false);
    EXPECT_FALSE(stations[0]["lastUpload"].is_null());
    EXPECT_EQ(stations[1]["running"], true);
    EXPECT_EQ(stations[2]["records"], 2);
}

// The API gives the documents the views make.
TEST_P(LineViewsTest, ServiceGivesTheSameDocuments) {
    ServiceOptions options;
    options.database = test_.url();
    options.listen = {"127.0.0.1", 0, {}};
    options.threads = 1;
    LineService service(options);
    LineClient client(service.url());
    const auto get = [&](const std::string& target) {
        const LineAnswer answer = client.get(target);
        EXPECT_EQ(answer.status, 200) << target;
        return Json::parse(answer.body);
    };
    EXPECT_EQ(get("/api/v1/history?serial=KV-1"), historyView(*database_, "KV-1"));
    EXPECT_EQ(get("/api/v1/yield?by=station"), yieldView(*database_, YieldGrouping::Station, {}));
    EXPECT_EQ(get("/api/v1/yield?since=2027-01-04T11%3A00%3A00.000Z"),
              yieldView(*database_, YieldGrouping::None, {"2027-01-04T11:00:00.000Z", std::nullopt}));
    EXPECT_EQ(get("/api/v1/pareto"), paretoView(*database_, {}));
    EXPECT_EQ(get("/api/v1/stations"), stationsView(*database_));
    EXPECT_EQ(client.get("/api/v1/yield?by=weekday").status, 400);
    // The page and its files, under a policy that allows nothing but them.
    for (const char* file : {"/", "/page.css", "/page.js"}) {
        const LineAnswer page = client.get(file);
        EXPECT_EQ(page.status, 200) << file;
        EXPECT_EQ(page.policy, "default-src 'self'") << file;
    }
    EXPECT_EQ(client.get("/").contentType, "text/html; charset=utf-8");
    EXPECT_EQ(client.get("/page.js").body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(client.get("/api/v1/nothing").status, 404);
}

INSTANTIATE_TEST_SUITE_P(Line, LineViewsTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
