#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/hex.h>
#include <quorvane/recorder/trace.h>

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

constexpr std::array<std::uint32_t, 64> RoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotateRight(std::uint32_t value, int bits) noexcept {
    return (value >> bits) | (value << (32 - bits));
}

void compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) noexcept {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, h] = state;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + RoundConstants[i] + w[i];
        const std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + s0 + majority;
    }
    const std::array<std::uint32_t, 8> added{a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) {
        state[i] += added[i];
    }
}

bool printableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::size_t whole = bytes.size() / 64 * 64;
    for (std::size_t offset = 0; offset < whole; offset += 64) {
        compress(state, bytes.data() + offset);
    }
    // The rest, the 0x80 marker and the bit length, in one or two blocks.
    std::array<std::uint8_t, 128> tail{};
    const std::size_t rest = bytes.size() - whole;
    if (rest != 0) {
        std::memcpy(tail.data(), bytes.data() + whole, rest);
    }
    tail[rest] = 0x80;
    const std::size_t tailSize = rest + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tailSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    for (std::size_t offset = 0; offset < tailSize; offset += 64) {
        compress(state, tail.data() + offset);
    }
    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
        }
    }
    std::string text = Hex::encodeUpper(digest);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

namespace {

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
        text_ += ",\"sha256\":\"" + sha256Hex(bytes) + '"';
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
    if (header.version != FormatVersion) {
        refuse(origin, 1,
               "trace format version " + std::to_string(header.version) + ", this build reads version " +
                   std::to_string(FormatVersion));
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
