#include <quorvane/line/line_store.h>
#include <quorvane/line/schema.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>

#include <chrono>

namespace Quorvane::Line {

namespace {

using Json = nlohmann::json;

std::optional<std::string> textMember(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

DatabaseValue optionalText(const Json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    if (const auto text = textMember(object, name)) {
        return *text;
    }
    return nullptr;
}

bool isDigest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The columns a record gives the views, or why it is no record of `station`.
struct RecordColumns {
    std::string digest;
    std::uint64_t sequence = 0;
    std::string previous;
    std::string run;
    std::string time;
    std::string started;
    std::string device;
    std::string result;
    DatabaseValue failureCode;
    DatabaseValue failureStage;
    DatabaseValue firmwareBefore;
    DatabaseValue firmwareAfter;
    DatabaseValue seconds;
};

std::string describe(std::size_t index, const Json& record) {
    std::string text = "record " + std::to_string(index + 1) + " of the upload";
    if (record.is_object() && record.contains("sequence") && record["sequence"].is_number_unsigned()) {
        text += " (sequence " + std::to_string(record["sequence"].get<std::uint64_t>()) + ")";
    }
    return text;
}

std::optional<std::string> columnsOf(const Json& record, const std::string& station, RecordColumns& columns) {
    if (!record.is_object() || textMember(record, "format") != std::string(Station::ReportFormat)) {
        return std::string("is no record of format ") + Station::ReportFormat;
    }
    const auto digest = textMember(record, "digest");
    if (!digest || !isDigest(*digest) || *digest != Station::recordDigest(record)) {
        return std::string("was changed after it was written (its digest does not match)");
    }
    const auto previous = textMember(record, "previous");
    const auto sequence = record.find("sequence");
    if (!previous || !isDigest(*previous) || sequence == record.end() || !sequence->is_number_unsigned() ||
        sequence->get<std::uint64_t>() == 0) {
        return std::string("has no sequence and previous record");
    }
    const auto owner = textMember(record, "station");
    if (owner != station) {
        return "is the record of station \"" + owner.value_or("") + "\", not of \"" + station + "\"";
    }
    const auto run = textMember(record, "run");
    const auto time = textMember(record, "time");
    const auto started = textMember(record, "started");
    const auto device = textMember(record, "device");
    const auto result = textMember(record, "result");
    if (!run || !time || !started || !device || !result) {
        return std::string("lacks one of run, time, started, device and result");
    }
    columns.digest = *digest;
    columns.sequence = sequence->get<std::uint64_t>();
    columns.previous = *previous;
    columns.run = *run;
    columns.time = *time;
    columns.started = *started;
    columns.device = *device;
    columns.result = *result;
    const Json failure = record.value("failure", Json());
    columns.failureCode = optionalText(failure, "code");
    columns.failureStage = optionalText(failure, "stage");
    columns.firmwareBefore = optionalText(record.value("before", Json()), "firmwareVersion");
    columns.firmwareAfter = optionalText(record.value("after", Json()), "firmwareVersion");
    const auto seconds = record.find("seconds");
    columns.seconds = seconds != record.end() && seconds->is_number() ? DatabaseValue(seconds->get<double>())
                                                                      : DatabaseValue(nullptr);
    return std::nullopt;
}

ChainHead readHead(Database& database, const std::string& chain) {
    Statement& last = query(database,
                            "SELECT sequence, digest FROM records WHERE chain = $1 "
                            "ORDER BY sequence DESC LIMIT 1",
                            chain);
    ChainHead head;
    if (last.step()) {
        head.sequence = static_cast<std::uint64_t>(last.integer(0));
        head.digest = last.text(1);
    }
    return head;
}

} // namespace

std::string nowText() { return Station::isoTime(std::chrono::system_clock::now()); }

LineStore::LineStore(Database& database) : database_(database) { migrate(database_); }

EnrolOutcome LineStore::enrol(const std::string& station, const std::string& publicKey) {
    const Settled settled{database_};
    return inTransaction(database_, [&] {
        Statement& known = query(database_, "SELECT public_key FROM stations WHERE name = $1", station);
        if (known.step()) {
            return known.text(0) == publicKey ? EnrolOutcome::AlreadyEnrolled : EnrolOutcome::OtherKey;
        }
        execute(database_, "INSERT INTO stations (name, public_key, enrolled) VALUES ($1, $2, $3)", station, publicKey,
                nowText());
        return EnrolOutcome::Enrolled;
    });
}

std::optional<std::string> LineStore::publicKeyOf(const std::string& station) {
    const Settled settled{database_};
    Statement& known = database_.statement("SELECT public_key FROM stations WHERE name = $1");
    known.bind(1, station);
    if (!known.step()) {
        return std::nullopt;
    }
    return known.text(0);
}

ChainHead LineStore::head(const std::string& chain) {
    const Settled settled{database_};
    return readHead(database_, chain);
}

void LineStore::heartbeat(const std::string& station) {
    const Settled settled{database_};
    inTransaction(database_, [&] {
        execute(database_, "UPDATE stations SET last_heartbeat = $1 WHERE name = $2", nowText(), station);
    });
}

IngestResult LineStore::ingest(const Upload& upload) {
    const Settled settled{database_};
    IngestResult result;
    // Checked before the transaction: a refused record costs the database nothing.
    std::vector<RecordColumns> columns(upload.records.size());
    for (std::size_t i = 0; i < upload.records.size(); ++i) {
        if (const auto fault = columnsOf(upload.records[i], upload.station, columns[i])) {
            result.outcome = IngestOutcome::BadRecord;
            result.reason = describe(i, upload.records[i]) + " " + *fault;
            result.head = head(upload.chain);
            return result;
        }
    }
    // A refusal found half-way rolls back what the upload stored before it.
    struct Refused {};
    try {
        inTransaction(database_, [&] {
            if (!query(database_, "SELECT 1 FROM stations WHERE name = $1", upload.station).step()) {
                result.outcome = IngestOutcome::UnknownStation;
                result.reason = "The station \"" + upload.station + "\" is not enrolled at this line";
                throw Refused{};
            }
            ChainHead head = readHead(database_, upload.chain);
            result.head = head;
            const std::string received = nowText();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const RecordColumns& record = columns[i];
                if (record.sequence <= head.sequence) {
                    Statement& held = query(database_, "SELECT digest FROM records WHERE chain = $1 AND sequence = $2",
                                            upload.chain, static_cast<std::int64_t>(record.sequence));
                    if (held.step() && held.text(0) == record.digest) {
                        ++result.duplicates;
                        continue;
                    }
                    result.outcome = IngestOutcome::OutOfChain;
                    result.reason = describe(i, upload.records[i]) + " differs from the record the line holds there";
                    throw Refused{};
                }
                const bool first = head.sequence == 0;
                if (record.sequence != head.sequence + 1 || record.previous != head.digest ||
                    (first && record.digest != upload.chain)) {
                    result.outcome = IngestOutcome::OutOfChain;
                    result.reason = describe(i, upload.records[i]) + " does not follow the chain's head (sequence " +
                                    std::to_string(head.sequence) + ")";
                    throw Refused{};
                }
                execute(database_,
                        "INSERT INTO records (digest, chain, sequence, previous, station, run, time, started, device, "
                        "result,"
                        " failure_code, failure_stage, firmware_before, firmware_after, seconds, received, body)"
                        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)"
                        " ON CONFLICT (digest) DO NOTHING",
                        record.digest, upload.chain, static_cast<std::int64_t>(record.sequence), record.previous,
                        upload.station, record.run, record.time, record.started, record.device, record.result,
                        record.failureCode, record.failureStage, record.firmwareBefore, record.firmwareAfter,
                        record.seconds, received, Station::jsonLine(upload.records[i]));
                ++result.stored;
                head.sequence = record.sequence;
                head.digest = record.digest;
            }
            execute(database_, "UPDATE stations SET last_upload = $1 WHERE name = $2", received, upload.station);
            result.head = head;
        });
    } catch (const Refused&) {
        result.stored = 0;
        result.duplicates = 0;
        result.head = head(upload.chain);
    }
    return result;
}

std::vector<ChainCheck> LineStore::verify() {
    const Settled settled{database_};
    std::vector<ChainCheck> checks;
    Statement& rows =
        database_.statement("SELECT chain, sequence, digest, previous, station, device, result, body FROM records"
                            " ORDER BY chain, sequence");
    while (rows.step()) {
        const std::string chain = rows.text(0);
        if (checks.empty() || checks.back().chain != chain) {
            checks.push_back({rows.text(4), chain, 0, std::string(64, '0'), {}});
        }
        ChainCheck& check = checks.back();
        const auto sequence = static_cast<std::uint64_t>(rows.integer(1));
        const std::string digest = rows.text(2);
        const std::string where = "sequence " + std::to_string(sequence) + ": ";
        const Json body = Json::parse(rows.text(7), nullptr, false);
        if (!body.is_object() || textMember(body, "digest") != digest || Station::recordDigest(body) != digest) {
            check.faults.push_back(where + "the record was changed after it was stored (its digest does not match)");
        } else if (textMember(body, "station") != rows.text(4) || textMember(body, "device") != rows.text(5) ||
                   textMember(body, "result") != rows.text(6) || textMember(body, "previous") != rows.text(3) ||
                   body.value("sequence", std::uint64_t{0}) != sequence) {
            check.faults.push_back(where + "the record's columns differ from its sealed text");
        }
        if (sequence != check.records + 1) {
            check.faults.push_back(where + "a record is missing before it (expected sequence " +
                                   std::to_string(check.records + 1) + ")");
        }
        if (rows.text(3) != check.head) {
            check.faults.push_back(where + "it does not follow the record before it");
        }
        if (check.records == 0 && digest != chain) {
            check.faults.push_back(where + "the chain's first record is not the one it is named after");
        }
        check.records = static_cast<std::size_t>(sequence);
        check.head = digest;
    }
    return checks;
}

} // namespace Quorvane::Line
