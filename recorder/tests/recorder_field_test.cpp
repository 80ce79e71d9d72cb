// The recorder in the field: whole LegacyUpgrade runs recorded in front of a device network
// library that knows nothing of this project's own interface identifiers (field_bench.h), on a
// disk that fills up, under a file size limit, killed while it waits, and anonymised.
#include "field_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#if !defined(_WIN32)
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cstdlib>

using namespace Quorvane;
using namespace Quorvane::Testing;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The stand-in's default serial number, in every spelling the check looks for.
constexpr const char* Serial = "4B4C0000C0FFEE01";

Json kolvo(int generation) { return legacyKolvo(generation, Serial); }

std::string hexOfText(const std::string& text) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char c : text) {
        hex += Digits[c >> 4];
        hex += Digits[c & 0x0F];
    }
    return hex;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string hostName() {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name == nullptr ? std::string() : std::string(name);
#else
    char name[256] = {};
    return ::gethostname(name, sizeof(name) - 1) == 0 ? std::string(name) : std::string();
#endif
}

class Field : public testing::Test {
  protected:
    static void SetUpTestSuite() { benches_ = std::make_unique<FieldBenches>(); }
    static void TearDownTestSuite() { benches_.reset(); }

    FieldRun direct(const Json& scenario) const {
        return benches_->run(Bench::Direct, scenario, folder.path(), "direct");
    }

    FieldRun recorded(const Json& scenario, std::vector<std::pair<std::string, std::string>> environment = {},
                      ChildRun child = {}) const {
        if (std::none_of(environment.begin(), environment.end(),
                         [](const auto& setting) { return setting.first == "QV_RECORD_TRACE"; })) {
            environment.emplace_back("QV_RECORD_TRACE", trace().string());
        }
        return benches_->run(Bench::Recording, scenario, folder.path(), "recorded", std::move(environment),
                             std::move(child));
    }

    // The recorder is not there for the program: console, status and the device's bytes as without it.
    static void expectSameRun(const FieldRun& recorded, const FieldRun& direct) {
        EXPECT_EQ(recorded.result.out, direct.result.out);
        EXPECT_EQ(recorded.result.exitStatus, direct.result.exitStatus);
        EXPECT_EQ(recorded.result.exitStatus, 0) << recorded.result.out << recorded.result.err;
        EXPECT_THAT(recorded.result.out, testing::HasSubstr("Upgrade success"));
        const std::size_t devices = direct.report.value("devices", Json::array()).size();
        ASSERT_EQ(recorded.report.value("devices", Json::array()).size(), devices);
        for (std::size_t i = 0; i < devices; ++i) {
            EXPECT_FALSE(FieldBenches::deviceFile(direct, i, "firmwareFile").empty());
            EXPECT_EQ(FieldBenches::deviceFile(recorded, i, "firmwareFile"),
                      FieldBenches::deviceFile(direct, i, "firmwareFile"));
            EXPECT_EQ(FieldBenches::deviceFile(recorded, i, "flashFile"),
                      FieldBenches::deviceFile(direct, i, "flashFile"));
        }
    }

    std::filesystem::path trace() const { return folder / "field.trace.jsonl"; }

    ScratchFolder folder;
    static std::unique_ptr<FieldBenches> benches_;
};

std::unique_ptr<FieldBenches> Field::benches_;

// --- The maker's library --------------------------------------------------------------------------

class MakersLibrary : public Field, public testing::WithParamInterface<int> {};

// The maker's library answers queryInterface only for what a host asks of it; the recorder in
// front of it asks nothing of its own, so the run is the one without it, and the trace is whole.
TEST_P(MakersLibrary, RecordedRunIsTheRunWithoutTheRecorder) {
    const Json scenario{{"devices", {kolvo(GetParam())}}};
    const FieldRun withRecorder = recorded(scenario);
    const FieldRun without = direct(scenario);
    EXPECT_EQ(withRecorder.result.err, without.result.err);
    expectSameRun(withRecorder, without);
    const auto lines = linesOf(contents(trace()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Json::parse(lines.front())["version"], 2);
    EXPECT_EQ(Json::parse(lines.back()), (Json{{"end", "complete"}, {"calls", lines.size() - 2}}));
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(Json::parse(lines[i])["seq"], i) << "line " << i + 1;
    }

    // The field trace is a test here: answered from the trace alone, with no device model, the
    // program prints the same, ends the same and hands the device the same firmware.
    const FieldRun replayed =
        benches_->run(Bench::Direct, Json{{"replay", {{"trace", trace().string()}, {"timing", "instant"}}}},
                      folder.path(), "replayed");
    EXPECT_TRUE(replayed.report["replay"]["deviation"].is_null()) << replayed.report.dump(2);
    EXPECT_EQ(replayed.report["replay"]["answered"], replayed.report["replay"]["calls"]);
    EXPECT_EQ(replayed.result.out, without.result.out);
    EXPECT_EQ(replayed.result.err, without.result.err);
    EXPECT_EQ(replayed.result.exitStatus, without.result.exitStatus);
    const auto firmware = FieldBenches::deviceFile(without, 0, "firmwareFile");
    EXPECT_FALSE(firmware.empty());
    EXPECT_EQ(FieldBenches::deviceFile(replayed, 0, "firmwareFile"), firmware);
}

INSTANTIATE_TEST_SUITE_P(Generations, MakersLibrary, testing::Values(5, 6, 7),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Generation" + std::to_string(info.param);
                         });

// --- A trace that cannot be written -----------------------------------------------------------------

#if !defined(_WIN32)
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string recorderWarnings(const std::string& err) {
    return std::to_string(occurrences(err, "QuorvaneDeviceNetworkRecorder: the trace ")) + " warnings in: " + err;
}

// Every write fails: the operator is told once, and the upgrade is the one without the recorder.
TEST_F(Field, FullDiskIsToldOnceAndTheUpgradeGoesOn) {
    const Json scenario{{"devices", {kolvo(6)}}};
    const FieldRun withRecorder = recorded(scenario, {{"QV_RECORD_TRACE", "/dev/full"}});
    expectSameRun(withRecorder, direct(scenario));
    EXPECT_EQ(occurrences(withRecorder.result.err, "QuorvaneDeviceNetworkRecorder: the trace /dev/full is incomplete: "
                                                   "writing it failed (No space left on device)"),
              1u)
        << recorderWarnings(withRecorder.result.err);
}

// A file size limit cuts the trace in the middle of the firmware: the program is not ended by the
// limit's signal, the trace ends at a whole line without its end line, and the operator is told.
TEST_F(Field, FileSizeLimitCutsTheTraceNotTheUpgrade) {
    const Json scenario{{"devices", {kolvo(7)}}};
    constexpr int LimitKiB = 160; // more than the stand-in's firmware file, less than the trace
    ChildRun limited;
    limited.program = "/bin/sh";
    limited.arguments = {"-c", "ulimit -f " + std::to_string(LimitKiB * 2) + " && exec \"$0\"",
                         benches_->program(Bench::Recording).string()};
    const FieldRun withRecorder = recorded(scenario, {}, limited);
    expectSameRun(withRecorder, direct(scenario));
    EXPECT_EQ(occurrences(withRecorder.result.err, "QuorvaneDeviceNetworkRecorder: the trace " + trace().string() +
                                                       " is incomplete: writing it failed (File too large)"),
              1u)
        << recorderWarnings(withRecorder.result.err);
    const std::string text = contents(trace());
    EXPECT_LE(text.size(), LimitKiB * 1024u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the cut line is taken back";
    const auto lines = linesOf(contents(trace()));
    EXPECT_THAT(lines.back(), testing::Not(testing::HasSubstr("\"end\"")));
    EXPECT_THAT(text, testing::HasSubstr("FirmwareTask")) << "cut within the firmware";
}

// Killed while it waits for a device: the run of polls it was in is in the trace, written out
// once it grew old, not only when it ended.
TEST_F(Field, KilledWhileWaitingKeepsItsPolls) {
    ChildRun watched;
    watched.timeout = std::chrono::seconds(30);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> sent{false};
    watched.whileRunning = [&](long processId) {
        if (!sent && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1500)) {
            sent = true;
            ::kill(static_cast<pid_t>(processId), SIGTERM);
        }
    };
    const FieldRun run = recorded(Json{{"devices", Json::array()}}, {}, watched);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(run.result.timedOut);
    const auto lines = linesOf(contents(trace()));
    ASSERT_GE(lines.size(), 2u);
    std::uint64_t repeats = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Json line = Json::parse(lines[i]);
        EXPECT_FALSE(line.contains("end")) << "killed: no end line";
        if (line.value("slot", "") == "getChangeCount") {
            repeats += line.value("repeats", std::uint64_t{0});
        }
    }
    EXPECT_GT(repeats, 0u) << contents(trace());
}
#endif

// --- Anonymised ------------------------------------------------------------------------------------

class Anonymised : public Field, public testing::WithParamInterface<int> {};

// Neither the serial number, in any spelling, nor the host's name is in the trace; the run is the
// one without the recorder.
TEST_P(Anonymised, TraceHoldsNeitherSerialNorHostName) {
    const Json scenario{{"devices", {kolvo(GetParam())}}};
    const FieldRun withRecorder = recorded(scenario, {{"QV_RECORD_ANONYMISE", "yes"}});
    expectSameRun(withRecorder, direct(scenario));
    const std::string text = contents(trace());
    for (const std::string& spelling :
         {std::string(Serial), lower(Serial), hexOfText(Serial), lower(hexOfText(Serial))}) {
        EXPECT_EQ(text.find(spelling), std::string::npos) << spelling;
    }
    const auto lines = linesOf(contents(trace()));
    const Json header = Json::parse(lines.front());
    EXPECT_EQ(header["anonymised"], true);
    const std::string host = header["host"];
    EXPECT_THAT(host, testing::StartsWith("host-"));
    EXPECT_NE(host, hostName());
    if (hostName().size() >= 2) {
        EXPECT_EQ(text.find(hostName()), std::string::npos);
    }
    EXPECT_EQ(Json::parse(lines.back())["end"], "complete");

    // The anonymised trace replays: the program sees the pseudonym where it saw the serial number.
    const FieldRun replayed =
        benches_->run(Bench::Direct, Json{{"replay", {{"trace", trace().string()}, {"timing", "instant"}}}},
                      folder.path(), "replayed");
    EXPECT_TRUE(replayed.report["replay"]["deviation"].is_null()) << replayed.report.dump(2);
    const std::string quoted = "serial \"";
    const auto at = replayed.result.out.find(quoted);
    ASSERT_NE(at, std::string::npos) << replayed.result.out;
    const std::string pseudonym = replayed.result.out.substr(at + quoted.size(), std::string(Serial).size());
    EXPECT_NE(pseudonym, Serial);
    std::string out = replayed.result.out;
    for (auto found = out.find(pseudonym); found != std::string::npos; found = out.find(pseudonym, found)) {
        out.replace(found, pseudonym.size(), Serial);
    }
    EXPECT_EQ(out, withRecorder.result.out);
    EXPECT_EQ(replayed.result.exitStatus, 0);
    EXPECT_EQ(FieldBenches::deviceFile(replayed, 0, "firmwareFile"),
              FieldBenches::deviceFile(withRecorder, 0, "firmwareFile"));
}

INSTANTIATE_TEST_SUITE_P(Generations, Anonymised, testing::Values(5, 6, 7),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Generation" + std::to_string(info.param);
                         });

} // namespace
