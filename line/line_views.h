// What the line's database tells, the same for the CLI (`quorvane line history|yield|pareto|
// stations`) and the service's JSON API: each view as one JSON document.
//
// history: every attempt on a serial number, oldest first. yield: units (serial numbers) whose
// first attempt on the line lies in the window, first-pass yield by that first attempt, final
// yield by their last attempt (up to the window's end), attempts per unit; grouped by the first
// attempt's station, hour, failure code or firmware before. pareto: failed attempts in the window
// by failure code, with their share. stations: each enrolled station's last record, records held,
// last upload and whether it is running (a heartbeat within RunningWithin).
#pragma once

#include <quorvane/line/database.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace Quorvane::Line {

// A station that sent a heartbeat this recently counts as running.
inline constexpr std::chrono::seconds RunningWithin{15};

struct Window {
    std::optional<std::string> since; // ISO 8601 times, as the records write them; from since on
    std::optional<std::string> until; // before until
};

enum class YieldGrouping { None, Station, Hour, Code, Firmware };

// "station", "hour", "code", "firmware"; nothing for any other text.
std::optional<YieldGrouping> yieldGroupingOf(const std::string& text);

nlohmann::json historyView(Database& database, const std::string& serial);
nlohmann::json yieldView(Database& database, YieldGrouping grouping, const Window& window);
nlohmann::json paretoView(Database& database, const Window& window);
nlohmann::json stationsView(Database& database);

// The views as the CLI prints them without --json: aligned columns, one row per line.
std::string historyText(const nlohmann::json& view);
std::string yieldText(const nlohmann::json& view);
std::string paretoText(const nlohmann::json& view);
std::string stationsText(const nlohmann::json& view);

} // namespace Quorvane::Line
