#include <quorvane/station/json_line.h>
#include <quorvane/station/progress_view.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>
#include <sstream>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace Quorvane::Station {

namespace {

constexpr int BarCells = 30;
// Redraws closer together than this are left out; a stage change is always drawn.
constexpr std::chrono::milliseconds RedrawInterval{100};

int percentOf(double progress) {
    if (!(progress >= 0.0)) {
        return 0;
    }
    return progress >= 1.0 ? 100 : static_cast<int>(progress * 100.0);
}

// "<device>  <stage>" padded, then "[", 30 cells, "] ", the percentage and " %". Built by
// appending: g++ 12 at -O3 sees overlaps that are not there in chains of string additions.
std::string progressLine(const std::string& device, Stage stage, double progress) {
    const auto filled = static_cast<std::size_t>(percentOf(progress) * BarCells / 100);
    std::ostringstream line;
    line << device << "  " << std::left << std::setw(11) << stageName(stage) << " [" << std::string(filled, '=')
         << std::string(static_cast<std::size_t>(BarCells) - filled, ' ') << "] " << percentOf(progress) << " %";
    return line.str();
}

} // namespace

ProgressView::ProgressView(std::ostream& out, OutputStyle style, bool resultsOnly)
    : out_(out), style_(style), resultsOnly_(resultsOnly) {}

std::string ProgressView::resultLine(const UpgradeEvent& event) {
    const Outcome outcome = event.result.value_or(Outcome::Failed);
    std::string line = event.device + ": " + outcomeName(outcome);
    if (outcome == Outcome::Failed) {
        line += ": " + event.reason;
    }
    return line;
}

void ProgressView::show(const UpgradeEvent& event) {
    const std::lock_guard lock(mutex_);
    const bool done = event.stage == Stage::Done;
    if (resultsOnly_ && !done) {
        return;
    }
    switch (style_) {
    case OutputStyle::Json: {
        // Progress is told in whole percent: a change of a percent, or of the stage, is an event.
        const int percent = percentOf(event.progress);
        const auto last = lastPercent_.find(event.device);
        if (!done && event.progress != 0.0 && last != lastPercent_.end() && last->second == percent) {
            return;
        }
        lastPercent_[event.device] = percent;
        nlohmann::json line{{"device", event.device},
                            {"sequence", ++sequence_},
                            {"stage", stageName(event.stage)},
                            {"progress", percent}};
        if (done) {
            line["result"] = outcomeName(event.result.value_or(Outcome::Failed));
            if (!event.failureCode.empty()) {
                line["code"] = event.failureCode;
                line["reason"] = event.reason;
            }
        }
        out_ << jsonLine(line) << '\n' << std::flush;
        return;
    }
    case OutputStyle::Lines: {
        if (done) {
            out_ << resultLine(event) << '\n' << std::flush;
        } else if (event.progress == 0.0) {
            auto& known = lines_[event.device];
            if (known.text.empty() || known.stage != event.stage) {
                known.stage = event.stage;
                known.text = event.device;
                out_ << event.device << ": " << stageName(event.stage) << '\n' << std::flush;
            }
        }
        return;
    }
    case OutputStyle::Terminal: {
        if (!lines_.contains(event.device)) {
            order_.push_back(event.device);
        }
        auto& line = lines_[event.device];
        const bool changed = line.text.empty() || line.stage != event.stage || done;
        line.stage = event.stage;
        line.progress = event.progress;
        line.text = done ? resultLine(event) : progressLine(event.device, event.stage, event.progress);
        redraw(changed);
        return;
    }
    }
}

void ProgressView::finish() {
    const std::lock_guard lock(mutex_);
    if (style_ == OutputStyle::Terminal) {
        redraw(true);
    }
}

void ProgressView::redraw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDrawn_ < RedrawInterval) {
        return;
    }
    lastDrawn_ = now;
    std::string frame;
    if (drawnLines_ > 0) {
        // Back to the first device's line, then every line drawn anew and cleared to its end.
        frame.append("\x1b[").append(std::to_string(drawnLines_)).append("A");
    }
    for (const auto& device : order_) {
        frame.append("\r\x1b[2K").append(lines_[device].text).append("\n");
    }
    drawnLines_ = order_.size();
    out_ << frame << std::flush;
}

bool standardOutputIsTerminal() {
#if defined(_WIN32)
    if (_isatty(_fileno(stdout)) == 0) {
        return false;
    }
    // The console draws the cursor movements only when asked to.
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) != 0 &&
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

} // namespace Quorvane::Station
