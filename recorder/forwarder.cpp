#include <quorvane/device_network/task_names.h>
#include <quorvane/recorder/forwarder.h>

namespace Quorvane::Recorder {

using namespace InterfaceContract;

Forwarder::Forwarder(std::shared_ptr<Session> session, InterfacePtr<IInterface> target, std::uint64_t object,
                     const char* interfaceName, NodeHandle node, std::optional<InterfaceID> task)
    : session_(std::move(session)), target_(std::move(target)), object_(object), interface_(interfaceName), node_(node),
      task_(task), taskName_(task ? DeviceNetwork::TaskIds::taskName(*task) : std::string()) {}

ExceptionCode Forwarder::queryInterface(const InterfaceID* id, void** result) noexcept {
    if (result == nullptr || id == nullptr) {
        return InterfacedObject::queryInterface(id, result);
    }
    if (*id == IUnsafe::id || *id == IInterface::id || *id == IExceptionData::id) {
        return InterfacedObject::queryInterface(id, result);
    }
    *result = nullptr;
    if (!target_) {
        return ExceptionCodes::NoInterface;
    }
    const auto start = Clock::now();
    void* answer = nullptr;
    const ExceptionCode code = target_->queryInterface(id, &answer);
    bool wrapped = false;
    if (code == ExceptionCodes::Success && answer != nullptr) {
        wrapped = wrapAnswer(*id, answer, result);
        if (!wrapped) {
            *result = answer;
        }
    }
    try {
        Line line = this->line("queryInterface");
        line.text("iid", DeviceNetwork::TaskIds::idText(*id));
        line.boolean(wrapped ? "wrapped" : "passedThrough", true);
        line.text("result", DeviceTrace::codeText(code));
        session_->write(std::move(line), start);
    } catch (...) {
        // The trace is the recorder's business; the host's call goes on unchanged.
    }
    return code;
}

bool Forwarder::wrapAnswer(const InterfaceID& id, void* answer, void** result) noexcept {
    if (InterfacedObject::queryInterface(&id, result) != ExceptionCodes::Success) {
        return false;
    }
    static_cast<IInterface*>(answer)->release();
    return true;
}

Line Forwarder::line(const char* slot, bool toHost) const {
    Line line;
    line.text("if", interface_).text("slot", slot).number("obj", object_);
    if (toHost) {
        line.boolean("toHost", true);
    }
    if (node_ != 0) {
        line.number("node", node_);
    }
    if (task_) {
        line.text("task", taskName_);
    }
    return line;
}

void Forwarder::finish(Line line, Clock::time_point start, ExceptionCode code, IUnsafe* callee, bool poll) {
    line.text("result", DeviceTrace::codeText(code));
    if (code == ExceptionCodes::Success) {
        session_->write(std::move(line), start, poll);
        return;
    }
    std::string text = failureText(callee, code);
    line.text("error", text);
    session_->write(std::move(line), start, poll);
    throw Exception(code, std::move(text));
}

void Forwarder::packet(Line& line, const TaskPacket* packet, bool fromHost) const {
    if (packet == nullptr) {
        line.null("packet");
        return;
    }
    line.packet("packet", packet->type, std::span<const std::uint8_t>(packet->data, packet->size),
                fromHost ? privacy() : DeviceTrace::Privacy::Plain);
}

void Forwarder::forwardPacket(IDataReceiver* receiver, const TaskPacket* packet, bool toHost) {
    const auto start = Clock::now();
    const ExceptionCode code = receiver->receivePacket(packet);
    Line line = this->line("receivePacket", toHost);
    this->packet(line, packet, !toHost);
    finish(std::move(line), start, code, receiver);
}

DeviceTrace::Privacy Forwarder::privacy() const noexcept {
    return task_ ? DeviceTrace::privacyOf(*task_, session_->redact()) : DeviceTrace::Privacy::Plain;
}

} // namespace Quorvane::Recorder
