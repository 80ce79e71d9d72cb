// One recording: the trace that every wrapped object of one opened recorder root writes to.
#pragma once

#include <quorvane/device_network/remaps.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/recorder/anonymiser.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Quorvane::Recorder {

// The names every part of the recorder speaks in.
using DeviceNetwork::ICotask;
using DeviceNetwork::IInternalPropertyCotask;
using DeviceNetwork::INetwork;
using DeviceNetwork::IPropertyCotask;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::TaskPacket;
using DeviceNetwork::UsbDeviceFilter;
using DeviceNetwork::Interop::IConnection;
using DeviceNetwork::Interop::IDataReceiver;
using DeviceTrace::Line;
using InterfaceContract::Bool;
using InterfaceContract::Exception;
using InterfaceContract::ExceptionCode;
using InterfaceContract::IInterface;
using InterfaceContract::InArray;
using InterfaceContract::InterfacedObject;
using InterfaceContract::InterfaceID;
using InterfaceContract::InterfacePtr;
using InterfaceContract::IUnsafe;
using InterfaceContract::OutArray;
using InterfaceContract::Remap;
using Clock = DeviceTrace::Writer::Clock;

// The failure text the callee stored for `code`, read through the object it was called on.
std::string failureText(IUnsafe* callee, ExceptionCode code);

// One trace, shared by every object of one opened recorder root. The trace is complete (its end
// line written) when the last of them goes.
class Session {
  public:
    struct Settings {
        bool redact = false;
        bool anonymise = false;
        DeviceTrace::Naming naming = DeviceTrace::Naming::Exactly;
    };

    // Throws std::runtime_error naming the file and the reason when the trace cannot be created.
    Session(const std::filesystem::path& file, DeviceTrace::Header header, Settings settings);

    bool redact() const noexcept { return redact_; }
    // Null unless serial numbers are written as pseudonyms.
    Anonymiser* anonymiser() const noexcept { return anonymiser_.get(); }

    std::uint64_t newObject() noexcept { return nextObject_.fetch_add(1, std::memory_order_relaxed); }

    // Writes the call's line. A host waits for a device by calling the same poll again and again:
    // a run of identical answers from one thread is one line, the first, and one line with
    // `repeats` (how many more) when the run ends or grows old (DeviceTrace::Writer).
    void write(Line line, Clock::time_point start, bool poll = false);

    // Waits until every line so far is in the trace file.
    void flush() { writer_.flush(); }

  private:
    const bool redact_;
    std::unique_ptr<Anonymiser> anonymiser_;
    std::atomic<std::uint64_t> nextObject_{1};
    DeviceTrace::Writer writer_;
};

} // namespace Quorvane::Recorder
