// The recording wrappers of a task: both sides of a task connection, a cotask, a property store.
#pragma once

#include <quorvane/recorder/forwarder.h>

namespace Quorvane::Recorder {

// The device side of a task started with a receiver: packets from the host to the device.
class RecordingDeviceSide final : public Forwarder {
  public:
    RecordingDeviceSide(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> real, std::uint64_t object,
                        NodeHandle node, InterfaceID task);

    void receivePacket(const TaskPacket* packet);

  private:
    ~RecordingDeviceSide() override = default;
    InterfacePtr<IDataReceiver> real_;
    Remap<IDataReceiver, RecordingDeviceSide> receiver_{this};

  public:
    static constexpr auto handedOutAs = &RecordingDeviceSide::receiver_;
};

// The host's receiver, handed to the library: packets from the device to the host, and the
// library's replacement of the host's peer. The library's last release is noted, since that is
// how a host learns that the task is over.
class RecordingHostReceiver final : public Forwarder {
  public:
    RecordingHostReceiver(std::shared_ptr<Session> session, InterfacePtr<IDataReceiver> host, std::uint64_t object,
                          NodeHandle node, InterfaceID task);

    void receivePacket(const TaskPacket* packet);

    void setPeer(InterfacePtr<IDataReceiver> peer);

  private:
    ~RecordingHostReceiver() override;

    InterfacePtr<IDataReceiver> host_;
    Remap<IDataReceiver, RecordingHostReceiver> receiver_{this};
    Remap<IConnection, RecordingHostReceiver> connection_{this};

  public:
    static constexpr auto handedOutAs = &RecordingHostReceiver::receiver_;
};

class RecordingCotask final : public Forwarder {
  public:
    RecordingCotask(std::shared_ptr<Session> session, InterfacePtr<ICotask> real, std::uint64_t object, NodeHandle node,
                    InterfaceID task);

    void receivePackets(OutArray<TaskPacket> packets);

    void sendPacket(const TaskPacket* packet, Bool* accepted);

  private:
    ~RecordingCotask() override = default;

    // The packets as the trace shows them: serial numbers as pseudonyms when anonymising.
    std::vector<TaskPacket> anonymised(const std::vector<TaskPacket>& batch,
                                       std::vector<std::vector<std::uint8_t>>& bytes);

    InterfacePtr<ICotask> real_;
    std::mutex serialMutex_;
    SerialStream serial_;
    Remap<ICotask, RecordingCotask> cotask_{this};

  public:
    static constexpr auto handedOutAs = &RecordingCotask::cotask_;
};

class RecordingPropertyStore final : public Forwarder {
  public:
    RecordingPropertyStore(std::shared_ptr<Session> session, InterfacePtr<IPropertyCotask> real, std::uint64_t object,
                           NodeHandle node);

    void getPropertyKey(std::uint32_t index, OutArray<char> key);

    void getStringProperty(InArray<char> key, OutArray<char> value);

    void setStringProperty(InArray<char> key, InArray<char> value);

    void getBinaryProperty(InArray<char> key, OutArray<std::uint8_t> value);

    void setBinaryProperty(InArray<char> key, InArray<std::uint8_t> value);

    void deleteProperty(InArray<char> key);

    void enableInternalProperties();

  private:
    ~RecordingPropertyStore() override = default;

    template <class T>
    void get(const char* slot, InArray<char> key, OutArray<T> out);

    template <class Call>
    void set(const char* slot, InArray<char> key, const std::string& value, Call&& call);

    // A value as the trace shows it: the serial number as its pseudonym when anonymising.
    std::string shown(std::string_view key, std::string value) const;

    // The store's internal properties, once the host asked for them and the library's store had them.
    bool wrapAnswer(const InterfaceID& id, void* answer, void** result) noexcept override;

    InterfacePtr<IPropertyCotask> real_;
    std::mutex internalMutex_;
    InterfacePtr<IInternalPropertyCotask> realInternal_;
    Remap<IPropertyCotask, RecordingPropertyStore> store_{this};
    Remap<IInternalPropertyCotask, RecordingPropertyStore> internal_{this};

  public:
    static constexpr auto handedOutAs = &RecordingPropertyStore::store_;
};

} // namespace Quorvane::Recorder
