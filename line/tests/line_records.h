// Reports written as a station writes them, for the line's tests: sealed, chained records of
// one station, some of them failures.
#pragma once

#include <quorvane/line/line_push.h>
#include <quorvane/station/upgrade_report.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace Quorvane::Line::Testing {

// Record `index` of `station`: device SERIAL-<index>, every third one failed in its flash write.
inline nlohmann::json stationRecord(const std::string& station, int index, const std::string& device = {}) {
    const bool failed = index % 3 == 2;
    return {{"time", "2027-01-04T10:00:" + std::to_string(10 + index % 50) + ".000Z"},
            {"tool", "quorvane 1.0"},
            {"host", "bench"},
            {"station", station},
            {"run", "0123456789abcdef0123456789abcdef"},
            {"device", device.empty() ? "SERIAL-" + std::to_string(index) : device},
            {"result", failed ? "Failed" : "Succeeded"},
            {"started", "2027-01-04T10:00:" + std::to_string(10 + index % 50) + ".000Z"},
            {"seconds", 1.5},
            {"before", {{"firmwareVersion", "1.0"}}},
            {"after", failed ? nlohmann::json() : nlohmann::json{{"firmwareVersion", "2.0"}}},
            {"failure", failed ? nlohmann::json{{"code", "flash-write-failed"}, {"stage", "flash"}, {"reason", "x"}}
                               : nlohmann::json()}};
}

// Appends `count` records of `station` to the report `file` and gives back all its records.
inline std::vector<nlohmann::json> writeReport(const std::filesystem::path& file, const std::string& station, int count,
                                               int first = 0) {
    {
        Station::UpgradeReport report(file);
        for (int i = first; i < first + count; ++i) {
            report.append(stationRecord(station, i));
        }
    }
    return readReportRecords(file);
}

} // namespace Quorvane::Line::Testing
