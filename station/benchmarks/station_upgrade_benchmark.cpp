// `quorvane upgrade --all` on N simulated devices at high-speed USB timing, as a child process
// beside the built libraries. Reports per N the run's wall time beside the least time one device
// needs on the wire (its exchanges, erases and restarts), the tool's processor time in all and
// per device, and its peak memory; and the tool's processor time while it waits for devices in
// station mode, as a share of one core.
//
//   build/release/bin/station_upgrade_benchmark --benchmark_repetitions=3
#include <quorvane/simulator/device_config.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace Quorvane;
using Json = nlohmann::json;
using std::chrono::duration;
using std::chrono::milliseconds;

// Scratch folders of the runs.
class Folder : public Testing::TemporaryFolder {
  public:
    Folder() : Testing::TemporaryFolder("qv-station-run-") {}
};

Testing::ChildRun stationRun(const Folder& folder, const Json& devices, std::vector<std::string> arguments) {
    std::ofstream(folder.path() / "scenario.json") << Json{{"devices", devices}}.dump();
    Testing::ChildRun run;
    run.program = Testing::thisProgramFolder() / Testing::programFileName("quorvane");
    run.arguments = std::move(arguments);
    run.folder = folder.path();
    run.environment = {{"QV_SIM_SCENARIO", (folder.path() / "scenario.json").string()},
                       {"QV_SIM_REPORT", (folder.path() / "report.json").string()}};
    return run;
}

// N generation-5 "Kolvo" devices at high-speed timing, all attached from the start.
Json highSpeedDevices(int count) {
    return Json::array({{{"generation", 5},
                         {"serialNumber", "4B4C000000000000"},
                         {"hardwareName", "Kolvo"},
                         {"hardwareVersion", "v2.0.0"},
                         {"firmwareName", "KolvoApp"},
                         {"firmwareVersion", "1.9.3"},
                         {"count", count},
                         {"timing", {{"model", "usbHighSpeed"}}}}});
}

void UpgradeAll(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Simulator::Timing timing = Simulator::Timing::usbHighSpeed();
    const auto regions = UpgradeHost::splitWords(std::string_view(UpgradeHost::flashRegionList()));
    double wallMs = 0, boundMs = 0, processorMs = 0, peakKiB = 0;
    for (auto _ : state) {
        Folder folder;
        const auto result = Testing::runChild(stationRun(folder, highSpeedDevices(count), {"upgrade", "--all"}));
        if (result.exitStatus != 0) {
            state.SkipWithError(("the upgrade did not succeed: " + result.out + result.err).c_str());
            return;
        }
        // The wire-time bound of one device: its exchanges, its erases and its two restarts.
        const Json report = Json::parse(std::ifstream(folder.path() / "report.json"));
        double slowestBound = 0;
        for (const Json& device : report["devices"]) {
            std::uint64_t exchanges = 0;
            for (const auto& [what, calls] : device["exchanges"].items()) {
                exchanges += calls.get<std::uint64_t>();
            }
            slowestBound =
                std::max(slowestBound, duration<double, std::milli>(timing.exchangeLatency * exchanges +
                                                                    timing.eraseTime * regions.size() +
                                                                    timing.rebootDelay * device["restarts"].get<int>())
                                           .count());
        }
        state.SetIterationTime(duration<double>(result.elapsed).count());
        wallMs += static_cast<double>(result.elapsed.count());
        boundMs += slowestBound;
        processorMs += duration<double, std::milli>(result.processorTime).count();
        peakKiB += static_cast<double>(result.peakResidentKiB);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["devices"] = count;
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["one_device_bound_ms"] = boundMs / runs;
    state.counters["wall_over_bound"] = wallMs / boundMs;
    state.counters["cpu_ms"] = processorMs / runs;
    state.counters["cpu_ms_per_device"] = processorMs / runs / count;
    state.counters["peak_KiB"] = peakKiB / runs;
}

BENCHMARK(UpgradeAll)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Station mode with no device attached: the tool looks at the network every 100 ms and sleeps in
// between. Its processor time over the time it waited, in percent of one core.
void WaitingForDevices(benchmark::State& state) {
    const milliseconds waited{3000};
    double share = 0;
    for (auto _ : state) {
        Folder folder;
        auto run = stationRun(folder, Json::array(), {"watch"});
        const auto started = std::chrono::steady_clock::now();
        bool interrupted = false;
        run.whileRunning = [&](long processId) {
            if (!interrupted && std::chrono::steady_clock::now() - started >= waited) {
                kill(static_cast<pid_t>(processId), SIGINT);
                interrupted = true;
            }
        };
        const auto result = Testing::runChild(run);
        if (result.exitStatus != 0) {
            state.SkipWithError("the station did not end cleanly");
            return;
        }
        state.SetIterationTime(duration<double>(result.elapsed).count());
        share += duration<double>(result.processorTime).count() / duration<double>(result.elapsed).count();
    }
    state.counters["cpu_pct_of_one_core"] = share / static_cast<double>(state.iterations()) * 100.0;
}

BENCHMARK(WaitingForDevices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace
