// How exactly the simulator keeps its timing model: N request/reply exchanges of a task, each asked
// for right after the last reply, take N x the exchange's cost on the wire (its latency rounded up
// to microframes and the wait for the microframe it starts in, Timing::exchangeOnWire); the
// counter overshoot_pct is how far the measured wall time lies above that bound (goal: below 1). Three paths, each at
// full-speed (1000 us) and high-speed (250 us) timing:
//   - write-memory chunks through the host's receiver (replies on the simulator thread),
//   - a cotask's sendPacket/receivePackets (the generation-6 property task naming a key),
//   - a synchronous call that talks to the device (nodeGetStringProperty of generation 7).
// And whether devices on one bus stay independent: N devices (1 to 16, high-speed timing) each run
// their write-memory chunks at the same time; every device's bound is that of one device, so
// overshoot_pct must not grow with N (nothing in the simulator may serialise the devices).
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/simulated_network.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using namespace std::chrono_literals;
using DeviceNetwork::TaskPacket;
using InterfaceContract::InterfacedObject;
using InterfaceContract::InterfacePtr;
using InterfaceContract::Remap;
using Clock = std::chrono::steady_clock;

namespace {

// Exchanges timed per benchmark iteration.
constexpr std::uint32_t ExchangesPerIteration = 128;

Simulator::Timing timingFor(std::int64_t latencyUs) {
    return latencyUs >= 1000 ? Simulator::Timing::usbFullSpeed() : Simulator::Timing::usbHighSpeed();
}

struct Bench {
    Bench(Simulator::Generation generation, std::int64_t latencyUs) {
        Simulator::DeviceConfig config;
        config.generation = generation;
        config.serialNumber = "00C0FFEE";
        config.hardwareName = "Kolvo";
        config.hardwareVersion = "v2.0.0";
        config.timing = timingFor(latencyUs);
        config.recordPackets = false;
        latency = config.timing.exchangeOnWire();
        device = simulator.plug(config);
        if (!device->waitUntilPresent(5s)) {
            throw std::runtime_error("the simulated device did not appear");
        }
        network = simulator.open();
        node = device->node();
    }

    Simulator::SimulatedNetwork simulator;
    std::shared_ptr<Simulator::SimulatedDevice> device;
    InterfacePtr<DeviceNetwork::INetwork> network;
    DeviceNetwork::NodeHandle node = 0;
    std::chrono::microseconds latency{0}; // an exchange's cost on the wire
};

// Wall time per iteration and the overshoot over the bound of `exchanges` x an exchange's cost on
// the wire.
class Stopwatch {
  public:
    Stopwatch(benchmark::State& state, std::chrono::microseconds latency) : state_(state), latency_(latency) {}

    void start() { started_ = Clock::now(); }
    void stop(std::uint32_t exchanges) {
        const auto spent = Clock::now() - started_;
        state_.SetIterationTime(std::chrono::duration<double>(spent).count());
        total_ += spent;
        exchanges_ += exchanges;
    }

    ~Stopwatch() {
        if (exchanges_ == 0) {
            return;
        }
        const double bound = std::chrono::duration<double>(latency_).count() * static_cast<double>(exchanges_);
        const double spent = std::chrono::duration<double>(total_).count();
        state_.counters["overshoot_pct"] = (spent / bound - 1.0) * 100.0;
        state_.counters["us_per_exchange"] = spent / static_cast<double>(exchanges_) * 1e6;
    }

  private:
    benchmark::State& state_;
    std::chrono::microseconds latency_;
    Clock::time_point started_;
    Clock::duration total_{};
    std::uint64_t exchanges_ = 0;
};

// The host's end of the write-memory task. It sends the next request from inside its receiver, on
// the simulator thread, as soon as a reply is in: so the time measured is the simulator's alone,
// without the wake-up of a host thread (the write-memory benchmark measures the host's path).
class ChainedHost final : public InterfacedObject {
  public:
    // `deviceSide` is not owned: it owns this object (through the task), and outlives the runs.
    void connect(DeviceNetwork::IDataReceiver* deviceSide) { deviceSide_ = deviceSide; }

    // Sends `packet` and then again on each reply, `times` times in all; true once the last
    // reply is in.
    bool run(const TaskPacket& packet, std::uint32_t times) {
        std::unique_lock lock(mutex_);
        packet_ = &packet;
        left_ = times - 1;
        done_ = false;
        lock.unlock();
        if (deviceSide_->receivePacket(&packet) != InterfaceContract::ExceptionCodes::Success) {
            return false;
        }
        lock.lock();
        return finished_.wait_for(lock, 5s, [&] { return done_; });
    }

    InterfaceContract::ExceptionCode receivePacket(const TaskPacket*) {
        std::unique_lock lock(mutex_);
        if (left_ == 0) {
            done_ = true;
            finished_.notify_one();
            return InterfaceContract::ExceptionCodes::Success;
        }
        --left_;
        const TaskPacket* next = packet_;
        lock.unlock();
        return deviceSide_->receivePacket(next);
    }

  private:
    ~ChainedHost() override = default;
    DeviceNetwork::IDataReceiver* deviceSide_ = nullptr;
    std::mutex mutex_;
    std::condition_variable finished_;
    const TaskPacket* packet_ = nullptr;
    std::uint32_t left_ = 0;
    bool done_ = false;
    Remap<DeviceNetwork::IDataReceiver, ChainedHost> receiver_{this};
};

// The write-memory requests of a run: the erase of a region of ExchangesPerIteration chunks, and
// the chunk written again and again.
struct WriteRequests {
    WriteRequests() {
        LittleEndian::writeU32(region.data(), 0);
        LittleEndian::writeU32(region.data() + 4, ExchangesPerIteration * 128);
        LittleEndian::writeU32(chunk.data(), 128);
    }

    TaskPacket prepare() const { return {0, region.data(), static_cast<std::uint32_t>(region.size())}; }
    TaskPacket write() const { return {1, chunk.data(), static_cast<std::uint32_t>(chunk.size())}; }

    std::vector<std::uint8_t> region = std::vector<std::uint8_t>(8);
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(132, 0x5A);
};

// A write-memory task on a node, driven by a ChainedHost.
struct ChainedWriter {
    ChainedWriter(const InterfacePtr<DeviceNetwork::INetwork>& network, DeviceNetwork::NodeHandle node) {
        InterfaceContract::raiseOnFailure(
            network, network->startTaskWithReceiver(node, &DeviceNetwork::TaskIds::WriteMemoryTaskId,
                                                    host.owner.queryInterface<DeviceNetwork::IDataReceiver>().detach(),
                                                    deviceSide.put()));
        host.object->connect(deviceSide.get());
    }

    InterfaceContract::Created<ChainedHost> host = InterfaceContract::createObject<ChainedHost>();
    InterfacePtr<DeviceNetwork::IDataReceiver> deviceSide;
};

void WriteMemoryChunks(benchmark::State& state) {
    Bench bench(Simulator::Generation::Zel7, state.range(0));
    ChainedWriter writer(bench.network, bench.node);
    auto& host = writer.host;
    const WriteRequests requests;
    const TaskPacket prepare = requests.prepare();
    const TaskPacket write = requests.write();
    Stopwatch stopwatch(state, bench.latency);
    for (auto _ : state) {
        // The erase is not an exchange of the bound (it adds the erase time): outside the clock.
        if (!host.object->run(prepare, 1)) {
            state.SkipWithError("no reply to the erase");
            break;
        }
        stopwatch.start();
        if (!host.object->run(write, ExchangesPerIteration)) {
            state.SkipWithError("no reply to a chunk");
            break;
        }
        stopwatch.stop(ExchangesPerIteration);
    }
}
BENCHMARK(WriteMemoryChunks)
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(250)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void ConcurrentDevices(benchmark::State& state) {
    const auto devices = static_cast<std::uint32_t>(state.range(0));
    Simulator::SimulatedNetwork simulator;
    const auto network = simulator.open();
    std::vector<std::unique_ptr<ChainedWriter>> lanes;
    for (std::uint32_t i = 0; i < devices; ++i) {
        Simulator::DeviceConfig config;
        config.generation = Simulator::Generation::Zel7;
        config.serialNumber = "LANE-" + std::to_string(i);
        config.timing = Simulator::Timing::usbHighSpeed();
        config.recordPackets = false;
        const auto device = simulator.plug(config);
        if (!device->waitUntilPresent(5s)) {
            state.SkipWithError("a simulated device did not appear");
            return;
        }
        lanes.push_back(std::make_unique<ChainedWriter>(network, device->node()));
    }
    const WriteRequests requests;
    const TaskPacket prepare = requests.prepare();
    const TaskPacket write = requests.write();
    Stopwatch stopwatch(state, Simulator::Timing::usbHighSpeed().exchangeOnWire());
    // The simulator thread's work shows in the process's CPU time, not in the benchmark's
    // (which is the calling thread's).
    std::clock_t cpu = 0;
    for (auto _ : state) {
        for (const auto& lane : lanes) {
            if (!lane->host.object->run(prepare, 1)) {
                state.SkipWithError("no reply to the erase");
                return;
            }
        }
        const std::clock_t cpuBefore = std::clock();
        stopwatch.start();
        std::vector<std::thread> runs;
        std::atomic<bool> failed{false};
        for (const auto& lane : lanes) {
            runs.emplace_back([&] {
                if (!lane->host.object->run(write, ExchangesPerIteration)) {
                    failed = true;
                }
            });
        }
        for (std::thread& run : runs) {
            run.join();
        }
        // One device's bound: they all run at once.
        stopwatch.stop(ExchangesPerIteration);
        cpu += std::clock() - cpuBefore;
        if (failed) {
            state.SkipWithError("no reply to a chunk");
            return;
        }
    }
    state.counters["process_cpu_us_per_exchange"] =
        static_cast<double>(cpu) / CLOCKS_PER_SEC * 1e6 /
        static_cast<double>(state.iterations() * ExchangesPerIteration * devices);
}
BENCHMARK(ConcurrentDevices)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void CotaskSendReceive(benchmark::State& state) {
    Bench bench(Simulator::Generation::Zel6, state.range(0));
    InterfacePtr<DeviceNetwork::ICotask> task;
    InterfaceContract::raiseOnFailure(
        bench.network, bench.network->startTask(bench.node, &DeviceNetwork::TaskIds::PropertyTaskId, task.put()));
    const std::uint8_t index[4] = {0, 0, 0, 0};
    const TaskPacket keyName{0, index, sizeof index}; // name the first key: one reply
    Stopwatch stopwatch(state, bench.latency);
    for (auto _ : state) {
        stopwatch.start();
        for (std::uint32_t i = 0; i < ExchangesPerIteration; ++i) {
            InterfaceContract::Bool accepted = InterfaceContract::False;
            InterfaceContract::raiseOnFailure(task, task->sendPacket(&keyName, &accepted));
            std::vector<TaskPacket> batch;
            InterfaceContract::raiseOnFailure(task, task->receivePackets(InterfaceContract::outArray(batch)));
            if (batch.size() != 1) {
                state.SkipWithError("not one reply");
                return;
            }
        }
        stopwatch.stop(ExchangesPerIteration);
    }
}
BENCHMARK(CotaskSendReceive)
    ->ArgName("latency_us")
    ->Arg(1000)
    ->Arg(250)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void SynchronousCall(benchmark::State& state) {
    Bench bench(Simulator::Generation::Zel7, state.range(0));
    std::string value;
    Stopwatch stopwatch(state, bench.latency);
    for (auto _ : state) {
        stopwatch.start();
        for (std::uint32_t i = 0; i < ExchangesPerIteration; ++i) {
            InterfaceContract::raiseOnFailure(
                bench.network,
                bench.network->nodeGetStringProperty(bench.node, InterfaceContract::inArray("sys/HardwareName"),
                                                     InterfaceContract::outArray(value)));
        }
        stopwatch.stop(ExchangesPerIteration);
    }
}
BENCHMARK(SynchronousCall)->ArgName("latency_us")->Arg(1000)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond);

// A network whose devices do nothing: its scheduler has no event and sleeps, so the process's
// processor time over the time waited must be nil (cpu_pct_of_one_core).
void IdleNetwork(benchmark::State& state) {
    Simulator::SimulatedNetwork simulator;
    const auto network = simulator.open();
    for (std::uint32_t i = 0; i < 16; ++i) {
        Simulator::DeviceConfig config;
        config.serialNumber = "IDLE-" + std::to_string(i);
        config.timing = Simulator::Timing::usbHighSpeed();
        config.recordPackets = false;
        if (!simulator.plug(config)->waitUntilPresent(5s)) {
            state.SkipWithError("a simulated device did not appear");
            return;
        }
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const std::clock_t cpuBefore = std::clock();
        const auto started = Clock::now();
        std::this_thread::sleep_for(500ms);
        const double spent = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(spent);
        wall += spent;
        cpu += static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    }
    state.counters["cpu_pct_of_one_core"] = cpu / wall * 100.0;
}
BENCHMARK(IdleNetwork)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
