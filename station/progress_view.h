// How the station shows the progress of several devices at once: at a terminal one line per
// device, redrawn in place; in a log one line per stage and device; for programs one JSON object
// per event and line.
#pragma once

#include <quorvane/station/device_upgrade.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace Quorvane::Station {

enum class OutputStyle { Terminal, Lines, Json };

class ProgressView {
  public:
    // `resultsOnly`: only each device's end is shown (a line each, or its event), as the station
    // mode prints it.
    ProgressView(std::ostream& out, OutputStyle style, bool resultsOnly = false);

    // [any thread] One event of one device's upgrade.
    void show(const UpgradeEvent& event);
    // Draws the terminal's lines a last time, complete.
    void finish();

    // The text of a device's line at a terminal and of its result line: exact, for tests.
    static std::string resultLine(const UpgradeEvent& event);

  private:
    struct Line {
        Stage stage = Stage::Identify;
        double progress = 0.0;
        std::string text;
    };

    void redraw(bool force);

    std::ostream& out_;
    OutputStyle style_;
    bool resultsOnly_;
    std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, Line> lines_;
    std::size_t drawnLines_ = 0;
    std::uint64_t sequence_ = 0;
    std::chrono::steady_clock::time_point lastDrawn_{};
    std::map<std::string, int> lastPercent_;
};

// Whether standard output is a terminal (where lines can be redrawn in place).
bool standardOutputIsTerminal();

} // namespace Quorvane::Station
