#include <quorvane/device_trace/call_kinds.h>

#include <algorithm>
#include <array>

namespace Quorvane::DeviceTrace {

const std::vector<CallTraits>& callVocabulary() {
    using K = CallKind;
    // kind, interface, slot, toHost, poll, readOnly, listsNodes, sent, answered
    static const std::vector<CallTraits> calls{
        {K::OpenNetwork, "ILibrary", "openNetwork", false, false, false, false, {}, {"created"}},
        {K::LibraryQuery, "ILibrary", "queryInterface", false, false, true, false, {}, {}},
        {K::GetChangeCount, "INetwork", "getChangeCount", false, true, true, true, {}, {"count"}},
        {K::GetNodes, "INetwork", "getNodes", false, true, true, true, {}, {"nodes"}},
        {K::GetNodeStatus, "INetwork", "getNodeStatus", false, true, true, false, {"node"}, {"status"}},
        {K::IsTaskSupported, "INetwork", "isTaskSupported", false, true, true, false, {"node", "task"}, {"supported"}},
        {K::StartTaskWithReceiver,
         "INetwork",
         "startTaskWithReceiver",
         false,
         false,
         false,
         false,
         {"node", "task"},
         {"created"}},
        {K::StartTask, "INetwork", "startTask", false, false, false, false, {"node", "task"}, {"created"}},
        {K::NodeGetStringProperty,
         "INetwork",
         "nodeGetStringProperty",
         false,
         true,
         true,
         false,
         {"node", "key"},
         {"value"}},
        {K::StartPropertyTask, "INetwork", "startPropertyTask", false, false, false, false, {"node"}, {"created"}},
        {K::NetworkQuery, "INetwork", "queryInterface", false, false, true, false, {}, {}},
        {K::ReceivePackets, "ICotask", "receivePackets", false, false, false, false, {}, {"packets"}},
        {K::SendPacket, "ICotask", "sendPacket", false, false, false, false, {"packet"}, {"accepted"}},
        {K::CotaskQuery, "ICotask", "queryInterface", false, false, true, false, {}, {}},
        {K::GetPropertyKey, "IPropertyCotask", "getPropertyKey", false, false, true, false, {"index"}, {"key"}},
        {K::GetStringProperty, "IPropertyCotask", "getStringProperty", false, false, true, false, {"key"}, {"value"}},
        {K::SetStringProperty,
         "IPropertyCotask",
         "setStringProperty",
         false,
         false,
         false,
         false,
         {"key", "value"},
         {}},
        {K::GetBinaryProperty, "IPropertyCotask", "getBinaryProperty", false, false, true, false, {"key"}, {"value"}},
        {K::SetBinaryProperty,
         "IPropertyCotask",
         "setBinaryProperty",
         false,
         false,
         false,
         false,
         {"key", "value"},
         {}},
        {K::DeleteProperty, "IPropertyCotask", "deleteProperty", false, false, false, false, {"key"}, {}},
        {K::EnableInternalProperties,
         "IPropertyCotask",
         "enableInternalProperties",
         false,
         false,
         false,
         false,
         {},
         {}},
        {K::PropertyQuery, "IPropertyCotask", "queryInterface", false, false, true, false, {}, {}},
        {K::HostPacket, "IDataReceiver", "receivePacket", false, false, false, false, {"packet"}, {}},
        {K::DevicePacket, "IDataReceiver", "receivePacket", true, false, false, false, {"packet"}, {}},
        {K::SetPeer, "IDataReceiver", "setPeer", true, false, false, false, {"peer"}, {}},
        {K::Release, "IDataReceiver", "release", true, false, false, false, {}, {}},
        {K::ReceiverQuery, "IDataReceiver", "queryInterface", false, false, true, false, {}, {}},
    };
    return calls;
}

const CallTraits* traitsOf(std::string_view interfaceName, std::string_view slot, bool toHost) noexcept {
    const auto& calls = callVocabulary();
    const auto found = std::find_if(calls.begin(), calls.end(), [&](const CallTraits& call) {
        // Either side may ask an object for another of its interfaces.
        return call.interfaceName == interfaceName && call.slot == slot &&
               (call.toHost == toHost || call.kind == CallKind::LibraryQuery || call.kind == CallKind::NetworkQuery ||
                call.kind == CallKind::CotaskQuery || call.kind == CallKind::PropertyQuery ||
                call.kind == CallKind::ReceiverQuery);
    });
    return found == calls.end() ? nullptr : &*found;
}

bool isReadingTask(std::string_view task) noexcept {
    static constexpr std::array<std::string_view, 6> reading{"SerialNumberTaskId", "SerialNumberFallbackTaskId",
                                                             "HardwareInfoTaskId", "SoftwareInfoTaskId",
                                                             "PropertyTaskId",     "Generation7TaskId"};
    return std::find(reading.begin(), reading.end(), task) != reading.end();
}

} // namespace Quorvane::DeviceTrace
