// The base of every recording wrapper.
#pragma once

#include <quorvane/recorder/recording_session.h>

namespace Quorvane::Recorder {

// A new wrapper, handed out as the interface `remap` serves: the object was handed to the recorder
// as that interface, so nobody is asked whether it is one.
template <class I, class Impl, class Object, class... Args>
InterfacePtr<I> wrapAs(Remap<I, Impl> Object::*remap, Args&&... arguments) {
    auto created = InterfaceContract::createObject<Impl>(std::forward<Args>(arguments)...);
    return InterfacePtr<I>((created.object->*remap).pointer());
}

// What every wrapper shares: the object it forwards to, its place in the trace, and the rule for
// queryInterface. The framework's own interfaces it answers itself; every other identifier is the
// caller's own question and goes to the wrapped object as asked, noted in the trace. The recorder
// never asks the wrapped object anything of its own accord: the maker's library need not know
// the identifiers this project gives its interfaces. An answer for an interface the wrapper
// serves comes back as the wrapper (see wrapAnswer); any other passes through unwrapped.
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

    // Takes the wrapped object's answer `answer` (one reference) for `id` and gives what the
    // caller gets in `*result`; false leaves the answer to pass through unwrapped. By default
    // the wrapper stands for the answer where it serves that interface itself.
    virtual bool wrapAnswer(const InterfaceID& id, void* answer, void** result) noexcept;
};

} // namespace Quorvane::Recorder
