// One request-reply exchange of the write-memory task through the whole path (cotask, adapter,
// the simulated network's device side and its delivery thread, back through the adapter to the
// waiting writer), against the floor of any two-thread exchange: a bare condition-variable
// ping-pong. Goal: the exchange costs at most twice the ping-pong.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/write_memory/benchmarks/ping_pong.h>
#include <quorvane/write_memory/host_device_interop.h>
#include <quorvane/write_memory/write_flash_regions.h>
#include <quorvane/write_memory/write_memory_cotask.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace std::chrono_literals;
using InterfaceContract::InterfacedObject;
using InterfaceContract::InterfacePtr;
using InterfaceContract::Remap;
namespace Interop = DeviceNetwork::Interop;

namespace {

struct SimulatedDevice {
    SimulatedDevice() {
        Simulator::DeviceConfig config;
        config.serialNumber = "BENCH-1";
        config.hardwareName = "Kolvo";
        config.hardwareVersion = "v2.0.0";
        config.timing = Simulator::Timing::instant();
        config.recordPackets = false; // millions of exchanges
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
    if (!cotask.object->start(bench.network, bench.device->node(), [](std::string_view) {})) {
        state.SkipWithError("the write-memory task did not start");
        return;
    }
    for (auto _ : state) {
        cotask.object->eraseRegion({0, 0});
    }
}
BENCHMARK(WriteMemoryExchange)->UseRealTime();

// Attribution only: the same host path (cotask waiting, adapter encoding and decoding) against a
// device side that is nothing but one thread answering every packet with status Ok after one
// condition-variable hand-off. Its distance to the ping-pong is the cost of the host path; the
// rest of WriteMemoryExchange is the simulated network's.
class EchoDevice final : public InterfacedObject {
  public:
    explicit EchoDevice(InterfacePtr<Interop::IDataReceiver> host) : host_(std::move(host)) {}

    void start() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                arrived_.wait(lock, [this] { return received_ != answered_ || stop_; });
                if (stop_) {
                    return;
                }
                ++answered_;
                lock.unlock();
                const std::uint8_t ok[4] = {0, 0, 0, 0};
                const Interop::TaskPacket status{0, ok, sizeof ok};
                host_->receivePacket(&status);
                lock.lock();
            }
        });
    }

    // Joins the thread and lets the host's receiver go, which breaks the cycle with the adapter.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        arrived_.notify_one();
        thread_.join();
        host_.reset();
    }

    void receivePacket(const Interop::TaskPacket*) {
        {
            std::lock_guard lock(mutex_);
            ++received_;
        }
        arrived_.notify_one();
    }

  private:
    ~EchoDevice() override = default;
    InterfacePtr<Interop::IDataReceiver> host_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t received_ = 0;
    std::uint64_t answered_ = 0;
    bool stop_ = false;
    std::thread thread_;
    Remap<Interop::IDataReceiver, EchoDevice> receiver_{this};
};

void HostPathWithEchoDevice(benchmark::State& state) {
    using DeviceNetwork::Tasks::WriteMemory::HostDeviceInterop;
    using DeviceNetwork::Tasks::WriteMemory::IDeviceToHost;
    using DeviceNetwork::Tasks::WriteMemory::IHostToDevice;
    auto cotask = InterfaceContract::createObject<McuInterface::Host::WriteMemoryCotask>();
    auto adapter = InterfaceContract::createObject<HostDeviceInterop>(cotask.owner.queryInterface<IDeviceToHost>());
    auto hostToDevice = adapter.owner.queryInterface<IHostToDevice>();
    auto device = InterfaceContract::createObject<EchoDevice>(adapter.owner.queryInterface<Interop::IDataReceiver>());
    adapter.object->connect(device.owner.queryInterface<Interop::IDataReceiver>());
    adapter.owner.reset();
    device.object->start();
    for (auto _ : state) {
        // What WriteMemoryCotask::eraseRegion does between its owner and the device.
        InterfaceContract::raiseOnFailure(hostToDevice, hostToDevice->eraseRegion({0, 0}));
        if (cotask.object->waitForReply() != 0) {
            state.SkipWithError("unexpected status");
            break;
        }
    }
    device.object->stop();
}
BENCHMARK(HostPathWithEchoDevice)->UseRealTime();

// The Step 3 payload: an 8192-byte image as "0,0,eof" (65 exchanges, task start and release).
void WriteFlashImage8192(benchmark::State& state) {
    SimulatedDevice bench;
    const std::vector<std::uint8_t> image(8192, 0x5A);
    for (auto _ : state) {
        if (!McuInterface::Host::writeFlashRegions(
                bench.network, bench.device->node(), image, {"0,0,eof"}, [] {}, [](float) {},
                [](std::string_view) {})) {
            state.SkipWithError("the device refused the image");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}
BENCHMARK(WriteFlashImage8192)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the ratio that the goal is stated in (from the medians when the
// benchmarks were repeated).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            auto& slot = nanoseconds_[run.run_name.function_name];
            if (median || (run.run_type == Run::RT_Iteration && !slot.fromMedian)) {
                slot.value = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                             benchmark::GetTimeUnitMultiplier(run.time_unit);
                slot.fromMedian = median;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double pingPong = find("ConditionVariablePingPong");
        const double exchange = find("WriteMemoryExchange");
        const double hostPath = find("HostPathWithEchoDevice");
        if (pingPong > 0 && exchange > 0) {
            const double ratio = exchange / pingPong;
            std::printf("write-memory exchange %.0f ns / ping-pong %.0f ns = %.2f (goal: at most 2): %s\n", exchange,
                        pingPong, ratio, ratio <= 2.0 ? "met" : "NOT met");
        }
        if (pingPong > 0 && hostPath > 0) {
            std::printf("host path alone (echo device) %.0f ns / ping-pong = %.2f\n", hostPath, hostPath / pingPong);
        }
    }

  private:
    struct Figure {
        double value = 0;
        bool fromMedian = false;
    };

    double find(const std::string& name) const {
        const auto found = nanoseconds_.find(name);
        return found == nanoseconds_.end() ? 0.0 : found->second.value;
    }

    std::map<std::string, Figure> nanoseconds_;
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
