// `quorvane upgrade --all` on N simulated devices at full-speed and at high-speed USB timing, as a child process
// beside the built libraries. Reports per N the run's wall time beside one device's run of the same
// iteration (over_one_device), that one device's run beside the least time it needs on the wire
// (one_over_bound: its exchanges at their cost on the wire, erases, restarts and the device update
// library's fixed pause), the tool's processor time in all and per device, and its peak memory; and the tool's
// processor time while it waits for devices in station mode, as a share of one core. With the live page: the same wait
// with a page open on it, and a watch run of sixteen devices with a page open against the same run without the page.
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
#include <httplib.h>
#include <optional>
#include <regex>
#include <sstream>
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

// The device update library's pause before it looks for a device in its bootloader.
constexpr milliseconds LibraryPause{100};

// N generation-5 "Kolvo" devices at the timing model `model`, all attached from the start.
Json kolvoDevices(int count, const char* model) {
    return Json::array({{{"generation", 5},
                         {"serialNumber", "4B4C000000000000"},
                         {"hardwareName", "Kolvo"},
                         {"hardwareVersion", "v2.0.0"},
                         {"firmwareName", "KolvoApp"},
                         {"firmwareVersion", "1.9.3"},
                         {"count", count},
                         {"timing", {{"model", model}}}}});
}

// One `upgrade --all` run of `count` devices: its wall and processor time, peak memory and the
// slowest device's wire-time bound; none when it did not succeed (`failure` then says why).
struct StationRun {
    double wallMs = 0, boundMs = 0, processorMs = 0, peakKiB = 0;
};

// The two timing models the benchmark runs, by name.
struct Speed {
    const char* model;
    Simulator::Timing timing;
};
const Speed FullSpeed{"usbFullSpeed", Simulator::Timing::usbFullSpeed()};
const Speed HighSpeed{"usbHighSpeed", Simulator::Timing::usbHighSpeed()};

std::optional<StationRun> upgradeAll(int count, const Speed& speed, std::string& failure) {
    const Simulator::Timing& timing = speed.timing;
    const auto regions = UpgradeHost::splitWords(std::string_view(UpgradeHost::flashRegionList()));
    Folder folder;
    const auto result = Testing::runChild(stationRun(folder, kolvoDevices(count, speed.model), {"upgrade", "--all"}));
    if (result.exitStatus != 0) {
        failure = "the upgrade did not succeed: " + result.out + result.err;
        return std::nullopt;
    }
    // The wire-time bound of one device: its exchanges at their cost on the wire, its erases, its
    // two restarts and the library's fixed pause (the session's own bootloader entry pauses once
    // before it looks for the device, which the station has already switched into its bootloader).
    const Json report = Json::parse(std::ifstream(folder.path() / "report.json"));
    StationRun run;
    for (const Json& device : report["devices"]) {
        std::uint64_t exchanges = 0;
        for (const auto& [what, calls] : device["exchanges"].items()) {
            exchanges += calls.get<std::uint64_t>();
        }
        run.boundMs = std::max(
            run.boundMs,
            duration<double, std::milli>(timing.exchangeOnWire() * exchanges + timing.eraseTime * regions.size() +
                                         timing.rebootDelay * device["restarts"].get<int>() + LibraryPause)
                .count());
    }
    run.wallMs = static_cast<double>(result.elapsed.count());
    run.processorMs = duration<double, std::milli>(result.processorTime).count();
    run.peakKiB = static_cast<double>(result.peakResidentKiB);
    return run;
}

// Each iteration runs one device alone and then the N, so that N / one is a ratio of one run.
void UpgradeAll(benchmark::State& state, const Speed& speed) {
    const int count = static_cast<int>(state.range(0));
    double oneMs = 0, wallMs = 0, boundMs = 0, processorMs = 0, peakKiB = 0;
    for (auto _ : state) {
        std::string failure;
        const auto alone = upgradeAll(1, speed, failure);
        const auto all = alone ? upgradeAll(count, speed, failure) : std::nullopt;
        if (!all) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(all->wallMs / 1000.0);
        oneMs += alone->wallMs;
        wallMs += all->wallMs;
        boundMs += alone->boundMs;
        processorMs += all->processorMs;
        peakKiB += all->peakKiB;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["devices"] = count;
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["one_ms"] = oneMs / runs;
    state.counters["over_one_device"] = wallMs / oneMs;
    state.counters["one_bound_ms"] = boundMs / runs;
    state.counters["one_over_bound"] = oneMs / boundMs;
    state.counters["cpu_ms"] = processorMs / runs;
    state.counters["cpu_ms_per_device"] = processorMs / runs / count;
    state.counters["peak_KiB"] = peakKiB / runs;
}

void UpgradeAllFullSpeed(benchmark::State& state) { UpgradeAll(state, FullSpeed); }
void UpgradeAllHighSpeed(benchmark::State& state) { UpgradeAll(state, HighSpeed); }

// N = 1, 2, 4, 8 and 16, three iterations each.
void deviceCounts(benchmark::internal::Benchmark* runs) {
    runs->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

BENCHMARK(UpgradeAllFullSpeed)->Apply(deviceCounts);
BENCHMARK(UpgradeAllHighSpeed)->Apply(deviceCounts);

// Browsers' pages on the live page: once the station has told its address on standard error, each
// follows the event stream on a thread of its own until the station ends it.
class OpenPage {
  public:
    OpenPage(const Folder& folder, std::size_t pages) : errors_(folder.path() / "child.err"), pages_(pages) {}
    OpenPage(const OpenPage&) = delete;
    OpenPage& operator=(const OpenPage&) = delete;
    ~OpenPage() {
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Called while the station runs; opens the pages as soon as it can.
    void openWhenServed() {
        if (opened()) {
            return;
        }
        std::stringstream text;
        text << std::ifstream(errors_).rdbuf();
        static const std::regex told(R"(Live page: http://([0-9.]+):(\d+)/\n)");
        std::smatch match;
        const std::string err = text.str();
        if (!std::regex_search(err, match, told)) {
            return;
        }
        for (std::size_t i = 0; i < pages_; ++i) {
            threads_.emplace_back([host = match[1].str(), port = std::stoi(match[2].str())] {
                httplib::Client client(host, port);
                client.set_read_timeout(std::chrono::minutes(1));
                client.Get("/events", [](const char*, std::size_t) { return true; });
            });
        }
    }

    bool opened() const { return !threads_.empty(); }

  private:
    std::filesystem::path errors_;
    std::size_t pages_;
    std::vector<std::thread> threads_;
};

// Station mode with no device attached for `waited` (with a page open on the live page when
// `serve`): the run, and the station's processor time over it as a share of one core; none when
// the station did not end cleanly.
struct Waiting {
    std::chrono::milliseconds elapsed{0};
    double share = 0;
};

std::optional<Waiting> waitInStationMode(milliseconds waited, bool serve, std::size_t pages) {
    Folder folder;
    std::vector<std::string> arguments{"watch"};
    if (serve) {
        arguments.insert(arguments.end(), {"--serve", "0"});
    }
    auto run = stationRun(folder, Json::array(), arguments);
    OpenPage page(folder, pages);
    std::optional<std::chrono::steady_clock::time_point> since;
    bool interrupted = false;
    run.whileRunning = [&](long processId) {
        if (serve && !page.opened()) {
            page.openWhenServed();
            return;
        }
        since = since.value_or(std::chrono::steady_clock::now());
        if (!interrupted && std::chrono::steady_clock::now() - *since >= waited) {
            kill(static_cast<pid_t>(processId), SIGINT);
            interrupted = true;
        }
    };
    const auto result = Testing::runChild(run);
    if (result.exitStatus != 0) {
        return std::nullopt;
    }
    return Waiting{result.elapsed,
                   duration<double>(result.processorTime).count() / duration<double>(result.elapsed).count()};
}

// Station mode with no device attached: the tool looks at the network every 100 ms and sleeps in
// between. Its processor time over the time it waited, in percent of one core.
void WaitingForDevices(benchmark::State& state) {
    double share = 0;
    for (auto _ : state) {
        const auto waiting = waitInStationMode(milliseconds(3000), false, 0);
        if (!waiting) {
            state.SkipWithError("the station did not end cleanly");
            return;
        }
        state.SetIterationTime(duration<double>(waiting->elapsed).count());
        share += waiting->share;
    }
    state.counters["cpu_pct_of_one_core"] = share / static_cast<double>(state.iterations()) * 100.0;
}

BENCHMARK(WaitingForDevices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// Station mode with no device attached and a page open on the live page: the processor time over
// the time it waited, in percent of one core, beside the same wait without the page.
void WaitingWithAPageOpen(benchmark::State& state) {
    double served = 0, plain = 0;
    for (auto _ : state) {
        for (const bool serve : {false, true}) {
            const auto waiting = waitInStationMode(milliseconds(3000), serve, static_cast<std::size_t>(state.range(0)));
            if (!waiting) {
                state.SkipWithError("the station did not end cleanly");
                return;
            }
            (serve ? served : plain) += waiting->share;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["served_cpu_pct_of_one_core"] = served / runs * 100.0;
    state.counters["plain_cpu_pct_of_one_core"] = plain / runs * 100.0;
}

// One page, or twenty.
BENCHMARK(WaitingWithAPageOpen)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2);

// `watch --count 16` of sixteen devices attached at once, with a page open on the live page, beside
// the same run without the page (one after the other in each iteration): wall and processor time.
void WatchingSixteenWithAPageOpen(benchmark::State& state) {
    double servedMs = 0, plainMs = 0, servedCpuMs = 0, plainCpuMs = 0;
    for (auto _ : state) {
        for (const bool serve : {false, true}) {
            Folder folder;
            std::vector<std::string> arguments{"watch", "--count", "16"};
            if (serve) {
                arguments.insert(arguments.end(), {"--serve", "0"});
            }
            auto run = stationRun(folder, kolvoDevices(16, HighSpeed.model), arguments);
            OpenPage page(folder, static_cast<std::size_t>(state.range(0)));
            run.whileRunning = [&](long) {
                if (serve) {
                    page.openWhenServed();
                }
            };
            const auto result = Testing::runChild(run);
            if (result.exitStatus != 0 || (serve && !page.opened())) {
                state.SkipWithError(("the watch run did not succeed: " + result.out + result.err).c_str());
                return;
            }
            (serve ? servedMs : plainMs) += static_cast<double>(result.elapsed.count());
            (serve ? servedCpuMs : plainCpuMs) += duration<double, std::milli>(result.processorTime).count();
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["served_wall_ms"] = servedMs / runs;
    state.counters["plain_wall_ms"] = plainMs / runs;
    state.counters["served_over_plain"] = servedMs / plainMs;
    state.counters["served_cpu_ms"] = servedCpuMs / runs;
    state.counters["plain_cpu_ms"] = plainCpuMs / runs;
}

BENCHMARK(WatchingSixteenWithAPageOpen)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
