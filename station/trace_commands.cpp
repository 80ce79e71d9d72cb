#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/device_trace/trace_comparison.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/station/station.h>
#include <quorvane/station/trace_commands.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <system_error>

namespace Quorvane::Station {

using DeviceTrace::Call;
using TraceIdentity = DeviceTrace::DeviceIdentity;
using DeviceTrace::Step;
using DeviceTrace::StepKind;
using DeviceTrace::Trace;
using DeviceTrace::TraceDevice;
using Json = nlohmann::json;

namespace {

// The trace, or a TraceError naming the file and why it cannot be read.
Trace readTrace(const std::filesystem::path& file) {
    std::error_code failure;
    const auto status = std::filesystem::status(file, failure);
    if (failure || status.type() == std::filesystem::file_type::not_found) {
        throw DeviceTrace::TraceError(
            "Cannot read the trace " + file.string() + ": " +
            (failure ? failure : std::make_error_code(std::errc::no_such_file_or_directory)).message());
    }
    if (std::filesystem::is_directory(status)) {
        throw DeviceTrace::TraceError("Cannot read the trace " + file.string() + ": " +
                                      std::make_error_code(std::errc::is_a_directory).message());
    }
    return DeviceTrace::loadTrace(file);
}

std::string seconds(std::int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(micros) / 1e6);
    return text;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The values the trace shows, in a line.
std::string traceIdentityText(const TraceIdentity& identity) {
    std::vector<std::string> parts;
    if (identity.generation) {
        parts.push_back("generation " + std::to_string(*identity.generation));
    }
    if (!identity.mode.empty()) {
        parts.push_back(identity.mode);
    }
    const auto pair = [&](const char* what, const std::string& name, const std::string& version) {
        if (!name.empty() || !version.empty()) {
            parts.push_back(what + printable(name) + (version.empty() ? "" : " " + printable(version)));
        }
    };
    pair("hardware ", identity.hardwareName, identity.hardwareVersion);
    pair("firmware ", identity.firmwareName, identity.firmwareVersion);
    pair("image ", identity.imageVersion, "");
    pair("serial ", identity.serialNumber, "");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i];
    }
    return parts.empty() ? "nothing read" : text;
}

Json traceIdentityJson(const TraceIdentity& identity) {
    Json properties = Json::object();
    for (const auto& [key, value] : identity.properties) {
        properties[key] = value;
    }
    return Json{{"generation", identity.generation ? Json(*identity.generation) : Json()},
                {"mode", identity.mode.empty() ? Json() : Json(identity.mode)},
                {"serialNumber", identity.serialNumber},
                {"hardwareName", identity.hardwareName},
                {"hardwareVersion", identity.hardwareVersion},
                {"firmwareName", identity.firmwareName},
                {"firmwareVersion", identity.firmwareVersion},
                {"imageVersion", identity.imageVersion},
                {"properties", properties}};
}

std::string nodesText(const std::vector<DeviceTrace::NodeHandle>& nodes) {
    std::string text;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(nodes[i]);
    }
    return text;
}

// What a step did, in words, after its kind.
std::string stepDetail(const Step& step) {
    std::string text = (step.nodes.size() == 1 ? "node " : "nodes ") + nodesText(step.nodes);
    const auto bytesIn = [](std::uint64_t bytes, std::size_t count, const std::string& what) {
        return std::to_string(bytes) + " bytes in " + std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    switch (step.kind) {
    case StepKind::Bootloader:
        text += step.backAs ? ", back as node " + std::to_string(*step.backAs) + " at " + seconds(step.backAt) + " s"
                            : ", not seen again";
        break;
    case StepKind::Firmware:
        text += ", " + bytesIn(step.bytesSent, step.packetsSent, "packet") + ", " +
                (!step.finalStatus        ? std::string("no final status")
                 : *step.finalStatus == 1 ? std::string("taken (final status 1)")
                                          : "refused (final status " + std::to_string(*step.finalStatus) + ")");
        break;
    case StepKind::Flash:
        text += ", " + std::to_string(step.regions.size()) + (step.regions.size() == 1 ? " region" : " regions");
        for (std::size_t i = 0; i < step.regions.size() && i < 4; ++i) {
            text +=
                (i == 0 ? " (" : ", ") + hex32(step.regions[i].address) + " +" + std::to_string(step.regions[i].size);
        }
        text += step.regions.empty() ? "" : (step.regions.size() > 4 ? ", ...)" : ")");
        text += ", " + bytesIn(step.bytesSent, step.chunks, "chunk");
        if (step.refusedStatus) {
            text += ", refused with status " + std::to_string(*step.refusedStatus);
        }
        break;
    case StepKind::Key:
        text += ", " + std::to_string(step.packetsSent) + " packets sent, " + std::to_string(step.packetsReceived) +
                " received";
        break;
    case StepKind::PropertyWrite:
        text += ", " + std::to_string(step.properties) + " written";
        break;
    case StepKind::Other:
        text += ", task " + printable(step.task);
        break;
    case StepKind::Identity:
        break;
    }
    return text;
}

Json stepJson(const Step& step) {
    Json json{{"step", DeviceTrace::stepId(step.kind)},
              {"firstLine", step.firstLine},
              {"lastLine", step.lastLine},
              {"start", step.start},
              {"end", step.end},
              {"calls", step.calls},
              {"nodes", step.nodes}};
    switch (step.kind) {
    case StepKind::Bootloader:
        json["backAs"] = step.backAs ? Json(*step.backAs) : Json();
        json["backAt"] = step.backAs ? Json(step.backAt) : Json();
        break;
    case StepKind::Firmware:
        json["packetsSent"] = step.packetsSent;
        json["bytesSent"] = step.bytesSent;
        json["finalStatus"] = step.finalStatus ? Json(*step.finalStatus) : Json();
        break;
    case StepKind::Flash: {
        Json regions = Json::array();
        for (const auto& region : step.regions) {
            regions.push_back(Json{{"address", region.address}, {"size", region.size}});
        }
        json["regions"] = regions;
        json["chunks"] = step.chunks;
        json["bytesSent"] = step.bytesSent;
        json["refusedStatus"] = step.refusedStatus ? Json(*step.refusedStatus) : Json();
        break;
    }
    case StepKind::Key:
        json["packetsSent"] = step.packetsSent;
        json["packetsReceived"] = step.packetsReceived;
        break;
    case StepKind::PropertyWrite:
        json["properties"] = step.properties;
        json["bytesSent"] = step.bytesSent;
        break;
    case StepKind::Other:
        json["task"] = step.task;
        break;
    case StepKind::Identity:
        break;
    }
    return json;
}

bool sameIdentity(const TraceIdentity& a, const TraceIdentity& b) {
    return a.generation == b.generation && a.mode == b.mode && a.serialNumber == b.serialNumber &&
           a.hardwareName == b.hardwareName && a.hardwareVersion == b.hardwareVersion &&
           a.firmwareName == b.firmwareName && a.firmwareVersion == b.firmwareVersion &&
           a.imageVersion == b.imageVersion;
}

std::string deviceLabel(const std::vector<TraceDevice>& devices, std::size_t index) {
    const std::string& serial = devices[index].first.serialNumber;
    return "device " + std::to_string(index + 1) +
           (serial.empty() ? " (no serial number)" : " (serial " + printable(serial) + ")");
}

} // namespace

int TraceCommands::summary(const std::filesystem::path& file, bool json) {
    Trace trace;
    try {
        trace = readTrace(file);
    } catch (const DeviceTrace::TraceError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::TraceUnreadable;
    }
    const auto analysis = DeviceTrace::analyseTrace(trace);
    const std::size_t lastLine = trace.calls.empty() ? 1 : trace.calls.back().line;
    // A version-1 trace has no end line: whether it is complete is not known.
    const bool completeKnown = trace.header.version >= 2;

    if (json) {
        Json devices = Json::array();
        for (std::size_t i = 0; i < analysis.devices.size(); ++i) {
            const TraceDevice& device = analysis.devices[i];
            Json steps = Json::array();
            for (const Step& step : device.steps) {
                steps.push_back(stepJson(step));
            }
            devices.push_back(Json{{"device", i + 1},
                                   {"nodes", device.nodes},
                                   {"calls", device.calls},
                                   {"first", traceIdentityJson(device.first)},
                                   {"last", traceIdentityJson(device.last)},
                                   {"steps", steps}});
        }
        Json failure;
        if (analysis.failure) {
            const Call& call = trace.calls[analysis.failure->call];
            failure = Json{{"line", call.line},
                           {"seq", call.seq},
                           {"device", analysis.failure->device ? Json(*analysis.failure->device + 1) : Json()},
                           {"text", analysis.failure->text}};
        }
        const Json document{{"trace", file.string()},
                            {"version", trace.header.version},
                            {"tool", trace.header.tool},
                            {"host", trace.header.host},
                            {"start", trace.header.start},
                            {"target", trace.header.target},
                            {"redactPayloads", trace.header.redactPayloads},
                            {"complete", completeKnown ? Json(trace.complete) : Json()},
                            {"lines", lastLine + (trace.complete ? 1 : 0)},
                            {"calls", trace.calls.size()},
                            {"duration", analysis.duration},
                            {"failedCalls", analysis.failedCalls},
                            {"retriedCalls", analysis.retriedCalls},
                            {"failure", failure},
                            {"devices", devices}};
        out_ << jsonLine(document) << std::endl;
        return ExitStatus::Success;
    }

    const auto row = [this](const std::string& label, const std::string& text) {
        out_ << std::left << std::setw(11) << label << text << '\n';
    };
    row("trace", printable(file.string()));
    row("recorded", printable(trace.header.start) + " on " + printable(trace.header.host) + " by " +
                        printable(trace.header.tool) + ", format version " + std::to_string(trace.header.version) +
                        (trace.header.redactPayloads ? ", payloads redacted" : ""));
    if (!trace.header.target.empty()) {
        row("library", printable(trace.header.target));
    }
    row("calls", std::to_string(trace.calls.size()) + " in " + seconds(analysis.duration) + " s");
    row("complete", !completeKnown ? "not known (a version-1 trace has no end line)"
                    : trace.complete
                        ? "yes"
                        : "NO: the recording ended after line " + std::to_string(lastLine) + " without its end line");
    if (analysis.failure) {
        row("failure", "line " + std::to_string(trace.calls[analysis.failure->call].line) + ": " +
                           printable(analysis.failure->text));
    } else {
        row("failure", "none");
    }
    if (analysis.retriedCalls != 0) {
        row("", std::to_string(analysis.retriedCalls) + " failed " +
                    (analysis.retriedCalls == 1 ? "call was" : "calls were") + " made again with success");
    }
    for (std::size_t i = 0; i < analysis.devices.size(); ++i) {
        const TraceDevice& device = analysis.devices[i];
        out_ << '\n';
        out_ << "device " << i + 1 << ": " << (device.nodes.size() == 1 ? "node " : "nodes ") << nodesText(device.nodes)
             << ", " << device.calls << " calls\n";
        row("  first", traceIdentityText(device.first));
        if (device.nodes.size() > 1 && !sameIdentity(device.first, device.last)) {
            row("  last", traceIdentityText(device.last));
        }
        std::size_t timeWidth = 0;
        std::size_t linesWidth = 0;
        const auto timeOf = [](const Step& step) {
            const std::string start = seconds(step.start);
            const std::string end = seconds(step.end);
            return (start == end ? start : start + "-" + end) + " s";
        };
        const auto linesOf = [](const Step& step) {
            return step.firstLine == step.lastLine
                       ? "line " + std::to_string(step.firstLine)
                       : "lines " + std::to_string(step.firstLine) + "-" + std::to_string(step.lastLine);
        };
        for (const Step& step : device.steps) {
            timeWidth = std::max(timeWidth, timeOf(step).size());
            linesWidth = std::max(linesWidth, linesOf(step).size());
        }
        for (const Step& step : device.steps) {
            out_ << "  " << std::left << std::setw(static_cast<int>(timeWidth + 2)) << timeOf(step) << std::setw(20)
                 << DeviceTrace::stepName(step.kind) << std::setw(static_cast<int>(linesWidth + 2)) << linesOf(step)
                 << stepDetail(step) << '\n';
        }
    }
    out_.flush();
    return ExitStatus::Success;
}

int TraceCommands::diff(const std::filesystem::path& a, const std::filesystem::path& b) {
    Trace first;
    Trace second;
    try {
        first = readTrace(a);
        second = readTrace(b);
    } catch (const DeviceTrace::TraceError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::TraceUnreadable;
    }
    const auto comparison = DeviceTrace::compareTraces(first, second);
    const auto devicesA = DeviceTrace::analyseTrace(first).devices;
    const auto devicesB = DeviceTrace::analyseTrace(second).devices;
    const std::size_t devices = comparison.pairs.size() - 1; // less the library's calls
    if (comparison.differences.empty()) {
        out_ << "alike: " << devices << (devices == 1 ? " device, " : " devices, ") << comparison.compared
             << " calls compared\n"
             << std::flush;
        return ExitStatus::Success;
    }
    const auto lineOf = [](const Trace& trace, const std::optional<std::size_t>& call, const char* name) {
        return std::string(name) + " line " + std::to_string(trace.calls[*call].line) + ": " +
               printable(DeviceTrace::describeCall(trace.calls[*call]));
    };
    for (std::size_t index = 0; index < comparison.differences.size(); ++index) {
        const auto& difference = comparison.differences[index];
        const auto& pair = difference.pair;
        std::string label = "the library's calls";
        if (!pair.library) {
            label = pair.a ? deviceLabel(devicesA, *pair.a) : deviceLabel(devicesB, *pair.b);
            if (pair.a && pair.b && *pair.a != *pair.b) {
                label += ", device " + std::to_string(*pair.b + 1) + " of B";
            }
        }
        if (!pair.library && (!pair.a || !pair.b)) {
            out_ << label << ": only in " << (pair.a ? "A" : "B") << '\n';
            continue;
        }
        if (difference.reads) {
            // One heading for the device's reads that differ.
            const auto* before = index == 0 ? nullptr : &comparison.differences[index - 1];
            if (before == nullptr || !before->reads || before->pair.a != pair.a || before->pair.b != pair.b) {
                out_ << label << ": its identity reads differ (" << difference.position << " alike)\n";
            }
            for (const auto& [trace, call, name, other] :
                 {std::tuple{&first, difference.callA, "A", "B"}, std::tuple{&second, difference.callB, "B", "A"}}) {
                if (call) {
                    out_ << "  " << lineOf(*trace, call, name) << " (not read in " << other << ")\n";
                }
            }
            if (difference.further != 0) {
                out_ << "  and " << difference.further << " more reads not in both\n";
            }
            continue;
        }
        out_ << label << ": differs after " << difference.position << (difference.position == 1 ? " call" : " calls")
             << (difference.toHost ? " to the host" : " from the host") << " alike\n";
        const auto ended = [&](const Trace& trace, const char* name) {
            return std::string(name) + ": no further calls" +
                   (trace.complete              ? std::string()
                    : trace.header.version >= 2 ? " (the trace is not complete)"
                                                : "");
        };
        out_ << "  " << (difference.callA ? lineOf(first, difference.callA, "A") : ended(first, "A")) << '\n';
        out_ << "  " << (difference.callB ? lineOf(second, difference.callB, "B") : ended(second, "B")) << '\n';
        for (const std::string& member : difference.members) {
            out_ << "  differs: " << printable(member) << '\n';
        }
        if (difference.further != 0) {
            out_ << "  and " << difference.further << (difference.further == 1 ? " more call" : " more calls")
                 << (difference.toHost ? " to the host" : " from the host") << " that differ\n";
        }
    }
    out_ << "A: " << printable(a.string()) << "\nB: " << printable(b.string()) << '\n' << std::flush;
    return ExitStatus::Failed;
}

} // namespace Quorvane::Station
