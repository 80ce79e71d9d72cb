// How the station shows the progress of several devices at once: at a terminal one line per
// running device, redrawn in place below the result lines of those that finished; in a log one
// line per stage and device; for programs one JSON object per event and line.
#pragma once

#include <quorvane/station/device_upgrade.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Station {

enum class OutputStyle { Terminal, Lines, Json };

// Takes each event of a run as --json prints it, whatever the output's style (the live page).
// Called with the view's lock held: it must not wait.
using EventListener = std::function<void(const nlohmann::json& event)>;

// The height of the terminal that standard output goes to, in lines; 0 when it is not known (not
// a terminal, or one that does not tell).
std::size_t terminalRows();

class ProgressView {
  public:
    // `resultsOnly`: only each device's end is shown (a line each, or its event), as the station
    // mode prints it. `rows`: the terminal's height (0: not known, no limit); the lines redrawn in
    // place never take more than rows - 1 lines, so that redrawing them never scrolls.
    ProgressView(std::ostream& out, OutputStyle style, bool resultsOnly = false, std::size_t rows = terminalRows());

    // Before the run begins: every event from now on also goes to `listener`, the progress of
    // each device included where the output shows only results. The events then count in one
    // sequence over both.
    void listen(EventListener listener);
    // [any thread] The live page is served at `url`: with --json a "serve" event.
    void served(std::string_view url);
    // [any thread] The run begins: `command` is "upgrade" or "watch", `devices` how many it
    // upgrades (none: not known beforehand). With --json its "start" event; otherwise nothing.
    // `release`: what the run installs (releaseJson), told with the start when given.
    void started(std::string_view command, std::optional<std::size_t> devices, nlohmann::json release = nullptr);
    // [any thread] One event of one device's upgrade.
    void show(const UpgradeEvent& event);
    // [any thread] An attached device this station leaves alone, untouched (another model, or
    // one it cannot read), told once while it stays attached: with --json a "not-for-station"
    // event; otherwise nothing (`list` names such devices).
    void notForStation(const AttachedDevice& device, std::string_view reason);
    // Draws the terminal's lines a last time, complete.
    void finish();
    // [any thread] The run ended with `results`: with --json its "summary" event (how many
    // devices ended in each outcome); otherwise nothing (the station prints its table).
    void summary(const std::vector<UpgradeResult>& results);
    // [any thread] The network's node list could not be read: with --json a "network-error" event
    // with the reason (the station says it on standard error in every style).
    void networkFailure(std::string_view reason);
    // [any thread] The node list can be read again after a failure: with --json a
    // "network-restored" event.
    void networkRestored();
    // [any thread] Records could not be sent to the line (--line): with --json a "line-error" event
    // with the reason; "line-restored" once they can again (the station says it on standard error).
    void lineFailure(std::string_view reason);
    // [any thread] What the end of `device`'s upgrade adds: `members` to its result event, `text`
    // to its result line (the line's word on it, --line).
    void annotate(const std::string& device, nlohmann::json members, std::string text);
    void lineRestored();
    // [any thread] A record could not be written to the report: with --json a "report-error"
    // event with the reason (the station says it on standard error at the end of the run).
    void reportFailure(std::string_view reason);

    // The text of a device's result line: exact, for tests.
    static std::string resultLine(const UpgradeEvent& event, const std::string& note = {});

  private:
    // What was last shown of a running device.
    struct Line {
        Stage stage = Stage::Identify;
        int percent = 0;
    };

    void redraw(bool force);
    // One event of `kind`: printed when `print` (with --json), and told to the listener.
    void emit(const char* kind, nlohmann::json members, bool print);

    std::ostream& out_;
    OutputStyle style_;
    bool resultsOnly_;
    std::size_t rows_;
    std::mutex mutex_;
    std::map<std::string, Line> running_;
    std::map<std::string, std::pair<nlohmann::json, std::string>> notes_; // by device, until its end
    // At a terminal: the running devices in the order they started, and the result lines not yet
    // written above the block.
    std::vector<std::string> order_;
    std::vector<std::string> finished_;
    std::size_t drawnLines_ = 0; // of the block, below which the cursor stands
    std::uint64_t sequence_ = 0;
    EventListener listener_;
    std::chrono::steady_clock::time_point lastDrawn_{};
};

// `text` from a device (its key, a reason) as it may go to a terminal: every byte of a control
// character (C0, DEL, C1 whether raw or encoded in UTF-8) and every byte that does not belong to
// valid UTF-8 is written as \xHH (two lowercase hex digits); anything else, multibyte characters
// included, stays as it is. A device's serial number holding "\x1b[2J" cannot clear the screen.
std::string printable(std::string_view text);

// How many terminal cells `text` (valid UTF-8, as printable gives it) takes: most characters one,
// East Asian wide ones and emoji two, combining marks none.
std::size_t displayWidth(std::string_view text);

// `text` (as printable gives it) as a table's column of `width` cells: padded with blanks to the
// width, and when it would leave no blank before the next column, cut at a character and ended
// with "…" (which marks what was cut) so that it does.
std::string tableColumn(std::string_view text, std::size_t width);

// Whether standard output is a terminal (where lines can be redrawn in place).
bool standardOutputIsTerminal();

} // namespace Quorvane::Station
