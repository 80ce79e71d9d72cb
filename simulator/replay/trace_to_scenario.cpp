// trace_to_scenario <trace>: prints a scenario that plugs the trace's devices, for hand editing.
#include <quorvane/simulator/replay/scenario_skeleton.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trace_to_scenario <trace>\n");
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
