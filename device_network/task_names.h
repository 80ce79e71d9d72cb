// The task identifiers by their names in task_ids.h, for texts that people read and write
// (scenario files, device traces).
#pragma once

#include <quorvane/device_network/task_ids.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Quorvane::DeviceNetwork::TaskIds {

inline constexpr std::array<std::pair<std::string_view, InterfaceID>, 11> KnownTasks{{
    {"PropertyTaskId", PropertyTaskId},
    {"SerialNumberTaskId", SerialNumberTaskId},
    {"SerialNumberFallbackTaskId", SerialNumberFallbackTaskId},
    {"HardwareInfoTaskId", HardwareInfoTaskId},
    {"SoftwareInfoTaskId", SoftwareInfoTaskId},
    {"Generation7TaskId", Generation7TaskId},
    {"EnterBootloaderTaskId", EnterBootloaderTaskId},
    {"FirmwareTask128Id", FirmwareTask128Id},
    {"FirmwareTask32Id", FirmwareTask32Id},
    {"SetKeyTaskId", SetKeyTaskId},
    {"WriteMemoryTaskId", WriteMemoryTaskId},
}};

// The identifier's 36-character text form, lowercase.
inline std::string idText(const InterfaceID& id) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    auto hex = [&](std::uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text.push_back(Digits[(value >> (4 * i)) & 0xF]);
        }
    };
    hex(id.data1, 8);
    text.push_back('-');
    hex(id.data2, 4);
    text.push_back('-');
    hex(id.data3, 4);
    text.push_back('-');
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            text.push_back('-');
        }
        hex(id.data4[i], 2);
    }
    return text;
}

// The name of a known task, the identifier's text form for any other.
inline std::string taskName(const InterfaceID& task) {
    for (const auto& [name, id] : KnownTasks) {
        if (id == task) {
            return std::string(name);
        }
    }
    return idText(task);
}

inline std::optional<InterfaceID> taskByName(std::string_view name) {
    for (const auto& [known, id] : KnownTasks) {
        if (name == known) {
            return id;
        }
    }
    return std::nullopt;
}

} // namespace Quorvane::DeviceNetwork::TaskIds
