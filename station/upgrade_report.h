// The station's upgrade report: JSON Lines, one record per device and attempt, only ever appended
// to. Each record carries the digest of the record before it, so that an edited, removed or
// reordered record breaks the chain (the format is described in the README, "The report").
#pragma once

#include <quorvane/platform/append_file.h>
#include <quorvane/station/device_upgrade.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvane::Station {

// The format's name and version, the first member every record is checked for.
inline constexpr const char* ReportFormat = "quorvane-station-report/1";
// The "previous" of the first record of a file.
inline const std::string NoPreviousRecord(64, '0');

// Raised when a report cannot be opened, locked, read or written, or when what follows its last
// record is not what cut-off writes leave (the file is then left as it was). The text names the
// file and, where the system gave one, its reason.
class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class UpgradeReport {
  public:
    // Opens (or creates) the file for appending, locks it for as long as this object lives (before
    // anything is read: a report that another station holds is refused with a ReportError, whether
    // that station is another program or another object of this one) and reads the chain's end.
    // Writes cut off by a crash or a full disk leave lines without a record after the last one
    // (the file then ends without a line end): they are kept as they are, and the next record
    // closes them, names their digest ("tornBefore") and chains to the record before them. A last
    // record that is whole but lacks its line end is the chain's end; the next write ends its line.
    explicit UpgradeReport(const std::filesystem::path& file);
    ~UpgradeReport();
    UpgradeReport(const UpgradeReport&) = delete;
    UpgradeReport& operator=(const UpgradeReport&) = delete;

    // [any thread] Adds "format", "sequence", "previous" (and "tornBefore") to `record`, seals it
    // with its "digest" and appends it as one line with one write (continued should the system
    // take only part of it), flushed to the disk before it returns. A write that fails (a full
    // disk) raises ReportError naming the file and the system's reason; the record is not in the
    // chain then, and whatever part of it reached the file is a cut-off write that the next record
    // acknowledges. Only a write that stopped just before the line end left the record whole: it
    // is in the chain, and the next write ends its line.
    void append(nlohmann::json record);

    // The devices (by key) whose last record in the file, when it was opened, is a failure after
    // their firmware (in the reconnect or flash stage): they run the new firmware but may lack
    // the flash image.
    const std::set<std::string>& flashPending() const noexcept { return flashPending_; }

  private:
    void takeUp(const std::string& content);

    std::filesystem::path file_;
    std::mutex mutex_;
    Platform::AppendFile held_; // locked while this object lives
    std::string previous_ = NoPreviousRecord;
    std::uint64_t sequence_ = 0;
    // The bytes after the last record's line that writes cut off left, until a record names them.
    std::string tornTail_;
    // The last record is whole but its line end was not written.
    bool recordUnended_ = false;
    std::set<std::string> flashPending_;
};

// Whether a result leaves its device on the new firmware without a flash image known to be
// written: a failure in the reconnect or flash stage.
bool leavesFlashPending(const UpgradeResult& result);

// `time` in UTC, ISO 8601 with milliseconds ("2026-12-14T19:34:13.042Z"), as the records and the
// --json events tell it.
std::string isoTime(std::chrono::system_clock::time_point time);

// "quorvane 1.0": the tool that writes the records.
std::string toolVersion();

// The host's name (COMPUTERNAME on Windows): every record's "host", and the station's name by
// default.
std::string hostName();

// A new run's id: 128 random bits as 32 hexadecimal digits.
std::string newRunId();

// Who writes a run's records: the station's name and the id of the run, the same in each record
// of one run of the program.
struct ReportIdentity {
    std::string station = hostName();
    std::string run = newRunId();
};

// What a record tells of a device's identity, and of its protocol generation (null: none known).
nlohmann::json identityJson(const DeviceIdentity& identity);
nlohmann::json generationJson(const std::optional<int>& generation);

// What a run installs, as its records and its start event name it: the release's name and
// firmware, and the bundle it came from (digest and signer; null for the built-in release).
nlohmann::json releaseJson(const UpgradeHost::Release& release);

// The record of one device's upgrade with `release`, before append() seals it.
nlohmann::json reportRecord(const UpgradeResult& result, const ReportIdentity& identity,
                            const UpgradeHost::Release& release = UpgradeHost::builtInRelease());

// The digest a record is sealed with: SHA-256 of its text without "digest" (keys in order, no
// blanks, as jsonLine writes it).
std::string recordDigest(nlohmann::json record);

struct ReportCheck {
    std::size_t records = 0;
    // One text per fault, naming its line; empty when the chain is intact.
    std::vector<std::string> faults;
    // The lines (numbered from 1) after the last record that writes cut off left (a crash, a full
    // disk); not faults: the next record acknowledges them.
    std::vector<std::size_t> tornLines;
    // The last record's digest (empty without records). Noted elsewhere, it shows an edited and
    // sealed again or a removed last record, which the chain cannot show.
    std::string head;
};

// Checks every record's seal, sequence and link to the record before it, that no record has a
// member twice, and that every line that is no record is one that writes cut off left and the
// next record names. Raises ReportError naming the file and the system's reason when it cannot be
// read.
ReportCheck verifyReport(const std::filesystem::path& file);

} // namespace Quorvane::Station
