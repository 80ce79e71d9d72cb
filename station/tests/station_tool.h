// The fixture of the end-to-end tests: the built station tool as an operator or a script runs
// it, a child process beside the built device update library and the device network stand-in,
// whose devices come from scenario files and whose report tells what the devices ended up with.
#pragma once

#include <quorvane/station/tests/text_files.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Quorvane::Station::Testing {

using Json = nlohmann::json;
using namespace Quorvane::Testing;

// The shared legacy device with members of the test's own on top (a timing given here replaces
// the fast one).
inline Json kolvo(int generation, const std::string& serial, const Json& extra = Json::object()) {
    Json device = legacyKolvo(generation, serial);
    device.update(extra);
    return device;
}

// A device whose serial number cannot be read: it offers only generation-5 identity tasks that
// give none.
inline Json withoutSerialNumber(int generation) {
    return kolvo(generation, "NO-SERIAL",
                 {{"identityTasks", {"SerialNumberTaskId", "HardwareInfoTaskId", "SoftwareInfoTaskId"}}});
}

inline std::string serialOf(int index) {
    char text[17];
    std::snprintf(text, sizeof(text), "4B4C0000%08X", index);
    return text;
}

inline Json devices(int count, const std::function<Json(int index)>& make) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back(make(i));
    }
    return list;
}

class StationTool : public testing::Test {
  protected:
    ChildResult run(const Json& scenarioDevices, std::vector<std::string> arguments,
                    std::function<void(long)> whileRunning = {}) {
        return runScenario(Json{{"devices", scenarioDevices}}, std::move(arguments), std::move(whileRunning));
    }

    // `scenario`: a whole scenario file (devices, failing operations).
    ChildResult runScenario(const Json& scenario, std::vector<std::string> arguments,
                            std::function<void(long)> whileRunning = {},
                            std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
        const auto scenarioFile = folder / "scenario.json";
        std::ofstream(scenarioFile) << scenario.dump(2);
        ChildRun child;
        child.timeout = timeout;
        child.program = thisProgramFolder() / programFileName("quorvane");
        child.arguments = std::move(arguments);
        child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()},
                             {"QV_SIM_REPORT", (folder / "devices.json").string()}};
        child.folder = folder.path();
        child.whileRunning = std::move(whileRunning);
        ChildResult result = runChild(child);
        EXPECT_FALSE(result.timedOut) << result.out;
        result.out = withoutCarriageReturns(result.out);
        result.err = withoutCarriageReturns(result.err);
        return result;
    }

    // The stand-in's report: what each device ended up with, by serial number.
    std::map<std::string, Json> simulatedDevices() const {
        std::map<std::string, Json> bySerial;
        std::ifstream stream(folder / "devices.json");
        EXPECT_TRUE(stream.good()) << "the stand-in wrote no report";
        if (stream.good()) {
            const Json report = Json::parse(stream);
            for (const Json& device : report["devices"]) {
                bySerial[device["serialNumber"].get<std::string>()] = device;
            }
        }
        return bySerial;
    }

    // The stand-in's report as it lists the devices (several may share a serial number).
    std::vector<Json> simulatedDeviceList() const {
        std::ifstream stream(folder / "devices.json");
        EXPECT_TRUE(stream.good()) << "the stand-in wrote no report";
        return stream.good() ? Json::parse(stream)["devices"].get<std::vector<Json>>() : std::vector<Json>{};
    }

    std::vector<Json> reportRecords() const {
        std::vector<Json> records;
        for (const auto& line : linesOf(contents(folder / "report.jsonl"))) {
            records.push_back(Json::parse(line));
        }
        return records;
    }

    // Windows programs write their standard streams in text mode.
    static std::string withoutCarriageReturns(std::string text) {
#if defined(_WIN32)
        std::erase(text, '\r');
#endif
        return text;
    }

    ScratchFolder folder;
};

} // namespace Quorvane::Station::Testing
