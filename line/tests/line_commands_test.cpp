// The line's commands of the built program, on both engines: a station's key made and enrolled,
// the service started, a report pushed (twice), the line verified, the service stopped.
#include <quorvane/line/line_push.h>
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <thread>

namespace Quorvane::Line::Testing {
namespace {

namespace T = ::Quorvane::Testing;

std::string textOf(const std::filesystem::path& file) {
    const auto bytes = T::readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

class LineCommandsTest : public ::testing::TestWithParam<Engine> {
  protected:
    LineCommandsTest() : test_(GetParam()) {}

    T::ChildResult quorvane(std::vector<std::string> arguments, const std::string& folderName = "run") {
        const auto folder = test_.folder() / folderName;
        std::filesystem::create_directories(folder);
        T::ChildRun run;
        run.program = T::thisProgramFolder() / T::programFileName("quorvane");
        run.arguments = std::move(arguments);
        run.folder = folder;
        run.timeout = std::chrono::seconds(60);
        return T::runChild(run);
    }

    // `line serve` in the background until the test ends it; its URL once it listens. With
    // `fileSizeLimit`, the service's files may grow to that many bytes (a full disk); a write
    // beyond fails instead of raising a signal.
    std::string serve(std::optional<rlim_t> fileSizeLimit = std::nullopt) {
        const auto folder = test_.folder() / ("serve-" + std::to_string(++serves_));
        std::filesystem::create_directories(folder);
        serverEnded_.store(false);
        serverProcess_.store(0);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        const auto previousHandler = fileSizeLimit ? std::signal(SIGXFSZ, SIG_IGN) : SIG_DFL;
        if (fileSizeLimit) {
            rlimit small = previous;
            small.rlim_cur = *fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        server_ = std::thread([this, folder] {
            T::ChildRun run;
            run.program = T::thisProgramFolder() / T::programFileName("quorvane");
            run.arguments = {"line", "serve", "--database", test_.url(), "--listen", "127.0.0.1:0", "--threads", "2"};
            run.folder = folder;
            run.timeout = std::chrono::seconds(120);
            run.whileRunning = [this](long processId) { serverProcess_.store(processId); };
            served_ = T::runChild(run);
            serverEnded_.store(true);
        });
        // The child has its limit once it runs; this process gets its own back.
        while (serverProcess_.load() == 0 && !serverEnded_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fileSizeLimit) {
            setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        }
        const std::string said = "Serving the line at ";
        for (int i = 0; i < 600 && !serverEnded_.load(); ++i) {
            const std::string out = textOf(folder / "child.out");
            if (const auto at = out.find(said); at != std::string::npos && out.find('\n', at) != std::string::npos) {
                const auto start = at + said.size();
                return out.substr(start, out.find(' ', start) - start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // Ends the service at once, as a crash or a power cut would.
    void killService() {
        ::kill(static_cast<pid_t>(serverProcess_.load()), SIGKILL);
        server_.join();
    }

    // A station's key, enrolled.
    std::string enrolledKey() {
        const auto key = (test_.folder() / "bench-1.key").string();
        EXPECT_EQ(quorvane({"line", "keygen", "--station", "bench-1", "--key", key}).exitStatus, 0);
        EXPECT_EQ(quorvane({"line", "enrol", "bench-1", key + ".pub", "--database", test_.url()}).exitStatus, 0);
        return key;
    }

    T::ChildResult stopService() {
        ::kill(static_cast<pid_t>(serverProcess_.load()), SIGTERM);
        server_.join();
        return served_;
    }

    ~LineCommandsTest() override {
        if (server_.joinable()) {
            ::kill(static_cast<pid_t>(serverProcess_.load()), SIGKILL);
            server_.join();
        }
    }

    TestDatabase test_;
    std::thread server_;
    std::atomic<long> serverProcess_{0};
    std::atomic<bool> serverEnded_{false};
    T::ChildResult served_;
    int serves_ = 0;
};

TEST_P(LineCommandsTest, KeyEnrolServePushAndVerify) {
    const auto key = (test_.folder() / "bench-1.key").string();
    const T::ChildResult made = quorvane({"line", "keygen", "--station", "bench-1", "--key", key});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(made.out, "Wrote the station key " + key + " (keep it on this station) and its public key " + key +
                            ".pub (enrol it at the line: quorvane line enrol bench-1 " + key + ".pub)\n");
    const T::ChildResult again = quorvane({"line", "keygen", "--station", "bench-1", "--key", key});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "quorvane: Cannot create the station key " + key +
                             ": File exists (an existing key is never overwritten)\n");

    const T::ChildResult otherName = quorvane({"line", "enrol", "bench-2", key + ".pub", "--database", test_.url()});
    EXPECT_EQ(otherName.exitStatus, 1);
    EXPECT_EQ(otherName.err, "quorvane: The public key " + key +
                                 ".pub is the key of station \"bench-1\", not of "
                                 "\"bench-2\"\n");
    const T::ChildResult enrolled = quorvane({"line", "enrol", "bench-1", key + ".pub", "--database", test_.url()});
    ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.err;
    EXPECT_EQ(enrolled.out, "Enrolled the station bench-1\n");

    const std::string url = serve();
    ASSERT_FALSE(url.empty()) << served_.err;
    const auto report = test_.folder() / "report.jsonl";
    const auto records = writeReport(report, "bench-1", 7);
    const std::vector<std::string> push = {"line",   "push", "--report",      report.string(),
                                           "--line", url,    "--station-key", key};
    const T::ChildResult pushed = quorvane(push);
    ASSERT_EQ(pushed.exitStatus, 0) << pushed.err;
    EXPECT_EQ(pushed.out, "The line holds the report " + report.string() + " up to sequence 7 (7 records sent now)\n");
    const T::ChildResult repeated = quorvane(push);
    EXPECT_EQ(repeated.out,
              "The line holds the report " + report.string() + " up to sequence 7 (0 records sent now)\n");

    const T::ChildResult verified = quorvane({"line", "verify", "--database", test_.url()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    EXPECT_EQ(verified.out, "bench-1 chain " + records.front()["digest"].get<std::string>().substr(0, 16) +
                                ": 7 records, head " + records.back()["digest"].get<std::string>() +
                                ", intact\n1 chain, every one intact\n");

    const T::ChildResult ended = stopService();
    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
    EXPECT_TRUE(ended.out.ends_with("The line service ended\n")) << ended.out;
    // The key's secret is in no output of any command.
    const std::string secret = nlohmann::json::parse(textOf(key))["secret"];
    for (const auto* result : {&made, &again, &enrolled, &pushed, &verified, &ended}) {
        EXPECT_EQ((result->out + result->err).find(secret), std::string::npos);
    }
}

TEST_P(LineCommandsTest, PushToALineThatIsDownFailsWithTheReason) {
    const auto key = (test_.folder() / "bench-1.key").string();
    ASSERT_EQ(quorvane({"line", "keygen", "--station", "bench-1", "--key", key}).exitStatus, 0);
    const auto report = test_.folder() / "report.jsonl";
    writeReport(report, "bench-1", 1);
    const T::ChildResult pushed =
        quorvane({"line", "push", "--report", report.string(), "--line", "http://127.0.0.1:1", "--station-key", key});
    EXPECT_EQ(pushed.exitStatus, 1);
    EXPECT_EQ(pushed.err, "quorvane: Cannot reach the line at http://127.0.0.1:1: Connection refused\n");
}

// Killed in the middle of the uploads: what a batch stored is whole, and a push after the restart
// brings the rest; every record is there once and the chain verifies.
TEST_P(LineCommandsTest, ServiceKilledDuringUploadsLosesNothingAndStoresNothingTwice) {
    const auto key = enrolledKey();
    const auto report = test_.folder() / "report.jsonl";
    const auto records = writeReport(report, "bench-1", 3000);
    std::string url = serve();
    ASSERT_FALSE(url.empty());
    const StationKey station = StationKey::read(key);
    std::thread pusher([&] {
        try {
            LineClient client(url);
            pushRecords(client, station, records);
        } catch (const std::exception&) {
            // the service went away under it
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    killService();
    pusher.join();
    url = serve();
    ASSERT_FALSE(url.empty());
    const T::ChildResult pushed =
        quorvane({"line", "push", "--report", report.string(), "--line", url, "--station-key", key});
    EXPECT_EQ(pushed.exitStatus, 0) << pushed.err;
    EXPECT_TRUE(pushed.out.find("up to sequence 3000") != std::string::npos) << pushed.out;
    const T::ChildResult verified = quorvane({"line", "verify", "--database", test_.url()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out;
    EXPECT_TRUE(verified.out.find(": 3000 records, head " + records.back()["digest"].get<std::string>()) !=
                std::string::npos)
        << verified.out;
    EXPECT_EQ(stopService().exitStatus, 0);
}

// The database's file cannot grow (a full disk): the service answers 503, the push fails with
// that, and the report keeps the records; on a disk with room again they arrive, none half-written.
class LineCommandsOnSqlite : public LineCommandsTest {};

TEST_P(LineCommandsOnSqlite, FullDiskIsAnsweredWithServiceUnavailable) {
    const auto key = enrolledKey();
    const auto report = test_.folder() / "report.jsonl";
    writeReport(report, "bench-1", 5);
    std::string url = serve(300 * 1024);
    ASSERT_FALSE(url.empty());
    const std::vector<std::string> push = {"line",   "push", "--report",      report.string(),
                                           "--line", url,    "--station-key", key};
    const T::ChildResult room = quorvane(push);
    EXPECT_EQ(room.exitStatus, 0) << room.err;
    writeReport(report, "bench-1", 2000, 5);
    const T::ChildResult full = quorvane(push);
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_NE(full.err.find("refused the upload (status 503)"), std::string::npos) << full.err;
    killService();

    url = serve();
    ASSERT_FALSE(url.empty());
    const T::ChildResult after =
        quorvane({"line", "push", "--report", report.string(), "--line", url, "--station-key", key});
    EXPECT_EQ(after.exitStatus, 0) << after.err;
    EXPECT_NE(after.out.find("up to sequence 2005"), std::string::npos) << after.out;
    const T::ChildResult verified = quorvane({"line", "verify", "--database", test_.url()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out;
    EXPECT_NE(verified.out.find(": 2005 records,"), std::string::npos) << verified.out;
    EXPECT_EQ(stopService().exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Line, LineCommandsOnSqlite, ::testing::Values(Engine::Sqlite), engineName);

TEST(LineCommands, EachCommandsHelpNamesItsExitStatuses) {
    T::TemporaryFolder folder("quorvane-line-help-");
    for (const char* command :
         {"keygen", "push", "enrol", "verify", "serve", "history", "yield", "pareto", "stations"}) {
        T::ChildRun run;
        run.program = T::thisProgramFolder() / T::programFileName("quorvane");
        run.arguments = {"line", command, "--help"};
        run.folder = folder.path();
        const T::ChildResult result = T::runChild(run);
        EXPECT_EQ(result.exitStatus, 0) << command;
        EXPECT_NE(result.out.find("Exit status: 0 "), std::string::npos) << command;
        EXPECT_NE(result.out.find("2 usage error"), std::string::npos) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(Line, LineCommandsTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace Quorvane::Line::Testing
