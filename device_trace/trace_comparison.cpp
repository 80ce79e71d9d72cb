#include <quorvane/device_trace/call_kinds.h>
#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/device_trace/trace_comparison.h>
#include <quorvane/framework/hex.h>

#include <algorithm>
#include <limits>
#include <map>

namespace Quorvane::DeviceTrace {

namespace {

constexpr const char* KeyTask = "SetKeyTaskId";

bool isPoll(const Call& call) {
    const CallTraits* traits = traitsOf(call.interfaceName, call.slot, call.toHost);
    return traits != nullptr && traits->listsNodes;
}

// The members of a call that two runs of the same devices share.
Json comparable(const Call& call) {
    Json kept = Json::object();
    for (const auto& [name, value] : call.json.items()) {
        if (name == "seq" || name == "t" || name == "us" || name == "thread" || name == "obj" || name == "node" ||
            name == "nodes" || name == "repeats" || name == "count") {
            continue;
        }
        if (name == "created") {
            kept["started"] = !value.is_null();
            continue;
        }
        kept[name] = value;
    }
    return kept;
}

struct Stream {
    std::vector<std::size_t> calls; // indices in the trace
    std::vector<Json> comparable;
};

// The parts of a device's calls compared apart: the host's calls and the device's calls to the
// host (the device's side of a task with a receiver), each in its order but not against each other,
// since a call to the host made while a host's call runs is written first or second as the two
// calls happen to end; and its identity reads, as a set. The library's calls are under no device.
enum Part { HostCalls = 0, CallsToHost = 1, IdentityReads = 2 };
using StreamKey = std::pair<std::optional<std::size_t>, int>;

// Each spelling of a serial number (its text, and the hexadecimal of its characters) and what it
// is compared as.
using Spellings = std::vector<std::pair<std::string, std::string>>;

// The call's members with every spelling replaced.
Json respelled(Json json, const Spellings& spellings) {
    if (spellings.empty()) {
        return json;
    }
    std::string text = json.dump();
    for (const auto& [from, to] : spellings) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return Json::parse(text);
}

std::map<StreamKey, Stream> streamsOf(const Trace& trace, const TraceAnalysis& analysis,
                                      const Spellings& spellings = {}) {
    std::map<StreamKey, Stream> streams;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const Call& call = trace.calls[i];
        if (isPoll(call) || call.slot == "getNodeStatus") {
            continue;
        }
        const auto device = deviceOfCall(call, analysis.deviceOf);
        if (!device && call.interfaceName != "ILibrary") {
            continue;
        }
        if (call.slot == "receivePackets" && call.json.contains("packets") && call.json["packets"].empty()) {
            continue;
        }
        Json json = respelled(comparable(call), spellings);
        // Identity reads and looks at what a device offers are made as often, and as interleaved
        // with other calls, as the host's searches happened to look: each distinct one counts once,
        // in no order.
        if (device && analysis.identityRead[i]) {
            if (call.result != 0 || !call.accepted) {
                continue; // a search meets devices that are leaving, which fail or refuse its packets
            }
            Stream& reads = streams[{device, IdentityReads}];
            if (std::find(reads.comparable.begin(), reads.comparable.end(), json) == reads.comparable.end()) {
                reads.calls.push_back(i);
                reads.comparable.push_back(std::move(json));
            }
            continue;
        }
        Stream& stream = streams[{device, call.toHost ? CallsToHost : HostCalls}];
        // A run of identical calls without packets is one: a status or a property polled as often
        // as the host happened to look. Calls with packets are exchanges, each of which counts.
        if (!stream.comparable.empty() && stream.comparable.back() == json && !json.contains("packet") &&
            !json.contains("packets")) {
            continue;
        }
        stream.calls.push_back(i);
        stream.comparable.push_back(std::move(json));
    }
    return streams;
}

std::string hexOfText(const std::string& text) {
    return Hex::encodeUpper(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string quoted(const Json& value) {
    return value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump();
}

std::string hexWindow(const Bytes& bytes, std::size_t from) {
    constexpr std::size_t Shown = 16;
    from = std::min(from, bytes.size());
    const std::size_t end = std::min(bytes.size(), from + Shown);
    return Hex::encodeUpper(std::span<const std::uint8_t>(bytes.data() + from, end - from)) +
           (end < bytes.size() ? "..." : "");
}

std::string packetSize(const Json& packet) {
    if (const auto hex = packet.find("hex"); hex != packet.end()) {
        return std::to_string(hex->get<std::string>().size() / 2);
    }
    return std::to_string(packet.value("size", std::uint64_t{0}));
}

// How two packets differ; `secret`: the key task's, whose bytes are never shown.
std::string packetDifference(const Json& a, const Json& b, bool secret) {
    if (a.value("type", 0u) != b.value("type", 0u)) {
        return "type " + std::to_string(a.value("type", 0u)) + " / " + std::to_string(b.value("type", 0u));
    }
    if (packetSize(a) != packetSize(b)) {
        return packetSize(a) + " / " + packetSize(b) + " bytes";
    }
    if (a.contains("hex") && b.contains("hex")) {
        const Bytes left = packetBytes(a);
        const Bytes right = packetBytes(b);
        const auto mismatch = std::mismatch(left.begin(), left.end(), right.begin(), right.end());
        const auto offset = static_cast<std::size_t>(mismatch.first - left.begin());
        std::string text = "bytes differ from offset " + std::to_string(offset);
        if (!secret) {
            text += ": " + hexWindow(left, offset) + " / " + hexWindow(right, offset);
        }
        return text;
    }
    if (a.contains("sha256") || b.contains("sha256")) {
        return "bytes differ (SHA-256 " + a.value("sha256", std::string("none")) + " / " +
               b.value("sha256", std::string("none")) + ")";
    }
    return "bytes in one trace, length only in the other";
}

std::vector<std::string> memberDifferences(const Json& a, const Json& b, bool secret) {
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (const auto& [name, value] : a.items()) {
        names.push_back(name);
    }
    for (const auto& [name, value] : b.items()) {
        if (!a.contains(name)) {
            names.push_back(name);
        }
    }
    for (const std::string& name : names) {
        const bool inA = a.contains(name);
        const bool inB = b.contains(name);
        if (inA && inB && a[name] == b[name]) {
            continue;
        }
        if (!inA || !inB) {
            texts.push_back(name + " only in " + (inA ? "A" : "B"));
        } else if (name == "packet" && a[name].is_object() && b[name].is_object()) {
            texts.push_back("packet: " + packetDifference(a[name], b[name], secret));
        } else if (name == "packets" && a[name].is_array() && b[name].is_array()) {
            const Json& left = a[name];
            const Json& right = b[name];
            if (left.size() != right.size()) {
                texts.push_back("packets: " + std::to_string(left.size()) + " / " + std::to_string(right.size()));
            } else {
                for (std::size_t i = 0; i < left.size(); ++i) {
                    if (left[i] != right[i]) {
                        texts.push_back("packets[" + std::to_string(i) +
                                        "]: " + packetDifference(left[i], right[i], secret));
                        break;
                    }
                }
            }
        } else if (secret && (name == "packet" || name == "packets")) {
            texts.push_back(name + " differs");
        } else {
            texts.push_back(name + ": " + quoted(a[name]) + " / " + quoted(b[name]));
        }
    }
    return texts;
}

// The serial number each device showed on its first node.
std::vector<std::string> serialsOf(const TraceAnalysis& analysis) {
    std::vector<std::string> serials;
    for (const TraceDevice& device : analysis.devices) {
        serials.push_back(device.first.serialNumber);
    }
    return serials;
}

std::vector<StreamPair> pairDevices(const TraceAnalysis& a, const TraceAnalysis& b) {
    const auto serialsA = serialsOf(a);
    const auto serialsB = serialsOf(b);
    std::vector<std::optional<std::size_t>> partner(serialsA.size());
    std::vector<bool> taken(serialsB.size(), false);
    for (std::size_t i = 0; i < serialsA.size(); ++i) {
        if (serialsA[i].empty()) {
            continue;
        }
        for (std::size_t j = 0; j < serialsB.size(); ++j) {
            if (!taken[j] && serialsB[j] == serialsA[i]) {
                partner[i] = j;
                taken[j] = true;
                break;
            }
        }
    }
    std::size_t nextB = 0;
    for (std::size_t i = 0; i < serialsA.size(); ++i) {
        if (partner[i]) {
            continue;
        }
        while (nextB < serialsB.size() && taken[nextB]) {
            ++nextB;
        }
        if (nextB < serialsB.size()) {
            partner[i] = nextB;
            taken[nextB] = true;
        }
    }
    std::vector<StreamPair> pairs{StreamPair{std::nullopt, std::nullopt, true}};
    for (std::size_t i = 0; i < serialsA.size(); ++i) {
        pairs.push_back(StreamPair{i, partner[i], false});
    }
    for (std::size_t j = 0; j < serialsB.size(); ++j) {
        if (!taken[j]) {
            pairs.push_back(StreamPair{std::nullopt, j, false});
        }
    }
    return pairs;
}

} // namespace

namespace {

// A stream's differences listed at most (the rest counted in the last one's `further`): a firmware
// that went another way differs in each of its chunks.
constexpr std::size_t Listed = 8;

void keepListed(std::vector<Difference>& differences) {
    if (differences.size() > Listed) {
        const std::size_t further = differences.size() - Listed;
        differences.resize(Listed);
        differences.back().further = further;
    }
}

// The same call with other members (the device answered otherwise, the host sent other bytes):
// the two streams go on in step after it.
bool sameCallOtherwise(const Json& a, const Json& b) {
    for (const char* name : {"if", "slot", "task", "toHost"}) {
        if (a.contains(name) != b.contains(name) || (a.contains(name) && a[name] != b[name])) {
            return false;
        }
    }
    return true;
}

// Every difference of two streams, in order: each call that differs in its members, and where the
// streams go different ways (another call, or one ends) the last, what follows being out of step.
std::vector<Difference> streamDifferences(const Trace& a, const Trace& b, const Stream& left, const Stream& right,
                                          std::size_t& compared) {
    std::vector<Difference> differences;
    const std::size_t common = std::min(left.calls.size(), right.calls.size());
    std::size_t alike = 0;
    std::size_t at = 0;
    bool outOfStep = false;
    for (; at < common; ++at) {
        if (left.comparable[at] == right.comparable[at]) {
            ++alike;
            continue;
        }
        Difference difference;
        difference.position = alike;
        difference.callA = left.calls[at];
        difference.callB = right.calls[at];
        const bool secret = a.calls[*difference.callA].json.value("task", std::string()) == KeyTask ||
                            b.calls[*difference.callB].json.value("task", std::string()) == KeyTask;
        difference.members = memberDifferences(left.comparable[at], right.comparable[at], secret);
        differences.push_back(std::move(difference));
        if (!sameCallOtherwise(left.comparable[at], right.comparable[at])) {
            outOfStep = true;
            break;
        }
    }
    compared += alike;
    if (!outOfStep && left.calls.size() != right.calls.size()) {
        Difference ended;
        ended.position = alike;
        if (at < left.calls.size()) {
            ended.callA = left.calls[at];
        }
        if (at < right.calls.size()) {
            ended.callB = right.calls[at];
        }
        differences.push_back(std::move(ended));
    }
    keepListed(differences);
    return differences;
}

// Sets of reads: each read of either trace that the other did not make, A's and B's side by side.
std::vector<Difference> missingReads(const Stream& left, const Stream& right, std::size_t& compared) {
    const auto missing = [](const Stream& from, const Stream& in) {
        std::vector<std::size_t> calls;
        for (std::size_t i = 0; i < from.comparable.size(); ++i) {
            if (std::find(in.comparable.begin(), in.comparable.end(), from.comparable[i]) == in.comparable.end()) {
                calls.push_back(from.calls[i]);
            }
        }
        return calls;
    };
    const std::vector<std::size_t> onlyA = missing(left, right);
    const std::vector<std::size_t> onlyB = missing(right, left);
    const std::size_t alike =
        static_cast<std::size_t>(std::count_if(left.comparable.begin(), left.comparable.end(), [&](const Json& read) {
            return std::find(right.comparable.begin(), right.comparable.end(), read) != right.comparable.end();
        }));
    compared += alike;
    std::vector<Difference> differences;
    for (std::size_t i = 0; i < std::max(onlyA.size(), onlyB.size()); ++i) {
        Difference difference;
        difference.reads = true;
        difference.position = alike;
        if (i < onlyA.size()) {
            difference.callA = onlyA[i];
        }
        if (i < onlyB.size()) {
            difference.callB = onlyB[i];
        }
        differences.push_back(std::move(difference));
    }
    keepListed(differences);
    return differences;
}

} // namespace

Comparison compareTraces(const Trace& a, const Trace& b) {
    Comparison comparison;
    const TraceAnalysis analysisA = analyseTrace(a);
    const TraceAnalysis analysisB = analyseTrace(b);
    comparison.pairs = pairDevices(analysisA, analysisB);
    // Pseudonyms of two recordings differ for the same device: an anonymised trace's serial numbers
    // are compared as the place of their device in the run, in both traces alike, so that what
    // differs besides them shows.
    Spellings spellingsA;
    Spellings spellingsB;
    if (a.header.anonymised || b.header.anonymised) {
        const auto add = [](Spellings& spellings, const TraceDevice& device, std::size_t place) {
            for (const std::string& serial : {device.first.serialNumber, device.last.serialNumber}) {
                if (serial.size() < 6) {
                    continue; // too short to be told from other texts
                }
                std::string token = std::to_string(place);
                token.insert(0, serial.size() > token.size() ? serial.size() - token.size() : 0, '0');
                spellings.emplace_back(serial, token);
                spellings.emplace_back(hexOfText(serial), hexOfText(token));
            }
        };
        for (std::size_t place = 0; place < comparison.pairs.size(); ++place) {
            const StreamPair& pair = comparison.pairs[place];
            if (pair.a) {
                add(spellingsA, analysisA.devices[*pair.a], place);
            }
            if (pair.b) {
                add(spellingsB, analysisB.devices[*pair.b], place);
            }
        }
    }
    const auto streamsA = streamsOf(a, analysisA, spellingsA);
    const auto streamsB = streamsOf(b, analysisB, spellingsB);
    const Stream none;
    const auto streamOf = [&](const std::map<StreamKey, Stream>& streams, std::optional<std::size_t> device,
                              int part) -> const Stream& {
        const auto found = streams.find({device, part});
        return found == streams.end() ? none : found->second;
    };
    for (const StreamPair& pair : comparison.pairs) {
        if (!pair.library && (!pair.a || !pair.b)) {
            Difference alone;
            alone.pair = pair;
            comparison.differences.push_back(alone);
            continue;
        }
        // Of the host's calls, the device's answers and its identity reads, every difference, by when
        // its call began (lines are written as calls end, and a device's answer ends after the
        // host's next request has begun): in A's run, or in B's where A has none. A device's answer
        // that differs comes before the host's calls that then differ.
        std::vector<Difference> ofPair;
        for (const int part : {HostCalls, CallsToHost, IdentityReads}) {
            const Stream& left = streamOf(streamsA, pair.a, part);
            const Stream& right = streamOf(streamsB, pair.b, part);
            auto differences = part == IdentityReads ? missingReads(left, right, comparison.compared)
                                                     : streamDifferences(a, b, left, right, comparison.compared);
            for (Difference& difference : differences) {
                difference.pair = pair;
                difference.toHost = part == CallsToHost;
                ofPair.push_back(std::move(difference));
            }
        }
        const auto order = [&](const Difference& d) {
            return d.callA   ? a.calls[*d.callA].t
                   : d.callB ? b.calls[*d.callB].t
                             : std::numeric_limits<std::int64_t>::max();
        };
        std::stable_sort(ofPair.begin(), ofPair.end(),
                         [&](const Difference& x, const Difference& y) { return order(x) < order(y); });
        comparison.differences.insert(comparison.differences.end(), std::make_move_iterator(ofPair.begin()),
                                      std::make_move_iterator(ofPair.end()));
    }
    return comparison;
}

std::string describeCall(const Call& call) {
    const Json& json = call.json;
    std::string text = call.interfaceName + "." + call.slot;
    if (call.toHost) {
        text += " (to the host)";
    }
    if (const auto node = json.find("node"); node != json.end()) {
        text += ", node " + std::to_string(node->get<std::uint64_t>());
    }
    const std::string task = json.value("task", std::string());
    if (!task.empty()) {
        text += ", " + task;
    }
    std::vector<std::string> details;
    if (const auto key = getText(json, "key")) {
        details.push_back("key \"" + *key + "\"");
    }
    if (const auto value = getText(json, "value")) {
        details.push_back("value \"" + *value + "\"");
    }
    if (const auto supported = json.find("supported"); supported != json.end()) {
        details.push_back(supported->get<bool>() ? "supported" : "not supported");
    }
    if (const auto created = json.find("created"); created != json.end()) {
        details.push_back(created->is_null() ? "not started" : "started");
    }
    if (const auto status = json.find("status"); status != json.end()) {
        details.push_back("status " + status->dump());
    }
    const auto describePacket = [&](const Json& packet) {
        return "type " + std::to_string(packet.value("type", 0u)) + ", " + packetSize(packet) + " bytes";
    };
    if (const auto packet = json.find("packet"); packet != json.end() && packet->is_object()) {
        details.push_back("packet " + describePacket(*packet));
    }
    if (const auto packets = json.find("packets"); packets != json.end()) {
        std::string list = std::to_string(packets->size()) + (packets->size() == 1 ? " packet" : " packets");
        for (std::size_t i = 0; i < packets->size() && i < 3; ++i) {
            list += (i == 0 ? ": " : "; ") + describePacket((*packets)[i]);
        }
        details.push_back(list + (packets->size() > 3 ? "; ..." : ""));
    }
    if (const auto accepted = json.find("accepted"); accepted != json.end()) {
        details.push_back(accepted->get<bool>() ? "accepted" : "not accepted");
    }
    if (call.result != 0) {
        std::string failed = "failed with " + codeText(call.result);
        if (const auto error = json.find("error"); error != json.end()) {
            failed += ": " + error->get<std::string>();
        }
        details.push_back(failed);
    }
    for (std::size_t i = 0; i < details.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + details[i];
    }
    return text;
}

} // namespace Quorvane::DeviceTrace
