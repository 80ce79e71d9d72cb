// LegacyUpgrade run as in the field, as a child process from a folder of its own beside its
// libraries, with the device maker's library played by QvMakersDeviceNetwork: the stand-in behind
// objects that answer only the identifiers a host relies on (makers_library/). Two benches:
//   Direct:    QvMakersDeviceNetwork as QuorvaneDeviceNetwork;
//   Recording: the recorder as QuorvaneDeviceNetwork, QvMakersDeviceNetwork renamed as the maker's
//              library (QuorvaneDeviceNetwork.real), as an operator sets it up.
// In both the stand-in itself sits beside them as QuorvaneDeviceNetworkStandIn.
#pragma once

#include "progress_bars.h"
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Testing {

enum class Bench { Direct, Recording };

struct FieldRun {
    ChildResult result;            // out and err with each run of progress bars as "<bars>"
    nlohmann::json report;         // the stand-in's report (QV_SIM_REPORT), null when none was written
    std::filesystem::path reports; // the folder of the report and its device files
};

class FieldBenches {
  public:
    FieldBenches() : root_("qv-field-benches-") {
        const auto bin = thisProgramFolder();
        for (const Bench bench : {Bench::Direct, Bench::Recording}) {
            const auto folder = this->folder(bench);
            std::filesystem::create_directories(folder);
            for (const auto& file : {programFileName("LegacyUpgrade"), libraryFileName("QuorvaneDeviceUpdate")}) {
                std::filesystem::copy_file(bin / file, folder / file);
            }
            std::filesystem::copy_file(bin / libraryFileName("QuorvaneDeviceNetwork"),
                                       folder / libraryFileName("QuorvaneDeviceNetworkStandIn"));
            const auto makers = bin / libraryFileName("QvMakersDeviceNetwork");
            if (bench == Bench::Direct) {
                std::filesystem::copy_file(makers, folder / libraryFileName("QuorvaneDeviceNetwork"));
            } else {
                std::filesystem::copy_file(makers, folder / libraryFileName("QuorvaneDeviceNetwork.real"));
                std::filesystem::copy_file(bin / libraryFileName("QuorvaneDeviceNetworkRecorder"),
                                           folder / libraryFileName("QuorvaneDeviceNetwork"));
            }
        }
    }

    std::filesystem::path program(Bench bench) const { return folder(bench) / programFileName("LegacyUpgrade"); }

    // Runs LegacyUpgrade of `bench` on `scenario` with its files in `work`/`name`*; `environment`
    // on top (QV_RECORD_TRACE, ...). `child` sets anything else of the run (a time limit, a watcher,
    // another program that starts it).
    FieldRun run(Bench bench, const nlohmann::json& scenario, const std::filesystem::path& work,
                 const std::string& name, std::vector<std::pair<std::string, std::string>> environment = {},
                 ChildRun child = {}) const {
        const auto scenarioFile = work / (name + ".scenario.json");
        std::ofstream(scenarioFile) << scenario.dump(2);
        FieldRun run;
        run.reports = work / name;
        std::filesystem::create_directories(run.reports);
        if (child.program.empty()) {
            child.program = program(bench);
        }
        child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()},
                             {"QV_SIM_REPORT", (run.reports / "report.json").string()},
                             {"QV_MAKERS_LIBRARY_TARGET", "QuorvaneDeviceNetworkStandIn"}};
        child.environment.insert(child.environment.end(), environment.begin(), environment.end());
        child.folder = work;
        run.result = runChild(child);
        run.result.out = withoutProgressBars(run.result.out);
        run.result.err = withoutProgressBars(run.result.err);
        std::ifstream report(run.reports / "report.json");
        if (report.good()) {
            run.report = nlohmann::json::parse(report);
        }
        return run;
    }

    // The bytes of a device file of a run's report (`member`: "firmwareFile", "flashFile"), empty when none.
    static std::vector<std::uint8_t> deviceFile(const FieldRun& run, std::size_t device, const char* member) {
        if (!run.report.contains("devices") || device >= run.report["devices"].size()) {
            return {};
        }
        const auto& entry = run.report["devices"][device];
        if (!entry.contains(member) || !entry[member].is_string()) {
            return {};
        }
        return readFile(run.reports / entry[member].get<std::string>());
    }

  private:
    std::filesystem::path folder(Bench bench) const {
        return root_.path() / (bench == Bench::Direct ? "direct" : "recording");
    }

    TemporaryFolder root_;
};

} // namespace Quorvane::Testing
