#include <quorvane/platform/terminal.h>
#include <quorvane/station/json_line.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/station/upgrade_report.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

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
std::string progressLine(const std::string& device, Stage stage, int percent) {
    const auto filled = static_cast<std::size_t>(percent * BarCells / 100);
    std::ostringstream line;
    line << printable(device) << "  " << std::left << std::setw(11) << stageName(stage) << " ["
         << std::string(filled, '=') << std::string(static_cast<std::size_t>(BarCells) - filled, ' ') << "] " << percent
         << " %";
    return line.str();
}

// The length of the valid UTF-8 sequence `text` starts with (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byteAt = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byteAt(0);
    std::size_t length = 0;
    // The range of the second byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (text.size() < length || byteAt(1) < low || byteAt(1) > high) {
        return 0;
    }
    for (std::size_t at = 2; at < length; ++at) {
        if (byteAt(at) < 0x80 || byteAt(at) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendEscaped(std::string& shown, std::string_view bytes) {
    constexpr std::string_view Digits = "0123456789abcdef";
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        shown.append("\\x").append(1, Digits[value >> 4]).append(1, Digits[value & 0x0F]);
    }
}

} // namespace

namespace {

// The code point that starts at `at` of valid UTF-8 and the bytes it takes.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) {
        return {lead, 1};
    }
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    return {point, length};
}

std::size_t cellsOf(char32_t point) {
    if ((point >= 0x0300 && point <= 0x036F) || (point >= 0x200B && point <= 0x200F) ||
        (point >= 0xFE00 && point <= 0xFE0F)) {
        return 0; // combining marks, zero-width spaces, variation selectors
    }
    const bool wide = (point >= 0x1100 && point <= 0x115F) || (point >= 0x2E80 && point <= 0xA4CF) ||
                      (point >= 0xAC00 && point <= 0xD7A3) || (point >= 0xF900 && point <= 0xFAFF) ||
                      (point >= 0xFE30 && point <= 0xFE4F) || (point >= 0xFF00 && point <= 0xFF60) ||
                      (point >= 0xFFE0 && point <= 0xFFE6) || (point >= 0x1F300 && point <= 0x1F64F) ||
                      (point >= 0x1F900 && point <= 0x1F9FF) || (point >= 0x20000 && point <= 0x3FFFD);
    return wide ? 2 : 1;
}

} // namespace

std::size_t displayWidth(std::string_view text) {
    std::size_t cells = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = decodeAt(text, at);
        cells += cellsOf(point);
        at += length;
    }
    return cells;
}

std::string tableColumn(std::string_view text, std::size_t width) {
    std::string shown(text);
    std::size_t cells = displayWidth(text);
    if (width > 0 && cells + 1 > width) {
        // Room for the mark and the blank after it.
        const std::size_t room = width >= 2 ? width - 2 : 0;
        shown.clear();
        cells = 0;
        for (std::size_t at = 0; at < text.size();) {
            const auto [point, length] = decodeAt(text, at);
            if (cells + cellsOf(point) > room) {
                break;
            }
            cells += cellsOf(point);
            shown.append(text.substr(at, length));
            at += length;
        }
        shown += "\xE2\x80\xA6"; // …
        ++cells;
    }
    shown.append(width > cells ? width - cells : 0, ' ');
    return shown;
}

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F) {
                appendEscaped(shown, text.substr(at, 1));
            } else {
                shown.push_back(text[at]);
            }
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text.substr(at));
        if (length == 0) {
            // A stray byte: in a terminal that reads 8-bit controls 0x80..0x9F is one (0x9B: CSI).
            appendEscaped(shown, text.substr(at, 1));
            ++at;
            continue;
        }
        // U+0080..U+009F, the C1 controls, which some terminals obey in UTF-8 too.
        const bool control = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (control) {
            appendEscaped(shown, text.substr(at, length));
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}

ProgressView::ProgressView(std::ostream& out, OutputStyle style, bool resultsOnly, std::size_t rows)
    : out_(out), style_(style), resultsOnly_(resultsOnly), rows_(rows) {}

std::string ProgressView::resultLine(const UpgradeEvent& event, const std::string& note) {
    const Outcome outcome = event.result.value_or(Outcome::Failed);
    std::string line = printable(event.device) + ": " + outcomeName(outcome);
    if (outcome == Outcome::Failed) {
        line += ": " + printable(event.reason);
    }
    if (!note.empty()) {
        line += " (" + printable(note) + ")";
    }
    return line;
}

// One event: its kind, when it was told and its place in the count over all events, then its own
// members.
void ProgressView::emit(const char* kind, nlohmann::json members, bool print) {
    print = print && style_ == OutputStyle::Json;
    if (!print && !listener_) {
        return;
    }
    members["event"] = kind;
    members["time"] = isoTime(std::chrono::system_clock::now());
    members["sequence"] = ++sequence_;
    if (print) {
        out_ << jsonLine(members) << '\n' << std::flush;
    }
    if (listener_) {
        listener_(members);
    }
}

void ProgressView::listen(EventListener listener) {
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void ProgressView::served(std::string_view url) {
    const std::lock_guard lock(mutex_);
    emit("serve", {{"url", std::string(url)}}, true);
}

void ProgressView::started(std::string_view command, std::optional<std::size_t> devices, nlohmann::json release) {
    const std::lock_guard lock(mutex_);
    nlohmann::json fields{{"command", std::string(command)},
                          {"devices", devices ? nlohmann::json(*devices) : nlohmann::json()},
                          {"tool", toolVersion()}};
    if (!release.is_null()) {
        fields["release"] = std::move(release);
    }
    emit("start", fields, true);
}

void ProgressView::summary(const std::vector<UpgradeResult>& results) {
    const auto count = [&results](Outcome outcome) {
        return std::count_if(results.begin(), results.end(),
                             [outcome](const UpgradeResult& result) { return result.outcome == outcome; });
    };
    const std::lock_guard lock(mutex_);
    emit("summary",
         {{"devices", results.size()},
          {"succeeded", count(Outcome::Succeeded)},
          {"recovered", count(Outcome::Recovered)},
          {"alreadyCurrent", count(Outcome::AlreadyCurrent)},
          {"failed", count(Outcome::Failed)}},
         true);
}

void ProgressView::networkFailure(std::string_view reason) {
    const std::lock_guard lock(mutex_);
    emit("network-error", {{"reason", std::string(reason)}}, true);
}

void ProgressView::networkRestored() {
    const std::lock_guard lock(mutex_);
    emit("network-restored", nlohmann::json::object(), true);
}

void ProgressView::lineFailure(std::string_view reason) {
    const std::lock_guard lock(mutex_);
    emit("line-error", {{"reason", std::string(reason)}}, true);
}

void ProgressView::annotate(const std::string& device, nlohmann::json members, std::string text) {
    const std::lock_guard lock(mutex_);
    notes_[device] = {std::move(members), std::move(text)};
}

void ProgressView::lineRestored() {
    const std::lock_guard lock(mutex_);
    emit("line-restored", nlohmann::json::object(), true);
}

void ProgressView::reportFailure(std::string_view reason) {
    const std::lock_guard lock(mutex_);
    emit("report-error", {{"reason", std::string(reason)}}, true);
}

void ProgressView::notForStation(const AttachedDevice& device, std::string_view reason) {
    const std::lock_guard lock(mutex_);
    emit("not-for-station",
         {{"device", device.key()},
          {"node", device.node},
          {"generation", generationJson(device.generation)},
          {"mode", modeName(device.mode)},
          {"identity", device.identityRead ? identityJson(device.identity) : nlohmann::json()},
          {"reason", std::string(reason)}},
         true);
}

void ProgressView::show(const UpgradeEvent& event) {
    const std::lock_guard lock(mutex_);
    const bool done = event.stage == Stage::Done;
    // Progress is told in whole percent: a change of a percent, or of the stage, is a change.
    const int percent = percentOf(event.progress);
    const auto known = running_.find(event.device);
    const bool isNew = known == running_.end();
    const bool newStage = isNew || known->second.stage != event.stage;
    const bool changed = newStage || known->second.percent != percent;
    nlohmann::json added;
    std::string note;
    if (done) {
        if (!isNew) {
            running_.erase(known);
        }
        if (const auto noted = notes_.find(event.device); noted != notes_.end()) {
            added = std::move(noted->second.first);
            note = std::move(noted->second.second);
            notes_.erase(noted);
        }
    } else {
        running_[event.device] = Line{event.stage, percent};
    }

    if (done || changed) {
        nlohmann::json members{{"device", event.device},
                               {"stage", stageName(event.stage)},
                               {"progress", percent},
                               // While the device restarts, no node is its.
                               {"node", event.node != 0 ? nlohmann::json(event.node) : nlohmann::json()},
                               {"generation", generationJson(event.generation)}};
        if (event.before) {
            members["before"] = identityJson(*event.before);
        }
        if (done) {
            members["result"] = outcomeName(event.result.value_or(Outcome::Failed));
            if (!event.failureCode.empty()) {
                members["code"] = event.failureCode;
                members["reason"] = event.reason;
            }
            if (event.before) {
                members["after"] = event.after ? identityJson(*event.after) : nlohmann::json();
            }
            if (event.seconds) {
                members["seconds"] = *event.seconds;
            }
            if (added.is_object()) {
                members.update(added);
            }
        }
        // The station mode prints only the results; the listener hears every event.
        emit(done ? "result" : "progress", std::move(members), done || !resultsOnly_);
    }
    if (resultsOnly_ && !done) {
        return;
    }

    switch (style_) {
    case OutputStyle::Json:
        return;
    case OutputStyle::Lines: {
        if (done) {
            out_ << resultLine(event, note) << '\n' << std::flush;
        } else if (newStage) {
            out_ << printable(event.device) << ": " << stageName(event.stage) << '\n' << std::flush;
        }
        return;
    }
    case OutputStyle::Terminal: {
        if (done) {
            // The result goes above the block, once, for good; the device leaves the block.
            order_.erase(std::remove(order_.begin(), order_.end(), event.device), order_.end());
            finished_.push_back(resultLine(event, note));
        } else if (isNew) {
            order_.push_back(event.device);
        }
        redraw(newStage);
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
    if (!force && finished_.empty() && now - lastDrawn_ < RedrawInterval) {
        return;
    }
    lastDrawn_ = now;
    // The block: the running devices in the order they started, as many as fit above the cursor's
    // line (a block as high as the terminal would scroll its first line out of reach); when not
    // all fit, the last line counts the others.
    const std::size_t room = rows_ == 0 ? order_.size() : rows_ - 1;
    const std::size_t listed = order_.size() <= room ? order_.size() : (room == 0 ? 0 : room - 1);
    std::vector<std::string> block;
    for (std::size_t i = 0; i < listed; ++i) {
        const Line& line = running_[order_[i]];
        block.push_back(progressLine(order_[i], line.stage, line.percent));
    }
    if (listed < order_.size() && room > 0) {
        block.push_back("... and " + std::to_string(order_.size() - listed) + " more running");
    }

    std::string frame;
    if (drawnLines_ > 0) {
        // Back to the block's first line; the new results take its place, the block follows them,
        // every line cleared before it is written.
        frame.append("\x1b[").append(std::to_string(drawnLines_)).append("A");
    }
    for (const auto& line : finished_) {
        frame.append("\r\x1b[2K").append(line).append("\n");
    }
    for (const auto& line : block) {
        frame.append("\r\x1b[2K").append(line).append("\n");
    }
    if (finished_.size() + block.size() < drawnLines_) {
        frame.append("\x1b[J"); // what is left of the old block
    }
    finished_.clear();
    drawnLines_ = block.size();
    if (!frame.empty()) {
        out_ << frame << std::flush;
    }
}

std::size_t terminalRows() { return Platform::terminalRows(); }

bool standardOutputIsTerminal() { return Platform::standardOutputIsTerminal(); }

} // namespace Quorvane::Station
