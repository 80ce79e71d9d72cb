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
        options.listen = {"127.0.0.1", port_};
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
    EXPECT_EQ(offline.err, "quorvane: cannot send records to the line at " + lineUrl() + ": Cannot reach the line at " +
                               lineUrl() + ": Connection refused (they wait in the report and go when it is back)\n");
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

INSTANTIATE_TEST_SUITE_P(Line, StationPush, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
