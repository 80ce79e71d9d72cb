#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_trace/call_kinds.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>
#include <quorvane/platform/utc_time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Quorvane::DeviceTrace {

using namespace DeviceNetwork::TaskIds;

Privacy privacyOf(const InterfaceID& task, bool redactPayloads) noexcept {
    if (task == SetKeyTaskId) {
        return Privacy::LengthOnly;
    }
    if (redactPayloads && (task == FirmwareTask128Id || task == FirmwareTask32Id || task == WriteMemoryTaskId)) {
        return Privacy::DigestOnly;
    }
    return Privacy::Plain;
}

namespace {

bool printableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

constexpr char HexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& text, std::span<const std::uint8_t> bytes) {
    const std::size_t at = text.size();
    text.resize(at + 2 * bytes.size());
    char* out = text.data() + at;
    for (const std::uint8_t byte : bytes) {
        *out++ = HexDigits[byte >> 4];
        *out++ = HexDigits[byte & 0x0F];
    }
}

// A text that goes into a JSON string as it is.
bool plainJsonText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

} // namespace

void Line::key(std::string_view name) {
    if (!text_.empty()) {
        text_ += ',';
    }
    text_ += '"';
    text_ += name;
    text_ += "\":";
}

Line& Line::boolean(std::string_view name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

Line& Line::null(std::string_view name) {
    key(name);
    text_ += "null";
    return *this;
}

Line& Line::text(std::string_view name, std::string_view value) {
    key(name);
    if (plainJsonText(value)) {
        text_ += '"';
        text_ += value;
        text_ += '"';
    } else {
        // Escapes and texts that are not UTF-8 are rare (error texts): the JSON library spells them.
        text_ += Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return *this;
}

namespace {
template <std::integral Integer>
void appendDecimal(std::string& text, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    text.append(digits, end);
}
} // namespace

void Line::appendDigits(std::int64_t value) { appendDecimal(text_, value); }

void Line::appendDigits(std::uint64_t value) { appendDecimal(text_, value); }

Line& Line::printable(std::string_view name, std::string_view value) {
    if (printableAscii(value)) {
        return text(name, value);
    }
    key(std::string(name) + "Hex");
    text_ += '"';
    appendHex(text_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    text_ += '"';
    return *this;
}

void Line::packetObject(std::uint8_t type, std::span<const std::uint8_t> bytes, Privacy privacy) {
    text_ += "{\"type\":";
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof(digits), type).ptr);
    switch (privacy) {
    case Privacy::Plain:
        text_ += ",\"hex\":\"";
        appendHex(text_, bytes);
        text_ += '"';
        break;
    case Privacy::DigestOnly:
        text_ += ",\"size\":";
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), bytes.size()).ptr);
        text_ += ",\"sha256\":\"" + Digest::sha256Hex(bytes) + '"';
        break;
    case Privacy::LengthOnly:
        text_ += ",\"size\":";
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), bytes.size()).ptr);
        break;
    }
    text_ += '}';
}

Line& Line::packet(std::string_view name, std::uint8_t type, std::span<const std::uint8_t> bytes, Privacy privacy) {
    key(name);
    packetObject(type, bytes, privacy);
    return *this;
}

Line& Line::packets(std::string_view name, std::span<const DeviceNetwork::Interop::TaskPacket> packets,
                    Privacy privacy) {
    key(name);
    text_ += '[';
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i != 0) {
            text_ += ',';
        }
        packetObject(packets[i].type, std::span<const std::uint8_t>(packets[i].data, packets[i].size), privacy);
    }
    text_ += ']';
    return *this;
}

Line& Line::numbers(std::string_view name, std::span<const std::uint32_t> values) {
    key(name);
    text_ += '[';
    char digits[24];
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text_ += ',';
        }
        text_.append(digits, std::to_chars(digits, digits + sizeof(digits), values[i]).ptr);
    }
    text_ += ']';
    return *this;
}

Line& Line::json(std::string_view name, std::string_view value) {
    key(name);
    text_ += value;
    return *this;
}

std::optional<std::string> getText(const Json& line, const std::string& name) {
    if (const auto plain = line.find(name); plain != line.end() && plain->is_string()) {
        return plain->get<std::string>();
    }
    if (const auto hex = line.find(name + "Hex"); hex != line.end() && hex->is_string()) {
        if (const auto bytes = Hex::decode(hex->get<std::string>())) {
            return std::string(bytes->begin(), bytes->end());
        }
    }
    return std::nullopt;
}

std::string utcTime(const char* format) { return Platform::utcText(std::chrono::system_clock::now(), format); }

std::string codeText(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

// --- Reading ------------------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse(const std::string& origin, std::size_t line, const std::string& problem) {
    throw TraceError("Trace file " + origin + ": line " + std::to_string(line) + ": " + problem);
}

std::uint32_t parseCode(const std::string& text) {
    if (text.size() != 10 || text.rfind("0x", 0) != 0) {
        throw std::invalid_argument("not a result code");
    }
    std::uint32_t code = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const int digit = Hex::digitValue(text[i]);
        if (digit < 0) {
            throw std::invalid_argument("not a result code");
        }
        code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    return code;
}

template <class T>
T member(const Json& line, const char* name, const std::string& origin, std::size_t number) {
    const auto found = line.find(name);
    if (found == line.end()) {
        refuse(origin, number, std::string("no member \"") + name + "\"");
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // A whole number in the member's range, never a fraction or an exponent's number: a
        // conversion from a floating-point value out of range is undefined.
        if (!found->is_number()) {
            refuse(origin, number, std::string("member \"") + name + "\" has the wrong type");
        }
        if (!found->is_number_integer()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not a whole number");
        }
        const bool fits = found->is_number_unsigned()
                              ? std::cmp_less_equal(found->get<std::uint64_t>(), std::numeric_limits<T>::max())
                              : std::in_range<T>(found->get<std::int64_t>());
        if (!fits) {
            refuse(origin, number,
                   std::string("member \"") + name + "\" is out of range (" +
                       std::to_string(std::numeric_limits<T>::min()) + " to " +
                       std::to_string(std::numeric_limits<T>::max()) + ")");
        }
        return found->get<T>();
    } else {
        try {
            return found->get<T>();
        } catch (const Json::exception&) {
            refuse(origin, number, std::string("member \"") + name + "\" has the wrong type");
        }
    }
}

// A member that may be left out; when present it must have the type the reader takes.
template <class T>
T optionalMember(const Json& line, const char* name, T absent, const std::string& origin, std::size_t number) {
    return line.contains(name) ? member<T>(line, name, origin, number) : absent;
}

// The deepest nesting of arrays and objects in a line, counted before the line is parsed: a parsed
// value is copied and compared recursively, so a line nested thousands deep would exhaust the stack.
int nestingOf(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

Json parseLine(std::string_view text, const std::string& origin, std::size_t number, const char* notJson) {
    if (nestingOf(text) > MaxNesting) {
        refuse(origin, number, "nested deeper than " + std::to_string(MaxNesting) + " levels");
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        refuse(origin, number, notJson);
    }
}

Header readHeader(std::string_view text, const std::string& origin) {
    const Json json = parseLine(text, origin, 1, "not a trace header (not JSON)");
    const auto format = json.is_object() ? json.find("format") : json.end();
    if (!json.is_object() || format == json.end() || !format->is_string() || format->get<std::string>() != FormatName) {
        refuse(origin, 1, "not a trace header (format is not \"" + std::string(FormatName) + "\")");
    }
    Header header;
    header.version = member<int>(json, "version", origin, 1);
    if (header.version < OldestFormatVersion || header.version > FormatVersion) {
        refuse(origin, 1,
               "trace format version " + std::to_string(header.version) + ", this build reads versions " +
                   std::to_string(OldestFormatVersion) + " to " + std::to_string(FormatVersion));
    }
    header.tool = member<std::string>(json, "tool", origin, 1);
    header.host = member<std::string>(json, "host", origin, 1);
    header.start = member<std::string>(json, "start", origin, 1);
    header.target = optionalMember<std::string>(json, "target", std::string(), origin, 1);
    header.redactPayloads = member<bool>(json, "redactPayloads", origin, 1);
    header.anonymised = optionalMember<bool>(json, "anonymised", false, origin, 1);
    return header;
}

RecordedPacket readPacket(const Json& packet, const std::string& origin, std::size_t number, const std::string& where) {
    const auto type = packet.is_object() ? packet.find("type") : packet.end();
    if (!packet.is_object() || type == packet.end() || !type->is_number_unsigned() ||
        type->get<std::uint64_t>() > 0xFF) {
        refuse(origin, number, where + " is not a packet (an object with a type of 0 to 255)");
    }
    RecordedPacket read;
    read.type = static_cast<std::uint8_t>(type->get<std::uint64_t>());
    if (const auto hex = packet.find("hex"); hex != packet.end()) {
        std::optional<Bytes> bytes;
        if (hex->is_string()) {
            bytes = Hex::decode(hex->get<std::string>());
        }
        if (!bytes) {
            refuse(origin, number, where + ".hex is not an even number of hexadecimal digits");
        }
        read.size = bytes->size();
        read.bytes = std::move(bytes);
    } else if (const auto size = packet.find("size");
               size == packet.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() > 0xFFFFFFFFu) {
        refuse(origin, number, where + " has neither bytes (hex) nor a size");
    } else {
        read.size = static_cast<std::size_t>(size->get<std::uint64_t>());
        if (const auto digest = packet.find("sha256"); digest != packet.end()) {
            if (!digest->is_string()) {
                refuse(origin, number, where + ".sha256 is not a text");
            }
            read.sha256 = digest->get<std::string>();
        }
    }
    return read;
}

bool has(const Json& json, const char* name) { return json.contains(name) || json.contains(std::string(name) + "Hex"); }

std::string requireText(const Json& json, const char* name, const std::string& origin, std::size_t number) {
    const auto plain = json.find(name);
    const auto hex = json.find(std::string(name) + "Hex");
    if ((plain != json.end() && !plain->is_string()) ||
        (hex != json.end() && (!hex->is_string() || !Hex::decode(hex->get<std::string>())))) {
        refuse(origin, number, std::string("member \"") + name + "\" is not a text");
    }
    return getText(json, name).value_or("");
}

std::uint32_t handle(const Json& value) { return static_cast<std::uint32_t>(value.get<std::uint64_t>()); }

// Reads the members a call may carry into `call`, each checked for its type, and refuses a call that
// lacks one its interface and slot carry.
void readMembers(const Json& json, Call& call, const std::string& origin, std::size_t number) {
    for (const char* name : {"node", "count", "repeats", "index", "created"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_number_unsigned() &&
                                                !(found->is_null() && std::string_view(name) == "created")) {
            refuse(origin, number,
                   std::string_view(name) == "created"
                       ? "member \"created\" is neither an object number nor null"
                       : std::string("member \"") + name + "\" is not a number of 0 or more");
        }
    }
    for (const char* name : {"node", "count", "index"}) {
        if (const auto found = json.find(name); found != json.end() && found->get<std::uint64_t>() > 0xFFFFFFFFu) {
            refuse(origin, number, std::string("member \"") + name + "\" is beyond 32 bits");
        }
    }
    if (const auto node = json.find("node"); node != json.end()) {
        call.node = handle(*node);
    }
    call.count = static_cast<std::uint32_t>(json.value("count", std::uint64_t{0}));
    call.index = static_cast<std::uint32_t>(json.value("index", std::uint64_t{0}));
    if (const auto repeats = json.find("repeats"); repeats != json.end()) {
        call.repeats = repeats->get<std::uint64_t>();
        if (call.repeats == 0 || call.repeats > static_cast<std::uint64_t>(MaxRecordedMicroseconds)) {
            refuse(origin, number,
                   "member \"repeats\" is not a number of 1 to " + std::to_string(MaxRecordedMicroseconds));
        }
    }
    if (const auto created = json.find("created"); created != json.end() && !created->is_null()) {
        call.created = created->get<std::uint64_t>();
    }
    if (const auto status = json.find("status"); status != json.end()) {
        if (!status->is_number_integer() || status->get<std::int64_t>() < INT32_MIN ||
            status->get<std::int64_t>() > INT32_MAX) {
            refuse(origin, number, "member \"status\" is not a number");
        }
        call.status = static_cast<std::int32_t>(status->get<std::int64_t>());
    }
    for (const char* name : {"supported", "accepted", "toHost", "peer", "passedThrough"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_boolean()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not true or false");
        }
    }
    call.supported = json.value("supported", false);
    call.accepted = json.value("accepted", true);
    call.peer = json.value("peer", false);
    for (const char* name : {"task", "error", "iid"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_string()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not a text");
        }
    }
    call.task = json.value("task", std::string());
    call.error = json.value("error", std::string());
    if (const auto nodes = json.find("nodes"); nodes != json.end()) {
        if (!nodes->is_array() || !std::all_of(nodes->begin(), nodes->end(), [](const Json& node) {
                return node.is_number_unsigned() && node.get<std::uint64_t>() <= 0xFFFFFFFFu;
            })) {
            refuse(origin, number, "member \"nodes\" is not a list of node handles");
        }
        for (const Json& node : *nodes) {
            call.nodes.push_back(handle(node));
        }
    }
    if (const auto packet = json.find("packet"); packet != json.end()) {
        call.packet = readPacket(*packet, origin, number, "member \"packet\"");
    }
    if (const auto packets = json.find("packets"); packets != json.end()) {
        if (!packets->is_array()) {
            refuse(origin, number, "member \"packets\" is not a list");
        }
        for (std::size_t i = 0; i < packets->size(); ++i) {
            call.packets.push_back(readPacket((*packets)[i], origin, number, "packets[" + std::to_string(i) + "]"));
        }
    }
    if (const auto filters = json.find("filters"); filters != json.end()) {
        const auto isFilter = [](const Json& filter) {
            return filter.is_array() && filter.size() == 2 &&
                   std::all_of(filter.begin(), filter.end(), [](const Json& id) {
                       return id.is_number_unsigned() && id.get<std::uint64_t>() <= 0xFFFFFFFFu;
                   });
        };
        if (!filters->is_array() || !std::all_of(filters->begin(), filters->end(), isFilter)) {
            refuse(origin, number, "member \"filters\" is not a list of [vendor id, product id]");
        }
        for (const Json& filter : *filters) {
            call.filters.emplace_back(handle(filter[0]), handle(filter[1]));
        }
    }
    for (const char* name : {"key", "value"}) {
        const std::string text = requireText(json, name, origin, number);
        if (has(json, name)) {
            (std::string_view(name) == "key" ? call.key : call.value) = text;
        }
    }

    const CallTraits* known = traitsOf(call.interfaceName, call.slot, call.toHost);
    if (known == nullptr) {
        refuse(origin, number,
               "no call " + call.interfaceName + "." + call.slot + (call.toHost ? " to the host" : "") +
                   " is known to this build");
    }
    const auto require = [&](const char* name) {
        if (!has(json, name)) {
            refuse(origin, number, call.interfaceName + "." + call.slot + " without member \"" + name + "\"");
        }
    };
    for (const char* name : known->sent) {
        require(name);
    }
    // A run of repeated polls carries the poll's members, its answer included.
    if (call.result == 0) {
        for (const char* name : known->answered) {
            if (!(call.interfaceName == "ILibrary" && std::string_view(name) == "created")) {
                require(name);
            }
        }
    }
    if (call.repeats != 0 && !known->poll) {
        refuse(origin, number, "a run of repeats of " + call.interfaceName + "." + call.slot + ", which is no poll");
    }
}

Call readCall(std::string_view text, const std::string& origin, std::size_t number) {
    Call call;
    call.line = number;
    call.json = parseLine(text, origin, number, "not JSON");
    if (!call.json.is_object()) {
        refuse(origin, number, "not a JSON object");
    }
    const Json& json = call.json;
    call.seq = member<std::uint64_t>(json, "seq", origin, number);
    call.t = member<std::int64_t>(json, "t", origin, number);
    call.us = member<std::int64_t>(json, "us", origin, number);
    call.thread = member<std::uint64_t>(json, "thread", origin, number);
    call.interfaceName = member<std::string>(json, "if", origin, number);
    call.slot = member<std::string>(json, "slot", origin, number);
    call.object = member<std::uint64_t>(json, "obj", origin, number);
    call.toHost = optionalMember<bool>(json, "toHost", false, origin, number);
    if (json.contains("result")) {
        try {
            call.result = parseCode(member<std::string>(json, "result", origin, number));
        } catch (const std::invalid_argument&) {
            refuse(origin, number, "member \"result\" is not a result code (0x followed by 8 digits)");
        }
    }
    if (call.us < 0 || call.t < 0) {
        refuse(origin, number, "negative time");
    }
    if (call.us > MaxRecordedMicroseconds || call.t > MaxRecordedMicroseconds) {
        refuse(origin, number, "a time beyond " + std::to_string(MaxRecordedMicroseconds) + " microseconds");
    }
    readMembers(json, call, origin, number);
    return call;
}

// The end line of a complete trace, or none when the line is a call.
std::optional<std::uint64_t> readEnd(const Json& json, const std::string& origin, std::size_t number) {
    const auto end = json.find("end");
    if (end == json.end()) {
        return std::nullopt;
    }
    if (!end->is_string() || end->get<std::string>() != "complete") {
        refuse(origin, number, "member \"end\" is not \"complete\"");
    }
    return member<std::uint64_t>(json, "calls", origin, number);
}

} // namespace

Trace parseTrace(std::string_view text, const std::string& origin) {
    if (text.empty()) {
        refuse(origin, 1, "empty file, no trace header");
    }
    Trace trace;
    std::size_t number = 0;
    std::size_t at = 0;
    std::optional<std::size_t> endLine;
    while (at < text.size()) {
        ++number;
        if (at >= MaxTraceBytes) {
            refuse(origin, number, "the trace goes on past " + std::to_string(MaxTraceBytes) + " bytes");
        }
        const std::size_t end = text.find('\n', at);
        const std::size_t length = (end == std::string_view::npos ? text.size() : end) - at;
        if (length > MaxLineBytes) {
            refuse(origin, number, "the line is longer than " + std::to_string(MaxLineBytes) + " bytes");
        }
        if (end == std::string_view::npos) {
            refuse(origin, number, "cut short (the line has no end)");
        }
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = end + 1;
        if (number == 1) {
            trace.header = readHeader(line, origin);
            continue;
        }
        if (endLine) {
            refuse(origin, number, "a line after the end line (line " + std::to_string(*endLine) + ")");
        }
        if (trace.header.version >= 2 && line.find("\"end\"") != std::string_view::npos) {
            const Json json = parseLine(line, origin, number, "not JSON");
            if (!json.is_object()) {
                refuse(origin, number, "not a JSON object");
            }
            if (const auto calls = readEnd(json, origin, number)) {
                if (*calls != trace.calls.size()) {
                    refuse(origin, number,
                           "the end line counts " + std::to_string(*calls) + " calls where the trace has " +
                               std::to_string(trace.calls.size()));
                }
                endLine = number;
                trace.complete = true;
                continue;
            }
        }
        Call call = readCall(line, origin, number);
        const std::uint64_t due = trace.calls.empty() ? 1 : trace.calls.back().seq + 1;
        if (call.seq != due) {
            refuse(origin, number,
                   "sequence number " + std::to_string(call.seq) + " where " + std::to_string(due) +
                       " is due (a line is missing or out of place)");
        }
        trace.calls.push_back(std::move(call));
    }
    return trace;
}

Trace loadTrace(const std::filesystem::path& file) {
    const std::string name = file.string();
    const auto fail = [&](const std::string& problem) -> TraceError {
        return TraceError("Trace file " + name + ": " + problem);
    };
    std::string text;
#if defined(_WIN32)
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::exists(status)) {
        throw fail("cannot be read");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw fail("is not a regular file");
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw fail("cannot be read");
    }
    char buffer[1 << 16];
    while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(stream.gcount()));
        if (text.size() > MaxTraceBytes) {
            throw fail("larger than " + std::to_string(MaxTraceBytes) + " bytes");
        }
    }
    if (stream.bad()) {
        throw fail("cannot be read");
    }
#else
    // Opened without waiting, so that a pipe with no writer or a device does not hold the open.
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        throw fail(std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw fail("is not a regular file");
    }
    if (static_cast<std::uint64_t>(status.st_size) > MaxTraceBytes) {
        throw fail("larger than " + std::to_string(MaxTraceBytes) + " bytes");
    }
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > MaxTraceBytes) {
                throw fail("larger than " + std::to_string(MaxTraceBytes) + " bytes");
            }
            text.resize(text.size() + (1 << 16)); // the file grows while it is read
        }
        const ssize_t got = ::read(descriptor, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw fail(std::string("cannot be read (") + std::strerror(errno) + ")");
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
#endif
    return parseTrace(text, name);
}

// --- Writing ------------------------------------------------------------------------------------

namespace {

using Platform::systemReason;

[[noreturn]] void cannotCreate(const std::filesystem::path& file, const std::string& reason) {
    throw std::runtime_error("cannot create the trace file " + file.string() + ": " + reason);
}

// The name after `file` for the n-th try: "<stem>-<n>.trace.jsonl".
std::filesystem::path numbered(const std::filesystem::path& file, int n) {
    std::string name = file.filename().string();
    const std::string suffix = ".trace.jsonl";
    const std::size_t at =
        name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            ? name.size() - suffix.size()
            : name.size();
    // Built in order rather than inserted: GCC 12 at -O3 takes `"-" + to_string(n)` for an
    // overlapping copy.
    std::string numberedName = name.substr(0, at);
    numberedName += '-';
    numberedName += std::to_string(n);
    numberedName += name.substr(at);
    return file.parent_path() / numberedName;
}

// An existing file at `file`: a character device (the null device) is written to as it is,
// anything else is refused.
Platform::AppendFile openExisting(const std::filesystem::path& file) {
    std::error_code failure;
    Platform::AppendFile device = Platform::AppendFile::openCharacterDevice(file, failure);
    if (failure == std::errc::too_many_symbolic_link_levels) {
        cannotCreate(file, "it is a symbolic link, and a trace never follows one; name a new file");
    }
    if (failure == std::errc::file_exists) {
        cannotCreate(file, "the file exists, and a trace never overwrites one; name a new file");
    }
    if (failure) {
        cannotCreate(file, systemReason(failure));
    }
    return device;
}

Platform::AppendFile createFile(const std::filesystem::path& file, Naming naming, std::filesystem::path& taken) {
    for (int attempt = 1;; ++attempt) {
        taken = attempt == 1 ? file : numbered(file, attempt);
        std::error_code failure;
        Platform::AppendFile created = Platform::AppendFile::createNew(taken, failure);
        if (!failure) {
            return created;
        }
        if (failure != std::errc::file_exists) {
            cannotCreate(taken, systemReason(failure));
        }
        if (naming == Naming::Exactly) {
            return openExisting(file);
        }
        if (attempt == 100) {
            cannotCreate(taken, systemReason(failure));
        }
    }
}

} // namespace

Writer::Writer(const std::filesystem::path& file, const Header& header, Options options)
    : options_(std::move(options)), started_(Clock::now()) {
    file_ = createFile(file, options_.naming, path_);
    Json line{{"format", FormatName},
              {"version", header.version},
              {"tool", header.tool},
              {"host", header.host},
              {"start", header.start.empty() ? utcTime("%Y-%m-%dT%H:%M:%SZ") : header.start},
              {"target", header.target},
              {"redactPayloads", header.redactPayloads},
              {"anonymised", header.anonymised}};
    pending_ = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    thread_ = std::thread([this] { writeLoop(); });
}

Writer::~Writer() {
    close();
    file_.close();
}

namespace {

// Each thread's own number, never given to another thread: the system's thread ids are reused by
// threads that start after one ended, and a trace tells its threads apart for as long as it lasts.
// Trivially destroyed, so that a library loaded by name may hold it on any thread.
std::uint64_t threadNumber() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t number = 0;
    if (number == 0) {
        number = next.fetch_add(1, std::memory_order_relaxed);
    }
    return number;
}

} // namespace

std::size_t Writer::threadIndex() {
    const std::uint64_t id = threadNumber();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (threads_[i].id == id) {
            return i;
        }
    }
    ThreadState state;
    state.id = id;
    threads_.push_back(std::move(state));
    return threads_.size() - 1;
}

void Writer::append(std::size_t thread, std::string_view members, Clock::time_point start, Clock::time_point end) {
    const auto micros = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    if (pending_.empty() && writerWaiting_) {
        wake_.notify_one();
    }
    // The members every call has come first, so that a person reads the line from its start.
    char digits[24];
    const auto number = [&](const char* name, auto value) {
        pending_ += name;
        pending_.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    };
    number("{\"seq\":", nextSeq_++);
    number(",\"t\":", micros(start - started_));
    number(",\"us\":", micros(end - start));
    number(",\"thread\":", thread);
    if (!members.empty()) {
        pending_ += ',';
        pending_ += members;
    }
    pending_ += "}\n";
}

void Writer::endRun(std::size_t thread) {
    ThreadState& state = threads_[thread];
    if (state.pollOpen && state.repeats > 0) {
        std::string members = std::move(state.pollMembers);
        members += ",\"repeats\":";
        char digits[24];
        members.append(digits, std::to_chars(digits, digits + sizeof(digits), state.repeats).ptr);
        append(thread, members, state.firstRepeat, state.lastRepeatEnd);
        --runsWithRepeats_;
    }
    state.pollOpen = false;
    state.repeats = 0;
    state.pollMembers.clear();
}

void Writer::write(const Line& line, Clock::time_point callStart, Clock::time_point callEnd, bool poll) {
    std::lock_guard lock(mutex_);
    if (closing_ || failed_) {
        return;
    }
    const std::size_t thread = threadIndex();
    ThreadState& state = threads_[thread];
    if (poll && state.pollOpen && line.members() == state.pollMembers) {
        if (state.repeats++ == 0) {
            state.firstRepeat = callStart;
            // The writer's next wake-up is when this run grows old.
            if (runsWithRepeats_++ == 0 && writerWaiting_) {
                wake_.notify_one();
            }
        }
        state.lastRepeatEnd = callEnd;
        return;
    }
    endRun(thread);
    append(thread, line.members(), callStart, callEnd);
    if (poll) {
        state.pollOpen = true;
        state.pollMembers = line.members();
    }
}

void Writer::flush() {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return;
    }
    for (std::size_t thread = 0; thread < threads_.size(); ++thread) {
        endRun(thread);
    }
    wake_.notify_one();
    written_.wait(lock, [&] { return failed_ || (pending_.empty() && !writing_); });
}

void Writer::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        if (!failed_) {
            for (std::size_t thread = 0; thread < threads_.size(); ++thread) {
                endRun(thread);
            }
            pending_ += "{\"end\":\"complete\",\"calls\":" + std::to_string(nextSeq_ - 1) + "}\n";
        }
        closing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Writer::writeLoop() {
    // A file size limit makes a write fail here instead of ending the program.
    Platform::keepFileSizeLimitFromEndingTheProgram();
    std::string out;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!pending_.empty()) {
            out.swap(pending_);
            writing_ = true;
            lock.unlock();
            const bool written = !failed_ && writeOut(out);
            out.clear();
            lock.lock();
            writing_ = false;
            if (!written) {
                failed_ = true;
                pending_.clear();
            }
            written_.notify_all();
            continue;
        }
        if (closing_) {
            return;
        }
        if (runsWithRepeats_ == 0) {
            writerWaiting_ = true;
            wake_.wait(lock);
            writerWaiting_ = false;
            continue;
        }
        // The oldest run with repeats not yet written.
        Clock::time_point oldest = Clock::time_point::max();
        for (const ThreadState& state : threads_) {
            if (state.pollOpen && state.repeats > 0) {
                oldest = std::min(oldest, state.firstRepeat);
            }
        }
        const auto due = oldest + options_.foldBound;
        if (Clock::now() < due) {
            writerWaiting_ = true;
            wake_.wait_until(lock, due);
            writerWaiting_ = false;
            continue;
        }
        for (std::size_t thread = 0; thread < threads_.size(); ++thread) {
            if (threads_[thread].pollOpen && threads_[thread].repeats > 0 &&
                threads_[thread].firstRepeat + options_.foldBound <= Clock::now()) {
                endRun(thread);
            }
        }
    }
}

// Writes `text` whole; on failure takes back a partly written line and tells why, once.
bool Writer::writeOut(const std::string& text) {
    const Platform::Written written = file_.writeAll(text);
    if (!written.failure) {
        fileOffset_ += text.size();
        return true;
    }
    const std::size_t done = written.count;
    const std::string reason = systemReason(written.failure);
    // The lines that got through whole stay; the rest of a cut line is taken back where the file
    // can be cut (a regular file), so that the trace ends at a line's end. A device cannot be
    // cut; what reached it stays.
    const std::size_t lastEnd = text.rfind('\n', done == 0 ? std::string::npos : done - 1);
    const std::uint64_t whole = fileOffset_ + (done == 0 || lastEnd == std::string::npos ? 0 : lastEnd + 1);
    file_.truncate(whole);
    if (options_.onFailure) {
        try {
            options_.onFailure(reason);
        } catch (...) {
        }
    }
    return false;
}

} // namespace Quorvane::DeviceTrace
