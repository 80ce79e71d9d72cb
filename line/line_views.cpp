#include <quorvane/line/line_store.h>
#include <quorvane/line/line_views.h>
#include <quorvane/station/upgrade_report.h>

#include <iomanip>
#include <map>
#include <sstream>

namespace Quorvane::Line {

namespace {

using Json = nlohmann::json;

Json textOrNull(Statement& row, int column) { return row.isNull(column) ? Json() : Json(row.text(column)); }

bool passed(const std::string& result) { return result == "Succeeded" || result == "Recovered"; }

// Bounds of the window as bound values: an open end is a time before or after any record's.
std::string since(const Window& window) { return window.since.value_or("0000-01-01T00:00:00.000Z"); }
std::string until(const Window& window) { return window.until.value_or("9999-12-31T23:59:59.999Z"); }

double ratio(std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::string percent(const Json& value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value.get<double>() * 100.0 << "%";
    return text.str();
}

std::string cell(const Json& value) {
    if (value.is_null()) {
        return "-";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump();
}

// Aligned columns; the last column is not padded.
std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        widths[i] = header[i].size();
        for (const auto& row : rows) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::ostringstream text;
    const auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            text << cells[i];
            if (i + 1 < cells.size()) {
                text << std::string(widths[i] - cells[i].size() + 2, ' ');
            }
        }
        text << "\n";
    };
    line(header);
    for (const auto& row : rows) {
        line(row);
    }
    return text.str();
}

} // namespace

std::optional<YieldGrouping> yieldGroupingOf(const std::string& text) {
    static const std::map<std::string, YieldGrouping> names = {{"station", YieldGrouping::Station},
                                                               {"hour", YieldGrouping::Hour},
                                                               {"code", YieldGrouping::Code},
                                                               {"firmware", YieldGrouping::Firmware}};
    const auto found = names.find(text);
    return found == names.end() ? std::nullopt : std::optional(found->second);
}

Json historyView(Database& database, const std::string& serial) {
    const Settled settled{database};
    Json attempts = Json::array();
    Statement& rows = query(database,
                            "SELECT station, run, started, firmware_before, firmware_after, result, failure_code,"
                            " failure_stage, seconds, sequence FROM records WHERE device = $1"
                            " ORDER BY started, station, sequence",
                            serial);
    while (rows.step()) {
        attempts.push_back(
            {{"station", rows.text(0)},
             {"run", rows.text(1)},
             {"started", rows.text(2)},
             {"firmwareBefore", textOrNull(rows, 3)},
             {"firmwareAfter", textOrNull(rows, 4)},
             {"result", rows.text(5)},
             {"failure", rows.isNull(6) ? Json() : Json{{"code", rows.text(6)}, {"stage", textOrNull(rows, 7)}}},
             {"seconds", rows.isNull(8) ? Json() : Json(rows.real(8))}});
    }
    return {{"serial", serial}, {"attempts", attempts}};
}

Json yieldView(Database& database, YieldGrouping grouping, const Window& window) {
    const Settled settled{database};
    struct Unit {
        std::string group;
        bool firstPassed = false;
        bool lastPassed = false;
        std::size_t attempts = 0;
        bool counted = false;
    };
    std::map<std::string, Unit> units;
    // The window's attempts, unit by unit in time order (by the index of start times), each with
    // whether its unit was attempted on the line before the window (by the index of serial
    // numbers): a unit counts when its first attempt on the line lies in the window, and then all
    // its attempts up to the window's end do. Attempts begun in the same millisecond go in the
    // history's order (by station), so that the two views agree on a unit's first attempt.
    Statement& rows =
        query(database,
              "SELECT device, started, station, result, failure_code, firmware_before,"
              " CASE WHEN EXISTS (SELECT 1 FROM records earlier WHERE earlier.device = records.device"
              " AND earlier.started < $1) THEN 1 ELSE 0 END"
              " FROM records WHERE started >= $1 AND started < $2 ORDER BY device, started, station, sequence",
              since(window), until(window));
    while (rows.step()) {
        const std::string device = rows.text(0);
        const std::string result = rows.text(3);
        auto [unit, first] = units.try_emplace(device);
        if (first) {
            const std::string started = rows.text(1);
            unit->second.counted = rows.integer(6) == 0;
            unit->second.firstPassed = passed(result);
            switch (grouping) {
            case YieldGrouping::None:
                break;
            case YieldGrouping::Station:
                unit->second.group = rows.text(2);
                break;
            case YieldGrouping::Hour:
                unit->second.group = started.substr(0, 13);
                break;
            case YieldGrouping::Code:
                unit->second.group = rows.isNull(4) ? "none" : rows.text(4);
                break;
            case YieldGrouping::Firmware:
                unit->second.group = rows.isNull(5) ? "unknown" : rows.text(5);
                break;
            }
        }
        unit->second.lastPassed = passed(result);
        ++unit->second.attempts;
    }
    struct Tally {
        std::size_t units = 0, firstPassed = 0, finalPassed = 0, attempts = 0;
    };
    std::map<std::string, Tally> groups;
    Tally all;
    for (const auto& [device, unit] : units) {
        if (!unit.counted) {
            continue;
        }
        for (Tally* tally : {&all, &groups[unit.group]}) {
            ++tally->units;
            tally->firstPassed += unit.firstPassed ? 1 : 0;
            tally->finalPassed += unit.lastPassed ? 1 : 0;
            tally->attempts += unit.attempts;
        }
    }
    const auto figures = [](const Tally& tally) {
        return Json{{"units", tally.units},
                    {"firstPassYield", ratio(tally.firstPassed, tally.units)},
                    {"finalYield", ratio(tally.finalPassed, tally.units)},
                    {"attemptsPerUnit", ratio(tally.attempts, tally.units)}};
    };
    Json view = figures(all);
    view["since"] = window.since ? Json(*window.since) : Json();
    view["until"] = window.until ? Json(*window.until) : Json();
    if (grouping != YieldGrouping::None) {
        static const char* Names[] = {"", "station", "hour", "code", "firmware"};
        view["by"] = Names[static_cast<int>(grouping)];
        Json list = Json::array();
        for (const auto& [name, tally] : groups) {
            Json entry = figures(tally);
            entry["group"] = name;
            list.push_back(entry);
        }
        view["groups"] = list;
    }
    return view;
}

Json paretoView(Database& database, const Window& window) {
    const Settled settled{database};
    Statement& rows = query(database,
                            "SELECT failure_code, COUNT(*) FROM records WHERE result = $1 AND started >= $2"
                            " AND started < $3 GROUP BY failure_code ORDER BY COUNT(*) DESC, failure_code",
                            std::string("Failed"), since(window), until(window));
    std::vector<std::pair<std::string, std::int64_t>> codes;
    std::int64_t total = 0;
    while (rows.step()) {
        codes.emplace_back(rows.isNull(0) ? "unknown" : rows.text(0), rows.integer(1));
        total += rows.integer(1);
    }
    Json list = Json::array();
    for (const auto& [code, count] : codes) {
        list.push_back({{"code", code},
                        {"count", count},
                        {"share", ratio(static_cast<std::size_t>(count), static_cast<std::size_t>(total))}});
    }
    return {{"failures", total}, {"codes", list}};
}

Json stationsView(Database& database) {
    const Settled settled{database};
    Statement& rows = database.statement(
        "SELECT s.name, s.last_upload, s.last_heartbeat, COUNT(r.digest), MAX(r.time) FROM stations s"
        " LEFT JOIN records r ON r.station = s.name GROUP BY s.name, s.last_upload, s.last_heartbeat ORDER BY s.name");
    const std::string runningSince = Station::isoTime(std::chrono::system_clock::now() - RunningWithin);
    Json list = Json::array();
    while (rows.step()) {
        list.push_back({{"station", rows.text(0)},
                        {"lastRecord", textOrNull(rows, 4)},
                        {"records", rows.integer(3)},
                        {"lastUpload", textOrNull(rows, 1)},
                        {"lastHeartbeat", textOrNull(rows, 2)},
                        {"running", !rows.isNull(2) && rows.text(2) >= runningSince}});
    }
    return {{"stations", list}};
}

std::string historyText(const Json& view) {
    std::vector<std::vector<std::string>> rows;
    for (const Json& attempt : view["attempts"]) {
        const Json& failure = attempt["failure"];
        rows.push_back({cell(attempt["started"]), cell(attempt["station"]), cell(attempt["run"]).substr(0, 8),
                        cell(attempt["firmwareBefore"]), cell(attempt["firmwareAfter"]), cell(attempt["result"]),
                        failure.is_null() ? "-" : cell(failure["code"]) + " (" + cell(failure["stage"]) + ")",
                        attempt["seconds"].is_null() ? "-" : [&] {
                            std::ostringstream text;
                            text << std::fixed << std::setprecision(1) << attempt["seconds"].get<double>();
                            return text.str();
                        }()});
    }
    if (rows.empty()) {
        return "No attempt on the line for " + view["serial"].get<std::string>() + "\n";
    }
    return table({"started", "station", "run", "before", "after", "result", "failure", "seconds"}, rows);
}

std::string yieldText(const Json& view) {
    const auto row = [](const std::string& name, const Json& figures) {
        std::ostringstream attempts;
        attempts << std::fixed << std::setprecision(2) << figures["attemptsPerUnit"].get<double>();
        return std::vector<std::string>{name, std::to_string(figures["units"].get<std::size_t>()),
                                        percent(figures["firstPassYield"]), percent(figures["finalYield"]),
                                        attempts.str()};
    };
    std::vector<std::vector<std::string>> rows;
    if (view.contains("groups")) {
        for (const Json& group : view["groups"]) {
            rows.push_back(row(group["group"].get<std::string>(), group));
        }
    }
    rows.push_back(row("line", view));
    return table(
        {view.contains("by") ? view["by"].get<std::string>() : "", "units", "first pass", "final", "attempts/unit"},
        rows);
}

std::string paretoText(const Json& view) {
    std::vector<std::vector<std::string>> rows;
    for (const Json& code : view["codes"]) {
        rows.push_back({code["code"].get<std::string>(), std::to_string(code["count"].get<std::int64_t>()),
                        percent(code["share"])});
    }
    if (rows.empty()) {
        return "No failed attempt on the line\n";
    }
    return table({"failure code", "count", "share"}, rows);
}

std::string stationsText(const Json& view) {
    std::vector<std::vector<std::string>> rows;
    for (const Json& station : view["stations"]) {
        rows.push_back({station["station"].get<std::string>(), station["running"].get<bool>() ? "running" : "stopped",
                        cell(station["lastRecord"]), std::to_string(station["records"].get<std::int64_t>()),
                        cell(station["lastUpload"])});
    }
    return table({"station", "state", "last record", "records", "last upload"}, rows);
}

} // namespace Quorvane::Line
