// Bringing a station's report to the line: what the service lacks of the report's chain, in
// order, in signed batches. The report is the outbox: nothing is kept anywhere else, so a push
// may be repeated at any time (the service stores each record once).
#pragma once

#include <quorvane/line/line_client.h>
#include <quorvane/line/station_key.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvane::Line {

// The service refused an upload; `status` is its HTTP status, `what` its reason.
class LineRefused : public std::runtime_error {
  public:
    LineRefused(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const noexcept { return status_; }

  private:
    int status_;
};

struct PushResult {
    std::size_t sent = 0;       // records the service stored now
    std::size_t duplicates = 0; // records sent that it held already
    ChainHead head;
};

// The records of a report, in order (lines that are no record, such as cut-off writes, left out).
// Raises std::runtime_error naming the file and the reason when it cannot be read.
std::vector<nlohmann::json> readReportRecords(const std::filesystem::path& file);

// The chain's name at the line: its first record's digest.
std::string chainOf(const std::vector<nlohmann::json>& records);

// The signed body of one upload.
std::string uploadBody(const std::string& station, const std::string& chain, const std::vector<nlohmann::json>& records,
                       std::size_t from, std::size_t count);

// Sends the records of `chain` the service lacks, in order, in batches: after `known`, the head
// the service had at the last exchange, or after the head it gives when asked (nothing known).
// `records` may begin anywhere at or before the head's successor. Raises LineUnreachable when the
// service cannot be reached, LineRefused when it refuses.
PushResult pushRecords(LineClient& client, const StationKey& key, const std::string& chain,
                       const std::vector<nlohmann::json>& records, std::optional<ChainHead> known = std::nullopt);

// A whole report's records (its chain named by the first).
inline PushResult pushRecords(LineClient& client, const StationKey& key, const std::vector<nlohmann::json>& records) {
    return pushRecords(client, key, chainOf(records), records);
}

} // namespace Quorvane::Line
