// The station's JSON outputs (list rows, progress events, report records) as lines of text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace Quorvane::Station {

// One JSON value as one line, without blanks. Texts that come from devices need not be UTF-8 (a
// name in an old code page): a byte that is not is written as U+FFFD, so that one device's name
// never costs the output of the others or a report record.
inline std::string jsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace Quorvane::Station
