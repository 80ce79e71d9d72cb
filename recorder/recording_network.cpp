#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/recorder/recording_network.h>
#include <quorvane/recorder/recording_tasks.h>

namespace Quorvane::Recorder {

using namespace InterfaceContract;

RecordingNetwork::RecordingNetwork(std::shared_ptr<Session> session, InterfacePtr<INetwork> real, std::uint64_t object)
    : Forwarder(std::move(session), real, object, "INetwork", 0, std::nullopt), real_(std::move(real)) {}

void RecordingNetwork::getChangeCount(std::uint32_t* count) {
    const auto start = Clock::now();
    std::uint32_t value = 0;
    const ExceptionCode code = real_->getChangeCount(count == nullptr ? nullptr : &value);
    Line line = this->line("getChangeCount");
    if (code == ExceptionCodes::Success && count != nullptr) {
        line.number("count", value);
    }
    finish(std::move(line), start, code, real_.get(), true);
    if (count != nullptr) {
        *count = value;
    }
}

void RecordingNetwork::getNodes(OutArray<NodeHandle> nodes) {
    const auto start = Clock::now();
    std::vector<NodeHandle> value;
    const ExceptionCode code = real_->getNodes(outArray(value));
    Line line = this->line("getNodes");
    if (code == ExceptionCodes::Success) {
        line.numbers("nodes", value);
    }
    finish(std::move(line), start, code, real_.get(), true);
    writeOut(nodes, value);
}

void RecordingNetwork::getNodeStatus(NodeHandle node, std::int32_t* status) {
    const auto start = Clock::now();
    std::int32_t value = 0;
    const ExceptionCode code = real_->getNodeStatus(node, status == nullptr ? nullptr : &value);
    Line line = nodeLine("getNodeStatus", node);
    if (code == ExceptionCodes::Success && status != nullptr) {
        line.number("status", value);
    }
    finish(std::move(line), start, code, real_.get(), true);
    if (status != nullptr) {
        *status = value;
    }
}

void RecordingNetwork::isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
    const auto start = Clock::now();
    Bool value = False;
    const ExceptionCode code = real_->isTaskSupported(node, task, supported == nullptr ? nullptr : &value);
    Line line = nodeLine("isTaskSupported", node, task);
    if (code == ExceptionCodes::Success && supported != nullptr) {
        line.boolean("supported", fromBool(value));
    }
    finish(std::move(line), start, code, real_.get());
    if (supported != nullptr) {
        *supported = value;
    }
}

void RecordingNetwork::startTaskWithReceiver(NodeHandle node, const InterfaceID* task,
                                             InterfacePtr<IDataReceiver> hostReceiver, IDataReceiver** deviceSide) {
    const auto start = Clock::now();
    const std::uint64_t object = session_->newObject();
    InterfacePtr<IDataReceiver> wrappedHost;
    if (hostReceiver && task != nullptr) {
        wrappedHost =
            wrapAs(RecordingHostReceiver::handedOutAs, session_, std::move(hostReceiver), object, node, *task);
    }
    InterfacePtr<IDataReceiver> real;
    const ExceptionCode code =
        real_->startTaskWithReceiver(node, task, wrappedHost.detach(), deviceSide == nullptr ? nullptr : real.put());
    Line line = nodeLine("startTaskWithReceiver", node, task);
    InterfacePtr<IDataReceiver> wrapped;
    if (code == ExceptionCodes::Success && real && task != nullptr) {
        wrapped = wrapAs(RecordingDeviceSide::handedOutAs, session_, std::move(real), object, node, *task);
    }
    if (code == ExceptionCodes::Success && wrapped) {
        line.number("created", object);
    } else if (code == ExceptionCodes::Success) {
        line.null("created");
    }
    finish(std::move(line), start, code, real_.get());
    if (deviceSide != nullptr) {
        writeOut(deviceSide, wrapped);
    }
}

void RecordingNetwork::startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
    const auto start = Clock::now();
    InterfacePtr<ICotask> real;
    const ExceptionCode code = real_->startTask(node, task, cotask == nullptr ? nullptr : real.put());
    Line line = nodeLine("startTask", node, task);
    InterfacePtr<ICotask> wrapped;
    if (code == ExceptionCodes::Success && real && task != nullptr) {
        const std::uint64_t object = session_->newObject();
        wrapped = wrapAs(RecordingCotask::handedOutAs, session_, std::move(real), object, node, *task);
        line.number("created", object);
    } else if (code == ExceptionCodes::Success) {
        line.null("created");
    }
    finish(std::move(line), start, code, real_.get());
    if (cotask != nullptr) {
        writeOut(cotask, wrapped);
    }
}

void RecordingNetwork::nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
    const auto start = Clock::now();
    std::string text;
    const ExceptionCode code = real_->nodeGetStringProperty(node, key, outArray(text));
    Line line = nodeLine("nodeGetStringProperty", node);
    line.printable("key", toString(key));
    if (code == ExceptionCodes::Success) {
        Anonymiser* anonymiser = session_->anonymiser();
        const bool serial = toString(key) == DeviceNetwork::IdentityKeys::Zel7::HardwareSerialNumber;
        line.printable("value", anonymiser != nullptr && serial ? anonymiser->serial(text) : text);
    }
    finish(std::move(line), start, code, real_.get());
    writeOut(value, text);
}

void RecordingNetwork::startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
    const auto start = Clock::now();
    InterfacePtr<IPropertyCotask> real;
    const ExceptionCode code = real_->startPropertyTask(node, cotask == nullptr ? nullptr : real.put());
    Line line = nodeLine("startPropertyTask", node);
    InterfacePtr<IPropertyCotask> wrapped;
    if (code == ExceptionCodes::Success && real) {
        const std::uint64_t object = session_->newObject();
        wrapped = wrapAs(RecordingPropertyStore::handedOutAs, session_, std::move(real), object, node);
        line.number("created", object);
    } else if (code == ExceptionCodes::Success) {
        line.null("created");
    }
    finish(std::move(line), start, code, real_.get());
    if (cotask != nullptr) {
        writeOut(cotask, wrapped);
    }
}

Line RecordingNetwork::nodeLine(const char* slot, NodeHandle node, const InterfaceID* task) const {
    Line line = this->line(slot);
    line.number("node", node);
    if (task != nullptr) {
        line.text("task", DeviceNetwork::TaskIds::taskName(*task));
    }
    return line;
}

} // namespace Quorvane::Recorder
