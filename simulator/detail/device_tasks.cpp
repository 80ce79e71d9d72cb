// What a simulated device does in each of its tasks.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/framework/hex.h>
#include <quorvane/simulator/detail/bus.h>
#include <quorvane/simulator/detail/flash_writes.h>
#include <quorvane/simulator/firmware_image.h>

#include <algorithm>
#include <cstring>

namespace Quorvane::Simulator::Detail {

using namespace DeviceNetwork::TaskIds;

namespace {

// Keys travel in a field of exactly this many bytes, filled up with zeros. A key of 16 characters
// fills it and carries no terminator.
constexpr std::size_t Zel6KeySize = 16;
// Value chunks have this exact size in both directions. The length announced beforehand tells how
// many bytes of the last one count.
constexpr std::size_t Zel6ChunkSize = 128;
// Inclusive limit on the length a host may announce for a write: 65536 is accepted, 65537 is
// refused before any byte is stored.
constexpr std::uint32_t Zel6MaxValueSize = 0x10000;

std::string joinNameVersion(const std::string& name, const std::string& version) { return name + "_" + version; }

// The device's identity as the keys of one generation's way of asking.
std::vector<std::pair<std::string, std::string>> identityProperties(const DeviceState& device, Generation view) {
    const DeviceConfig& c = device.config;
    switch (view) {
    case Generation::Zel7:
        return {{"sys/HardwareSerialNumber", c.serialNumber}, {"sys/HardwareName", c.hardwareName},
                {"sys/HardwareVersion", c.hardwareVersion},   {"sys/FirmwareName", c.firmwareName},
                {"sys/FirmwareVersion", c.firmwareVersion},   {"sys/SoftwareName", c.firmwareName},
                {"sys/SoftwareVersion", c.firmwareVersion},   {"sys/ImageVersion", c.imageVersion}};
    case Generation::Zel6:
        return {{"def/serialN", c.serialNumber},
                {"def/hardV", joinNameVersion(c.hardwareName, c.hardwareVersion)},
                {"def/softV", joinNameVersion(c.firmwareName, c.firmwareVersion)}};
    // This view has no keys of its own, so only stored properties can be found or listed through
    // it.
    case Generation::Zel5:
        break;
    }
    return {};
}

// Adds no terminator; a caller whose format needs one appends it.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The bytes that the serial number spells in hexadecimal, as the generation-5 serial tasks send
// them; none when the text is not an even number of hexadecimal digits (possible on a device of
// another generation that offers those tasks).
std::optional<std::vector<std::uint8_t>> serialBytes(const std::string& text) { return Hex::decode(text); }

// Goes by the current generation, which a firmware write can change.
bool hasPropertyStore(const DeviceState& device) { return device.config.generation != Generation::Zel5; }

// Keys under which the device's identity is read-only: those of the view and of its own generation.
bool isIdentityKey(const std::string& key, Generation generation) {
    // The whole prefix is reserved, not just the keys identityProperties fills in: "sys/Other"
    // counts as an identity key too. Searching backwards from position 0 can match only at the
    // start of the key.
    switch (generation) {
    case Generation::Zel7:
        return key.rfind("sys/", 0) == 0;
    case Generation::Zel6:
        return key.rfind("def/", 0) == 0;
    case Generation::Zel5:
        break;
    }
    return false;
}

// The value goes out with its lowest byte first: 3 becomes 03 00 00 00.
Packet u32Packet(std::uint8_t type, std::uint32_t value) {
    const auto bytes = LittleEndian::bytesOfU32(value);
    return Packet{type, {bytes.begin(), bytes.end()}};
}

// Tasks that end as soon as they start (Generation7TaskId only marks the generation).
class EndAtStart final : public TaskLogic {
  public:
    void start(Bus& bus, DeviceState&, TaskCore& task) override { bus.endTask(task, TaskState::EndedByDevice); }
};

// Generation 5: one task per value; the device sends the value and ends the task. A device of
// another generation that offers these tasks answers them alike from its own identity.
class Zel5Value final : public TaskLogic {
  public:
    explicit Zel5Value(InterfaceID which) : which_(which) {}

    void start(Bus& bus, DeviceState& device, TaskCore& task) override {
        const DeviceConfig& c = device.config;
        std::vector<std::uint8_t> data;
        if (which_ == SerialNumberTaskId) {
            // u32 count, then 16 bytes of room for the serial.
            auto serial = serialBytes(servedSerialNumber(device)).value_or(std::vector<std::uint8_t>{});
            if (serial.size() > 16) {
                serial.clear();
            }
            appendU32(data, static_cast<std::uint32_t>(serial.size()));
            data.insert(data.end(), serial.begin(), serial.end());
            data.resize(20, 0);
        } else if (which_ == SerialNumberFallbackTaskId) {
            // All the serial's bytes, whatever their number (a host uses only 12); none for a
            // serial that is not hexadecimal.
            data = serialBytes(c.serialNumber).value_or(std::vector<std::uint8_t>{});
        } else {
            const std::string text = which_ == HardwareInfoTaskId ? joinNameVersion(c.hardwareName, c.hardwareVersion)
                                                                  : joinNameVersion(c.firmwareName, c.firmwareVersion);
            data = bytesOf(text);
            data.push_back(0);
        }
        bus.deliver(task, Packet{0, std::move(data)});
        bus.endTask(task, TaskState::EndedByDevice);
    }

  private:
    InterfaceID which_;
};

// Generation 6 property task: one reply per request, except EnableInternal which has none (the
// host does not wait for one, and an unread reply would be taken for the next request's). A
// device of another generation that offers it answers the generation-6 identity keys.
class Zel6Properties final : public TaskLogic {
  public:
    // Both directions share these numbers. ValueSize and ValueData announce and carry a value
    // whichever side sends it, while KeyName and Status come from the device only; a host that
    // sends one of those gets a failed Status.
    enum Type : std::uint8_t {
        GetKeyName = 0,
        ValueSize = 1,
        GetValue = 2,
        ValueData = 3,
        KeyName = 4,
        Status = 5,
        EnableInternal = 6
    };

    void onPacket(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) override {
        switch (packet.type) {
        case GetValue:
            return getValue(bus, device, task, packet);
        case GetKeyName:
            return getKeyName(bus, device, task, packet);
        case ValueSize:
            return beginWrite(bus, device, task, packet);
        case ValueData:
            return continueWrite(bus, device, task, packet);
        case EnableInternal:
            // The flag belongs to this task, so a newly started one refuses writes to internal
            // keys until it is enabled again.
            task.internalEnabled = true;
            return;
        default:
            return status(bus, task, false);
        }
    }

  private:
    // A write the host has announced with ValueSize but not yet closed. The stored property keeps
    // its old value until the closing chunk, so an abandoned write changes nothing.
    struct PendingWrite {
        std::string key;
        std::uint32_t length = 0;
        std::vector<std::uint8_t> value;
    };

    // The key ends at the first zero or after 16 bytes, whichever comes first. In a write request
    // this keeps the length that follows the key field out of the key.
    static std::string keyField(const Packet& packet) {
        const std::size_t size = std::min(packet.data.size(), Zel6KeySize);
        const auto end = std::find(packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(size), 0);
        return std::string(packet.data.begin(), end);
    }

    static void status(Bus& bus, TaskCore& task, bool ok) {
        bus.deliver(task, Packet{Status, {static_cast<std::uint8_t>(ok ? 1 : 0)}});
    }

    // Answers with a 20-byte ValueSize packet (the key field, then the length) followed by the
    // value in chunks. The length must go first, because the chunks do not show where their
    // padding starts.
    static void getValue(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) {
        if (packet.data.size() != Zel6KeySize) {
            return status(bus, task, false);
        }
        const std::string key = keyField(packet);
        // An unknown key reads as an empty value: the host then stops waiting at once.
        const auto value = readProperty(device, key, Generation::Zel6).value_or(std::vector<std::uint8_t>{});
        // The key field is echoed byte for byte as received, including whatever follows its
        // terminator.
        Packet size{ValueSize, std::vector<std::uint8_t>(packet.data.begin(), packet.data.end())};
        appendU32(size.data, static_cast<std::uint32_t>(value.size()));
        bus.deliver(task, std::move(size));
        // A value of 300 bytes goes out as three chunks holding 128, 128 and 44 bytes, the last
        // with 84 zeros behind them. An empty value sends no chunk at all.
        for (std::size_t offset = 0; offset < value.size(); offset += Zel6ChunkSize) {
            Packet chunk{ValueData, std::vector<std::uint8_t>(Zel6ChunkSize, 0)};
            const std::size_t count = std::min(Zel6ChunkSize, value.size() - offset);
            std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), count, chunk.data.begin());
            bus.deliver(task, std::move(chunk));
        }
    }

    static void getKeyName(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) {
        if (packet.data.size() != 4) {
            return status(bus, task, false);
        }
        const std::uint32_t index = readU32(packet.data.data());
        // The list is built anew for each request, so an index is only a position at that moment:
        // a property added during an enumeration can shift the keys after it.
        const auto keys = propertyKeys(device, Generation::Zel6);
        // Past the last key the device names an empty key, which ends an enumeration.
        Packet reply{KeyName, std::vector<std::uint8_t>(Zel6KeySize, 0)};
        if (index < keys.size()) {
            const std::string& key = keys[index];
            std::copy_n(key.begin(), std::min(key.size(), Zel6KeySize), reply.data.begin());
        }
        bus.deliver(task, std::move(reply));
    }

    void beginWrite(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) {
        // Every new announcement drops the write before it, even when the new one is refused.
        pending_.reset();
        if (packet.data.size() != Zel6KeySize + 4) {
            return status(bus, task, false);
        }
        PendingWrite write;
        write.key = keyField(packet);
        write.length = readU32(packet.data.data() + Zel6KeySize);
        // The host learns only that the write failed; the reason's text is not sent. Checking
        // here, before pending_ is set, means continueWrite need not check the key again.
        if (!writeRefusal(device, write.key, task.internalEnabled, Generation::Zel6).empty() ||
            write.length > Zel6MaxValueSize) {
            return status(bus, task, false);
        }
        pending_ = std::move(write);
        status(bus, task, true);
    }

    void continueWrite(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) {
        // A chunk without an accepted announcement, or of the wrong size, abandons the write. The
        // host has to begin again with ValueSize.
        if (!pending_ || packet.data.size() != Zel6ChunkSize) {
            pending_.reset();
            return status(bus, task, false);
        }
        PendingWrite& write = *pending_;
        // A write takes one chunk more than its data needs. With a length of 200, the first chunk
        // adds 128 bytes, the second 72 with its padding dropped, and the third, whose content is
        // ignored, commits. With a length of 0 the first chunk commits an empty value.
        if (write.value.size() < write.length) {
            const std::size_t count = std::min<std::size_t>(Zel6ChunkSize, write.length - write.value.size());
            write.value.insert(write.value.end(), packet.data.begin(),
                               packet.data.begin() + static_cast<std::ptrdiff_t>(count));
            return status(bus, task, true);
        }
        // The closing chunk commits the value.
        device.properties[write.key] = std::move(write.value);
        // `write` refers into pending_, so this reset has to come after the last use of it.
        pending_.reset();
        status(bus, task, true);
    }

    std::optional<PendingWrite> pending_;
};

class EnterBootloader final : public TaskLogic {
  public:
    void start(Bus& bus, DeviceState& device, TaskCore& task) override {
        // Ending the task before the restart records it as ended by the device, not as still
        // running when the node leaves.
        bus.endTask(task, TaskState::EndedByDevice);
        bus.restart(device, DeviceMode::Bootloader, device.config.faults.staysGoneAfterBootloaderEntry);
    }
};

// Takes a single packet: good or bad, it is answered with 1 or 0 and the task ends, so another
// attempt needs a new task. A refused key leaves the one already set in place.
class SetKey final : public TaskLogic {
  public:
    void onPacket(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) override {
        const bool ok = packet.type == 0 && packet.data.size() == 32 && !device.config.faults.refuseKey;
        if (ok) {
            std::array<std::uint8_t, 32> key{};
            std::copy(packet.data.begin(), packet.data.end(), key.begin());
            device.key = key;
        }
        bus.deliver(task, Packet{1, {static_cast<std::uint8_t>(ok ? 1 : 0)}});
        bus.endTask(task, TaskState::EndedByDevice);
    }
};

// The bootloader's firmware task: acknowledges each chunk, checks the image once its declared
// length is in, and restarts into the new firmware.
class FirmwareWrite final : public TaskLogic {
  public:
    // The size every chunk must have exactly, so the host pads the last one.
    explicit FirmwareWrite(std::size_t chunkSize) : chunkSize_(chunkSize) {}

    // The idle time runs from the start, so a host that never sends a chunk also ends with
    // Incomplete.
    void start(Bus& bus, DeviceState& device, TaskCore& task) override { armIdleTimer(bus, device, task); }

    void onPacket(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) override {
        const std::uint32_t index = chunks_++;
        const Faults& faults = device.config.faults;
        if (faults.unplugAtFirmwareChunk == index) {
            bus.detach(device);
            return;
        }
        if (packet.type != 0 || packet.data.size() != chunkSize_ || faults.nakAtFirmwareChunk == index) {
            bus.deliver(task, Packet{1, {0}});
            armIdleTimer(bus, device, task);
            return;
        }
        if (faults.failAtFirmwareChunk == index) {
            return finish(bus, task, faults.firmwareFailStatus);
        }
        received_.insert(received_.end(), packet.data.begin(), packet.data.end());
        if (!declared_ && received_.size() >= FirmwareHeaderSize) {
            declared_ = declaredFirmwareLength(received_);
            if (!declared_) {
                return finish(bus, task, FirmwareStatus::BadHeader);
            }
            if (*declared_ > device.config.firmwareCapacity) {
                return finish(bus, task, FirmwareStatus::TooLarge);
            }
            // Room for the whole image and the last chunk's padding at once, instead of growing
            // chunk by chunk into twice the image.
            received_.reserve(static_cast<std::size_t>(*declared_) + chunkSize_);
        }
        bus.deliver(task, Packet{1, {1}});
        if (!declared_ || received_.size() < *declared_) {
            armIdleTimer(bus, device, task);
            return;
        }
        const FirmwareCheck check = checkFirmwareImage(received_);
        if (check.status != FirmwareStatus::Success) {
            return finish(bus, task, check.status);
        }
        received_.resize(static_cast<std::size_t>(check.length));
        device.firmware = std::move(received_);
        device.config.generation = check.info.generation;
        if (!faults.keepsOldFirmware) {
            device.config.firmwareName = check.info.firmwareName;
            device.config.firmwareVersion = check.info.firmwareVersion;
        }
        if (!faults.hardwareNameAfterFirmware.empty()) {
            device.config.hardwareName = faults.hardwareNameAfterFirmware;
        }
        device.config.imageVersion.clear();
        finish(bus, task, FirmwareStatus::Success);
        bus.restart(device, DeviceMode::Application, faults.staysGoneAfterFirmware);
    }

    // Suppose the timeout is 1000 ms and the last chunk came 300 ms after the timer was set. The
    // timer then fires with 700 ms idle and is set again for the remaining 300 ms; without another
    // chunk, the next firing ends the task.
    void onTimer(Bus& bus, DeviceState& device, TaskCore& task, std::uint64_t) override {
        timerPending_ = false;
        const auto idle = Clock::now() - lastChunk_;
        const auto timeout = device.config.timing.firmwareIdleTimeout;
        if (idle >= timeout) {
            return finish(bus, task, FirmwareStatus::Incomplete);
        }
        setIdleTimer(bus, task, std::chrono::duration_cast<std::chrono::microseconds>(timeout - idle));
    }

  private:
    // One timer at a time, however many chunks arrive: when it fires early, it is set again for the
    // rest of the idle time since the last chunk.
    void armIdleTimer(Bus& bus, DeviceState& device, TaskCore& task) {
        // Moved on every call, even while a timer is pending; onTimer relies on it to work out how
        // much idle time is left.
        lastChunk_ = Clock::now();
        if (!timerPending_) {
            setIdleTimer(bus, task, device.config.timing.firmwareIdleTimeout);
        }
    }

    void setIdleTimer(Bus& bus, TaskCore& task, std::chrono::microseconds delay) {
        timerPending_ = true;
        // The task must already be owned by a shared_ptr, or shared_from_this throws. The token is
        // always 0 because this logic has one kind of timer.
        bus.setTimer(task.shared_from_this(), delay, 0);
    }

    // Type 2 marks the final status, as opposed to the type 1 answers to single chunks. Callers
    // return or restart straight afterwards, as the task is over.
    static void finish(Bus& bus, TaskCore& task, std::uint8_t status) {
        bus.deliver(task, Packet{2, {status}});
        bus.endTask(task, TaskState::EndedByDevice);
    }

    std::size_t chunkSize_;
    std::uint32_t chunks_ = 0;
    std::vector<std::uint8_t> received_;
    std::optional<std::uint64_t> declared_;
    Clock::time_point lastChunk_{};
    bool timerPending_ = false;
};

// The write-memory task: prepare (erase) a region, then fill it from its start, chunk by chunk.
class WriteMemory final : public TaskLogic {
  public:
    enum : std::uint32_t { Ok = 0, FlashEraseFailed = 1, FlashWriteFailed = 2, InvalidUsage = 3 };

    void onPacket(Bus& bus, DeviceState& device, TaskCore& task, const Packet& packet) override {
        const Faults& faults = device.config.faults;
        const auto request = readFlashRequest(packet.type, packet.data);
        if (const auto* erase = std::get_if<EraseRequest>(&request)) {
            const std::uint32_t index = erases_++;
            // Done before the checks, so it also applies to an erase that is then refused.
            flash_.forget();
            // Refused erases use up an index too. The injected refusal comes before the range
            // check and so decides the answer even for a region outside the flash.
            if (faults.refuseEraseAt == index) {
                return reply(bus, task, faults.eraseStatus);
            }
            if (!FlashWrites::holds(device.flash, *erase)) {
                return reply(bus, task, InvalidUsage);
            }
            flash_.erase(device.flash, *erase);
            // The flash is already changed; only the answer waits for the erase time. Refusals are
            // answered without that delay.
            return reply(bus, task, Ok, device.config.timing.eraseTime);
        }
        if (const auto* write = std::get_if<WriteRequest>(&request)) {
            const std::uint32_t index = writes_++;
            if (faults.unplugAtWriteChunk == index) {
                bus.detach(device);
                return;
            }
            // Here the range check precedes the injected refusal, the reverse of the erase above:
            // a write that does not fit is answered InvalidUsage even at the index of
            // refuseWriteAt.
            if (!flash_.fits(*write)) {
                return reply(bus, task, InvalidUsage);
            }
            if (faults.refuseWriteAt == index) {
                return reply(bus, task, faults.writeStatus);
            }
            flash_.write(device.flash, *write);
            return reply(bus, task, Ok);
        }
        // Reached when the packet is neither an erase nor a write request. It counts towards
        // neither index.
        reply(bus, task, InvalidUsage);
    }

  private:
    static void reply(Bus& bus, TaskCore& task, std::uint32_t status,
                      std::chrono::microseconds delay = std::chrono::microseconds{0}) {
        bus.deliver(task, u32Packet(0, status), delay);
    }

    FlashWrites flash_;
    std::uint32_t erases_ = 0;
    std::uint32_t writes_ = 0;
};

} // namespace

bool isIdentityTask(const InterfaceID& task) noexcept {
    return task == Generation7TaskId || task == PropertyTaskId || task == SerialNumberTaskId ||
           task == SerialNumberFallbackTaskId || task == HardwareInfoTaskId || task == SoftwareInfoTaskId;
}

// The identifier alone decides. Each call makes a new object, so chunk counts, pending writes and
// idle times start afresh with every task.
std::unique_ptr<TaskLogic> makeTaskLogic(const DeviceState&, const InterfaceID& task) {
    if (task == Generation7TaskId) {
        return std::make_unique<EndAtStart>();
    }
    if (task == SerialNumberTaskId || task == SerialNumberFallbackTaskId || task == HardwareInfoTaskId ||
        task == SoftwareInfoTaskId) {
        return std::make_unique<Zel5Value>(task);
    }
    if (task == PropertyTaskId) {
        return std::make_unique<Zel6Properties>();
    }
    if (task == EnterBootloaderTaskId) {
        return std::make_unique<EnterBootloader>();
    }
    if (task == SetKeyTaskId) {
        return std::make_unique<SetKey>();
    }
    // Both firmware tasks run the same logic and differ only in the chunk size they insist on.
    if (task == FirmwareTask128Id) {
        return std::make_unique<FirmwareWrite>(128);
    }
    if (task == FirmwareTask32Id) {
        return std::make_unique<FirmwareWrite>(32);
    }
    if (task == WriteMemoryTaskId) {
        return std::make_unique<WriteMemory>();
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> readProperty(const DeviceState& device, const std::string& key,
                                                      Generation view) {
    // Stored values (also those seeded from the configuration) come first, so a seeded identity
    // key overrides the value made from the identity fields.
    if (auto stored = device.properties.find(key); stored != device.properties.end()) {
        return stored->second;
    }
    const auto properties = identityProperties(device, view);
    for (const auto& [name, value] : properties) {
        if (name == key) {
            // The first identity key of a generation is its serial number.
            return bytesOf(name == properties.front().first ? servedSerialNumber(device) : value);
        }
    }
    return std::nullopt;
}

std::string servedSerialNumber(const DeviceState& device) {
    const Faults& faults = device.config.faults;
    std::string serial = device.config.serialNumber;
    if (serial.empty() || device.restarts < faults.corruptSerialAfterRestarts ||
        device.corruptedSerialReads >= faults.corruptSerialReads) {
        return serial;
    }
    ++device.corruptedSerialReads;
    // Still hexadecimal, so that generation 5 sends it.
    serial.back() = serial.back() == '0' ? '1' : '0';
    return serial;
}

// Identity keys come first in their fixed order, then the stored ones sorted by name. Stored keys
// are listed whatever their prefix, so one view can show keys styled for the other.
std::vector<std::string> propertyKeys(const DeviceState& device, Generation view) {
    std::vector<std::string> keys;
    for (const auto& [name, value] : identityProperties(device, view)) {
        keys.push_back(name);
    }
    for (const auto& [name, value] : device.properties) {
        // A stored value under an identity key replaces that key's value but must not list it
        // twice.
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
            keys.push_back(name);
        }
    }
    return keys;
}

std::string writeRefusal(const DeviceState& device, const std::string& key, bool internalEnabled, Generation view) {
    // A generation-5 device that offers the property task therefore answers its identity but
    // refuses every write.
    if (!hasPropertyStore(device)) {
        return "The device has no property store";
    }
    if (key.empty()) {
        return "A property key must not be empty";
    }
    // Both are needed when a device is asked in another generation's way: a generation-7 device
    // refuses "def/" keys through the property task because of the view, and "sys/" keys because
    // of its own generation.
    if (isIdentityKey(key, view) || isIdentityKey(key, device.config.generation)) {
        return "Property " + key + " is read-only";
    }
    // Enabling matters for writes only; readProperty and propertyKeys show internal keys
    // regardless.
    if (key.rfind("int/", 0) == 0 && !internalEnabled) {
        return "Property " + key + " is internal; enable internal properties first";
    }
    return {};
}

} // namespace Quorvane::Simulator::Detail
