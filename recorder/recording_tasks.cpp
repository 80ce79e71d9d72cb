#include <quorvane/device_network/identity_keys.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/recorder/recording_tasks.h>

namespace Quorvane::Recorder {

using namespace InterfaceContract;

namespace {

// Where a task's packets from the device carry a serial number.
SerialStream::Kind serialKind(const InterfaceID& task) {
    using namespace DeviceNetwork::TaskIds;
    if (task == PropertyTaskId) {
        return SerialStream::Kind::PropertyTask;
    }
    if (task == SerialNumberTaskId) {
        return SerialStream::Kind::SerialRecord;
    }
    if (task == SerialNumberFallbackTaskId) {
        return SerialStream::Kind::FallbackSerial;
    }
    return SerialStream::Kind::None;
}

bool isSerialKey(std::string_view key) { return key == DeviceNetwork::IdentityKeys::Zel7::HardwareSerialNumber; }

} // namespace

RecordingDeviceSide::RecordingDeviceSide(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> real,
                                         std::uint64_t object, NodeHandle node, InterfaceID task)
    : Forwarder(std::move(session), real, object, "IDataReceiver", node, task), real_(std::move(real)) {}

void RecordingDeviceSide::receivePacket(const TaskPacket* packet) { forwardPacket(real_.get(), packet, false); }

RecordingHostReceiver::RecordingHostReceiver(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> host,
                                             std::uint64_t object, NodeHandle node, InterfaceID task)
    : Forwarder(std::move(session), host, object, "IDataReceiver", node, task), host_(std::move(host)) {}

void RecordingHostReceiver::receivePacket(const TaskPacket* packet) { forwardPacket(host_.get(), packet, true); }

void RecordingHostReceiver::setPeer(InterfacePtr<IDataReceiver> peer) {
    const auto start = Clock::now();
    auto connection = host_.queryInterface<IConnection>();
    if (!connection) {
        throw Exception(ExceptionCodes::NoInterface, "the host's receiver is no connection");
    }
    InterfacePtr<IDataReceiver> wrapped;
    if (peer) {
        wrapped = wrapAs(RecordingDeviceSide::handedOutAs, session_, std::move(peer), object_, node_, *task_);
    }
    const ExceptionCode code = connection->setPeer(wrapped.passReference());
    Line line = this->line("setPeer", true);
    line.boolean("peer", static_cast<bool>(wrapped));
    finish(std::move(line), start, code, connection.get());
}

RecordingHostReceiver::~RecordingHostReceiver() {
    try {
        session_->write(line("release", true), Clock::now());
    } catch (...) {
    }
}

RecordingCotask::RecordingCotask(std::shared_ptr<Session> session, InterfacePtr<ICotask> real, std::uint64_t object,
                                 NodeHandle node, InterfaceID task)
    : Forwarder(std::move(session), real, object, "ICotask", node, task), real_(std::move(real)),
      serial_(serialKind(task)) {}

std::vector<TaskPacket> RecordingCotask::anonymised(const std::vector<TaskPacket>& batch,
                                                    std::vector<std::vector<std::uint8_t>>& bytes) {
    std::vector<TaskPacket> shown = batch;
    Anonymiser* anonymiser = session_->anonymiser();
    if (anonymiser == nullptr) {
        return shown;
    }
    std::lock_guard lock(serialMutex_);
    bytes.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].data != nullptr) {
            bytes[i].assign(batch[i].data, batch[i].data + batch[i].size);
        }
        serial_.received(*anonymiser, batch[i].type, bytes[i]);
        shown[i].data = bytes[i].data();
    }
    serial_.endBatch(*anonymiser);
    return shown;
}

void RecordingCotask::receivePackets(OutArray<TaskPacket> packets) {
    const auto start = Clock::now();
    // The packets' bytes belong to the library until its next call on this task, so the
    // host gets the library's own records, as without the recorder.
    std::vector<TaskPacket> batch;
    const ExceptionCode code = real_->receivePackets(outArray(batch));
    Line line = this->line("receivePackets");
    if (code == ExceptionCodes::Success) {
        std::vector<std::vector<std::uint8_t>> copies;
        line.packets("packets", anonymised(batch, copies), DeviceTrace::Privacy::Plain);
    }
    finish(std::move(line), start, code, real_.get());
    writeOut(packets, batch);
}

void RecordingCotask::sendPacket(const TaskPacket* packet, Bool* accepted) {
    const auto start = Clock::now();
    Bool answer = False;
    if (packet != nullptr && session_->anonymiser() != nullptr) {
        std::lock_guard lock(serialMutex_);
        serial_.sent(packet->type, packet->data, packet->size);
    }
    const ExceptionCode code = real_->sendPacket(packet, accepted == nullptr ? nullptr : &answer);
    Line line = this->line("sendPacket");
    this->packet(line, packet, true);
    if (code == ExceptionCodes::Success && accepted != nullptr) {
        line.boolean("accepted", fromBool(answer));
    }
    finish(std::move(line), start, code, real_.get());
    if (accepted != nullptr) {
        *accepted = answer;
    }
}

RecordingPropertyStore::RecordingPropertyStore(std::shared_ptr<Session> session, InterfacePtr<IPropertyCotask> real,
                                               std::uint64_t object, NodeHandle node)
    : Forwarder(std::move(session), real, object, "IPropertyCotask", node, std::nullopt), real_(std::move(real)) {}

void RecordingPropertyStore::getPropertyKey(std::uint32_t index, OutArray<char> key) {
    const auto start = Clock::now();
    std::string value;
    const ExceptionCode code = real_->getPropertyKey(index, outArray(value));
    Line line = this->line("getPropertyKey");
    line.number("index", index);
    if (code == ExceptionCodes::Success) {
        line.printable("key", value);
    }
    finish(std::move(line), start, code, real_.get());
    writeOut(key, value);
}

void RecordingPropertyStore::getStringProperty(InArray<char> key, OutArray<char> value) {
    get("getStringProperty", key, value);
}

void RecordingPropertyStore::setStringProperty(InArray<char> key, InArray<char> value) {
    set("setStringProperty", key, toString(value), [&] { return real_->setStringProperty(key, value); });
}

void RecordingPropertyStore::getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) {
    get("getBinaryProperty", key, value);
}

void RecordingPropertyStore::setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
    const auto bytes = toVector(value);
    set("setBinaryProperty", key, std::string(bytes.begin(), bytes.end()),
        [&] { return real_->setBinaryProperty(key, value); });
}

void RecordingPropertyStore::deleteProperty(InArray<char> key) {
    const auto start = Clock::now();
    const ExceptionCode code = real_->deleteProperty(key);
    Line line = this->line("deleteProperty");
    line.printable("key", toString(key));
    finish(std::move(line), start, code, real_.get());
}

bool RecordingPropertyStore::wrapAnswer(const InterfaceID& id, void* answer, void** result) noexcept {
    if (id != IInternalPropertyCotask::id) {
        return Forwarder::wrapAnswer(id, answer, result);
    }
    auto internal = InterfacePtr<IInternalPropertyCotask>::adopt(static_cast<IInternalPropertyCotask*>(answer));
    {
        std::lock_guard lock(internalMutex_);
        if (!realInternal_) {
            realInternal_ = std::move(internal);
        }
    }
    *result = internal_.pointer();
    internal_.pointer()->addRef();
    return true;
}

std::string RecordingPropertyStore::shown(std::string_view key, std::string value) const {
    Anonymiser* anonymiser = session_->anonymiser();
    return anonymiser != nullptr && isSerialKey(key) ? anonymiser->serial(value) : value;
}

void RecordingPropertyStore::enableInternalProperties() {
    const auto start = Clock::now();
    InterfacePtr<IInternalPropertyCotask> internal;
    {
        std::lock_guard lock(internalMutex_);
        internal = realInternal_;
    }
    if (!internal) {
        throw Exception(ExceptionCodes::NoInterface, "the property store has no internal properties");
    }
    const ExceptionCode code = internal->enableInternalProperties();
    finish(line("enableInternalProperties"), start, code, internal.get());
}

template <class T>
void RecordingPropertyStore::get(const char* slot, InArray<char> key, OutArray<T> out) {
    const auto start = Clock::now();
    std::vector<T> value;
    ExceptionCode code;
    if constexpr (std::is_same_v<T, char>) {
        code = real_->getStringProperty(key, outArray(value));
    } else {
        code = real_->getBinaryProperty(key, outArray(value));
    }
    Line line = this->line(slot);
    line.printable("key", toString(key));
    if (code == ExceptionCodes::Success) {
        line.printable("value", shown(toString(key), std::string(value.begin(), value.end())));
    }
    finish(std::move(line), start, code, real_.get());
    writeOut(out, value);
}

template <class Call>
void RecordingPropertyStore::set(const char* slot, InArray<char> key, const std::string& value, Call&& call) {
    const auto start = Clock::now();
    const ExceptionCode code = call();
    Line line = this->line(slot);
    line.printable("key", toString(key));
    line.printable("value", shown(toString(key), value));
    finish(std::move(line), start, code, real_.get());
}

} // namespace Quorvane::Recorder
