/*
 * Turns the outcome of a finished replay into files beside the report path. Each device's flash
 * and firmware are dumped as binary files first, while the JSON entries naming them are gathered;
 * the JSON report is written last.
 */
#include <quorvane/simulator/firmware_image.h>
#include <quorvane/simulator/replay/replay_report.h>
#include <quorvane/simulator/report.h>

#include <fstream>

namespace Quorvane::Simulator {

void writeReplayReport(const ReplayOutcome& outcome, const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    nlohmann::json devices = nlohmann::json::array();
    for (std::size_t i = 0; i < outcome.devices.size(); ++i) {
        const ReplayedDevice& device = outcome.devices[i];
        // For a report run.json the first device's flash goes to run.device0.flash.bin; the JSON
        // holds the bare name, relative to the report's folder.
        const std::string base = stem + ".device" + std::to_string(i);
        nlohmann::json entry;
        entry["nodes"] = device.nodes;
        // Three handles make 2 restarts. An empty list is split off because size() - 1 would wrap
        // to a huge number.
        entry["restarts"] = device.nodes.empty() ? 0 : device.nodes.size() - 1;
        entry["keySet"] = device.keySet;
        const std::string flashFile = base + ".flash.bin";
        writeBytesFile(folder / flashFile, device.flash);
        entry["flashFile"] = flashFile;
        if (device.firmware.empty()) {
            entry["firmwareFile"] = nullptr;
        } else {
            const std::string firmwareFile = base + ".firmware.bin";
            writeBytesFile(folder / firmwareFile, device.firmware);
            entry["firmwareFile"] = firmwareFile;
        }
        devices.push_back(std::move(entry));
    }
    nlohmann::json replay{{"trace", outcome.trace}, {"calls", outcome.calls}, {"answered", outcome.answered}};
    replay["deviation"] = outcome.deviation.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.deviation);
    std::ofstream stream(file, std::ios::trunc);
    stream << nlohmann::json{{"replay", replay}, {"devices", devices}}.dump(2) << '\n';
    // A failed open shows here too, since the stream keeps its error state.
    if (!stream) {
        throw std::runtime_error("Simulator report: cannot write " + file.string());
    }
}

} // namespace Quorvane::Simulator
