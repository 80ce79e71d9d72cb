#include <quorvane/digest/sha256.h>
#include <quorvane/platform/append_file.h>
#include <quorvane/platform/host.h>
#include <quorvane/platform/utc_time.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/upgrade_host/release.h>
#include <quorvane/upgrade_host/version.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::string text;
    if (const std::error_code failure = Platform::readFile(file, text)) {
        throw ReportError("Cannot read the report " + file.string() + ": " + Platform::portableReason(failure));
    }
    return text;
}

// A file's lines without their line ends; what follows the last line end, when anything does, is
// the last line.
struct Lines {
    std::vector<std::string> lines;
    bool endsWithLineEnd = true;
};

Lines splitLines(const std::string& text) {
    Lines split;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        split.lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (begin < text.size()) {
        split.lines.push_back(text.substr(begin));
        split.endsWithLineEnd = false;
    }
    return split;
}

// Lines [first, end) as the file holds them: one line end between each two.
std::string joinedLines(const std::vector<std::string>& lines, std::size_t first, std::size_t end) {
    std::string text;
    for (std::size_t i = first; i < end; ++i) {
        text += (i == first ? "" : "\n") + lines[i];
    }
    return text;
}

// Whether the file's lines from `first` on are what writes of records cut off leave: the file does
// not end with a line end (the last write was cut off), and each line is the start of a record or
// empty (a write cut off right after the line end that closed an earlier cut-off line).
bool leftByCutOffWrites(const Lines& file, std::size_t first) {
    if (file.endsWithLineEnd || first >= file.lines.size()) {
        return false;
    }
    for (std::size_t i = first; i < file.lines.size(); ++i) {
        if (!file.lines[i].empty() && file.lines[i].front() != '{') {
            return false;
        }
    }
    return true;
}

// A line read as a record of this format (null when it is none), and the members it has more
// than once ("before.serialNumber" for one in an object within the record). A parser keeps one
// of two values of a member and drops the other, so a record with a member twice would show one
// value to this check and perhaps the other to another reader.
struct ParsedLine {
    Json record;
    std::vector<std::string> repeatedMembers;
};

ParsedLine parseLine(const std::string& line) {
    struct Level {
        std::string path; // of the object or list, "" for the record
        std::set<std::string> members;
        std::string member; // the last member read at this level
    };
    std::vector<Level> levels;
    ParsedLine parsed;
    const auto watch = [&](int, Json::parse_event_t event, Json& value) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            std::string path;
            if (!levels.empty()) {
                const Level& outer = levels.back();
                // An object in a list is named by the list.
                path = outer.member.empty() ? outer.path
                                            : (outer.path.empty() ? outer.member : outer.path + "." + outer.member);
            }
            levels.push_back({path, {}, {}});
            break;
        }
        case Json::parse_event_t::key:
            if (!levels.empty() && value.is_string()) {
                Level& level = levels.back();
                level.member = value.get<std::string>();
                if (!level.members.insert(level.member).second) {
                    parsed.repeatedMembers.push_back(level.path.empty() ? level.member
                                                                        : level.path + "." + level.member);
                }
            }
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!levels.empty()) {
                levels.pop_back();
            }
            break;
        case Json::parse_event_t::value:
            break;
        }
        return true;
    };
    Json record = Json::parse(line, watch, false);
    if (!record.is_discarded() && record.is_object()) {
        const auto format = record.find("format");
        if (format != record.end() && format->is_string() && format->get<std::string>() == ReportFormat) {
            parsed.record = std::move(record);
        }
    }
    return parsed;
}

std::string text(const Json& record, const char* member) {
    const auto found = record.find(member);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

std::string isoTime(std::chrono::system_clock::time_point time) { return Platform::utcIsoText(time); }

std::string hostName() { return Platform::hostName(); }

std::string newRunId() {
    std::random_device source;
    std::ostringstream id;
    id << std::hex << std::setfill('0');
    for (int i = 0; i < 4; ++i) {
        id << std::setw(8) << static_cast<std::uint32_t>(source());
    }
    return id.str();
}

Json identityJson(const DeviceIdentity& identity) {
    return Json{{"hardwareName", identity.hardwareName},
                {"hardwareVersion", identity.hardwareVersion},
                {"firmwareName", identity.firmwareName},
                {"firmwareVersion", identity.firmwareVersion},
                {"serialNumber", identity.serialNumber}};
}

Json generationJson(const std::optional<int>& generation) { return generation ? Json(*generation) : Json(); }

std::string toolVersion() { return "quorvane " + std::string(UpgradeHost::toolchainVersion()); }

Json releaseJson(const UpgradeHost::Release& release) {
    return Json{{"name", release.name},
                {"builtIn", release.isBuiltIn()},
                {"digest", release.isBuiltIn() ? Json() : Json(release.bundleDigest)},
                {"firmwareName", release.firmwareName},
                {"firmwareVersion", release.firmwareVersion},
                {"signer", release.isBuiltIn() ? Json() : Json(release.signerKeyId)}};
}

Json reportRecord(const UpgradeResult& result, const ReportIdentity& identity, const UpgradeHost::Release& release) {
    Json stages = Json::array();
    for (const auto& stage : result.stages) {
        stages.push_back(
            {{"stage", stageName(stage.stage)}, {"start", isoTime(stage.start)}, {"end", isoTime(stage.end)}});
    }
    Json failure;
    if (result.outcome == Outcome::Failed) {
        failure = Json{{"code", result.failureCode},
                       {"stage", stageName(result.failedStage.value_or(Stage::Identify))},
                       {"reason", result.reason}};
    }
    return Json{{"time", isoTime(std::chrono::system_clock::now())},
                {"tool", toolVersion()},
                {"host", hostName()},
                {"station", identity.station},
                {"run", identity.run},
                {"device", result.before.key()},
                {"node", result.before.node},
                {"generation", generationJson(result.before.generation)},
                {"mode", modeName(result.before.mode)},
                {"before", identityJson(result.before.identity)},
                {"after", result.after ? identityJson(*result.after) : Json()},
                {"payloads",
                 {{"packedDeviceImage", Digest::sha256Hex(release.packedDeviceImage)},
                  {"flashImage", Digest::sha256Hex(release.flashImage)}}},
                {"bundle", releaseJson(release)},
                {"started", isoTime(result.started)},
                {"seconds", std::round(result.duration.count() * 1000.0) / 1000.0},
                {"stages", stages},
                {"result", outcomeName(result.outcome)},
                {"failure", failure}};
}

std::string recordDigest(Json record) {
    record.erase("digest");
    return Digest::sha256Hex(jsonLine(record));
}

UpgradeReport::UpgradeReport(const std::filesystem::path& file) : file_(file) {
    std::error_code opening;
    held_ = Platform::AppendFile::openForAppend(file, opening);
    if (opening) {
        throw ReportError("Cannot open the report " + file.string() +
                          " for appending: " + Platform::portableReason(opening));
    }
    // Before anything is read: what another station is appending to is no end of a chain.
    if (const std::error_code failure = held_.tryLock()) {
        if (failure == std::errc::resource_unavailable_try_again) {
            throw ReportError("The report " + file.string() +
                              " is in use by another station (it holds the report's lock); give each station "
                              "a report of its own");
        }
        throw ReportError("Cannot lock the report " + file.string() + ": " + Platform::portableReason(failure));
    }
    std::string text;
    if (const std::error_code failure = held_.readAll(text)) {
        throw ReportError("Cannot read the report " + file.string() + ": " + Platform::portableReason(failure));
    }
    takeUp(text);
}

UpgradeReport::~UpgradeReport() = default;

// The chain's end in the file's content: its last record, and the lines after it that writes cut
// off left. Anything else after the last record is refused.
void UpgradeReport::takeUp(const std::string& content) {
    const Lines file = splitLines(content);
    const auto refuse = [&](std::size_t line) {
        return ReportError("The report " + file_.string() + " does not end with a record of " + ReportFormat +
                           " (line " + std::to_string(line) +
                           "); check it with \"quorvane report verify\" and start a new one");
    };
    for (const auto& line : file.lines) {
        const Json record = parseLine(line).record;
        if (!record.is_object() || !record.contains("device") || !record["device"].is_string()) {
            continue;
        }
        const std::string device = record["device"].get<std::string>();
        const Json* failure =
            record.contains("failure") && record["failure"].is_object() ? &record["failure"] : nullptr;
        const bool pending = record.value("result", "") == "Failed" && failure != nullptr &&
                             (failure->value("stage", "") == "reconnect" || failure->value("stage", "") == "flash");
        if (pending) {
            flashPending_.insert(device);
        } else if (record.value("result", "") == "Succeeded" || record.value("result", "") == "Recovered") {
            flashPending_.erase(device);
        }
    }
    std::size_t afterLast = 0; // the first line after the last record
    for (std::size_t i = file.lines.size(); i-- > 0;) {
        const Json record = parseLine(file.lines[i]).record;
        if (record.is_null()) {
            continue;
        }
        const auto sequence = record.find("sequence");
        if (sequence == record.end() || !sequence->is_number_unsigned()) {
            throw refuse(i + 1);
        }
        previous_ = text(record, "digest");
        sequence_ = sequence->get<std::uint64_t>();
        recordUnended_ = i + 1 == file.lines.size() && !file.endsWithLineEnd;
        afterLast = i + 1;
        break;
    }
    if (afterLast < file.lines.size() && !leftByCutOffWrites(file, afterLast)) {
        throw refuse(file.lines.size());
    }
    tornTail_ = joinedLines(file.lines, afterLast, file.lines.size());
}

bool leavesFlashPending(const UpgradeResult& result) {
    return result.outcome == Outcome::Failed &&
           (result.failedStage == Stage::Reconnect || result.failedStage == Stage::Flash);
}

void UpgradeReport::append(Json record) {
    const std::lock_guard lock(mutex_);
    record["format"] = ReportFormat;
    record["sequence"] = sequence_ + 1;
    record["previous"] = previous_;
    if (!tornTail_.empty()) {
        record["tornBefore"] = Digest::sha256Hex(tornTail_);
    }
    const std::string digest = recordDigest(record);
    record["digest"] = digest;
    // A line left open (cut off, or a record without its line end) is ended in the same write.
    const std::string bytes = (tornTail_.empty() && !recordUnended_ ? "" : "\n") + jsonLine(record) + "\n";
    // A report deleted, renamed or replaced under the station: records appended to the file it
    // holds would reach no one, and another station could start a chain of its own at the path.
    if (!held_.isNamedBy(file_)) {
        throw ReportError("The report " + file_.string() +
                          " is no longer the file this station holds (it was deleted, renamed or replaced); no "
                          "further record is appended");
    }
    const Platform::Written written = held_.writeAll(bytes);
    if (written.failure) {
        if (written.count + 1 == bytes.size()) {
            // All but the line end: the record is whole, and the next write ends its line.
            previous_ = digest;
            ++sequence_;
            tornTail_.clear();
            recordUnended_ = true;
        } else if (written.count > 0) {
            // A cut-off write, which the next record names with what was cut off before it. Its
            // first byte ended the line of a record that lacked its line end.
            const std::string_view cut = std::string_view(bytes).substr(0, written.count);
            tornTail_ += recordUnended_ ? cut.substr(1) : cut;
            recordUnended_ = false;
        }
        throw ReportError("Cannot append to the report " + file_.string() + ": " +
                          Platform::portableReason(written.failure));
    }
    previous_ = digest;
    ++sequence_;
    tornTail_.clear();
    recordUnended_ = false;
    if (const std::error_code failure = held_.flush()) {
        throw ReportError("Cannot flush the report " + file_.string() +
                          " to the disk: " + Platform::portableReason(failure));
    }
}

ReportCheck verifyReport(const std::filesystem::path& file) {
    const Lines lines = splitLines(readWhole(file));
    ReportCheck check;
    std::string previous = NoPreviousRecord;
    std::uint64_t sequence = 0;
    std::size_t firstNoRecord = 0; // with the lines after it that are no records
    std::size_t noRecords = 0;
    const auto notRecords = [&] {
        for (std::size_t line = firstNoRecord + 1; line <= firstNoRecord + noRecords; ++line) {
            check.faults.push_back("line " + std::to_string(line) + ": not a record of " + ReportFormat);
        }
    };
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        const ParsedLine parsed = parseLine(lines.lines[i]);
        const Json& record = parsed.record;
        if (record.is_null()) {
            if (noRecords++ == 0) {
                firstNoRecord = i;
            }
            continue;
        }
        ++check.records;
        for (const auto& member : parsed.repeatedMembers) {
            check.faults.push_back(where + "the member \"" + member +
                                   "\" is there more than once (readers may each take another of its values)");
        }
        if (noRecords > 0) {
            // Only lines that writes cut off left, and that the record after them names, are no fault.
            if (text(record, "tornBefore") != Digest::sha256Hex(joinedLines(lines.lines, firstNoRecord, i))) {
                notRecords();
            }
            noRecords = 0;
        } else if (record.contains("tornBefore")) {
            check.faults.push_back(where + "names a torn line before it, but there is none");
        }
        if (text(record, "digest") != recordDigest(record)) {
            check.faults.push_back(where + "the record was changed after it was written (its digest does not match)");
        }
        const std::uint64_t expected = sequence + 1;
        const auto found = record.find("sequence");
        const bool numbered = found != record.end() && found->is_number_unsigned();
        if (!numbered || found->get<std::uint64_t>() != expected) {
            check.faults.push_back(where + "sequence " + (found != record.end() ? found->dump() : "missing") +
                                   ", expected " + std::to_string(expected) + " (a record was removed or moved)");
        }
        if (text(record, "previous") != previous) {
            check.faults.push_back(where + "does not follow the record before it (a record was removed, moved or "
                                           "changed before it)");
        }
        previous = text(record, "digest");
        sequence = numbered ? found->get<std::uint64_t>() : expected;
        check.head = previous;
    }
    if (noRecords > 0) {
        if (leftByCutOffWrites(lines, firstNoRecord)) {
            for (std::size_t line = firstNoRecord + 1; line <= lines.lines.size(); ++line) {
                check.tornLines.push_back(line);
            }
        } else {
            notRecords();
        }
    }
    return check;
}

} // namespace Quorvane::Station
