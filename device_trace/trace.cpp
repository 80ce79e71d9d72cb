#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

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

std::string utcTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#if defined(_WIN32)
    parts = *std::gmtime(&now); // the C runtime keeps its result per thread there
#else
    gmtime_r(&now, &parts);
#endif
    char text[64];
    std::strftime(text, sizeof(text), format, &parts);
    return text;
}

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
    try {
        return found->get<T>();
    } catch (const Json::exception&) {
        refuse(origin, number, std::string("member \"") + name + "\" has the wrong type");
    }
}

// A member that may be left out; when present it must have the type the reader takes.
template <class T>
T optionalMember(const Json& line, const char* name, T absent, const std::string& origin, std::size_t number) {
    return line.contains(name) ? member<T>(line, name, origin, number) : absent;
}

Header readHeader(std::string_view text, const std::string& origin) {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception&) {
        refuse(origin, 1, "not a trace header (not JSON)");
    }
    const auto format = json.find("format");
    if (format == json.end() || !format->is_string() || format->get<std::string>() != FormatName) {
        refuse(origin, 1, "not a trace header (format is not \"" + std::string(FormatName) + "\")");
    }
    Header header;
    header.version = member<int>(json, "version", origin, 1);
    if (header.version < OldestReadVersion || header.version > NewestReadVersion) {
        refuse(origin, 1,
               "trace format version " + std::to_string(header.version) + ", this build reads versions " +
                   std::to_string(OldestReadVersion) + " to " + std::to_string(NewestReadVersion));
    }
    header.tool = member<std::string>(json, "tool", origin, 1);
    header.host = member<std::string>(json, "host", origin, 1);
    header.start = member<std::string>(json, "start", origin, 1);
    header.target = optionalMember<std::string>(json, "target", std::string(), origin, 1);
    header.redactPayloads = member<bool>(json, "redactPayloads", origin, 1);
    return header;
}

void checkPacket(const Json& packet, const std::string& origin, std::size_t number, const std::string& where) {
    const auto type = packet.is_object() ? packet.find("type") : packet.end();
    if (!packet.is_object() || type == packet.end() || !type->is_number_unsigned() ||
        type->get<std::uint64_t>() > 0xFF) {
        refuse(origin, number, where + " is not a packet (an object with a type of 0 to 255)");
    }
    if (const auto hex = packet.find("hex"); hex != packet.end()) {
        if (!hex->is_string() || !Hex::decode(hex->get<std::string>())) {
            refuse(origin, number, where + ".hex is not an even number of hexadecimal digits");
        }
    } else if (const auto size = packet.find("size"); size == packet.end() || !size->is_number_unsigned()) {
        refuse(origin, number, where + " has neither bytes (hex) nor a size");
    } else if (const auto digest = packet.find("sha256"); digest != packet.end() && !digest->is_string()) {
        refuse(origin, number, where + ".sha256 is not a text");
    }
}

// The members a call may carry, when it does, have the types the replay reads.
void checkMembers(const Json& json, const std::string& origin, std::size_t number) {
    for (const char* name : {"node", "count", "repeats", "index"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_number_unsigned()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not a number of 0 or more");
        }
    }
    if (const auto node = json.find("node"); node != json.end() && node->get<std::uint64_t>() > 0xFFFFFFFFu) {
        refuse(origin, number, "member \"node\" is not a node handle");
    }
    if (const auto status = json.find("status"); status != json.end() && !status->is_number_integer()) {
        refuse(origin, number, "member \"status\" is not a number");
    }
    for (const char* name : {"supported", "accepted", "toHost", "peer", "passedThrough"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_boolean()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not true or false");
        }
    }
    for (const char* name : {"task", "error", "iid"}) {
        if (const auto found = json.find(name); found != json.end() && !found->is_string()) {
            refuse(origin, number, std::string("member \"") + name + "\" is not a text");
        }
    }
    if (const auto created = json.find("created");
        created != json.end() && !created->is_null() && !created->is_number_unsigned()) {
        refuse(origin, number, "member \"created\" is neither an object number nor null");
    }
    if (const auto nodes = json.find("nodes"); nodes != json.end()) {
        if (!nodes->is_array() || !std::all_of(nodes->begin(), nodes->end(), [](const Json& node) {
                return node.is_number_unsigned() && node.get<std::uint64_t>() <= 0xFFFFFFFFu;
            })) {
            refuse(origin, number, "member \"nodes\" is not a list of node handles");
        }
    }
    if (const auto packet = json.find("packet"); packet != json.end() && !packet->is_null()) {
        checkPacket(*packet, origin, number, "member \"packet\"");
    }
    if (const auto packets = json.find("packets"); packets != json.end()) {
        if (!packets->is_array()) {
            refuse(origin, number, "member \"packets\" is not a list");
        }
        for (std::size_t i = 0; i < packets->size(); ++i) {
            checkPacket((*packets)[i], origin, number, "packets[" + std::to_string(i) + "]");
        }
    }
    if (const auto filters = json.find("filters"); filters != json.end() && !filters->is_array()) {
        refuse(origin, number, "member \"filters\" is not a list");
    }
    for (const char* name : {"key", "value"}) {
        const auto plain = json.find(name);
        const auto hex = json.find(std::string(name) + "Hex");
        if ((plain != json.end() && !plain->is_string()) ||
            (hex != json.end() && (!hex->is_string() || !Hex::decode(hex->get<std::string>())))) {
            refuse(origin, number, std::string("member \"") + name + "\" is not a text");
        }
    }
}

Call readCall(std::string_view text, const std::string& origin, std::size_t number) {
    Call call;
    call.line = number;
    try {
        call.json = Json::parse(text);
    } catch (const Json::exception&) {
        refuse(origin, number, "not JSON");
    }
    if (!call.json.is_object()) {
        refuse(origin, number, "not a JSON object");
    }
    const Json& json = call.json;
    call.seq = member<std::uint64_t>(json, "seq", origin, number);
    call.t = member<std::int64_t>(json, "t", origin, number);
    call.us = member<std::int64_t>(json, "us", origin, number);
    member<std::uint64_t>(json, "thread", origin, number);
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
    checkMembers(json, origin, number);
    return call;
}

// {"end":"complete","calls":N}, N the number of call lines before it.
void readEnd(std::string_view text, std::size_t calls, const std::string& origin, std::size_t number) {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception&) {
        refuse(origin, number, "not JSON");
    }
    if (member<std::string>(json, "end", origin, number) != "complete") {
        refuse(origin, number, "an end line that does not say \"complete\"");
    }
    const auto counted = member<std::uint64_t>(json, "calls", origin, number);
    if (counted != calls) {
        refuse(origin, number,
               "the end line counts " + std::to_string(counted) + " calls, the trace holds " + std::to_string(calls));
    }
}

} // namespace

Trace parseTrace(std::string_view text, const std::string& origin) {
    if (text.empty()) {
        refuse(origin, 1, "empty file, no trace header");
    }
    Trace trace;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++number;
        const std::size_t end = text.find('\n', at);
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
        if (trace.complete) {
            refuse(origin, number, "a line after the end line");
        }
        if (trace.header.version >= 2 && line.rfind("{\"end\"", 0) == 0) {
            readEnd(line, trace.calls.size(), origin, number);
            trace.complete = true;
            continue;
        }
        Call call = readCall(line, origin, number);
        if (!trace.calls.empty() && call.seq <= trace.calls.back().seq) {
            refuse(origin, number,
                   "sequence number " + std::to_string(call.seq) + " does not follow " +
                       std::to_string(trace.calls.back().seq));
        }
        trace.calls.push_back(std::move(call));
    }
    return trace;
}

Trace loadTrace(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw TraceError("Trace file " + file.string() + ": cannot be read");
    }
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    return parseTrace(text, file.string());
}

// --- Writing ------------------------------------------------------------------------------------

Writer::Writer(const std::filesystem::path& file, const Header& header) : started_(Clock::now()) {
    file_ = std::fopen(file.string().c_str(), "wb");
    if (file_ == nullptr) {
        throw std::runtime_error("Cannot create the trace file " + file.string());
    }
    // Large enough for any line, so that each goes out in one write when it is flushed.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    Json line{{"format", FormatName},
              {"version", header.version},
              {"tool", header.tool},
              {"host", header.host},
              {"start", header.start.empty() ? utcTime("%Y-%m-%dT%H:%M:%SZ") : header.start},
              {"target", header.target},
              {"redactPayloads", header.redactPayloads}};
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

Writer::~Writer() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Writer::write(const Line& line, Clock::time_point callStart, Clock::time_point callEnd) {
    const auto micros = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    std::lock_guard lock(mutex_);
    const auto thread = std::this_thread::get_id();
    auto known = std::find(threads_.begin(), threads_.end(), thread);
    if (known == threads_.end()) {
        threads_.push_back(thread);
        known = threads_.end() - 1;
    }
    // The members every call has come first, so that a person reads the line from its start.
    buffer_.clear();
    char digits[24];
    const auto append = [&](const char* name, auto value) {
        buffer_ += name;
        buffer_.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    };
    append("{\"seq\":", nextSeq_++);
    append(",\"t\":", micros(callStart - started_));
    append(",\"us\":", micros(callEnd - callStart));
    append(",\"thread\":", known - threads_.begin());
    if (!line.members().empty()) {
        buffer_ += ',';
        buffer_ += line.members();
    }
    buffer_ += "}\n";
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    std::fflush(file_);
}

} // namespace Quorvane::DeviceTrace
