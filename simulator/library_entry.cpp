// The stand-in QuorvaneDeviceNetwork library: each opened network is a simulated bus set up from
// the scenario named by QV_SIM_SCENARIO (read when the network is opened; the built-in default
// scenario without it), and reported to QV_SIM_REPORT when the network is finally released. A
// scenario that names a trace opens a replay of it instead.
#include <quorvane/device_network/remaps.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>
#include <quorvane/simulator/detail/network_objects.h>
#include <quorvane/simulator/replay/replay_network.h>
#include <quorvane/simulator/replay/replay_report.h>
#include <quorvane/simulator/report.h>
#include <quorvane/simulator/scenario.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace Quorvane::Simulator {
namespace {

using namespace InterfaceContract;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

class Library final : public InterfacedObject {
  public:
    void openNetwork(InArray<DeviceNetwork::UsbDeviceFilter> filters, DeviceNetwork::INetwork** network) {
        if (network == nullptr) {
            throw Exception(ExceptionCodes::InvalidPointer, "null network slot");
        }
        auto wanted = toVector(filters);
        const std::string scenarioFile = environment("QV_SIM_SCENARIO");
        const std::string reportFile = environment("QV_SIM_REPORT");
        const Scenario scenario = scenarioFile.empty() ? defaultScenario() : loadScenario(scenarioFile);
        if (scenario.replay) {
            auto finish = [reportFile](const ReplayOutcome& outcome) {
                if (reportFile.empty()) {
                    return;
                }
                try {
                    writeReplayReport(outcome, reportFile);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "QuorvaneDeviceNetwork (simulated): %s\n", error.what());
                }
            };
            // The trace holds one network's calls; a second network would answer the same ones
            // again as if they were another bus.
            if (replayOpened_) {
                throw Exception(ReplayDeviation, "Replay of " + scenario.replay->trace.string() +
                                                     ": the host opened a second network; a replay answers one "
                                                     "network for each time the library is loaded");
            }
            writeOut(network, openReplay(*scenario.replay, scenario.failures, std::move(wanted), std::move(finish)));
            replayOpened_ = true;
            return;
        }

        auto simulator = std::make_shared<SimulatedNetwork>();
        applyScenario(*simulator, scenario);
        auto bus = simulator->bus();
        auto finish = [simulator, reportFile] {
            simulator->shutdown();
            if (reportFile.empty()) {
                return;
            }
            try {
                writeReport(*simulator, reportFile);
            } catch (const std::exception& error) {
                // Runs inside a release, where no error can be returned: test equipment says so.
                std::fprintf(stderr, "QuorvaneDeviceNetwork (simulated): %s\n", error.what());
            }
        };
        writeOut(network, Detail::createNetworkObject(std::move(bus), std::move(wanted), std::move(finish)));
    }

  private:
    ~Library() override = default;

    std::atomic<bool> replayOpened_{false};
    Remap<DeviceNetwork::ILibrary, Library> library_{this};
};

} // namespace
} // namespace Quorvane::Simulator

QV_LIBRARY_ENTRY(
    Quorvane::InterfaceContract::libraryRoot<Quorvane::InterfaceContract::IInterface, Quorvane::Simulator::Library>)
