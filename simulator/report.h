// The final state of a simulated network, for tests that drive the stand-in library from
// outside and compare what the devices received with what was sent.
#pragma once

#include <quorvane/simulator/simulated_network.h>

#include <filesystem>

namespace Quorvane::Simulator {

// Writes `file` as JSON: per device (in plug order) its serial number, generation, mode,
// presence, identity, firmware name and version, whether a key was set (never the key), restart
// and exchange counts, and the names of the files written beside the report:
//   <stem>.device<N>.flash.bin       the whole flash
//   <stem>.device<N>.firmware.bin    the last firmware image accepted (only when there is one)
//   <stem>.device<N>.property<M>.bin the value of the M-th stored property
// Throws std::runtime_error naming the file that could not be written.
void writeReport(const SimulatedNetwork& network, const std::filesystem::path& file);

// Writes one of the files beside a report; throws std::runtime_error naming it when it cannot.
void writeBytesFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);

} // namespace Quorvane::Simulator
