// One recording: the trace that every wrapped object of one opened recorder root writes to.
#pragma once

#include <quorvane/device_network/remaps.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>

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

// One trace, shared by every object of one opened recorder root.
class Session {
  public:
    Session(const std::filesystem::path& file, DeviceTrace::Header header);

    bool redact() const noexcept;

    std::uint64_t newObject();

    // Writes the call's line. A host waits for a device by calling the same poll again and again:
    // a run of identical answers is one line, the first, and one line with `repeats` (how many
    // more) when the run ends.
    void write(Line line, Clock::time_point start, bool poll = false);

    ~Session();

  private:
    struct Poll {
        Line line;
        std::uint64_t repeats;
        Clock::time_point firstRepeat;
        Clock::time_point lastRepeatEnd;
    };

    void writeRepeats();

    const bool redact_;
    std::mutex mutex_;
    DeviceTrace::Writer writer_;
    std::uint64_t nextObject_ = 1;
    std::optional<Poll> lastPoll_;
};

} // namespace Quorvane::Recorder
