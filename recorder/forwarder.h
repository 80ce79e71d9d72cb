// The base of every recording wrapper.
#pragma once

#include <quorvane/recorder/recording_session.h>

namespace Quorvane::Recorder {

// What every wrapper shares: the object it forwards to, its place in the trace, and the rule for
// queryInterface (its own interfaces when the wrapped object has them too; anything else passed
// through unwrapped and noted).
class Forwarder : public InterfacedObject {
  public:
    Forwarder(std::shared_ptr<Session> session, InterfacePtr<IInterface> target, std::uint64_t object,
              const char* interfaceName, NodeHandle node, std::optional<InterfaceID> task);

    ExceptionCode queryInterface(const InterfaceID* id, void** result) noexcept override;

  protected:
    ~Forwarder() override = default;

    Line line(const char* slot, bool toHost = false) const;

    // Writes the line with the call's result; a failure is passed on to the caller with the
    // callee's code and text.
    void finish(Line line, Clock::time_point start, ExceptionCode code, IUnsafe* callee, bool poll = false);

    void packet(Line& line, const TaskPacket* packet, bool fromHost) const;

    // A packet handed on to `receiver`: the device's side of a task (from the host) or the host's
    // receiver (from the device).
    void forwardPacket(IDataReceiver* receiver, const TaskPacket* packet, bool toHost);

    // How the host's packets on this task are written.
    DeviceTrace::Privacy privacy() const noexcept;

    std::shared_ptr<Session> session_;
    InterfacePtr<IInterface> target_;
    std::uint64_t object_;
    const char* interface_;
    NodeHandle node_;
    std::optional<InterfaceID> task_;
    std::string taskName_;

  private:
    bool targetAnswers(const InterfaceID& id) const noexcept;
};

} // namespace Quorvane::Recorder
