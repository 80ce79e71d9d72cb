// Upgrades through QuorvaneDeviceUpdate (loaded by name) started together on one simulated
// network: N generation-5 "Kolvo" devices take the console program's packed image at once, at
// full-speed and at high-speed timing. Each iteration runs one device alone and then the N
// devices, so every figure stands beside its reference from the same run:
//   - over_one_device: the N devices' wall time over the one device's (goal: flat in N),
//   - one_over_bound: the one device's wall time over its wire-time bound (its exchanges at their
//     cost on the wire and its restart into the bootloader),
//   - cpu_ms_per_device: the process's processor time per device (hosts and simulated devices).
//
//   build/release/bin/device_update_concurrent_sessions_benchmark
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/library.h>
#include <quorvane/simulator/scenario.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using Clock = std::chrono::steady_clock;
using InterfaceContract::InterfacePtr;
using std::chrono::duration;

namespace {

struct Run {
    double wallMs = 0;
    double boundMs = 0;
    double cpuMs = 0;
    // Exchanges the devices answered, per device.
    double exchangesPerDevice = 0;
    bool ok = false;
};

Simulator::DeviceConfig kolvo(int index, const Simulator::Timing& timing) {
    Simulator::DeviceConfig config = Simulator::defaultScenario().devices.at(0).config;
    const char* digits = "0123456789ABCDEF";
    config.serialNumber = std::string("4B4C0000000000") + digits[(index >> 4) & 0xF] + digits[index & 0xF];
    config.timing = timing;
    config.recordPackets = false;
    return config;
}

double processorMs() { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; }

// `count` upgrades started together; the wall time until the last one finished.
Run upgradeTogether(const InterfacePtr<DeviceUpdate::ILibrary>& library, int count, const Simulator::Timing& timing) {
    Simulator::SimulatedNetwork simulator;
    std::vector<std::shared_ptr<Simulator::SimulatedDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devices.push_back(simulator.plug(kolvo(i, timing)));
    }
    for (const auto& device : devices) {
        if (!device->waitUntilPresent(std::chrono::seconds(5))) {
            return {};
        }
    }
    auto network = simulator.open();
    const auto image = UpgradeHost::packedDeviceImage();
    std::vector<InterfacePtr<DeviceUpdate::IDeviceUpdateSession>> sessions(devices.size());

    Run run;
    const double cpuBefore = processorMs();
    const auto started = Clock::now();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string serial = devices[i]->serialNumber();
        if (library->startUpdate(
                network.passReference(), InterfaceContract::inArray(serial),
                InterfaceContract::InArray<std::uint8_t>{image.data(), static_cast<std::uint32_t>(image.size())},
                sessions[i].put()) != 0) {
            return {};
        }
    }
    // A host polls each session; 1 ms between rounds keeps the end's delay below 1 ms.
    std::vector<bool> finished(sessions.size(), false);
    for (std::size_t left = sessions.size(); left > 0;) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            DeviceUpdate::DeviceUpdateState state{};
            if (finished[i] || sessions[i]->getState(&state) != 0) {
                continue;
            }
            if (state.status == static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::Failed)) {
                return {};
            }
            if (state.status == static_cast<std::uint32_t>(DeviceUpdate::DeviceUpdateStatus::Finished)) {
                finished[i] = true;
                --left;
            }
        }
        if (left > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    run.wallMs = duration<double, std::milli>(Clock::now() - started).count();
    run.cpuMs = processorMs() - cpuBefore;
    sessions.clear();

    // One device's bound: its exchanges at their cost on the wire and its restart into the
    // bootloader. The restart after the firmware is not waited for (the image holds no files).
    std::uint64_t exchanges = 0;
    for (const auto& [what, calls] : devices.front()->exchangeCounts()) {
        exchanges += calls;
    }
    std::uint64_t all = 0;
    for (const auto& device : devices) {
        for (const auto& [what, calls] : device->exchangeCounts()) {
            all += calls;
        }
    }
    run.exchangesPerDevice = static_cast<double>(all) / static_cast<double>(devices.size());
    run.boundMs = duration<double, std::milli>(timing.exchangeOnWire() * exchanges + timing.rebootDelay).count();
    run.ok = true;
    return run;
}

void UpgradeTogether(benchmark::State& state, const Simulator::Timing& timing) {
    const int count = static_cast<int>(state.range(0));
    const auto library = InterfaceContract::LibraryLoader<DeviceUpdate::ILibrary>::load("QuorvaneDeviceUpdate");
    if (!library) {
        state.SkipWithError("QuorvaneDeviceUpdate could not be loaded");
        return;
    }
    double aloneMs = 0, allMs = 0, boundMs = 0, cpuMs = 0, aloneExchanges = 0, allExchanges = 0;
    for (auto _ : state) {
        const Run alone = upgradeTogether(library, 1, timing);
        const Run all = upgradeTogether(library, count, timing);
        if (!alone.ok || !all.ok) {
            state.SkipWithError("an upgrade did not finish");
            return;
        }
        state.SetIterationTime(all.wallMs / 1000.0);
        aloneMs += alone.wallMs;
        allMs += all.wallMs;
        boundMs += alone.boundMs;
        cpuMs += all.cpuMs;
        aloneExchanges += alone.exchangesPerDevice;
        allExchanges += all.exchangesPerDevice;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["devices"] = count;
    state.counters["one_ms"] = aloneMs / runs;
    state.counters["all_ms"] = allMs / runs;
    state.counters["over_one_device"] = allMs / aloneMs;
    state.counters["one_bound_ms"] = boundMs / runs;
    state.counters["one_over_bound"] = aloneMs / boundMs;
    state.counters["cpu_ms_per_device"] = cpuMs / runs / count;
    // What the other devices' searches add to each device's exchanges: every search reads the
    // serial number of every node.
    state.counters["exchanges_over_one"] = allExchanges / aloneExchanges;
}

void FullSpeed(benchmark::State& state) { UpgradeTogether(state, Simulator::Timing::usbFullSpeed()); }
void HighSpeed(benchmark::State& state) { UpgradeTogether(state, Simulator::Timing::usbHighSpeed()); }

} // namespace

BENCHMARK(FullSpeed)->ArgName("devices")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(HighSpeed)->ArgName("devices")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
