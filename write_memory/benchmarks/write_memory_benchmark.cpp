// One request-reply exchange of the write-memory task through the whole path (cotask, adapter,
// the simulated network's device side and its delivery thread, back through the adapter to the
// waiting writer), against the floor of any two-thread exchange: a bare condition-variable
// ping-pong. Goal: the exchange costs at most twice the ping-pong.
#include "device_network/task_ids.h"
#include "simulator/simulated_network.h"
#include "write_memory/benchmarks/ping_pong.h"
#include "write_memory/write_flash_regions.h"
#include "write_memory/write_memory_cotask.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace std::chrono_literals;

namespace {

struct SimulatedDevice {
    SimulatedDevice() {
        Simulator::DeviceConfig config;
        config.serialNumber = "BENCH-1";
        config.hardwareName = "Kolvo";
        config.hardwareVersion = "v2.0.0";
        config.timing = Simulator::Timing::instant();
        device = simulator.plug(config);
        if (!device->waitUntilPresent(5s)) {
            throw std::runtime_error("the simulated device did not appear");
        }
        network = simulator.open();
    }

    Simulator::SimulatedNetwork simulator;
    std::shared_ptr<Simulator::SimulatedDevice> device;
    InterfaceContract::InterfacePtr<DeviceNetwork::INetwork> network;
};

void ConditionVariablePingPong(benchmark::State& state) {
    Benchmarks::PingPong pingPong;
    for (auto _ : state) {
        pingPong.exchange();
    }
}
BENCHMARK(ConditionVariablePingPong)->UseRealTime();

// An erase of 0 bytes: one request and its status reply, with no flash work on the device.
void WriteMemoryExchange(benchmark::State& state) {
    SimulatedDevice bench;
    auto cotask = InterfaceContract::createObject<McuInterface::Host::WriteMemoryCotask>();
    if (!cotask.object->start(bench.network, bench.device->node())) {
        state.SkipWithError("the write-memory task did not start");
        return;
    }
    for (auto _ : state) {
        cotask.object->eraseRegion({0, 0});
    }
}
BENCHMARK(WriteMemoryExchange)->UseRealTime();

// The Step 3 payload: an 8192-byte image as "0,0,eof" (65 exchanges, task start and release).
void WriteFlashImage8192(benchmark::State& state) {
    SimulatedDevice bench;
    const std::vector<std::uint8_t> image(8192, 0x5A);
    std::ostringstream output;
    for (auto _ : state) {
        if (!McuInterface::Host::writeFlashRegions(
                bench.network, bench.device->node(), image, {"0,0,eof"}, [] {}, [](float) {}, output)) {
            state.SkipWithError("the device refused the image");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(WriteFlashImage8192)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the ratio that the goal is stated in.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime() *
                                                           benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                                           benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto pingPong = nanoseconds_.find("ConditionVariablePingPong");
        const auto exchange = nanoseconds_.find("WriteMemoryExchange");
        if (pingPong != nanoseconds_.end() && exchange != nanoseconds_.end() && pingPong->second > 0) {
            const double ratio = exchange->second / pingPong->second;
            std::printf("write-memory exchange %.0f ns / ping-pong %.0f ns = %.2f (goal: at most 2): %s\n",
                        exchange->second, pingPong->second, ratio, ratio <= 2.0 ? "met" : "NOT met");
        }
    }

  private:
    std::map<std::string, double> nanoseconds_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
