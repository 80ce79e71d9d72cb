// `quorvane trace summary` and `quorvane trace diff`: what a recorded field run shows, for the
// engineer who reads it, and where two recordings of the same devices part.
#pragma once

#include <filesystem>
#include <ostream>

namespace Quorvane::Station {

class TraceCommands {
  public:
    // Results go to `out`; a trace that cannot be read is named on `err`.
    TraceCommands(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // The trace's header, whether it is complete, its calls, its first failure, and each device's
    // identity and steps; as one JSON document with `json`. Status 0, or 4 when the trace cannot
    // be read.
    int summary(const std::filesystem::path& file, bool json);

    // Where the two traces first differ, for each device. Status 0 alike, 1 they differ, 4 a trace
    // cannot be read.
    int diff(const std::filesystem::path& a, const std::filesystem::path& b);

  private:
    std::ostream& out_;
    std::ostream& err_;
};

} // namespace Quorvane::Station
