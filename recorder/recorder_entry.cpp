// QuorvaneDeviceNetworkRecorder: copied beside a program as QuorvaneDeviceNetwork, it loads the
// device maker's library (renamed QuorvaneDeviceNetwork.real, or QV_RECORD_TARGET) and forwards
// every call unchanged, in both directions, writing each to a device trace (QV_RECORD_TRACE; by
// default <program>-<start time>-<process id>.trace.jsonl in the working folder). Every interface
// object that passes is wrapped, so nothing reaches the host unrecorded. QV_RECORD_REDACT_PAYLOADS
// writes the bulk bytes the host sends as length and digest only, QV_RECORD_ANONYMISE the serial
// numbers and the host's name as pseudonyms; the key's bytes are never written.
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>
#include <quorvane/platform/host.h>
#include <quorvane/recorder/recording_network.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Recorder {
namespace {

using namespace InterfaceContract;

constexpr const char* ToolName = "QuorvaneDeviceNetworkRecorder 1.0";
constexpr const char* DefaultTarget = "QuorvaneDeviceNetwork.real";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A switch of the recording: unset or empty is off; 1/0, true/false, yes/no, on/off in any case;
// anything else is refused before anything is recorded, since a misspelt switch would otherwise
// record what the operator meant to leave out.
bool switchSetting(const char* name) {
    const std::string value = environment(name);
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        return false;
    }
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        return true;
    }
    throw Exception(ExceptionCodes::InvalidArgument, std::string("QuorvaneDeviceNetworkRecorder: ") + name + "=" +
                                                         value +
                                                         " is neither on nor off (1/0, true/false, yes/no, on/off)");
}

// The library file the recorder forwards to: a name without the platform's extension gets it,
// since the maker's library keeps its extension after the ".real" of its new name.
std::string targetFileName(std::string name) {
    const std::string extension = Quorvane::Platform::libraryExtension();
    if (name.size() < extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        name += extension;
    }
    return name;
}

class RecordingLibrary final : public InterfacedObject {
  public:
    void openNetwork(InArray<UsbDeviceFilter> filters, INetwork** network) {
        // A target that names the recorder itself would open itself without end.
        thread_local bool opening = false;
        if (opening) {
            throw Exception(ExceptionCodes::UnspecifiedFailure,
                            "QuorvaneDeviceNetworkRecorder: QV_RECORD_TARGET names the recorder itself");
        }
        opening = true;
        struct Opened {
            ~Opened() { opening = false; }
        } opened;
        std::shared_ptr<Session> session = this->session();
        const auto start = Clock::now();
        InterfacePtr<INetwork> real;
        const ExceptionCode code = real_->openNetwork(filters, network == nullptr ? nullptr : real.put());
        Line line;
        line.text("if", "ILibrary").text("slot", "openNetwork").number("obj", 0);
        std::string list = "[";
        for (const UsbDeviceFilter& filter : toVector(filters)) {
            list += (list.size() > 1 ? ",[" : "[") + std::to_string(filter.vendorId) + "," +
                    std::to_string(filter.productId) + "]";
        }
        line.json("filters", list + "]");
        InterfacePtr<INetwork> wrapped;
        if (code == ExceptionCodes::Success && real) {
            const std::uint64_t object = session->newObject();
            wrapped = wrapAs(RecordingNetwork::handedOutAs, session, std::move(real), object);
            line.number("created", object);
        }
        line.text("result", DeviceTrace::codeText(code));
        if (code != ExceptionCodes::Success) {
            std::string text = failureText(real_.get(), code);
            line.text("error", text);
            session->write(std::move(line), start);
            throw Exception(code, std::move(text));
        }
        session->write(std::move(line), start);
        if (network != nullptr) {
            writeOut(network, wrapped);
        }
    }

  private:
    ~RecordingLibrary() override = default;

    // The real library and the trace, made on the first openNetwork so that a program that
    // never opens a network leaves no file behind.
    std::shared_ptr<Session> session() {
        std::lock_guard lock(mutex_);
        if (session_) {
            return session_;
        }
        Session::Settings settings;
        settings.redact = switchSetting("QV_RECORD_REDACT_PAYLOADS");
        settings.anonymise = switchSetting("QV_RECORD_ANONYMISE");
        std::string target = environment("QV_RECORD_TARGET");
        if (target.empty()) {
            target = DefaultTarget;
        }
        const std::string fileName = targetFileName(target);
        real_ = LibraryLoader<DeviceNetwork::ILibrary>::load(fileName.c_str());
        if (!real_) {
            throw Exception(ExceptionCodes::UnspecifiedFailure,
                            "QuorvaneDeviceNetworkRecorder: cannot load the device network library " + fileName);
        }
        const std::string named = environment("QV_RECORD_TRACE");
        std::filesystem::path trace = named;
        settings.naming = DeviceTrace::Naming::Exactly;
        if (trace.empty()) {
            // Two runs started in the same second, or sharing a folder, each get a file of their own.
            trace = Quorvane::Platform::programPath().stem().string() + "-" + DeviceTrace::utcTime("%Y%m%dT%H%M%SZ") +
                    "-" + std::to_string(Quorvane::Platform::processId()) + ".trace.jsonl";
            settings.naming = DeviceTrace::Naming::Unique;
        }
        DeviceTrace::Header header;
        header.tool = ToolName;
        header.host = Quorvane::Platform::hostName();
        header.target = target;
        try {
            session_ = std::make_shared<Session>(trace, header, settings);
        } catch (const std::runtime_error& error) {
            throw Exception(ExceptionCodes::UnspecifiedFailure,
                            std::string("QuorvaneDeviceNetworkRecorder: ") + error.what() +
                                (named.empty() ? " (QV_RECORD_TRACE is not set: the default name in the working folder)"
                                               : " (QV_RECORD_TRACE=" + named + ")"));
        }
        return session_;
    }

    std::mutex mutex_;
    InterfacePtr<DeviceNetwork::ILibrary> real_;
    std::shared_ptr<Session> session_;
    Remap<DeviceNetwork::ILibrary, RecordingLibrary> library_{this};
};

} // namespace
} // namespace Quorvane::Recorder

QV_LIBRARY_ENTRY(Quorvane::InterfaceContract::libraryRoot<Quorvane::InterfaceContract::IInterface,
                                                          Quorvane::Recorder::RecordingLibrary>)
