// The station's upgrade report: JSON Lines, one record per device and attempt, only ever appended
// to. Each record carries the digest of the record before it, so that an edited, removed or
// reordered record breaks the chain (the format is described in the README, "The report").
#pragma once

#include <quorvane/station/device_upgrade.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvane::Station {

// The format's name and version, the first member every record is checked for.
inline constexpr const char* ReportFormat = "quorvane-station-report/1";
// The "previous" of the first record of a file.
inline const std::string NoPreviousRecord(64, '0');

// Raised when a report cannot be opened or written, or when its last intact record is not one
// of this format (the file is then left as it was).
class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class UpgradeReport {
  public:
    // Opens (or creates) the file for appending and reads the chain's end from its last record.
    // A last line without its line end was torn by a crash while it was written: it is kept as it
    // is, and the next record names its digest ("tornBefore") and chains to the record before it.
    explicit UpgradeReport(const std::filesystem::path& file);
    ~UpgradeReport();
    UpgradeReport(const UpgradeReport&) = delete;
    UpgradeReport& operator=(const UpgradeReport&) = delete;

    // [any thread] Adds "format", "sequence", "previous" (and "tornBefore") to `record`, seals it
    // with its "digest" and appends it as one line with a single write, flushed to the disk
    // before it returns.
    void append(nlohmann::json record);

  private:
    std::mutex mutex_;
    int descriptor_ = -1;
    std::string previous_ = NoPreviousRecord;
    std::uint64_t sequence_ = 0;
    std::string tornTail_; // the torn line's bytes, until the next record acknowledges them
};

// `time` in UTC, ISO 8601 with milliseconds ("2026-12-14T19:34:13.042Z"), as the records and the
// --json events tell it.
std::string isoTime(std::chrono::system_clock::time_point time);

// "quorvane 1.0": the tool that writes the records.
std::string toolVersion();

// What a record tells of a device's identity, and of its protocol generation (null: none known).
nlohmann::json identityJson(const DeviceIdentity& identity);
nlohmann::json generationJson(const std::optional<int>& generation);

// The record of one device's upgrade, before append() seals it.
nlohmann::json reportRecord(const UpgradeResult& result);

// The digest a record is sealed with: SHA-256 of its text without "digest" (keys in order, no
// blanks, as jsonLine writes it).
std::string recordDigest(nlohmann::json record);

struct ReportCheck {
    std::size_t records = 0;
    // One text per fault, naming its line; empty when the chain is intact.
    std::vector<std::string> faults;
    // A torn last line (left by a crash while writing); not a fault by itself.
    bool tornTail = false;
};

// Checks every record's seal, sequence and link to the record before it. Raises ReportError when
// the file cannot be read.
ReportCheck verifyReport(const std::filesystem::path& file);

} // namespace Quorvane::Station
