// QuorvaneDeviceNetworkRecorder: copied beside a program as QuorvaneDeviceNetwork, it loads the
// device maker's library (renamed QuorvaneDeviceNetwork.real, or QV_RECORD_TARGET) and forwards
// every call unchanged, in both directions, writing each to a device trace (QV_RECORD_TRACE; by
// default <program>-<start time>.trace.jsonl in the working folder). Every interface object that
// passes is wrapped, so nothing reaches the host unrecorded. QV_RECORD_REDACT_PAYLOADS=1 writes
// the bulk bytes the host sends as length and digest only; the key's bytes are never written.
#include <quorvane/device_network/remaps.h>
#include <quorvane/device_network/task_names.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/library.h>
#include <quorvane/recorder/trace.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace Quorvane::Recorder {
namespace {

using namespace InterfaceContract;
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
using Clock = DeviceTrace::Writer::Clock;

constexpr const char* ToolName = "QuorvaneDeviceNetworkRecorder 1.0";
constexpr const char* DefaultTarget = "QuorvaneDeviceNetwork.real";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::filesystem::path programPath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
#else
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

std::string hostName() {
    char name[256] = {};
#if defined(_WIN32)
    DWORD size = sizeof(name);
    if (!::GetComputerNameA(name, &size)) {
        return "";
    }
#else
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return "";
    }
#endif
    return name;
}

// The library file the recorder forwards to: a name without the platform's extension gets it,
// since the maker's library keeps its extension after the ".real" of its new name.
std::string targetFileName(std::string name) {
#if defined(_WIN32)
    const std::string extension = ".dll";
#else
    const std::string extension = ".so";
#endif
    if (name.size() < extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        name += extension;
    }
    return name;
}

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

// One trace, shared by every object of one opened recorder root.
class Session {
  public:
    Session(const std::filesystem::path& file, DeviceTrace::Header header)
        : redact_(header.redactPayloads), writer_(file, header) {}

    bool redact() const noexcept { return redact_; }

    std::uint64_t newObject() {
        std::lock_guard lock(mutex_);
        return nextObject_++;
    }

    // Writes the call's line. A host waits for a device by calling the same poll again and again:
    // a run of identical answers is one line, the first, and one line with `repeats` (how many
    // more) when the run ends.
    void write(Line line, Clock::time_point start, bool poll = false) {
        const auto end = Clock::now();
        std::lock_guard lock(mutex_);
        if (poll) {
            if (lastPoll_ && line.members() == lastPoll_->line.members()) {
                if (lastPoll_->repeats++ == 0) {
                    lastPoll_->firstRepeat = start;
                }
                lastPoll_->lastRepeatEnd = end;
                return;
            }
            writeRepeats();
            writer_.write(line, start, end);
            lastPoll_ = Poll{std::move(line), 0, {}, {}};
            return;
        }
        writeRepeats();
        lastPoll_.reset();
        writer_.write(line, start, end);
    }

    ~Session() {
        std::lock_guard lock(mutex_);
        writeRepeats();
    }

  private:
    struct Poll {
        Line line;
        std::uint64_t repeats;
        Clock::time_point firstRepeat;
        Clock::time_point lastRepeatEnd;
    };

    void writeRepeats() {
        if (lastPoll_ && lastPoll_->repeats > 0) {
            Line line = lastPoll_->line;
            line.number("repeats", lastPoll_->repeats);
            writer_.write(line, lastPoll_->firstRepeat, lastPoll_->lastRepeatEnd);
            lastPoll_->repeats = 0;
        }
    }

    const bool redact_;
    std::mutex mutex_;
    DeviceTrace::Writer writer_;
    std::uint64_t nextObject_ = 1;
    std::optional<Poll> lastPoll_;
};

// What every wrapper shares: the object it forwards to, its place in the trace, and the rule for
// queryInterface (its own interfaces when the wrapped object has them too; anything else passed
// through unwrapped and noted).
class Forwarder : public InterfacedObject {
  public:
    Forwarder(std::shared_ptr<Session> session, InterfacePtr<IInterface> target, std::uint64_t object,
              const char* interfaceName, NodeHandle node, std::optional<InterfaceID> task)
        : session_(std::move(session)), target_(std::move(target)), object_(object), interface_(interfaceName),
          node_(node), task_(task), taskName_(task ? DeviceNetwork::TaskIds::taskName(*task) : std::string()) {}

    ExceptionCode queryInterface(const InterfaceID* id, void** result) noexcept override {
        const ExceptionCode own = InterfacedObject::queryInterface(id, result);
        if (own == ExceptionCodes::Success) {
            const bool framework = *id == IUnsafe::id || *id == IInterface::id || *id == IExceptionData::id;
            if (framework || targetAnswers(*id)) {
                return own;
            }
            static_cast<IInterface*>(*result)->release();
            *result = nullptr;
            return ExceptionCodes::NoInterface;
        }
        if (own != ExceptionCodes::NoInterface || !target_) {
            return own;
        }
        const auto start = Clock::now();
        const ExceptionCode code = target_->queryInterface(id, result);
        try {
            Line line = this->line("queryInterface");
            line.text("iid", DeviceNetwork::TaskIds::idText(*id));
            line.boolean("passedThrough", true);
            line.text("result", DeviceTrace::codeText(code));
            session_->write(std::move(line), start);
        } catch (...) {
            // The trace is the recorder's business; the host's call goes on unchanged.
        }
        return code;
    }

  protected:
    ~Forwarder() override = default;

    Line line(const char* slot, bool toHost = false) const {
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

    // Writes the line with the call's result; a failure is passed on to the caller with the
    // callee's code and text.
    void finish(Line line, Clock::time_point start, ExceptionCode code, IUnsafe* callee, bool poll = false) {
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

    void packet(Line& line, const TaskPacket* packet, bool fromHost) const {
        if (packet == nullptr) {
            line.null("packet");
            return;
        }
        line.packet("packet", packet->type, std::span<const std::uint8_t>(packet->data, packet->size),
                    fromHost ? privacy() : DeviceTrace::Privacy::Plain);
    }

    // A packet handed on to `receiver`: the device's side of a task (from the host) or the host's
    // receiver (from the device).
    void forwardPacket(IDataReceiver* receiver, const TaskPacket* packet, bool toHost) {
        const auto start = Clock::now();
        const ExceptionCode code = receiver->receivePacket(packet);
        Line line = this->line("receivePacket", toHost);
        this->packet(line, packet, !toHost);
        finish(std::move(line), start, code, receiver);
    }

    // How the host's packets on this task are written.
    DeviceTrace::Privacy privacy() const noexcept {
        return task_ ? DeviceTrace::privacyOf(*task_, session_->redact()) : DeviceTrace::Privacy::Plain;
    }

    std::shared_ptr<Session> session_;
    InterfacePtr<IInterface> target_;
    std::uint64_t object_;
    const char* interface_;
    NodeHandle node_;
    std::optional<InterfaceID> task_;
    std::string taskName_;

  private:
    bool targetAnswers(const InterfaceID& id) const noexcept {
        void* found = nullptr;
        if (!target_ || target_->queryInterface(&id, &found) != ExceptionCodes::Success || found == nullptr) {
            return false;
        }
        static_cast<IInterface*>(found)->release();
        return true;
    }
};

// The device side of a task started with a receiver: packets from the host to the device.
class RecordingDeviceSide final : public Forwarder {
  public:
    RecordingDeviceSide(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> real, std::uint64_t object,
                        NodeHandle node, InterfaceID task)
        : Forwarder(std::move(session), real, object, "IDataReceiver", node, task), real_(std::move(real)) {}

    void receivePacket(const TaskPacket* packet) { forwardPacket(real_.get(), packet, false); }

  private:
    ~RecordingDeviceSide() override = default;
    InterfacePtr<IDataReceiver> real_;
    Remap<IDataReceiver, RecordingDeviceSide> receiver_{this};
};

// The host's receiver, handed to the library: packets from the device to the host, and the
// library's replacement of the host's peer. The library's last release is noted, since that is
// how a host learns that the task is over.
class RecordingHostReceiver final : public Forwarder {
  public:
    RecordingHostReceiver(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> host, std::uint64_t object,
                          NodeHandle node, InterfaceID task)
        : Forwarder(std::move(session), host, object, "IDataReceiver", node, task), host_(std::move(host)) {}

    void receivePacket(const TaskPacket* packet) { forwardPacket(host_.get(), packet, true); }

    void setPeer(InterfacePtr<IDataReceiver> peer) {
        const auto start = Clock::now();
        auto connection = host_.queryInterface<IConnection>();
        if (!connection) {
            throw Exception(ExceptionCodes::NoInterface, "the host's receiver is no connection");
        }
        InterfacePtr<IDataReceiver> wrapped;
        if (peer) {
            wrapped =
                createInterface<IDataReceiver, RecordingDeviceSide>(session_, std::move(peer), object_, node_, *task_);
        }
        const ExceptionCode code = connection->setPeer(wrapped.passReference());
        Line line = this->line("setPeer", true);
        line.boolean("peer", static_cast<bool>(wrapped));
        finish(std::move(line), start, code, connection.get());
    }

  private:
    ~RecordingHostReceiver() override {
        try {
            session_->write(line("release", true), Clock::now());
        } catch (...) {
        }
    }

    InterfacePtr<IDataReceiver> host_;
    Remap<IDataReceiver, RecordingHostReceiver> receiver_{this};
    Remap<IConnection, RecordingHostReceiver> connection_{this};
};

class RecordingCotask final : public Forwarder {
  public:
    RecordingCotask(std::shared_ptr<Session> session, InterfacePtr<ICotask> real, std::uint64_t object, NodeHandle node,
                    InterfaceID task)
        : Forwarder(std::move(session), real, object, "ICotask", node, task), real_(std::move(real)) {}

    void receivePackets(OutArray<TaskPacket> packets) {
        const auto start = Clock::now();
        // The packets' bytes belong to the library until its next call on this task, so the
        // host gets the library's own records, as without the recorder.
        std::vector<TaskPacket> batch;
        const ExceptionCode code = real_->receivePackets(outArray(batch));
        Line line = this->line("receivePackets");
        if (code == ExceptionCodes::Success) {
            line.packets("packets", batch, DeviceTrace::Privacy::Plain);
        }
        finish(std::move(line), start, code, real_.get());
        writeOut(packets, batch);
    }

    void sendPacket(const TaskPacket* packet, Bool* accepted) {
        const auto start = Clock::now();
        Bool answer = False;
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

  private:
    ~RecordingCotask() override = default;
    InterfacePtr<ICotask> real_;
    Remap<ICotask, RecordingCotask> cotask_{this};
};

class RecordingPropertyStore final : public Forwarder {
  public:
    RecordingPropertyStore(std::shared_ptr<Session> session, InterfacePtr<IPropertyCotask> real, std::uint64_t object,
                           NodeHandle node)
        : Forwarder(std::move(session), real, object, "IPropertyCotask", node, std::nullopt), real_(std::move(real)) {}

    void getPropertyKey(std::uint32_t index, OutArray<char> key) {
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

    void getStringProperty(InArray<char> key, OutArray<char> value) { get("getStringProperty", key, value); }

    void setStringProperty(InArray<char> key, InArray<char> value) {
        set("setStringProperty", key, toString(value), [&] { return real_->setStringProperty(key, value); });
    }

    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value) { get("getBinaryProperty", key, value); }

    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value) {
        const auto bytes = toVector(value);
        set("setBinaryProperty", key, std::string(bytes.begin(), bytes.end()),
            [&] { return real_->setBinaryProperty(key, value); });
    }

    void deleteProperty(InArray<char> key) {
        const auto start = Clock::now();
        const ExceptionCode code = real_->deleteProperty(key);
        Line line = this->line("deleteProperty");
        line.printable("key", toString(key));
        finish(std::move(line), start, code, real_.get());
    }

    void enableInternalProperties() {
        const auto start = Clock::now();
        auto internal = real_.queryInterface<IInternalPropertyCotask>();
        if (!internal) {
            throw Exception(ExceptionCodes::NoInterface, "the property store has no internal properties");
        }
        const ExceptionCode code = internal->enableInternalProperties();
        finish(line("enableInternalProperties"), start, code, internal.get());
    }

  private:
    ~RecordingPropertyStore() override = default;

    template <class T>
    void get(const char* slot, InArray<char> key, OutArray<T> out) {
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
            line.printable("value", std::string(value.begin(), value.end()));
        }
        finish(std::move(line), start, code, real_.get());
        writeOut(out, value);
    }

    template <class Call>
    void set(const char* slot, InArray<char> key, const std::string& value, Call&& call) {
        const auto start = Clock::now();
        const ExceptionCode code = call();
        Line line = this->line(slot);
        line.printable("key", toString(key));
        line.printable("value", value);
        finish(std::move(line), start, code, real_.get());
    }

    InterfacePtr<IPropertyCotask> real_;
    Remap<IPropertyCotask, RecordingPropertyStore> store_{this};
    Remap<IInternalPropertyCotask, RecordingPropertyStore> internal_{this};
};

class RecordingNetwork final : public Forwarder {
  public:
    RecordingNetwork(std::shared_ptr<Session> session, InterfacePtr<INetwork> real, std::uint64_t object)
        : Forwarder(std::move(session), real, object, "INetwork", 0, std::nullopt), real_(std::move(real)) {}

    void getChangeCount(std::uint32_t* count) {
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

    void getNodes(OutArray<NodeHandle> nodes) {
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

    void getNodeStatus(NodeHandle node, std::int32_t* status) {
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

    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported) {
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

    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> hostReceiver,
                               IDataReceiver** deviceSide) {
        const auto start = Clock::now();
        const std::uint64_t object = session_->newObject();
        InterfacePtr<IDataReceiver> wrappedHost;
        if (hostReceiver && task != nullptr) {
            wrappedHost = createInterface<IDataReceiver, RecordingHostReceiver>(session_, std::move(hostReceiver),
                                                                                object, node, *task);
        }
        InterfacePtr<IDataReceiver> real;
        const ExceptionCode code = real_->startTaskWithReceiver(node, task, wrappedHost.detach(),
                                                                deviceSide == nullptr ? nullptr : real.put());
        Line line = nodeLine("startTaskWithReceiver", node, task);
        InterfacePtr<IDataReceiver> wrapped;
        if (code == ExceptionCodes::Success && real && task != nullptr) {
            wrapped =
                createInterface<IDataReceiver, RecordingDeviceSide>(session_, std::move(real), object, node, *task);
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

    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask) {
        const auto start = Clock::now();
        InterfacePtr<ICotask> real;
        const ExceptionCode code = real_->startTask(node, task, cotask == nullptr ? nullptr : real.put());
        Line line = nodeLine("startTask", node, task);
        InterfacePtr<ICotask> wrapped;
        if (code == ExceptionCodes::Success && real && task != nullptr) {
            const std::uint64_t object = session_->newObject();
            wrapped = createInterface<ICotask, RecordingCotask>(session_, std::move(real), object, node, *task);
            line.number("created", object);
        } else if (code == ExceptionCodes::Success) {
            line.null("created");
        }
        finish(std::move(line), start, code, real_.get());
        if (cotask != nullptr) {
            writeOut(cotask, wrapped);
        }
    }

    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value) {
        const auto start = Clock::now();
        std::string text;
        const ExceptionCode code = real_->nodeGetStringProperty(node, key, outArray(text));
        Line line = nodeLine("nodeGetStringProperty", node);
        line.printable("key", toString(key));
        if (code == ExceptionCodes::Success) {
            line.printable("value", text);
        }
        finish(std::move(line), start, code, real_.get());
        writeOut(value, text);
    }

    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask) {
        const auto start = Clock::now();
        InterfacePtr<IPropertyCotask> real;
        const ExceptionCode code = real_->startPropertyTask(node, cotask == nullptr ? nullptr : real.put());
        Line line = nodeLine("startPropertyTask", node);
        InterfacePtr<IPropertyCotask> wrapped;
        if (code == ExceptionCodes::Success && real) {
            const std::uint64_t object = session_->newObject();
            wrapped = createInterface<IPropertyCotask, RecordingPropertyStore>(session_, std::move(real), object, node);
            line.number("created", object);
        } else if (code == ExceptionCodes::Success) {
            line.null("created");
        }
        finish(std::move(line), start, code, real_.get());
        if (cotask != nullptr) {
            writeOut(cotask, wrapped);
        }
    }

  private:
    ~RecordingNetwork() override = default;

    Line nodeLine(const char* slot, NodeHandle node, const InterfaceID* task = nullptr) const {
        Line line = this->line(slot);
        line.number("node", node);
        if (task != nullptr) {
            line.text("task", DeviceNetwork::TaskIds::taskName(*task));
        }
        return line;
    }

    InterfacePtr<INetwork> real_;
    Remap<INetwork, RecordingNetwork> network_{this};
};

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
            wrapped = createInterface<INetwork, RecordingNetwork>(session, std::move(real), object);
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
        std::filesystem::path trace = environment("QV_RECORD_TRACE");
        if (trace.empty()) {
            trace = programPath().stem().string() + "-" + DeviceTrace::utcTime("%Y%m%dT%H%M%SZ") + ".trace.jsonl";
        }
        DeviceTrace::Header header;
        header.tool = ToolName;
        header.host = hostName();
        header.target = target;
        header.redactPayloads = environment("QV_RECORD_REDACT_PAYLOADS") == "1";
        try {
            session_ = std::make_shared<Session>(trace, header);
        } catch (const std::runtime_error& error) {
            throw Exception(ExceptionCodes::UnspecifiedFailure,
                            std::string("QuorvaneDeviceNetworkRecorder: ") + error.what());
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

QV_EXPORT Quorvane::InterfaceContract::ExceptionCode QV_CALL
getLibraryInterface(Quorvane::InterfaceContract::ILibraryUnloader* unloader,
                    Quorvane::InterfaceContract::IInterface** result) noexcept {
    using namespace Quorvane::InterfaceContract;
    return exportLibraryInterface(unloader, result,
                                  [] { return createInterface<IInterface, Quorvane::Recorder::RecordingLibrary>(); });
}
