// The recording wrapper of a network: every object it hands out is wrapped too.
#pragma once

#include <quorvane/recorder/forwarder.h>

namespace Quorvane::Recorder {

class RecordingNetwork final : public Forwarder {
  public:
    RecordingNetwork(std::shared_ptr<Session> session, InterfacePtr<INetwork> real, std::uint64_t object);

    void getChangeCount(std::uint32_t* count);

    void getNodes(OutArray<NodeHandle> nodes);

    void getNodeStatus(NodeHandle node, std::int32_t* status);

    void isTaskSupported(NodeHandle node, const InterfaceID* task, Bool* supported);

    void startTaskWithReceiver(NodeHandle node, const InterfaceID* task, InterfacePtr<IDataReceiver> hostReceiver,
                               IDataReceiver** deviceSide);

    void startTask(NodeHandle node, const InterfaceID* task, ICotask** cotask);

    void nodeGetStringProperty(NodeHandle node, InArray<char> key, OutArray<char> value);

    void startPropertyTask(NodeHandle node, IPropertyCotask** cotask);

  private:
    // What the host did on the network is in the file once it lets the network go.
    ~RecordingNetwork() override { session_->flush(); }

    Line nodeLine(const char* slot, NodeHandle node, const InterfaceID* task = nullptr) const;

    InterfacePtr<INetwork> real_;
    Remap<INetwork, RecordingNetwork> network_{this};

  public:
    static constexpr auto handedOutAs = &RecordingNetwork::network_;
};

} // namespace Quorvane::Recorder
