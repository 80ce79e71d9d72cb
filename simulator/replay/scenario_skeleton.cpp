#include <quorvane/device_trace/trace_analysis.h>
#include <quorvane/simulator/replay/scenario_skeleton.h>

#include <nlohmann/json.hpp>

namespace Quorvane::Simulator {

nlohmann::json scenarioSkeleton(const DeviceTrace::Trace& trace) {
    nlohmann::json list = nlohmann::json::array();
    // Each device as the host first saw it: the identity read on its first node.
    for (const DeviceTrace::TraceDevice& device : DeviceTrace::analyseTrace(trace).devices) {
        const DeviceTrace::DeviceIdentity& identity = device.first;
        nlohmann::json entry{{"generation", identity.generation.value_or(5)},
                             {"mode", identity.mode.empty() ? "application" : identity.mode}};
        const std::pair<const char*, const std::string*> texts[] = {
            {"serialNumber", &identity.serialNumber},       {"hardwareName", &identity.hardwareName},
            {"hardwareVersion", &identity.hardwareVersion}, {"firmwareName", &identity.firmwareName},
            {"firmwareVersion", &identity.firmwareVersion}, {"imageVersion", &identity.imageVersion}};
        for (const auto& [name, value] : texts) {
            if (!value->empty()) {
                entry[name] = *value;
            }
        }
        for (const auto& [key, value] : identity.properties) {
            entry["properties"][key] = value;
        }
        list.push_back(std::move(entry));
    }
    return nlohmann::json{{"devices", list}};
}

std::string scenarioSkeletonText(const DeviceTrace::Trace& trace) {
    // The replace handler matters: with the library's default one, dump throws on text that is not
    // UTF-8.
    return scenarioSkeleton(trace).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Quorvane::Simulator
