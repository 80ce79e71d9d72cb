// The record store on both engines: the schema and its migrations, the checks of an upload, each
// refusal storing nothing, idempotent storage, and the re-verification of what is held.
#include <quorvane/line/line_store.h>
#include <quorvane/line/schema.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>

#include <gtest/gtest.h>

#include <functional>

namespace Quorvane::Line::Testing {
namespace {

using Json = nlohmann::json;

std::int64_t recordCount(Database& database) {
    Statement& count = database.statement("SELECT COUNT(*) FROM records");
    count.step();
    const std::int64_t found = count.integer(0);
    database.settle();
    return found;
}

class LineStoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    LineStoreTest() : test_(GetParam()), database_(openDatabase(test_.url())), store_(*database_) {
        store_.enrol("station-a", std::string(64, 'a'));
    }

    Upload uploadOf(const std::vector<Json>& records, std::size_t from = 0, std::size_t count = SIZE_MAX) {
        Upload upload{"station-a", chainOf(records), {}};
        for (std::size_t i = from; i < records.size() && i < from + count; ++i) {
            upload.records.push_back(records[i]);
        }
        return upload;
    }

    TestDatabase test_;
    std::unique_ptr<Database> database_;
    LineStore store_;
};

TEST_P(LineStoreTest, SchemaIsMigratedOnceAndANewerOneIsRefused) {
    EXPECT_EQ(schemaVersionOf(*database_), latestSchemaVersion());
    migrate(*database_); // again: nothing to do
    EXPECT_EQ(schemaVersionOf(*database_), latestSchemaVersion());
    inTransaction(*database_,
                  [&] { execute(*database_, "INSERT INTO schema_version (version) VALUES ($1)", std::int64_t{99}); });
    try {
        migrate(*database_);
        FAIL() << "a newer schema was taken";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The database is at schema version 99; this quorvane knows up to version " +
                      std::to_string(latestSchemaVersion()) + ": use a newer one");
    }
}

TEST_P(LineStoreTest, StoresAChainOnceHoweverOftenItIsSent) {
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 10);
    IngestResult first = store_.ingest(uploadOf(records, 0, 6));
    ASSERT_EQ(first.outcome, IngestOutcome::Stored) << first.reason;
    EXPECT_EQ(first.stored, 6u);
    EXPECT_EQ(first.head.sequence, 6u);
    EXPECT_EQ(first.head.digest, records[5]["digest"]);
    // A retry after a lost answer, overlapping what is held: only the new records count.
    IngestResult again = store_.ingest(uploadOf(records, 3, 7));
    ASSERT_EQ(again.outcome, IngestOutcome::Stored) << again.reason;
    EXPECT_EQ(again.stored, 4u);
    EXPECT_EQ(again.duplicates, 3u);
    IngestResult whole = store_.ingest(uploadOf(records));
    EXPECT_EQ(whole.stored, 0u);
    EXPECT_EQ(whole.duplicates, 10u);
    EXPECT_EQ(recordCount(*database_), 10);
    EXPECT_EQ(store_.head(chainOf(records)).sequence, 10u);
}

TEST_P(LineStoreTest, KeepsEachReportOfAStationAsAChainOfItsOwn) {
    const auto first = writeReport(test_.folder() / "monday.jsonl", "station-a", 3);
    const auto second = writeReport(test_.folder() / "tuesday.jsonl", "station-a", 4, 100);
    ASSERT_EQ(store_.ingest(uploadOf(first)).outcome, IngestOutcome::Stored);
    ASSERT_EQ(store_.ingest(uploadOf(second)).outcome, IngestOutcome::Stored);
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 2u);
    for (const ChainCheck& check : checks) {
        EXPECT_TRUE(check.faults.empty()) << check.faults.front();
        EXPECT_EQ(check.records, check.chain == chainOf(first) ? 3u : 4u);
    }
}

// An upload changed on its way, each with the refusal it must get. The change is made to an
// upload of records 4 to 6 of a chain whose records 1 to 3 are held.
struct Refusal {
    const char* name;
    std::function<void(Upload&, const std::vector<Json>&)> change;
    IngestOutcome outcome;
    const char* reason;
};

class RefusedUpload : public ::testing::TestWithParam<std::tuple<Engine, Refusal>> {};

TEST_P(RefusedUpload, StoresNothingOfIt) {
    const auto& [engine, refusal] = GetParam();
    TestDatabase test(engine);
    auto database = openDatabase(test.url());
    LineStore store(*database);
    store.enrol("station-a", std::string(64, 'a'));
    store.enrol("station-b", std::string(64, 'b'));
    const auto records = writeReport(test.folder() / "report.jsonl", "station-a", 8);
    Upload held{"station-a", chainOf(records), {records.begin(), records.begin() + 3}};
    ASSERT_EQ(store.ingest(held).outcome, IngestOutcome::Stored);

    Upload upload{"station-a", chainOf(records), {records.begin() + 3, records.begin() + 6}};
    refusal.change(upload, records);
    const IngestResult result = store.ingest(upload);
    EXPECT_EQ(result.outcome, refusal.outcome);
    EXPECT_EQ(result.reason, refusal.reason);
    EXPECT_EQ(result.stored, 0u);
    EXPECT_EQ(recordCount(*database), 3);
    EXPECT_EQ(store.head(chainOf(records)).sequence, 3u);
}

Json resealed(Json record) {
    record["digest"] = Station::recordDigest(record);
    return record;
}

const Refusal Refusals[] = {
    {"RecordsOfAnotherName", [](Upload& upload, const auto&) { upload.station = "station-x"; },
     IngestOutcome::BadRecord,
     "record 1 of the upload (sequence 4) is the record of station \"station-a\", not of "
     "\"station-x\""},
    {"EnrolledStationSendingAnothersRecords", [](Upload& upload, const auto&) { upload.station = "station-b"; },
     IngestOutcome::BadRecord,
     "record 1 of the upload (sequence 4) is the record of station \"station-a\", not of "
     "\"station-b\""},
    {"LastRecordTampered", [](Upload& upload, const auto&) { upload.records[2]["result"] = "Succeeded"; },
     IngestOutcome::BadRecord,
     "record 3 of the upload (sequence 6) was changed after it was written (its digest does "
     "not match)"},
    {"NoRecordAtAll",
     [](Upload& upload, const auto&) {
         upload.records[1] = Json{{"device", "SERIAL-1"}};
     },
     IngestOutcome::BadRecord, "record 2 of the upload is no record of format quorvane-station-report/1"},
    {"RecordLeftOut", [](Upload& upload, const auto&) { upload.records.erase(upload.records.begin()); },
     IngestOutcome::OutOfChain, "record 1 of the upload (sequence 5) does not follow the chain's head (sequence 3)"},
    {"RecordsSwapped", [](Upload& upload, const auto&) { std::swap(upload.records[1], upload.records[2]); },
     IngestOutcome::OutOfChain, "record 2 of the upload (sequence 6) does not follow the chain's head (sequence 4)"},
    {"RecordEditedAndSealedAgain",
     [](Upload& upload, const auto&) {
         upload.records[1]["device"] = "SERIAL-OTHER";
         upload.records[1] = resealed(upload.records[1]);
     },
     IngestOutcome::OutOfChain, "record 3 of the upload (sequence 6) does not follow the chain's head (sequence 5)"},
    {"HeldRecordReplacedByAnother",
     [](Upload& upload, const std::vector<Json>& records) {
         Json other = records[2];
         other["device"] = "SERIAL-OTHER";
         upload.records.insert(upload.records.begin(), resealed(other));
     },
     IngestOutcome::OutOfChain, "record 1 of the upload (sequence 3) differs from the record the line holds there"},
    {"ChainNamedAfterAnotherRecord", [](Upload& upload, const auto&) { upload.chain = std::string(64, 'c'); },
     IngestOutcome::OutOfChain, "record 1 of the upload (sequence 4) does not follow the chain's head (sequence 0)"},
};

std::string refusalName(const ::testing::TestParamInfo<std::tuple<Engine, Refusal>>& info) {
    return std::string(std::get<0>(info.param) == Engine::Sqlite ? "Sqlite" : "Postgres") + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Line, RefusedUpload,
                         ::testing::Combine(::testing::Values(Engine::Sqlite, Engine::Postgres),
                                            ::testing::ValuesIn(Refusals)),
                         refusalName);

TEST_P(LineStoreTest, UnknownStationIsRefused) {
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-z", 2);
    Upload upload{"station-z", chainOf(records), records};
    const IngestResult result = store_.ingest(upload);
    EXPECT_EQ(result.outcome, IngestOutcome::UnknownStation);
    EXPECT_EQ(result.reason, "The station \"station-z\" is not enrolled at this line");
    EXPECT_EQ(recordCount(*database_), 0);
}

// Texts from devices and operators reach the database as values only, and come back as they were.
TEST_P(LineStoreTest, SqlAndMarkupInNamesAreStoredLiterally) {
    const std::string station = "line'); DROP TABLE records; --<b>";
    const std::string serial = "KV-0042\"'; DELETE FROM stations; <script>alert(1)</script>";
    ASSERT_EQ(store_.enrol(station, std::string(64, 'd')), EnrolOutcome::Enrolled);
    const auto path = test_.folder() / "report.jsonl";
    {
        Station::UpgradeReport report(path);
        report.append(stationRecord(station, 1, serial));
    }
    const auto records = readReportRecords(path);
    const IngestResult result = store_.ingest({station, chainOf(records), records});
    ASSERT_EQ(result.outcome, IngestOutcome::Stored) << result.reason;
    Statement& read = query(*database_, "SELECT station, device FROM records WHERE device = $1", serial);
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), station);
    EXPECT_EQ(read.text(1), serial);
    database_->settle();
    EXPECT_EQ(store_.publicKeyOf(station), std::string(64, 'd'));
    EXPECT_EQ(store_.publicKeyOf("station-a"), std::string(64, 'a'));
}

TEST_P(LineStoreTest, EnrollingAgainNeverReplacesAKey) {
    EXPECT_EQ(store_.enrol("station-a", std::string(64, 'a')), EnrolOutcome::AlreadyEnrolled);
    EXPECT_EQ(store_.enrol("station-a", std::string(64, 'e')), EnrolOutcome::OtherKey);
    EXPECT_EQ(store_.publicKeyOf("station-a"), std::string(64, 'a'));
    EXPECT_EQ(store_.publicKeyOf("station-q"), std::nullopt);
}

// What verify finds when the database itself was changed behind the service's back.
TEST_P(LineStoreTest, VerifyFindsRecordsChangedOrRemovedInTheDatabase) {
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 5);
    ASSERT_EQ(store_.ingest(uploadOf(records)).outcome, IngestOutcome::Stored);
    ASSERT_EQ(store_.verify().at(0).faults, std::vector<std::string>{});
    Json edited = records[1];
    edited["device"] = "SERIAL-OTHER";
    inTransaction(*database_, [&] {
        execute(*database_, "UPDATE records SET body = $1 WHERE sequence = $2", Station::jsonLine(edited),
                std::int64_t{2});
        execute(*database_, "DELETE FROM records WHERE sequence = $1", std::int64_t{4});
    });
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(
        checks[0].faults,
        (std::vector<std::string>{"sequence 2: the record was changed after it was stored (its digest does not match)",
                                  "sequence 5: a record is missing before it (expected sequence 4)",
                                  "sequence 5: it does not follow the record before it"}));
}

INSTANTIATE_TEST_SUITE_P(Line, LineStoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

TEST(DatabaseUrl, NamesNoPassword) {
    EXPECT_EQ(describeDatabase("postgresql://line:secret@db.example/line"), "postgresql://line:…@db.example/line");
    EXPECT_EQ(describeDatabase("host=db password=secret dbname=line"), "host=db password=… dbname=line");
    EXPECT_EQ(describeDatabase("sqlite:line.db"), "sqlite:line.db");
}

TEST(DatabaseUrl, OfNeitherEngineIsRefused) {
    try {
        openDatabase("mysql:line");
        FAIL();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), "The database \"mysql:line\" is neither sqlite:PATH nor a PostgreSQL "
                                             "connection string (postgresql://… or host=… dbname=…)");
    }
}

} // namespace
} // namespace Quorvane::Line::Testing
