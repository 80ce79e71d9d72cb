// Any text is a possible scenario file: it must become a scenario whose devices the simulator
// accepts, or fail with a text that names the file.
#include <quorvane/simulator/scenario.h>
#include <quorvane/simulator/simulated_network.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Quorvane::Simulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Scenario scenario;
    try {
        scenario = parseScenario(text, "fuzz.json");
    } catch (const std::runtime_error& error) {
        if (std::string_view(error.what()).find("fuzz.json") == std::string_view::npos) {
            __builtin_trap();
        }
        return 0;
    }
    for (const auto& device : scenario.devices) {
        // A parsed device is one that plug() takes.
        validateDeviceConfig(device.config);
    }
    return 0;
}
