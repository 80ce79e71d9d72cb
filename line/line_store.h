// The line's record store over one database connection: the enrolled stations, their chains of
// report records, and the checks that keep only intact chains in it. Not for two threads at once
// (the service gives each of its threads a store of its own).
#pragma once

#include <quorvane/line/database.h>
#include <quorvane/line/line_protocol.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Line {

// One upload: records of one chain of one station, in order.
struct Upload {
    std::string station;
    std::string chain;
    std::vector<nlohmann::json> records;
};

enum class IngestOutcome {
    Stored, // every record is stored now (some perhaps already were)
    UnknownStation,
    BadRecord,  // a record's digest is wrong, it is not the station's, or it is no record
    OutOfChain, // a record does not follow the chain's head
};

struct IngestResult {
    IngestOutcome outcome = IngestOutcome::Stored;
    std::string reason; // what was refused, naming the record
    ChainHead head;     // the chain's head after the upload (refused: as it was)
    std::size_t stored = 0;
    std::size_t duplicates = 0;
};

enum class EnrolOutcome { Enrolled, AlreadyEnrolled, OtherKey };

struct ChainCheck {
    std::string station;
    std::string chain;
    std::size_t records = 0;
    std::string head;
    std::vector<std::string> faults; // empty: intact
};

class LineStore {
  public:
    // Brings the database to the latest schema first (raises DatabaseError when it is newer).
    explicit LineStore(Database& database);

    Database& database() noexcept { return database_; }

    EnrolOutcome enrol(const std::string& station, const std::string& publicKey);
    // The enrolled station's public key (hexadecimal); nothing for an unknown station.
    std::optional<std::string> publicKeyOf(const std::string& station);

    ChainHead head(const std::string& chain);

    // The station runs: its last heartbeat is now.
    void heartbeat(const std::string& station);

    // Checks each record (its seal, its station, its place in the chain) and stores the upload in
    // one transaction, or nothing of it. A record already held at its place is counted as a
    // duplicate and stored once. Raises DatabaseError when the database fails (nothing stored).
    IngestResult ingest(const Upload& upload);

    // Every chain read again from the database: each record's seal against its body, the body's
    // own members against the columns, sequence and links.
    std::vector<ChainCheck> verify();

  private:
    Database& database_;
};

// The time now as the records tell it (UTC, ISO 8601 with milliseconds).
std::string nowText();

} // namespace Quorvane::Line
