// What recording costs. A forwarded call against the same call made directly on the stand-in
// (a poll, which a run of identical answers folds into one line, and a call that writes its line),
// and a whole LegacyUpgrade run on the stand-in's default device with and without the recorder in
// front, as an operator would run it: the goal is that nobody can tell (within 2 % of the run).
//
//   build/release/bin/recorder_benchmark --benchmark_repetitions=3
#include <quorvane/device_network/network.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/library.h>
#include <quorvane/testing/child_process.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace Quorvane;
using DeviceNetwork::INetwork;
using InterfaceContract::InterfacePtr;
using InterfaceContract::LibraryLoader;

// Each run's files in a folder of their own.
class Folder : public Testing::TemporaryFolder {
  public:
    Folder() : TemporaryFolder("qv-recorder-bench-") {}
};

// The stand-in's default device, directly or through the recorder.
InterfacePtr<INetwork> openNetwork(bool recorded, const Folder& folder) {
    Testing::setEnvironment("QV_RECORD_TARGET", "QuorvaneDeviceNetwork");
    Testing::setEnvironment("QV_RECORD_TRACE", (folder.path() / "bench.trace.jsonl").string());
    auto root = LibraryLoader<DeviceNetwork::ILibrary>::load(recorded ? "QuorvaneDeviceNetworkRecorder"
                                                                      : "QuorvaneDeviceNetwork");
    InterfacePtr<INetwork> network;
    if (root) {
        root->openNetwork({nullptr, 0}, network.put());
    }
    return network;
}

void Poll(benchmark::State& state) {
    Folder folder;
    const auto network = openNetwork(state.range(0) != 0, folder);
    if (!network) {
        state.SkipWithError("no network");
        return;
    }
    std::uint32_t count = 0;
    for (auto _ : state) {
        network->getChangeCount(&count);
        benchmark::DoNotOptimize(count);
    }
}

// A call that talks to no device but writes its own line, flushed.
void TaskQuery(benchmark::State& state) {
    Folder folder;
    const auto network = openNetwork(state.range(0) != 0, folder);
    std::vector<DeviceNetwork::NodeHandle> nodes;
    if (!network || network->getNodes(InterfaceContract::outArray(nodes)) != 0 || nodes.empty()) {
        state.SkipWithError("no device");
        return;
    }
    InterfaceContract::Bool supported = 0;
    for (auto _ : state) {
        network->isTaskSupported(nodes[0], &DeviceNetwork::TaskIds::WriteMemoryTaskId, &supported);
        benchmark::DoNotOptimize(supported);
    }
}

BENCHMARK(Poll)->ArgName("recorded")->Arg(0)->Arg(1);
BENCHMARK(TaskQuery)->ArgName("recorded")->Arg(0)->Arg(1);

// LegacyUpgrade from a folder of its own, beside the stand-in or beside the recorder in front of
// the stand-in renamed as the maker's library.
std::filesystem::path programFolder(const Folder& folder, bool recorded) {
    const auto bin = Testing::thisProgramFolder();
    const auto at = folder.path() / (recorded ? "recorded" : "direct");
    std::filesystem::create_directories(at);
    for (const auto& file :
         {Testing::programFileName("LegacyUpgrade"), Testing::libraryFileName("QuorvaneDeviceUpdate")}) {
        std::filesystem::copy_file(bin / file, at / file);
    }
    const auto standIn = bin / Testing::libraryFileName("QuorvaneDeviceNetwork");
    if (recorded) {
        std::filesystem::copy_file(standIn, at / Testing::libraryFileName("QuorvaneDeviceNetwork.real"));
        std::filesystem::copy_file(bin / Testing::libraryFileName("QuorvaneDeviceNetworkRecorder"),
                                   at / Testing::libraryFileName("QuorvaneDeviceNetwork"));
    } else {
        std::filesystem::copy_file(standIn, at / Testing::libraryFileName("QuorvaneDeviceNetwork"));
    }
    return at;
}

// The two runs alternate, so that both see the same machine; the ratio is the recorded run's
// wall time over the direct one's.
void WholeUpgrade(benchmark::State& state) {
    Folder folder;
    const std::filesystem::path folders[2] = {programFolder(folder, false), programFolder(folder, true)};
    double wallMs[2] = {0, 0};
    int traces = 0;
    for (auto _ : state) {
        for (int recorded = 0; recorded < 2; ++recorded) {
            Testing::ChildRun run;
            run.program = folders[recorded] / Testing::programFileName("LegacyUpgrade");
            run.folder = folder.path();
            // A trace is never overwritten: each run writes a file of its own.
            run.environment = {
                {"QV_RECORD_TRACE", (folder.path() / ("run-" + std::to_string(traces++) + ".trace.jsonl")).string()},
                {"QV_RECORD_TARGET", "QuorvaneDeviceNetwork.real"}};
            const auto result = Testing::runChild(run);
            if (result.exitStatus != 0 || result.out.find("Upgrade success") == std::string::npos) {
                state.SkipWithError("the upgrade did not succeed");
                return;
            }
            wallMs[recorded] += static_cast<double>(result.elapsed.count());
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["direct_ms"] = wallMs[0] / runs;
    state.counters["recorded_ms"] = wallMs[1] / runs;
    state.counters["recorded_over_direct_pct"] = (wallMs[1] / wallMs[0] - 1.0) * 100.0;
}

BENCHMARK(WholeUpgrade)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
