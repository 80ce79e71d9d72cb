// Device traces: what a host and a device network library said to each other, one JSON line per
// call, written by the recording library and read back by the simulator's replay.
//
// The first line is the header:
//   {"format":"quorvane-device-trace","version":2,"tool":"QuorvaneDeviceNetworkRecorder 1.0",
//    "host":"bench-7","start":"2026-12-14T00:56:06Z","target":"QuorvaneDeviceNetwork.real",
//    "redactPayloads":false,"anonymised":false}
// then one line per call, in the order the calls ended:
//   {"seq":12,"t":5310,"us":1002,"thread":1,"if":"ICotask","slot":"sendPacket","obj":4,"node":3,
//    "task":"FirmwareTask128Id","packet":{"type":0,"hex":"51565346..."},"accepted":true,"result":"0x00000000"}
// `t` is the call's start in microseconds since the trace began (a monotonic clock), `us` its
// length, `obj` the object called (the library 0, networks and tasks numbered as they appear),
// `toHost` marks the calls the library made on the host's objects. A failed call carries its
// text in `error`. The key task's packets carry their length only, and with redaction the bulk
// packets the host sends carry their length and SHA-256 digest instead of their bytes. A complete
// trace ends with {"end":"complete","calls":N}, N the number of call lines; a trace cut short (a
// crash, a kill, a full disk) has no end line.
#pragma once

#include <quorvane/device_network/interop.h>
#include <quorvane/framework/interface_id.h>
#include <quorvane/platform/append_file.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace Quorvane::DeviceTrace {

// Members keep the order they were written in, so that a line reads from its sequence number on.
using Json = nlohmann::ordered_json;
using InterfaceContract::InterfaceID;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view FormatName = "quorvane-device-trace";
inline constexpr int FormatVersion = 2;
inline constexpr int OldestFormatVersion = 1; // the reader takes versions 1 to FormatVersion

// Limits of what the reader takes in: generous for real traces (the longest line holds a batch of
// packets in hexadecimal, a few kilobytes), and an end to files that never end or were not made by
// a recorder.
inline constexpr std::size_t MaxLineBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t MaxTraceBytes = std::size_t{1} << 30; // 1 GiB
inline constexpr int MaxNesting = 16;                              // arrays and objects in one line
// A recorded time, length or run of repeats beyond 100 days is no recording.
inline constexpr std::int64_t MaxRecordedMicroseconds = std::int64_t{100} * 24 * 3600 * 1000000;

// How the bytes of a packet the host sends are written.
enum class Privacy {
    Plain,      // the bytes in hexadecimal
    DigestOnly, // length and SHA-256 (bulk payloads of a redacting recording)
    LengthOnly, // length alone (the encryption key, always)
};

// The key task's packets are never written; the bulk tasks' only when not redacting.
Privacy privacyOf(const InterfaceID& task, bool redactPayloads) noexcept;

// One line of a trace, formatted straight into text: members in the order they are added. The
// recorder makes one per call, many of them identical polls, so no JSON document is built for it.
class Line {
  public:
    template <std::integral Integer>
    Line& number(std::string_view name, Integer value) {
        key(name);
        if constexpr (std::is_signed_v<Integer>) {
            appendDigits(static_cast<std::int64_t>(value));
        } else {
            appendDigits(static_cast<std::uint64_t>(value));
        }
        return *this;
    }
    Line& boolean(std::string_view name, bool value);
    Line& null(std::string_view name);
    // A JSON string; bytes that are not UTF-8 become U+FFFD.
    Line& text(std::string_view name, std::string_view value);
    // A text as a JSON string when it is printable ASCII, otherwise as `<name>Hex` (read back by
    // getText).
    Line& printable(std::string_view name, std::string_view value);
    // {"type":t,"hex":...} / {"type":t,"size":n,"sha256":...} / {"type":t,"size":n}
    Line& packet(std::string_view name, std::uint8_t type, std::span<const std::uint8_t> bytes, Privacy privacy);
    Line& packets(std::string_view name, std::span<const DeviceNetwork::Interop::TaskPacket> packets, Privacy privacy);
    Line& numbers(std::string_view name, std::span<const std::uint32_t> values);
    // A value already in JSON.
    Line& json(std::string_view name, std::string_view value);

    // The members, without the braces around them.
    const std::string& members() const noexcept { return text_; }
    // The members' text, for a last pass over the whole line (pseudonyms).
    std::string& editableMembers() noexcept { return text_; }
    // The line as a JSON object.
    std::string object() const { return "{" + text_ + "}"; }

  private:
    void key(std::string_view name);
    // Out of line: inlined with a constant, GCC 12 at -O3 takes the append for an overlapping copy.
    void appendDigits(std::int64_t value);
    void appendDigits(std::uint64_t value);
    void packetObject(std::uint8_t type, std::span<const std::uint8_t> bytes, Privacy privacy);

    std::string text_;
};

// The text written by Line::printable, or none when neither member is there (or is malformed).
std::optional<std::string> getText(const Json& line, const std::string& name);

std::string codeText(std::uint32_t code);

// The current UTC time in a strftime format ("%Y-%m-%dT%H:%M:%SZ").
std::string utcTime(const char* format);

struct Header {
    int version = FormatVersion;
    std::string tool;
    std::string host;
    std::string start;
    std::string target;
    bool redactPayloads = false;
    // Serial numbers and the host's name are consistent pseudonyms.
    bool anonymised = false;
};

// A packet as recorded: its bytes, or their length (and digest) only.
struct RecordedPacket {
    std::uint8_t type = 0;
    std::optional<Bytes> bytes;
    std::size_t size = 0; // of the bytes, recorded or not
    std::optional<std::string> sha256;

    bool operator==(const RecordedPacket&) const = default;
};

// One call of the trace. The members the replay acts on are read and checked here, by interface
// and slot: a call that succeeded carries its answers.
struct Call {
    std::size_t line = 0; // 1-based line in the file
    std::uint64_t seq = 0;
    std::int64_t t = 0;
    std::int64_t us = 0;
    std::uint64_t thread = 0;
    std::string interfaceName;
    std::string slot;
    std::uint64_t object = 0;
    bool toHost = false;
    std::uint32_t result = 0;
    std::string error;

    std::optional<std::uint32_t> node;
    std::string task;          // the task's name; empty when the call names none
    std::uint64_t repeats = 0; // a "repeats" line: the run of identical polls before it, `us` long
    std::uint32_t count = 0;   // getChangeCount
    std::vector<std::uint32_t> nodes;
    std::int32_t status = 0; // getNodeStatus
    bool supported = false;  // isTaskSupported
    bool accepted = true;    // sendPacket
    bool peer = false;       // setPeer
    std::optional<std::uint64_t> created;
    std::uint32_t index = 0; // getPropertyKey
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::optional<RecordedPacket> packet;
    std::vector<RecordedPacket> packets;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> filters; // openNetwork: vendor and product ids

    Json json; // the whole line, for tools that read more of it
};

struct Trace {
    Header header;
    std::vector<Call> calls;
    // The recorder wrote its end line: nothing was cut off.
    bool complete = false;
};

// A trace that cannot be read; the text names the origin and the line.
class TraceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Refuses a header of another format or version, a line that is not a call, a call without the
// members its interface and slot carry, a gap in the sequence numbers, a line longer than
// MaxLineBytes or nested deeper than MaxNesting, text beyond MaxTraceBytes, an end line whose count
// is not the number of calls, and a last line without its line end (a trace cut inside a line). A
// trace cut at a line boundary is read, as incomplete.
Trace parseTrace(std::string_view text, const std::string& origin);
// Refuses, naming the file, what is not a regular file (without waiting on a pipe or a device) and
// a file larger than MaxTraceBytes.
Trace loadTrace(const std::filesystem::path& file);

// How a trace file is made. A trace holds serial numbers, firmware and flash, and it is never
// made by overwriting: the file is created anew (Linux: mode 0600), an existing file or a symbolic
// link at the name is refused, and only an existing character device (/dev/null, NUL) is written
// to as it is. `Unique` takes the next free name instead of refusing an existing file
// (<stem>-2.trace.jsonl, -3, ...).
enum class Naming { Exactly, Unique };

// Appends the lines of one trace to its file, in the order they are handed over and numbered
// without gaps, with a thread of its own doing the file's writes, so that a call never waits for
// the disk. [thread-safe]
//
// Polls are folded per calling thread: a run of identical answers is its first line and, when the
// run ends, one line with `repeats`. A run still open after FoldBound is written out then (its
// repeats line), and the next identical poll starts a new run, so that a program killed while it
// waits keeps the run it was in.
//
// A write that fails (a full disk, a file size limit: the writing thread keeps SIGXFSZ blocked, so
// that the limit is an error and not the end of the program) ends the trace: the partly written
// line is taken back where the file allows it, `onFailure` is told once with the system's reason,
// and nothing more is written. A trace closed without such a failure ends with the end line
// {"end":"complete","calls":N}.
class Writer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds FoldBound{250};

    struct Options {
        Naming naming = Naming::Exactly;
        std::chrono::milliseconds foldBound = FoldBound;
        // Called once, on the writing thread, with the system's reason of the first failed write.
        std::function<void(const std::string& reason)> onFailure;
    };

    // Throws std::runtime_error ("cannot create the trace file F: reason") when it cannot be created.
    Writer(const std::filesystem::path& file, const Header& header, Options options);
    Writer(const std::filesystem::path& file, const Header& header) : Writer(file, header, Options{}) {}
    // Closes the trace (see close).
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The file's name (with Naming::Unique, the one taken).
    const std::filesystem::path& path() const noexcept { return path_; }
    Clock::time_point started() const noexcept { return started_; }

    // Hands over `line`, to be written after its sequence number, start time, length and thread.
    // A poll (`poll`) folds into the calling thread's run of identical answers.
    void write(const Line& line, Clock::time_point callStart, Clock::time_point callEnd, bool poll = false);

    // Writes the open runs and waits until every line handed over so far is in the file (or the
    // trace failed): what a host did before it let go of a network can be read at once.
    void flush();

    // Writes the open runs and the end line, and waits until everything is written. Later
    // writes are dropped.
    void close();

  private:
    // What is known of each thread that called: its number is its place here.
    struct ThreadState {
        std::uint64_t id = 0; // the thread's own number in this process, never reused
        bool pollOpen = false;
        std::string pollMembers; // the open run's line
        std::uint64_t repeats = 0;
        Clock::time_point firstRepeat;
        Clock::time_point lastRepeatEnd;
    };

    std::size_t threadIndex();
    void append(std::size_t thread, std::string_view members, Clock::time_point start, Clock::time_point end);
    void endRun(std::size_t thread);
    void writeLoop();
    bool writeOut(const std::string& text);

    std::filesystem::path path_;
    Options options_;
    Clock::time_point started_;
    Platform::AppendFile file_;
    std::uint64_t fileOffset_ = 0; // bytes of whole lines in the file
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_; // lines handed over and not yet written
    std::uint64_t nextSeq_ = 1;
    std::vector<ThreadState> threads_;
    std::size_t runsWithRepeats_ = 0;
    bool writerWaiting_ = false;
    bool writing_ = false; // lines taken from `pending_` are being written
    std::condition_variable written_;
    bool closing_ = false;
    bool closed_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace Quorvane::DeviceTrace
