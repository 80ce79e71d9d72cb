#include <quorvane/framework/hex.h>
#include <quorvane/simulator/scenario.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

namespace Quorvane::Simulator {

using Json = nlohmann::json;

namespace {

// Reads one JSON object, remembering where it is for error texts; finish() refuses members that
// were never asked for. (Not in the destructor: an exception thrown while a function returns its
// result leaks that result with the compilers in use.)
class Reader {
  public:
    // The value and the origin are kept by reference, so both must outlive the Reader; the path is
    // its own copy. The members are initialised before the body runs, so fail() can already be
    // used here.
    Reader(const Json& value, std::string where, const std::string& origin)
        : value_(value), where_(std::move(where)), origin_(origin) {
        if (!value_.is_object()) {
            fail("expected an object");
        }
    }

    // A copy would keep its own set of asked names, and finish() on one would refuse members read
    // through the other.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Called once every member has been read.
    void finish() const {
        for (const auto& [key, member] : value_.items()) {
            if (known_.count(key) == 0) {
                throw ScenarioError(prefix() + memberPath(key) + ": unknown member");
            }
        }
    }

    // Asking is what makes a name known, even when the member is absent, so optional members must
    // be asked for on each path that reaches finish(). A member written as null counts as present
    // and then fails the caller's type check. The pointer leads into the document and lives as
    // long as it does.
    const Json* member(const std::string& key) {
        known_.insert(key);
        auto found = value_.find(key);
        return found == value_.end() ? nullptr : &*found;
    }

    // "timing" inside "devices[0]" becomes "devices[0].timing"; at the top level the path is the
    // key alone.
    std::string memberPath(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }

    // Without a key the error names the object itself.
    [[noreturn]] void fail(const std::string& problem, const std::string& key = {}) const {
        throw ScenarioError(prefix() + (key.empty() ? (where_.empty() ? "top level" : where_) : memberPath(key)) +
                            ": " + problem);
    }

    void text(const std::string& key, std::string& target) {
        if (const Json* found = member(key)) {
            if (!found->is_string()) {
                fail("expected a string", key);
            }
            target = found->get<std::string>();
        }
    }

    void flag(const std::string& key, bool& target) {
        if (const Json* found = member(key)) {
            if (!found->is_boolean()) {
                fail("expected true or false", key);
            }
            target = found->get<bool>();
        }
    }

    // A non-negative integer up to `limit`, as a JSON number or a "0x..." / decimal text.
    std::uint64_t integer(const Json& value, const std::string& key, std::uint64_t limit) const {
        std::uint64_t result = 0;
        // The parser stores non-negative integers as unsigned. The signed branch takes
        // non-negative values held as signed, and negative numbers and fractions, even 5.0, end in
        // the last branch.
        if (value.is_number_unsigned()) {
            result = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
            result = static_cast<std::uint64_t>(value.get<std::int64_t>());
        } else if (value.is_string()) {
            const std::string text = value.get<std::string>();
            // A bare "0x" is too short to count as hexadecimal and is then refused for its x. A
            // leading zero alone does not mean octal: "010" is 10.
            const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const std::string digits = hex ? text.substr(2) : text;
            const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
            // Sixteen digits fit 64 bits in either base, so stoull below cannot overflow. The
            // check also keeps out signs and spaces, which stoull would accept.
            if (digits.empty() || digits.size() > 16 || digits.find_first_not_of(allowed) != std::string::npos) {
                fail("expected a non-negative integer, not \"" + text + "\"", key);
            }
            result = std::stoull(digits, nullptr, hex ? 16 : 10);
        } else {
            fail("expected a non-negative integer", key);
        }
        if (result > limit) {
            fail("value " + std::to_string(result) + " is above " + std::to_string(limit), key);
        }
        return result;
    }

    // The default limit is the largest value of T, so the cast loses nothing. A caller that passes
    // its own limit has to keep it within T.
    template <class T>
    void number(const std::string& key, T& target, std::uint64_t limit = std::numeric_limits<T>::max()) {
        if (const Json* found = member(key)) {
            target = static_cast<T>(integer(*found, key, limit));
        }
    }

    // Absent leaves the optional as it was, while a written 0 sets it, so 0 and "not given" stay
    // distinct.
    template <class T>
    void optionalNumber(const std::string& key, std::optional<T>& target) {
        if (const Json* found = member(key)) {
            target = static_cast<T>(integer(*found, key, std::numeric_limits<T>::max()));
        }
    }

    template <class Duration>
    void duration(const std::string& key, Duration& target) {
        if (const Json* found = member(key)) {
            // The number counts in the target's own unit, and so does the limit: one hour for
            // microseconds, 1000 hours for milliseconds. The unit in a member's name must
            // therefore match the type of the field it is read into.
            target = Duration(static_cast<typename Duration::rep>(integer(*found, key, 3'600'000'000ull)));
        }
    }

    const std::string& where() const { return where_; }
    const std::string& origin() const { return origin_; }

  private:
    std::string prefix() const { return "Scenario file " + origin_ + ": "; }

    const Json& value_;
    std::string where_;
    const std::string& origin_;
    std::set<std::string> known_;
};

std::uint16_t vendorId(Reader& reader, const Json& value) {
    if (value.is_string() && value.get<std::string>() == "family1") {
        return UsbIds::FamilyVendorId1;
    }
    if (value.is_string() && value.get<std::string>() == "family2") {
        return UsbIds::FamilyVendorId2;
    }
    // Any other text goes on as a number, so "0x1234" works and an unknown family name is refused
    // there.
    return static_cast<std::uint16_t>(reader.integer(value, "vendorId", 0xFFFF));
}

// Checks the 8-4-4-4-12 layout of hexadecimal digits and hyphens, so that readTask passes only
// well-formed text to InterfaceID::fromText.
bool isIdentifierText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

Packet readPacket(const Json& value, const std::string& where, const std::string& origin) {
    Reader reader(value, where, origin);
    Packet packet;
    reader.number("type", packet.type);
    std::string hex;
    std::string text;
    reader.text("hex", hex);
    reader.text("text", text);
    // An empty text counts as not given. A packet with neither is allowed and carries its type
    // alone.
    if (!hex.empty() && !text.empty()) {
        reader.fail("give either \"hex\" or \"text\", not both");
    }
    const auto bytes = Hex::decode(hex);
    if (!bytes) {
        reader.fail("expected an even number of hexadecimal digits", "hex");
    }
    packet.data = *bytes;
    // At most one of the two is non-empty here, so appending gives whichever was written. The text
    // goes in byte for byte, with no zero byte added.
    packet.data.insert(packet.data.end(), text.begin(), text.end());
    reader.finish();
    return packet;
}

std::vector<Packet> readPackets(const Json& value, const std::string& where, const std::string& origin) {
    if (!value.is_array()) {
        // An array has no Reader of its own, so the error text is put together here in the same
        // form.
        throw ScenarioError("Scenario file " + origin + ": " + where + ": expected an array of packets");
    }
    std::vector<Packet> packets;
    for (std::size_t i = 0; i < value.size(); ++i) {
        packets.push_back(readPacket(value[i], where + "[" + std::to_string(i) + "]", origin));
    }
    return packets;
}

// A task by its name in the device network declarations or its identifier text.
InterfaceID readTask(Reader& reader, const Json& value, const std::string& key) {
    if (!value.is_string()) {
        reader.fail("expected a task name", key);
    }
    const std::string task = value.get<std::string>();
    // Names are tried before identifiers; a text that is neither is refused.
    if (auto known = taskByName(task)) {
        return *known;
    }
    if (isIdentifierText(task)) {
        return InterfaceID::fromText(task);
    }
    reader.fail("unknown task \"" + task + "\"", key);
}

ScenarioScript readScript(const Json& value, const std::string& where, const std::string& origin) {
    Reader reader(value, where, origin);
    ScenarioScript entry;
    const Json* task = reader.member("task");
    // A missing task is read as an empty text, which makes readTask fail with the member's path;
    // "task" is thus required.
    entry.task = readTask(reader, task != nullptr ? *task : Json(""), "task");
    if (const Json* atStart = reader.member("atStart")) {
        entry.script.atStart = readPackets(*atStart, reader.memberPath("atStart"), origin);
    }
    if (const Json* replies = reader.member("replies")) {
        if (!replies->is_array()) {
            reader.fail("expected an array of packet arrays", "replies");
        }
        for (std::size_t i = 0; i < replies->size(); ++i) {
            // The outer index is the reply and the inner one the packet, so an error reads like
            // "devices[0].scripts[1].replies[2][0]".
            entry.script.replies.push_back(
                readPackets((*replies)[i], reader.memberPath("replies") + "[" + std::to_string(i) + "]", origin));
        }
    }
    reader.flag("endAfterLastReply", entry.script.endAfterLastReply);
    reader.flag("nullTask", entry.script.nullTask);
    reader.finish();
    return entry;
}

void readTiming(const Json& value, const std::string& where, const std::string& origin, Timing& timing) {
    Reader reader(value, where, origin);
    std::string model;
    reader.text("model", model);
    if (model == "instant") {
        timing = Timing::instant();
    } else if (model == "usbFullSpeed") {
        timing = Timing::usbFullSpeed();
    } else if (model == "usbHighSpeed") {
        timing = Timing::usbHighSpeed();
    } else if (!model.empty()) {
        reader.fail("unknown timing model \"" + model + "\" (instant, usbFullSpeed, usbHighSpeed)", "model");
    }
    reader.duration("exchangeLatencyUs", timing.exchangeLatency);
    reader.duration("rebootDelayMs", timing.rebootDelay);
    reader.duration("eraseTimeMs", timing.eraseTime);
    reader.duration("plugInDelayMs", timing.plugInDelay);
    if (reader.member("unplugAfterMs") != nullptr) {
        timing.unplugAfter.emplace();
        reader.duration("unplugAfterMs", *timing.unplugAfter);
    }
    reader.duration("firmwareIdleTimeoutMs", timing.firmwareIdleTimeout);
    reader.duration("identityExchangeLatencyUs", timing.identityExchangeLatency);
    reader.finish();
}

void readFaults(const Json& value, const std::string& where, const std::string& origin, Faults& faults) {
    Reader reader(value, where, origin);
    reader.optionalNumber("refuseEraseAt", faults.refuseEraseAt);
    reader.number("eraseStatus", faults.eraseStatus);
    reader.optionalNumber("refuseWriteAt", faults.refuseWriteAt);
    reader.number("writeStatus", faults.writeStatus);
    reader.optionalNumber("unplugAtWriteChunk", faults.unplugAtWriteChunk);
    reader.optionalNumber("nakAtFirmwareChunk", faults.nakAtFirmwareChunk);
    reader.optionalNumber("failAtFirmwareChunk", faults.failAtFirmwareChunk);
    reader.number("firmwareFailStatus", faults.firmwareFailStatus);
    reader.optionalNumber("unplugAtFirmwareChunk", faults.unplugAtFirmwareChunk);
    reader.flag("refuseKey", faults.refuseKey);
    reader.flag("staysGoneAfterBootloaderEntry", faults.staysGoneAfterBootloaderEntry);
    reader.flag("staysGoneAfterFirmware", faults.staysGoneAfterFirmware);
    reader.number("busyPolls", faults.busyPolls);
    if (const Json* tasks = reader.member("silentTasks")) {
        if (!tasks->is_array()) {
            reader.fail("expected an array of task names", "silentTasks");
        }
        for (std::size_t i = 0; i < tasks->size(); ++i) {
            faults.silentTasks.push_back(readTask(reader, (*tasks)[i], "silentTasks[" + std::to_string(i) + "]"));
        }
    }
    reader.flag("silentProperties", faults.silentProperties);
    reader.number("silentAfterRestarts", faults.silentAfterRestarts);
    reader.text("hardwareNameAfterFirmware", faults.hardwareNameAfterFirmware);
    reader.flag("keepsOldFirmware", faults.keepsOldFirmware);
    reader.number("corruptSerialReads", faults.corruptSerialReads);
    reader.number("corruptSerialAfterRestarts", faults.corruptSerialAfterRestarts);
    reader.finish();
}

// The serial number of copy `index` of a device entry: its trailing number counted up by the
// index, in the same width (hexadecimal digits on generation 5, whose serial numbers are bytes,
// decimal digits otherwise). An empty serial number stays empty: copies of a device without one.
std::string countedSerial(Reader& reader, const std::string& serial, bool hex, std::uint32_t index) {
    // The first device keeps its serial number untouched, so an entry without copies may use a
    // text that ends in no digit.
    if (serial.empty() || index == 0) {
        return serial;
    }
    const auto isDigit = [hex](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                   : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    std::size_t start = serial.size();
    // Walks back over the trailing digits, 16 at most, so that stoull cannot overflow. In
    // hexadecimal the letters A to F count as digits too, and can belong to the number.
    while (start > 0 && isDigit(serial[start - 1]) && serial.size() - start < 16) {
        --start;
    }
    const std::size_t width = serial.size() - start;
    const std::uint64_t first = width == 0 ? 0 : std::stoull(serial.substr(start), nullptr, hex ? 16 : 10);
    // The largest number that fits the width: 0xFFFF for four hexadecimal digits, 999 for three
    // decimal ones. Sixteen hexadecimal digits are handled apart, because shifting a 64-bit value
    // by 64 is undefined.
    const std::uint64_t limit = hex ? (width == 16 ? ~0ull : (1ull << (4 * width)) - 1) : [width] {
        std::uint64_t ten = 1;
        for (std::size_t i = 0; i < width; ++i) {
            ten *= 10;
        }
        return ten - 1;
    }();
    // Subtracting avoids an overflow in first + index, and first never exceeds limit. "AB98" in
    // decimal can give "AB99" for index 1, but index 2 fails since 99 - 98 is less than 2.
    if (width == 0 || limit - first < index) {
        reader.fail("the serial number \"" + serial + "\" has no trailing " + (hex ? "hexadecimal " : "") +
                        "number that can count " + std::to_string(index + 1) + " devices",
                    "count");
    }
    std::ostringstream text;
    // The width applies to the next value written, so the prefix goes out first and the number
    // alone is padded: "SN009" with index 1 gives "SN010". Hexadecimal digits come out in upper
    // case, so "ab" is followed by "AC".
    text << serial.substr(0, start) << std::setfill('0') << std::setw(static_cast<int>(width));
    if (hex) {
        text << std::uppercase << std::hex;
    }
    text << first + index;
    return text.str();
}

std::vector<ScenarioDevice> readDevices(const Json& value, const std::string& where, const std::string& origin) {
    Reader reader(value, where, origin);
    ScenarioDevice device;
    DeviceConfig& config = device.config;
    if (const Json* generation = reader.member("generation")) {
        // The upper bound is checked by integer() and the lower one here, so the cast below sees
        // 5, 6 or 7.
        const auto number = reader.integer(*generation, "generation", 7);
        if (number < 5) {
            reader.fail("expected 5, 6 or 7", "generation");
        }
        config.generation = static_cast<Generation>(number);
    }
    std::string mode;
    reader.text("mode", mode);
    if (mode == "bootloader") {
        config.mode = DeviceMode::Bootloader;
    } else if (!mode.empty() && mode != "application") {
        reader.fail("expected \"application\" or \"bootloader\"", "mode");
    }
    if (const Json* vendor = reader.member("vendorId")) {
        config.vendorId = vendorId(reader, *vendor);
    }
    reader.number("productId", config.productId);
    reader.text("serialNumber", config.serialNumber);
    reader.text("hardwareName", config.hardwareName);
    reader.text("hardwareVersion", config.hardwareVersion);
    reader.text("firmwareName", config.firmwareName);
    reader.text("firmwareVersion", config.firmwareVersion);
    reader.text("imageVersion", config.imageVersion);
    if (const Json* properties = reader.member("properties")) {
        if (!properties->is_object()) {
            reader.fail("expected an object of texts", "properties");
        }
        for (const auto& [key, text] : properties->items()) {
            if (!text.is_string()) {
                reader.fail("expected a string", "properties." + key);
            }
            config.stringProperties[key] = text.get<std::string>();
        }
    }
    if (const Json* tasks = reader.member("identityTasks")) {
        if (!tasks->is_array()) {
            reader.fail("expected an array of task names", "identityTasks");
        }
        // Set even for an empty array, so that an empty list of identity tasks differs from no
        // list at all.
        config.identityTasks.emplace();
        for (std::size_t i = 0; i < tasks->size(); ++i) {
            config.identityTasks->push_back(readTask(reader, (*tasks)[i], "identityTasks[" + std::to_string(i) + "]"));
        }
    }
    if (const Json* offers = reader.member("offers")) {
        // The nested object has its own set of known names and needs its own finish(); the outer
        // Reader checks just the name "offers".
        Reader offered(*offers, reader.memberPath("offers"), origin);
        offered.flag("enterBootloader", config.offersEnterBootloader);
        offered.flag("setKey", config.offersSetKey);
        offered.flag("writeMemory", config.offersWriteMemory);
        offered.flag("propertyStore", config.offersPropertyStore);
        offered.flag("internalProperties", config.offersInternalProperties);
        offered.flag("firmware128", config.bootloaderOffers128);
        offered.flag("firmware32", config.bootloaderOffers32);
        offered.finish();
    }
    reader.number("flashSize", config.flashSize, 0x10000000);
    reader.number("firmwareCapacity", config.firmwareCapacity, 0x10000000);
    reader.flag("recordPackets", config.recordPackets);
    if (const Json* timing = reader.member("timing")) {
        readTiming(*timing, reader.memberPath("timing"), origin, config.timing);
    }
    if (const Json* faults = reader.member("faults")) {
        readFaults(*faults, reader.memberPath("faults"), origin, config.faults);
    }
    try {
        // Runs once the configuration is complete, timing and faults included, as its rules may
        // span several members. Its exception is turned into a ScenarioError that names the device
        // entry.
        validateDeviceConfig(config);
    } catch (const std::invalid_argument& error) {
        reader.fail(error.what());
    }
    if (const Json* scripts = reader.member("scripts")) {
        if (!scripts->is_array()) {
            reader.fail("expected an array", "scripts");
        }
        for (std::size_t i = 0; i < scripts->size(); ++i) {
            device.scripts.push_back(
                readScript((*scripts)[i], reader.memberPath("scripts") + "[" + std::to_string(i) + "]", origin));
        }
    }
    std::uint32_t count = 1;
    reader.number("count", count, 1000);
    if (count == 0) {
        reader.fail("expected 1 or more devices", "count");
    }
    std::chrono::milliseconds interval{0};
    reader.duration("plugInIntervalMs", interval);
    reader.finish();
    std::vector<ScenarioDevice> copies;
    for (std::uint32_t index = 0; index < count; ++index) {
        ScenarioDevice copy = device;
        // Counts from the entry's own serial number and not from the previous copy, so index is
        // the full distance. Devices without a serial number all stay without one.
        copy.config.serialNumber =
            countedSerial(reader, config.serialNumber, config.generation == Generation::Zel5, index);
        // The copies arrive one interval apart: a delay of 100 ms and an interval of 50 ms give
        // 100, 150 and 200 ms for three devices.
        copy.config.timing.plugInDelay += interval * index;
        copies.push_back(std::move(copy));
    }
    return copies;
}

ScenarioFailure readFailure(const Json& value, const std::string& where, const std::string& origin) {
    Reader reader(value, where, origin);
    ScenarioFailure failure;
    reader.text("operation", failure.operation);
    if (!SimulatedNetwork::canFail(failure.operation)) {
        reader.fail("no operation named \"" + failure.operation + "\" can be made to fail", "operation");
    }
    if (const Json* code = reader.member("code")) {
        failure.code = static_cast<ExceptionCode>(reader.integer(*code, "code", 0xFFFFFFFF));
    }
    // Tested outside the read above, so a written 0 is refused as well as a code left at zero.
    if (failure.code == 0) {
        reader.fail("a nonzero code is required", "code");
    }
    reader.text("message", failure.message);
    if (const Json* times = reader.member("times")) {
        failure.times = static_cast<int>(reader.integer(*times, "times", std::numeric_limits<int>::max()));
    }
    reader.number("afterCalls", failure.afterCalls);
    reader.finish();
    return failure;
}

ScenarioReplay readReplay(const Json& value, const std::string& origin) {
    ScenarioReplay replay;
    // The short form is the trace's path alone; the object form adds timing and faults. An absent
    // timing or "recorded" leaves the default of recordedTiming in place.
    if (value.is_string()) {
        replay.trace = value.get<std::string>();
    } else {
        Reader reader(value, "replay", origin);
        std::string trace;
        reader.text("trace", trace);
        replay.trace = trace;
        std::string timing;
        reader.text("timing", timing);
        if (timing == "instant") {
            replay.recordedTiming = false;
        } else if (!timing.empty() && timing != "recorded") {
            reader.fail("expected \"recorded\" or \"instant\"", "timing");
        }
        if (const Json* faults = reader.member("faults")) {
            readFaults(*faults, reader.memberPath("faults"), origin, replay.faults);
        }
        reader.finish();
    }
    // Checked after both forms, so an empty path is refused in either.
    if (replay.trace.empty()) {
        throw ScenarioError("Scenario file " + origin + ": replay: expected the path of a trace");
    }
    return replay;
}

} // namespace

// Built directly, without a Reader or a call of validateDeviceConfig here, so a changed value is
// not checked at this point.
Scenario defaultScenario() {
    ScenarioDevice device;
    DeviceConfig& config = device.config;
    config.generation = Generation::Zel5;
    config.mode = DeviceMode::Application;
    config.vendorId = UsbIds::FamilyVendorId1;
    config.serialNumber = "4B4C0000C0FFEE01";
    config.hardwareName = "Kolvo";
    config.hardwareVersion = "v2.0.0";
    config.firmwareName = "KolvoApp";
    config.firmwareVersion = "1.9.3";
    config.timing = Timing::usbFullSpeed();
    // Nothing reads the packets of a default run; its report counts exchanges only.
    config.recordPackets = false;
    Scenario scenario;
    scenario.devices.push_back(std::move(device));
    return scenario;
}

Scenario parseScenario(std::string_view json, const std::string& origin) {
    Json document;
    try {
        document = Json::parse(json);
    } catch (const Json::exception& error) {
        throw ScenarioError("Scenario file " + origin + ": not valid JSON: " + error.what());
    }
    Scenario scenario;
    Reader top(document, "", origin);
    if (const Json* devices = top.member("devices")) {
        if (!devices->is_array()) {
            top.fail("expected an array", "devices");
        }
        for (std::size_t i = 0; i < devices->size(); ++i) {
            // One entry can yield several devices through its count, so the index in error paths
            // is that of the entry, not of the device.
            auto copies = readDevices((*devices)[i], "devices[" + std::to_string(i) + "]", origin);
            scenario.devices.insert(scenario.devices.end(), std::make_move_iterator(copies.begin()),
                                    std::make_move_iterator(copies.end()));
        }
    }
    if (const Json* failures = top.member("failOperations")) {
        if (!failures->is_array()) {
            top.fail("expected an array", "failOperations");
        }
        for (std::size_t i = 0; i < failures->size(); ++i) {
            scenario.failures.push_back(
                readFailure((*failures)[i], "failOperations[" + std::to_string(i) + "]", origin));
        }
    }
    if (const Json* replay = top.member("replay")) {
        // Works because the devices were read before this point. An empty "devices" array passes,
        // and failOperations may be combined with a replay.
        if (!scenario.devices.empty()) {
            top.fail("a replay takes its devices from the trace; give faults in replay.faults", "devices");
        }
        scenario.replay = readReplay(*replay, origin);
    }
    top.finish();
    return scenario;
}

Scenario loadScenario(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw ScenarioError("Scenario file " + file.string() + ": cannot be read");
    }
    std::ostringstream text;
    text << stream.rdbuf();
    Scenario scenario = parseScenario(text.str(), file.string());
    // A relative trace path is taken from the scenario file's folder, not the working directory:
    // "runs/a.json" naming "t.json" gives "runs/t.json". parseScenario on its own leaves the path
    // as written.
    if (scenario.replay && scenario.replay->trace.is_relative()) {
        scenario.replay->trace = file.parent_path() / scenario.replay->trace;
    }
    return scenario;
}

void applyScenario(SimulatedNetwork& network, const Scenario& scenario) {
    // Failures are armed before the first plug, so they are in place when devices appear. A script
    // needs the device that plug returns and so follows it. The scenario's replay is not looked at
    // here; that is left to the caller.
    for (const ScenarioFailure& failure : scenario.failures) {
        network.failOperation(failure.operation, failure.code, failure.message, failure.times, failure.afterCalls);
    }
    for (const ScenarioDevice& entry : scenario.devices) {
        auto device = network.plug(entry.config);
        for (const ScenarioScript& script : entry.scripts) {
            network.scriptTask(*device, script.task, script.script);
        }
    }
}

} // namespace Quorvane::Simulator
