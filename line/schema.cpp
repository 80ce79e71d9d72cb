#include <quorvane/line/schema.h>

#include <span>

namespace Quorvane::Line {

namespace {

// Each migration is a list of statements that both engines take as written. Once released, a
// migration is never changed: a change of the schema is a new one at the end.
struct Migration {
    int version;
    std::span<const char* const> statements;
};

constexpr const char* Version1[] = {
    // The enrolled stations and what the line knows of each. Times are UTC ISO 8601 texts, which
    // order as they read.
    "CREATE TABLE stations ("
    " name TEXT PRIMARY KEY,"
    " public_key TEXT NOT NULL,"
    " enrolled TEXT NOT NULL,"
    " last_upload TEXT,"
    " last_heartbeat TEXT)",
    // One row per report record, whole in `body` as the station sealed it. A chain is one report
    // of one station, named by the digest of its first record.
    "CREATE TABLE records ("
    " digest TEXT PRIMARY KEY,"
    " chain TEXT NOT NULL,"
    " sequence BIGINT NOT NULL,"
    " previous TEXT NOT NULL,"
    " station TEXT NOT NULL REFERENCES stations (name),"
    " run TEXT NOT NULL,"
    " time TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " failure_code TEXT,"
    " failure_stage TEXT,"
    " firmware_before TEXT,"
    " firmware_after TEXT,"
    " seconds DOUBLE PRECISION,"
    " received TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " UNIQUE (chain, sequence))",
    "CREATE INDEX records_by_device ON records (device, started)",
    "CREATE INDEX records_by_started ON records (started)",
    "CREATE INDEX records_by_station ON records (station, started)",
};

constexpr Migration Migrations[] = {
    {1, Version1},
};

} // namespace

int latestSchemaVersion() { return Migrations[std::size(Migrations) - 1].version; }

int schemaVersionOf(Database& database) {
    execute(database, "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    Statement& version = query(database, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    version.step();
    const auto found = static_cast<int>(version.integer(0));
    database.settle();
    return found;
}

void migrate(Database& database) {
    for (const Migration& migration : Migrations) {
        const bool applied = inTransaction(database, [&] {
            database.lockSchema();
            const int at = schemaVersionOf(database);
            if (at > latestSchemaVersion()) {
                throw DatabaseError(DatabaseFault::Failed, "The database is at schema version " + std::to_string(at) +
                                                               "; this quorvane knows up to version " +
                                                               std::to_string(latestSchemaVersion()) +
                                                               ": use a newer one");
            }
            if (at >= migration.version) {
                return false;
            }
            for (const char* statement : migration.statements) {
                execute(database, statement);
            }
            execute(database, "INSERT INTO schema_version (version) VALUES ($1)", std::int64_t{migration.version});
            database.settle();
            return true;
        });
        static_cast<void>(applied);
    }
}

} // namespace Quorvane::Line
