// trace_to_scenario <trace>: prints a scenario that plugs the trace's devices, for hand editing.
#include <quorvane/simulator/replay/scenario_skeleton.h>

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

constexpr const char* Usage = "usage: trace_to_scenario <trace>\n";

} // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::printf("%s\n"
                    "Prints a scenario of the device network stand-in that plugs the devices of a recorded\n"
                    "trace (generation, mode and identity as far as the trace shows them), for hand editing.\n"
                    "Run a program on it with QV_SIM_SCENARIO=<scenario file>.\n\n"
                    "Exit status: 0 printed, 1 the trace cannot be read, 2 usage error.\n",
                    Usage);
        return 0;
    }
    if (argc != 2 || (first.size() > 1 && first.front() == '-')) {
        std::fprintf(stderr, "%s", Usage);
        return 2;
    }
    try {
        const auto trace = Quorvane::DeviceTrace::loadTrace(argv[1]);
        std::printf("%s\n", Quorvane::Simulator::scenarioSkeletonText(trace).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trace_to_scenario: %s\n", error.what());
        return 1;
    }
}
