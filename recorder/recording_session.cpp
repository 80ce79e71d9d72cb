#include <quorvane/recorder/recording_session.h>

#include <cstdio>
#include <functional>

namespace Quorvane::Recorder {

using namespace InterfaceContract;

// The failure text the callee stored for `code`, read through the object it was called on.
std::string failureText(IUnsafe* callee, ExceptionCode code) {
    try {
        raiseOnFailure(callee, code);
    } catch (const Exception& error) {
        return error.message;
    } catch (...) {
    }
    return "";
}

namespace {

// Told once on standard error: the trace is cut, the program goes on as it would without it.
DeviceTrace::Writer::Options writerOptions(const DeviceTrace::Writer* writer, const Session::Settings& settings) {
    DeviceTrace::Writer::Options options;
    options.naming = settings.naming;
    options.onFailure = [writer](const std::string& reason) {
        const std::string text = "QuorvaneDeviceNetworkRecorder: the trace " + writer->path().string() +
                                 " is incomplete: writing it failed (" + reason +
                                 "); recording stopped, the program goes on unchanged\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    };
    return options;
}

DeviceTrace::Header withSettings(DeviceTrace::Header header, const Session::Settings& settings,
                                 const Anonymiser* anonymiser) {
    header.redactPayloads = settings.redact;
    header.anonymised = settings.anonymise;
    if (anonymiser != nullptr) {
        header.host = anonymiser->hostName();
    }
    return header;
}

} // namespace

Session::Session(const std::filesystem::path& file, DeviceTrace::Header header, Settings settings)
    : redact_(settings.redact), anonymiser_(settings.anonymise ? std::make_unique<Anonymiser>() : nullptr),
      writer_(file, withSettings(std::move(header), settings, anonymiser_.get()), writerOptions(&writer_, settings)) {}

void Session::write(Line line, Clock::time_point start, bool poll) {
    const auto end = Clock::now();
    if (anonymiser_) {
        anonymiser_->sweep(line.editableMembers());
    }
    writer_.write(line, start, end, poll);
}

} // namespace Quorvane::Recorder
