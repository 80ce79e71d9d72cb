// A device trace as a scenario skeleton, for hand editing (trace_to_scenario).
#pragma once

#include <quorvane/device_trace/trace.h>

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace Quorvane::Simulator {

// A scenario that plugs the trace's devices (generation, mode, identity, as far as the trace shows
// them), for hand editing.
nlohmann::json scenarioSkeleton(const DeviceTrace::Trace& trace);
// The skeleton as a scenario file's text. A device's texts need not be UTF-8: a byte that is not
// is written as U+FFFD.
std::string scenarioSkeletonText(const DeviceTrace::Trace& trace);

} // namespace Quorvane::Simulator
