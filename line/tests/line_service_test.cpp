// The service over HTTP on both engines, as stations reach it: signed uploads pushed from
// reports, each refusal with its status and nothing stored, bodies too large, and pushes repeated.
#include <quorvane/line/line_push.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Quorvane::Line::Testing {
namespace {

using Json = nlohmann::json;

class LineServiceTest : public ::testing::TestWithParam<Engine> {
  protected:
    LineServiceTest()
        : test_(GetParam()), database_(openDatabase(test_.url())), store_(*database_),
          key_(StationKey::generate("station-a")) {
        store_.enrol("station-a", key_.publicKey().key);
        ServiceOptions options;
        options.database = test_.url();
        options.listen = {"127.0.0.1", 0, {}};
        options.threads = 2;
        service_ = std::make_unique<LineService>(options);
        client_ = std::make_unique<LineClient>(service_->url());
    }

    std::int64_t recordCount() {
        Statement& count = database_->statement("SELECT COUNT(*) FROM records");
        count.step();
        const std::int64_t found = count.integer(0);
        database_->settle();
        return found;
    }

    // Posts records [from, from + count) signed with `key`.
    LineAnswer post(const StationKey& key, const std::vector<Json>& records, std::size_t from, std::size_t count) {
        const std::string body = uploadBody(key.station(), chainOf(records), records, from, count);
        return client_->post(RecordsPath, body, key.sign(body));
    }

    TestDatabase test_;
    std::unique_ptr<Database> database_;
    LineStore store_;
    StationKey key_;
    std::unique_ptr<LineService> service_;
    std::unique_ptr<LineClient> client_;
};

TEST_P(LineServiceTest, PushSendsWhatTheLineLacksAndNothingTwice) {
    const auto path = test_.folder() / "report.jsonl";
    auto records = writeReport(path, "station-a", 600); // more than two batches
    PushResult first = pushRecords(*client_, key_, records);
    EXPECT_EQ(first.sent, 600u);
    EXPECT_EQ(first.head.sequence, 600u);
    EXPECT_EQ(first.head.digest, records.back()["digest"]);
    // A push again sends nothing; the report grown by a later run sends its new records only.
    EXPECT_EQ(pushRecords(*client_, key_, records).sent, 0u);
    records = writeReport(path, "station-a", 5, 600);
    PushResult later = pushRecords(*client_, key_, records);
    EXPECT_EQ(later.sent, 5u);
    EXPECT_EQ(later.duplicates, 0u);
    EXPECT_EQ(recordCount(), 605);
    // An upload sent twice (its answer lost) is stored once.
    const LineAnswer twice = post(key_, records, 590, 15);
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(Json::parse(twice.body)["duplicates"], 15);
    EXPECT_EQ(recordCount(), 605);
    const auto checks = store_.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks[0].faults.empty());
    EXPECT_EQ(checks[0].head, records.back()["digest"]);
}

// Each refusal: its status, its reason, and nothing stored.
TEST_P(LineServiceTest, RefusedUploadsStoreNothing) {
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 6);
    ASSERT_EQ(post(key_, records, 0, 2).status, 200);

    const StationKey stranger = StationKey::generate("station-x");
    const auto strangers = writeReport(test_.folder() / "stranger.jsonl", "station-x", 2);
    const LineAnswer unknown = post(stranger, strangers, 0, 2);
    EXPECT_EQ(unknown.status, 403);
    EXPECT_EQ(Json::parse(unknown.body)["error"], "The station \"station-x\" is not enrolled at this line");

    const StationKey forger = StationKey::generate("station-a"); // the right name, another key
    const LineAnswer forged = post(forger, records, 2, 2);
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(Json::parse(forged.body)["error"], "The upload is not signed with the key enrolled for \"station-a\"");
    const std::string body = uploadBody("station-a", chainOf(records), records, 2, 2);
    EXPECT_EQ(client_->post(RecordsPath, body, "").status, 401);
    EXPECT_EQ(client_->post(RecordsPath, body + " ", key_.sign(body)).status, 401);

    auto tampered = records;
    tampered[3]["after"]["firmwareVersion"] = "9.9";
    const LineAnswer changed = post(key_, tampered, 2, 2);
    EXPECT_EQ(changed.status, 422);
    EXPECT_EQ(Json::parse(changed.body)["error"],
              "record 2 of the upload (sequence 4) was changed after it was written (its digest does not match)");

    const LineAnswer ahead = post(key_, records, 3, 2);
    EXPECT_EQ(ahead.status, 409);
    EXPECT_EQ(Json::parse(ahead.body)["head"], (Json{{"sequence", 2}, {"digest", records[1]["digest"]}}));

    EXPECT_EQ(client_->post(RecordsPath, "{\"records\": 1}", key_.sign("{\"records\": 1}")).status, 400);
    EXPECT_EQ(recordCount(), 2);
}

// What the service answers to `request` sent as it is on a connection of its own.
std::string sendAsItIs(const LineService& service, const std::string& request) {
    const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) {
        return "no socket";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t count; (count = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(socket);
    return answer;
}

// A body larger than an upload may be is refused as soon as its header says so, whatever follows.
TEST_P(LineServiceTest, HundredMegabyteBodyIsRefusedUnread) {
    const std::string answer =
        sendAsItIs(*service_, "POST /api/v1/records HTTP/1.1\r\nHost: line\r\nContent-Type: application/json\r\n"
                              "Content-Length: 104857600\r\n\r\n{\"station\": \"station-a\", \"records\": [");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_EQ(recordCount(), 0);
}

// The page and the views are read only under an address or localhost: a page of another site that
// made its own name point here (DNS rebinding) reads nothing.
TEST_P(LineServiceTest, ReadsOnlyUnderTheNamesItServes) {
    std::string port = service_->url().substr(service_->url().rfind(':') + 1);
    port.pop_back(); // the URL ends in "/"
    const auto get = [&](const std::string& host) {
        return sendAsItIs(*service_, "GET /api/v1/stations HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    };
    EXPECT_TRUE(get("Host: 127.0.0.1:" + port + "\r\n").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(get("Host: localhost:" + port + "\r\n").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(get("Host: evil.example:" + port + "\r\n").starts_with("HTTP/1.1 421 "));
    EXPECT_TRUE(get("").starts_with("HTTP/1.1 400 "));
}

TEST_P(LineServiceTest, ServiceThatIsDownIsSaidSo) {
    const std::string url = service_->url();
    service_->close();
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 1);
    LineClient client(url, std::chrono::seconds(2));
    EXPECT_THROW(pushRecords(client, key_, records), LineUnreachable);
}

INSTANTIATE_TEST_SUITE_P(Line, LineServiceTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
