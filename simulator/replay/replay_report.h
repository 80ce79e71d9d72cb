// The report of a replayed run: what each replayed device received, and where the host deviated.
#pragma once

#include <quorvane/simulator/replay/replay_network.h>

#include <filesystem>

namespace Quorvane::Simulator {

// The report of a replayed run, in the layout of writeReport where the trace tells as much.
void writeReplayReport(const ReplayOutcome& outcome, const std::filesystem::path& file);

} // namespace Quorvane::Simulator
