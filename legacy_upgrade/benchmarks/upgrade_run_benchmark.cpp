// The default run as an operator sees it: the built LegacyUpgrade beside the built libraries, on
// the stand-in's default device (generation 5 at full-speed USB timing). Reports the run's wall
// time beside the least time the simulated device and the program's fixed pauses allow, the
// program's processor time, and its peak memory beside its footprint while it idles.
//
//   build/release/bin/upgrade_run_benchmark --benchmark_repetitions=3
#include <quorvane/simulator/scenario.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace Quorvane;
using Json = nlohmann::json;
using std::chrono::duration;
using std::chrono::milliseconds;

// Pauses of fixed length in every run: the rest after the flash write, and the pause with which
// the upgrade's own bootloader entry looks for a device that is already in its bootloader.
constexpr milliseconds FixedPauses{500 + 100};

// Each run's files in a folder of their own.
class Folder : public Testing::TemporaryFolder {
  public:
    Folder() : TemporaryFolder("qv-upgrade-run-") {}
};

Testing::ChildRun programRun(const Folder& folder) {
    Testing::ChildRun run;
    run.program = Testing::thisProgramFolder() / Testing::programFileName("LegacyUpgrade");
    run.folder = folder.path();
    run.environment = {{"QV_SIM_REPORT", (folder.path() / "report.json").string()}};
    return run;
}

// The largest anonymous memory (heap, stacks: the program's data, without the code and files it
// maps) seen while a child runs, read from /proc every few milliseconds.
struct AnonymousPeak {
    std::shared_ptr<std::uint64_t> kiB = std::make_shared<std::uint64_t>(0);

    void operator()(long processId) const {
        std::ifstream status("/proc/" + std::to_string(processId) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("RssAnon:", 0) == 0) {
                *kiB = std::max<std::uint64_t>(*kiB, std::stoull(line.substr(8)));
            }
        }
    }
};

struct Footprint {
    std::uint64_t residentKiB;
    std::uint64_t anonymousKiB;
};

// The program waiting for a device that never comes: both libraries loaded, the network open.
Footprint idleFootprint() {
    Folder folder;
    std::ofstream(folder.path() / "empty.json") << R"({"devices": []})";
    Testing::ChildRun run = programRun(folder);
    run.environment.emplace_back("QV_SIM_SCENARIO", (folder.path() / "empty.json").string());
    run.timeout = milliseconds(1500);
    const AnonymousPeak anonymous;
    run.whileRunning = anonymous;
    return {Testing::runChild(run).peakResidentKiB, *anonymous.kiB};
}

void DefaultRun(benchmark::State& state) {
    const Footprint idle = idleFootprint();
    const Simulator::Timing timing = Simulator::defaultScenario().devices.at(0).config.timing;
    const auto regions = UpgradeHost::splitWords(std::string_view(UpgradeHost::flashRegionList()));
    double wallMs = 0, boundMs = 0, processorMs = 0, peakKiB = 0, anonymousKiB = 0;
    for (auto _ : state) {
        Folder folder;
        Testing::ChildRun run = programRun(folder);
        const AnonymousPeak anonymous;
        run.whileRunning = anonymous;
        const auto result = Testing::runChild(run);
        if (result.exitStatus != 0 || result.out.find("Upgrade success") == std::string::npos) {
            state.SkipWithError("the upgrade did not succeed");
            return;
        }
        const Json device = Json::parse(std::ifstream(folder.path() / "report.json"))["devices"].at(0);
        std::uint64_t exchanges = 0;
        for (const auto& [what, count] : device["exchanges"].items()) {
            exchanges += count.get<std::uint64_t>();
        }
        const auto bound =
            duration<double, std::milli>(timing.exchangeOnWire() * exchanges + timing.eraseTime * regions.size() +
                                         timing.rebootDelay * device["restarts"].get<int>() + FixedPauses);
        state.SetIterationTime(duration<double>(result.elapsed).count());
        wallMs += static_cast<double>(result.elapsed.count());
        boundMs += bound.count();
        processorMs += duration<double, std::milli>(result.processorTime).count();
        peakKiB += static_cast<double>(result.peakResidentKiB);
        anonymousKiB += static_cast<double>(*anonymous.kiB);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["bound_ms"] = boundMs / runs;
    state.counters["wall_over_bound_pct"] = (wallMs / boundMs - 1.0) * 100.0;
    state.counters["cpu_ms"] = processorMs / runs;
    // The memory a run needs beyond the idle program, in packed images: resident in all, which
    // counts the code a run executes and an idle program does not, and anonymous (the data).
    const auto inImages = [&](double kiB, std::uint64_t idleKiB) {
        return (kiB / runs - static_cast<double>(idleKiB)) * 1024.0 /
               static_cast<double>(UpgradeHost::packedDeviceImage().size());
    };
    state.counters["idle_KiB"] = static_cast<double>(idle.residentKiB);
    state.counters["peak_KiB"] = peakKiB / runs;
    state.counters["resident_above_idle_images"] = inImages(peakKiB, idle.residentKiB);
    state.counters["idle_anon_KiB"] = static_cast<double>(idle.anonymousKiB);
    state.counters["peak_anon_KiB"] = anonymousKiB / runs;
    state.counters["anon_above_idle_images"] = inImages(anonymousKiB, idle.anonymousKiB);
}

BENCHMARK(DefaultRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
