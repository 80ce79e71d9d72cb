// The line's commands of the built program, on both engines: a station's key made and enrolled,
// the service started, a report pushed (twice), the line verified, the service stopped.
#include <quorvane/line/tests/line_records.h>
#include <quorvane/line/tests/test_databases.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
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

    // `line serve` in the background until the test ends it; its URL once it listens.
    std::string serve() {
        const auto folder = test_.folder() / "serve";
        std::filesystem::create_directories(folder);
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
