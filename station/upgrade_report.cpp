#include <quorvane/digest/sha256.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/upgrade_host/release.h>
#include <quorvane/upgrade_host/version.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Quorvane::Station {

using Json = nlohmann::json;

namespace {

// The reason the C library gave for the call that just failed.
std::error_code lastSystemError() { return {errno, std::generic_category()}; }

#if defined(_WIN32)
int openForAppending(const std::filesystem::path& file) {
    return _wopen(file.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int openForReading(const std::filesystem::path& file) {
    return _wopen(file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
bool seekToStart(int descriptor) { return _lseeki64(descriptor, 0, SEEK_SET) == 0; }
long readSome(int descriptor, char* into, std::size_t size) {
    return _read(descriptor, into, static_cast<unsigned>(size));
}
long writeSome(int descriptor, std::string_view bytes) {
    return _write(descriptor, bytes.data(), static_cast<unsigned>(bytes.size()));
}
int flushToDisk(int descriptor) { return _commit(descriptor); }
void closeDescriptor(int descriptor) { _close(descriptor); }

// Windows' byte-range locks are mandatory: no other handle reads or writes the bytes one covers.
// The report's lock covers one byte far past the end of any report, so that `report verify`
// reads a report while a station appends to it.
OVERLAPPED reportLockByte() {
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000; // 2^62
    return at;
}
HANDLE handleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }
std::error_code lockWithoutWaiting(int descriptor) {
    OVERLAPPED at = reportLockByte();
    if (LockFileEx(handleOf(descriptor), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return {};
    }
    return {static_cast<int>(GetLastError()), std::system_category()};
}
bool lockIsHeldElsewhere(const std::error_code& failure) { return failure.value() == ERROR_LOCK_VIOLATION; }
// Whether `file` still names the file open at `descriptor`, still linked.
bool namesHeldFile(const std::filesystem::path& file, int descriptor) {
    BY_HANDLE_FILE_INFORMATION held{};
    if (!GetFileInformationByHandle(handleOf(descriptor), &held) || held.nNumberOfLinks == 0) {
        return false;
    }
    const HANDLE named = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION there{};
    const bool read = GetFileInformationByHandle(named, &there) != 0;
    CloseHandle(named);
    return read && there.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
           there.nFileIndexHigh == held.nFileIndexHigh && there.nFileIndexLow == held.nFileIndexLow;
}
// Windows may let a lock go some time after its handle is closed; the next station need not wait.
void unlockReport(int descriptor) {
    OVERLAPPED at = reportLockByte();
    UnlockFileEx(handleOf(descriptor), 0, 1, 0, &at);
}
#else
int openForAppending(const std::filesystem::path& file) {
    return open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
int openForReading(const std::filesystem::path& file) { return open(file.c_str(), O_RDONLY | O_CLOEXEC); }
bool seekToStart(int descriptor) { return lseek(descriptor, 0, SEEK_SET) == 0; }
long readSome(int descriptor, char* into, std::size_t size) { return read(descriptor, into, size); }
long writeSome(int descriptor, std::string_view bytes) { return write(descriptor, bytes.data(), bytes.size()); }
int flushToDisk(int descriptor) { return fsync(descriptor); }
void closeDescriptor(int descriptor) { close(descriptor); }

// A lock of the open file: a second open of the same file, in this process or another, is refused.
std::error_code lockWithoutWaiting(int descriptor) {
    return flock(descriptor, LOCK_EX | LOCK_NB) == 0 ? std::error_code() : lastSystemError();
}
bool lockIsHeldElsewhere(const std::error_code& failure) {
    return failure == std::errc::operation_would_block || failure == std::errc::resource_unavailable_try_again;
}
void unlockReport(int) {} // closing the descriptor lets the lock go
// Whether `file` still names the file open at `descriptor`, still linked.
bool namesHeldFile(const std::filesystem::path& file, int descriptor) {
    struct stat held {};
    struct stat named {};
    return fstat(descriptor, &held) == 0 && held.st_nlink > 0 && stat(file.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}
#endif

// The whole file from its start; a failure's reason.
std::error_code readAll(int descriptor, std::string& text) {
    if (!seekToStart(descriptor)) {
        return lastSystemError();
    }
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const long count = readSome(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return lastSystemError();
        }
        if (count == 0) {
            return {};
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

std::string readWhole(const std::filesystem::path& file) {
    const int descriptor = openForReading(file);
    std::error_code failure = descriptor < 0 ? lastSystemError() : std::error_code();
    std::string text;
    if (descriptor >= 0) {
        failure = readAll(descriptor, text);
        closeDescriptor(descriptor);
    }
    if (failure) {
        throw ReportError("Cannot read the report " + file.string() + ": " + failure.message());
    }
    return text;
}

// How much of a write reached the file, and why the rest did not.
struct Written {
    std::size_t count = 0;
    std::error_code failure;
};

// All of `bytes`, in as many writes as the system needs (it may take only part at once).
Written writeAll(int descriptor, std::string_view bytes) {
    Written written;
    while (written.count < bytes.size()) {
        const long count = writeSome(descriptor, bytes.substr(written.count));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            written.failure = count < 0 ? lastSystemError() : std::make_error_code(std::errc::no_space_on_device);
            break;
        }
        written.count += static_cast<std::size_t>(count);
    }
    return written;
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

std::string hostName() {
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
#else
    std::array<char, 256> name{};
    return gethostname(name.data(), name.size() - 1) == 0 ? std::string(name.data()) : std::string();
#endif
}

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
    descriptor_ = openForAppending(file);
    if (descriptor_ < 0) {
        throw ReportError("Cannot open the report " + file.string() + " for appending: " + lastSystemError().message());
    }
    try {
        // Before anything is read: what another station is appending to is no end of a chain.
        if (const std::error_code failure = lockWithoutWaiting(descriptor_)) {
            if (lockIsHeldElsewhere(failure)) {
                throw ReportError("The report " + file.string() +
                                  " is in use by another station (it holds the report's lock); give each station "
                                  "a report of its own");
            }
            throw ReportError("Cannot lock the report " + file.string() + ": " + failure.message());
        }
        std::string text;
        if (const std::error_code failure = readAll(descriptor_, text)) {
            throw ReportError("Cannot read the report " + file.string() + ": " + failure.message());
        }
        takeUp(text);
    } catch (...) {
        releaseFile();
        throw;
    }
}

UpgradeReport::~UpgradeReport() { releaseFile(); }

void UpgradeReport::releaseFile() noexcept {
    if (descriptor_ >= 0) {
        unlockReport(descriptor_);
        closeDescriptor(descriptor_);
        descriptor_ = -1;
    }
}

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
    if (!namesHeldFile(file_, descriptor_)) {
        throw ReportError("The report " + file_.string() +
                          " is no longer the file this station holds (it was deleted, renamed or replaced); no "
                          "further record is appended");
    }
    const Written written = writeAll(descriptor_, bytes);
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
        throw ReportError("Cannot append to the report " + file_.string() + ": " + written.failure.message());
    }
    previous_ = digest;
    ++sequence_;
    tornTail_.clear();
    recordUnended_ = false;
    if (flushToDisk(descriptor_) != 0) {
        throw ReportError("Cannot flush the report " + file_.string() + " to the disk: " + lastSystemError().message());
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
