// The line under faults: two service instances on one database taking one station's uploads at
// once, a database that stops and starts again while a station's outbox sends, and a thousand
// connections at once; every record arrives once and every chain verifies.
#include <quorvane/line/line_outbox.h>
#include <quorvane/line/line_push.h>
#include <quorvane/line/line_service.h>
#include <quorvane/line/line_store.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace Quorvane::Line::Testing {
namespace {

using Json = nlohmann::json;

class LineFaults : public ::testing::TestWithParam<Engine> {
  protected:
    LineFaults()
        : test_(GetParam()), database_(openDatabase(test_.url())), store_(*database_),
          key_(StationKey::generate("station-a")) {
        store_.enrol("station-a", key_.publicKey().key);
        key_.write(test_.folder() / "station-a.key");
    }

    std::unique_ptr<LineService> startService(unsigned port = 0) {
        ServiceOptions options;
        options.database = test_.url();
        options.listen = {"127.0.0.1", port, {}};
        options.threads = 2;
        return std::make_unique<LineService>(options);
    }

    std::int64_t recordCount() {
        Statement& count = database_->statement("SELECT COUNT(*) FROM records");
        count.step();
        const std::int64_t found = count.integer(0);
        database_->settle();
        return found;
    }

    void expectIntactChains(std::size_t chains) {
        const auto checks = store_.verify();
        EXPECT_EQ(checks.size(), chains);
        for (const auto& check : checks) {
            EXPECT_EQ(check.faults, std::vector<std::string>{});
        }
    }

    TestDatabase test_;
    std::unique_ptr<Database> database_;
    LineStore store_;
    StationKey key_;
};

// The same report pushed through two instances at once, batch against batch.
TEST_P(LineFaults, TwoInstancesTakingOneStationsUploadsAtOnceStoreEachRecordOnce) {
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 1200);
    const auto first = startService();
    const auto second = startService();
    std::vector<std::string> failures(4);
    std::vector<std::thread> pushers;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        pushers.emplace_back([&, i] {
            try {
                LineClient client((i % 2 == 0 ? first : second)->url());
                // A pusher that lost a race is refused (409) and pushes again from the new head.
                for (int attempt = 0; attempt < 20; ++attempt) {
                    try {
                        if (pushRecords(client, key_, records).head.sequence == records.size()) {
                            return;
                        }
                    } catch (const LineRefused& refused) {
                        if (refused.status() != 409) {
                            throw;
                        }
                    }
                }
                failures[i] = "never reached the head";
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
        });
    }
    for (auto& pusher : pushers) {
        pusher.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>(4));
    EXPECT_EQ(recordCount(), 1200);
    expectIntactChains(1);
}

// A thousand peers connect at once and send nothing: the service closes what it cannot hold and
// still takes a station's upload.
TEST_P(LineFaults, ThousandConnectionsAtOnceLeaveTheServiceTakingUploads) {
    const auto service = startService();
    const std::string url = service->url();
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    std::vector<int> sockets;
    for (int i = 0; i < 1000; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(socket, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            sockets.push_back(socket);
        } else {
            ::close(socket);
        }
    }
    EXPECT_GT(sockets.size(), 500u);
    const auto records = writeReport(test_.folder() / "report.jsonl", "station-a", 10);
    LineClient client(url, std::chrono::seconds(20));
    EXPECT_EQ(pushRecords(client, key_, records).sent, 10u);
    for (const int socket : sockets) {
        ::close(socket);
    }
    EXPECT_EQ(recordCount(), 10);
}

// The outbox follows the report while the database goes away for a while: the service answers
// 503, the outbox tells it once, keeps the records in the report and sends them when it is back.
// The database server of its own (an embedded database does not stop on its own).
class LineServerFaults : public LineFaults {};

TEST_P(LineServerFaults, DatabaseThatStopsAndStartsAgainLosesNoRecord) {
    const auto service = startService();
    const auto report = test_.folder() / "report.jsonl";
    std::mutex mutex;
    std::vector<std::string> told;
    OutboxTelling telling;
    telling.failed = [&](const std::string& reason) {
        const std::lock_guard lock(mutex);
        told.push_back(reason.find("(status 503)") != std::string::npos ? "failed: 503" : "failed: " + reason);
    };
    telling.restored = [&] {
        const std::lock_guard lock(mutex);
        told.push_back("restored");
    };
    LineOutbox outbox(service->url(), StationKey::read(test_.folder() / "station-a.key"), report, telling,
                      std::chrono::milliseconds(20));
    const auto waitFor = [&](std::uint64_t delivered) {
        for (int i = 0; i < 1500 && outbox.delivered() < delivered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return outbox.delivered();
    };
    writeReport(report, "station-a", 3);
    EXPECT_EQ(waitFor(3), 3u);
    PostgresServer::instance().restart([&] {
        writeReport(report, "station-a", 3, 3);
        // The outbox finds the service without its database before the database is back.
        for (int i = 0; i < 1500; ++i) {
            const std::lock_guard lock(mutex);
            if (!told.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    writeReport(report, "station-a", 2, 6);
    EXPECT_EQ(waitFor(8), 8u);
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(told, (std::vector<std::string>{"failed: 503", "restored"}));
    }
    // The test's own connection went with the server: made again.
    database_ = openDatabase(test_.url());
    LineStore again(*database_);
    EXPECT_EQ(recordCount(), 8);
    const auto checks = again.verify();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Line, LineFaults, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Line, LineServerFaults, ::testing::Values(Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
