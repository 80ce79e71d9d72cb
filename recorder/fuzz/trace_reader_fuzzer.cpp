// Any text is a possible trace file: it must become a trace that the replay can walk, or fail
// with a text that names the file and the line.
#include <quorvane/device_trace/trace.h>
#include <quorvane/simulator/replay/scenario_skeleton.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace Quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DeviceTrace::Trace trace;
    try {
        trace = DeviceTrace::parseTrace(text, "fuzz.trace");
    } catch (const DeviceTrace::TraceError& error) {
        const std::string_view what(error.what());
        if (what.find("fuzz.trace: line ") == std::string_view::npos) {
            __builtin_trap();
        }
        return 0;
    }
    // Whatever was read, the skeleton reads every member it takes, and is written, without an exception.
    Simulator::scenarioSkeletonText(trace);
    return 0;
}
