// A field run of the station recorded as an operator records it (the recorder in place of the
// device network library, the stand-in renamed as the maker's library), then read with the built
// program's `trace summary` and `trace diff`.
#include <quorvane/station/tests/station_tool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::Station::Testing;
using testing::HasSubstr;

namespace TraceEndToEndTests {

using Json = nlohmann::json;

// std::regex: GoogleTest's own expressions have no classes on Windows.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

class RecordedStation : public testing::Test {
  protected:
    // The recording bench, made once: the station beside the recorder and the renamed stand-in.
    static void SetUpTestSuite() {
        bench_ = std::make_unique<ScratchFolder>();
        const auto bin = thisProgramFolder();
        for (const auto& file : {programFileName("quorvane"), libraryFileName("QuorvaneDeviceUpdate")}) {
            std::filesystem::copy_file(bin / file, bench_->path() / file);
        }
        std::filesystem::copy_file(bin / libraryFileName("QuorvaneDeviceNetwork"),
                                   bench_->path() / libraryFileName("QuorvaneDeviceNetwork.real"));
        std::filesystem::copy_file(bin / libraryFileName("QuorvaneDeviceNetworkRecorder"),
                                   bench_->path() / libraryFileName("QuorvaneDeviceNetwork"));
    }
    static void TearDownTestSuite() { bench_.reset(); }

    // `quorvane upgrade --all` on the devices, recorded into `trace`.
    void record(const Json& devices, const std::string& trace) {
        const auto scenario = folder / (trace + ".scenario.json");
        std::ofstream(scenario) << Json{{"devices", devices}}.dump(2);
        ChildRun child;
        child.program = bench_->path() / programFileName("quorvane");
        child.arguments = {"upgrade", "--all"};
        child.environment = {{"QV_SIM_SCENARIO", scenario.string()}, {"QV_RECORD_TRACE", (folder / trace).string()}};
        child.folder = folder.path();
        const ChildResult result = runChild(child);
        ASSERT_FALSE(result.timedOut);
        recordedStatus_ = result.exitStatus;
    }

    // The built program, as an engineer runs it on traces (named as in the test's folder).
    ChildResult tool(std::vector<std::string> arguments) {
        ChildRun child;
        child.program = thisProgramFolder() / programFileName("quorvane");
        for (std::string& argument : arguments) {
            if (argument.find(".trace.jsonl") != std::string::npos) {
                argument = (folder / argument).string();
            }
        }
        child.arguments = std::move(arguments);
        child.folder = folder.path();
        ChildResult result = runChild(child);
        EXPECT_FALSE(result.timedOut);
#if defined(_WIN32)
        std::erase(result.out, '\r');
        std::erase(result.err, '\r');
#endif
        return result;
    }

    static Json line(int generation, int index, const Json& extra = Json::object()) {
        return kolvo(generation, serialOf(index), extra);
    }

    ScratchFolder folder;
    int recordedStatus_ = -1;
    static std::unique_ptr<ScratchFolder> bench_;
};

std::unique_ptr<ScratchFolder> RecordedStation::bench_;

const std::vector<int> Generations{5, 6, 7};

Json threeDevices(const Json& secondExtra = Json::object()) {
    Json devices = Json::array();
    for (int i = 0; i < 3; ++i) {
        devices.push_back(kolvo(Generations[i], serialOf(i + 1), i == 1 ? secondExtra : Json::object()));
    }
    return devices;
}

TEST_F(RecordedStation, SummaryTellsEachDeviceItsIdentityAndSteps) {
    record(threeDevices(), "field.trace.jsonl");
    ASSERT_EQ(recordedStatus_, 0);
    const ChildResult result = tool({"trace", "summary", "--json", "field.trace.jsonl"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Json summary = Json::parse(result.out);
    EXPECT_EQ(summary["complete"], summary["version"].get<int>() >= 2 ? Json(true) : Json()) << summary["version"];
    EXPECT_TRUE(summary["failure"].is_null()) << summary["failure"];
    EXPECT_EQ(summary["target"], "QuorvaneDeviceNetwork.real");
    ASSERT_EQ(summary["devices"].size(), 3u) << result.out;
    std::set<std::string> serials;
    for (const Json& device : summary["devices"]) {
        const Json& first = device["first"];
        const std::string serial = first["serialNumber"];
        serials.insert(serial);
        const int index = std::stoi(serial.substr(8), nullptr, 16);
        SCOPED_TRACE(serial);
        ASSERT_GE(index, 1);
        ASSERT_LE(index, 3);
        EXPECT_EQ(first["generation"], Generations[index - 1]);
        EXPECT_EQ(first["mode"], "application");
        EXPECT_EQ(first["hardwareName"], "Kolvo");
        EXPECT_EQ(first["hardwareVersion"], "v2.0.0");
        EXPECT_EQ(first["firmwareName"], "KolvoApp");
        EXPECT_EQ(first["firmwareVersion"], "1.9.3");
        // After the flash write the station reads the identity again: the new firmware.
        EXPECT_EQ(device["last"]["serialNumber"], serial);
        EXPECT_EQ(device["last"]["firmwareName"], "KolvoNova");
        EXPECT_EQ(device["last"]["firmwareVersion"], "3.0.0");
        EXPECT_EQ(device["nodes"].size(), 3u) << "application, bootloader, application again";

        std::vector<std::string> actions;
        for (const Json& step : device["steps"]) {
            if (step["step"] == "identity") {
                continue;
            }
            actions.push_back(step["step"]);
            if (step["step"] == "bootloader") {
                EXPECT_EQ(step["backAs"], device["nodes"][1]);
            } else if (step["step"] == "firmware") {
                EXPECT_EQ(step["bytesSent"], 126208) << "the image's 126176 bytes in 128-byte chunks";
                EXPECT_EQ(step["finalStatus"], 1);
            } else if (step["step"] == "flash") {
                EXPECT_EQ(step["regions"], Json::parse(R"([{"address":0,"size":8192}])"));
                EXPECT_EQ(step["bytesSent"], 8192);
                EXPECT_TRUE(step["refusedStatus"].is_null());
            }
        }
        EXPECT_EQ(actions, (std::vector<std::string>{"bootloader", "firmware", "flash"}));
    }
    EXPECT_EQ(serials, (std::set<std::string>{serialOf(1), serialOf(2), serialOf(3)}));

    const ChildResult people = tool({"trace", "summary", "field.trace.jsonl"});
    EXPECT_EQ(people.exitStatus, 0);
    const auto lines = linesOf(people.out);
    EXPECT_THAT(lines, testing::Contains("failure    none"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& text) { return matches(text, "device [1-3]: nodes .*"); }),
              3)
        << people.out;
    EXPECT_THAT(people.out, HasSubstr("firmware transfer"));
    EXPECT_THAT(people.out, HasSubstr(", 126208 bytes in 986 packets, taken (final status 1)\n"));
}

// Two recordings of the same line compare alike, whatever the timing and the order the devices
// came back in; a device that refused a region is the one device that differs, first at its answer.
TEST_F(RecordedStation, DiffFindsTheDeviceThatAnsweredOtherwise) {
    record(threeDevices(), "first.trace.jsonl");
    record(threeDevices(), "second.trace.jsonl");
    record(threeDevices({{"faults", {{"refuseWriteAt", 2}}}}), "refused.trace.jsonl");
    ASSERT_EQ(recordedStatus_, 1) << "the station reports the refused region";

    const ChildResult alike = tool({"trace", "diff", "first.trace.jsonl", "second.trace.jsonl"});
    EXPECT_EQ(alike.exitStatus, 0) << alike.out << alike.err;
    EXPECT_TRUE(matches(alike.out, "alike: 3 devices, [0-9]+ calls compared\n")) << alike.out;

    const ChildResult differ = tool({"trace", "diff", "first.trace.jsonl", "refused.trace.jsonl"});
    EXPECT_EQ(differ.exitStatus, 1) << differ.out << differ.err;
    const auto lines = linesOf(differ.out);
    // The refusal first, then what it led to: the host wrote no more, and the device's side of the
    // task ended.
    ASSERT_EQ(lines.size(), 15u) << differ.out << alike.out;
    EXPECT_TRUE(matches(lines[0], "device [1-3] \\(serial " + serialOf(2) +
                                      "\\)(, device [1-3] of B)?: differs after [0-9]+ calls to the host alike"))
        << lines[0];
    EXPECT_TRUE(matches(lines[1], "  A line [0-9]+: IDataReceiver.receivePacket \\(to the host\\), .*")) << lines[1];
    EXPECT_EQ(lines[3], "  differs: packet: bytes differ from offset 0: 00000000 / 02000000");
    EXPECT_TRUE(matches(lines[4], "device [1-3] \\(serial " + serialOf(2) +
                                      "\\)(, device [1-3] of B)?: differs after [0-9]+ calls from the host alike"))
        << lines[4];
    EXPECT_EQ(lines[6], "  B: no further calls");
    EXPECT_EQ(lines[13], "A: " + (folder / "first.trace.jsonl").string());

    const ChildResult summary = tool({"trace", "summary", "--json", "refused.trace.jsonl"});
    const Json failure = Json::parse(summary.out)["failure"];
    EXPECT_EQ(failure["text"], "the device answered a flash write request with status 2 (FlashWriteFailed)");
}

} // namespace TraceEndToEndTests
