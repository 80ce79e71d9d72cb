#include <quorvane/digest/sha256.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/version.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw ReportError("Cannot read the report " + file.string());
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The file's complete lines, and what follows the last line end.
struct Lines {
    std::vector<std::string> complete;
    std::string tail;
};

Lines splitLines(const std::string& text) {
    Lines lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.complete.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    lines.tail = text.substr(begin);
    return lines;
}

Json parseRecord(const std::string& line) {
    Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return Json();
    }
    return record;
}

std::string text(const Json& record, const char* member) {
    const auto found = record.find(member);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

#if defined(_WIN32)
int openForAppending(const std::filesystem::path& file) {
    return _wopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long writeOnce(int descriptor, const std::string& bytes) {
    return _write(descriptor, bytes.data(), static_cast<unsigned>(bytes.size()));
}
void flushToDisk(int descriptor) { _commit(descriptor); }
void closeDescriptor(int descriptor) { _close(descriptor); }
#else
int openForAppending(const std::filesystem::path& file) {
    return open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
long writeOnce(int descriptor, const std::string& bytes) { return write(descriptor, bytes.data(), bytes.size()); }
void flushToDisk(int descriptor) { fsync(descriptor); }
void closeDescriptor(int descriptor) { close(descriptor); }
#endif

} // namespace

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    std::ostringstream text;
    text << std::put_time(&utc, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis << 'Z';
    return text.str();
}

namespace {

std::string hostName() {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
#else
    std::array<char, 256> name{};
    return gethostname(name.data(), name.size() - 1) == 0 ? std::string(name.data()) : std::string();
#endif
}

} // namespace

Json identityJson(const DeviceIdentity& identity) {
    return Json{{"hardwareName", identity.hardwareName},
                {"hardwareVersion", identity.hardwareVersion},
                {"firmwareName", identity.firmwareName},
                {"firmwareVersion", identity.firmwareVersion},
                {"serialNumber", identity.serialNumber}};
}

Json generationJson(const std::optional<int>& generation) { return generation ? Json(*generation) : Json(); }

std::string toolVersion() { return "quorvane " + std::string(UpgradeHost::toolchainVersion()); }

Json reportRecord(const UpgradeResult& result) {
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
                {"device", result.before.key()},
                {"node", result.before.node},
                {"generation", generationJson(result.before.generation)},
                {"mode", modeName(result.before.mode)},
                {"before", identityJson(result.before.identity)},
                {"after", result.after ? identityJson(*result.after) : Json()},
                {"payloads",
                 {{"packedDeviceImage", Digest::sha256Hex(UpgradeHost::packedDeviceImage())},
                  {"flashImage", Digest::sha256Hex(UpgradeHost::legacyFlashImage())}}},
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

UpgradeReport::UpgradeReport(const std::filesystem::path& file) {
    std::error_code missing;
    if (std::filesystem::exists(file, missing)) {
        const Lines lines = splitLines(readWhole(file));
        if (!lines.complete.empty()) {
            const Json last = parseRecord(lines.complete.back());
            if (last.is_null() || text(last, "format") != ReportFormat || !last.contains("sequence")) {
                throw ReportError("The report " + file.string() + " does not end with a record of " + ReportFormat +
                                  " (line " + std::to_string(lines.complete.size()) +
                                  "); check it with \"quorvane report verify\" and start a new one");
            }
            previous_ = text(last, "digest");
            sequence_ = last["sequence"].get<std::uint64_t>();
        }
        tornTail_ = lines.tail;
    }
    descriptor_ = openForAppending(file);
    if (descriptor_ < 0) {
        throw ReportError("Cannot open the report " + file.string() + " for appending");
    }
}

UpgradeReport::~UpgradeReport() {
    if (descriptor_ >= 0) {
        closeDescriptor(descriptor_);
    }
}

void UpgradeReport::append(Json record) {
    const std::lock_guard lock(mutex_);
    record["format"] = ReportFormat;
    record["sequence"] = sequence_ + 1;
    record["previous"] = previous_;
    std::string bytes;
    if (!tornTail_.empty()) {
        // The torn line stays; a line end closes it, in the same write as the record.
        record["tornBefore"] = Digest::sha256Hex(tornTail_);
        bytes = "\n";
    }
    const std::string digest = recordDigest(record);
    record["digest"] = digest;
    bytes += jsonLine(record) + "\n";
    if (writeOnce(descriptor_, bytes) != static_cast<long>(bytes.size())) {
        throw ReportError("Cannot append to the report");
    }
    flushToDisk(descriptor_);
    tornTail_.clear();
    previous_ = digest;
    ++sequence_;
}

ReportCheck verifyReport(const std::filesystem::path& file) {
    const Lines lines = splitLines(readWhole(file));
    ReportCheck check;
    check.tornTail = !lines.tail.empty();
    std::string previous = NoPreviousRecord;
    std::uint64_t sequence = 0;
    std::string tornLine; // an earlier torn line, which the next record must name
    bool afterTorn = false;
    for (std::size_t i = 0; i < lines.complete.size(); ++i) {
        const std::string& line = lines.complete[i];
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        const Json record = parseRecord(line);
        if (record.is_null() || text(record, "format") != ReportFormat) {
            // Only a line that a later record acknowledges as torn is no fault.
            tornLine = line;
            afterTorn = true;
            continue;
        }
        ++check.records;
        if (afterTorn) {
            if (text(record, "tornBefore") != Digest::sha256Hex(tornLine)) {
                check.faults.push_back("line " + std::to_string(i) + ": not a record of " + ReportFormat);
            }
            afterTorn = false;
        } else if (record.contains("tornBefore")) {
            check.faults.push_back(where + "names a torn line before it, but there is none");
        }
        if (text(record, "digest") != recordDigest(record)) {
            check.faults.push_back(where + "the record was changed after it was written (its digest does not match)");
        }
        const std::uint64_t expected = sequence + 1;
        if (!record.contains("sequence") || !record["sequence"].is_number_unsigned() ||
            record["sequence"].get<std::uint64_t>() != expected) {
            check.faults.push_back(where + "sequence " +
                                   (record.contains("sequence") ? record["sequence"].dump() : std::string("missing")) +
                                   ", expected " + std::to_string(expected) + " (a record was removed or moved)");
        }
        if (text(record, "previous") != previous) {
            check.faults.push_back(where + "does not follow the record before it (a record was removed, moved or "
                                           "changed before it)");
        }
        previous = text(record, "digest");
        sequence = record.contains("sequence") && record["sequence"].is_number_unsigned()
                       ? record["sequence"].get<std::uint64_t>()
                       : expected;
    }
    if (afterTorn) {
        check.faults.push_back("line " + std::to_string(lines.complete.size()) + ": not a record of " + ReportFormat);
    }
    return check;
}

} // namespace Quorvane::Station
