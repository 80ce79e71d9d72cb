// What the station shows of its upgrades: at a terminal (read through a model of a screen of a
// given height), in a log and as --json events; and the events of an upgrade of a simulated
// device as --json tells them.
#include <quorvane/device_update/library.h>
#include <quorvane/station/attached_devices.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/station/upgrade_report.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <regex>
#include <sstream>
#include <tuple>

using namespace Quorvane::Station;
using Json = nlohmann::json;

namespace {

UpgradeEvent toldOf(const std::string& device, Stage stage, double progress) {
    UpgradeEvent event;
    event.device = device;
    event.stage = stage;
    event.progress = progress;
    event.node = 1;
    return event;
}

UpgradeEvent endOf(const std::string& device, Outcome outcome, const std::string& reason = {}) {
    UpgradeEvent event = toldOf(device, Stage::Done, 1.0);
    event.result = outcome;
    if (outcome == Outcome::Failed) {
        event.reason = reason;
        event.failureCode = FailureCodes::FlashWriteFailed;
    }
    return event;
}

std::vector<Json> eventsIn(const std::string& output) {
    std::vector<Json> events;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        events.push_back(Json::parse(line));
    }
    return events;
}

// --- Device texts ----------------------------------------------------------------------------

struct PrintableCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const PrintableCase& printableCase, std::ostream* out) { *out << printableCase.name; }

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, EscapesControlsAndStrayBytesAndKeepsTheRest) {
    EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    testing::Values(PrintableCase{"PlainSerial", "4B4C-0001 /x\\y", "4B4C-0001 /x\\y"},
                    PrintableCase{"ScreenErase", "SN\x1b[2J", "SN\\x1b[2J"},
                    PrintableCase{"TitleAndBell", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
                    PrintableCase{"NulDelLineEndTab", std::string("a\0b\x7f\n\r\t", 7), "a\\x00b\\x7f\\x0a\\x0d\\x09"},
                    PrintableCase{"MultibyteCharacters", "Ger\xc3\xa4t \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                                  "Ger\xc3\xa4t \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
                    PrintableCase{"FirstAfterTheC1Controls", "\xc2\xa0", "\xc2\xa0"},
                    PrintableCase{"C1ControlInUtf8",
                                  "a\xc2\x9b"
                                  "31m",
                                  "a\\xc2\\x9b31m"},
                    PrintableCase{"RawC1Control",
                                  "\x9b"
                                  "31m",
                                  "\\x9b31m"},
                    PrintableCase{"OverlongEscape", "\xc0\x9b", "\\xc0\\x9b"},
                    PrintableCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    PrintableCase{"CutShort", "ok\xe2\x9c", "ok\\xe2\\x9c"},
                    PrintableCase{"OldCodePage", "Ger\xe4t", "Ger\\xe4t"}),
    [](const testing::TestParamInfo<PrintableCase>& info) { return std::string(info.param.name); });

// A table's column is as wide as the terminal shows it, whatever the bytes: a long, escaped or
// multibyte text never runs into the next column, and what is cut is marked.
struct ColumnCase {
    const char* name;
    std::string text;
    std::size_t width;
    std::string shown;
};

void PrintTo(const ColumnCase& column, std::ostream* out) { *out << column.name; }

class TableColumns : public testing::TestWithParam<ColumnCase> {};

TEST_P(TableColumns, TakeTheirWidthInCellsAndMarkWhatIsCut) {
    const std::string shown = tableColumn(GetParam().text, GetParam().width);
    EXPECT_EQ(shown, GetParam().shown);
    EXPECT_EQ(displayWidth(shown), GetParam().width);
    EXPECT_EQ(shown.back(), ' ') << "no blank before the next column";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TableColumns,
    testing::Values(ColumnCase{"Short", "00000001", 10, "00000001  "},
                    ColumnCase{"OneBlankLeft", "123456789", 10, "123456789 "},
                    ColumnCase{"AsWideAsTheColumn", "1234567890", 10, "12345678\xE2\x80\xA6 "},
                    ColumnCase{"Escaped", printable("SN\x1b[2J\x1b[2J"), 10, "SN\\x1b[2\xE2\x80\xA6 "},
                    ColumnCase{"Multibyte", "Ger\xc3\xa4t-\xc3\xa4\xc3\xa4", 10, "Ger\xc3\xa4t-\xc3\xa4\xc3\xa4  "},
                    ColumnCase{"WideCharacters", "\xe6\xa9\x9f\xe5\x99\xa8\xe7\x95\xaa\xe5\x8f\xb7", 8,
                               "\xe6\xa9\x9f\xe5\x99\xa8\xe7\x95\xaa\xe2\x80\xA6 "},
                    ColumnCase{"WideCutBeforeAHalf", "a\xe6\xa9\x9f\xe5\x99\xa8\xe7\x95\xaa", 7,
                               "a\xe6\xa9\x9f\xe5\x99\xa8\xe2\x80\xA6 "}),
    [](const testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.name); });

class TextStyles : public testing::TestWithParam<OutputStyle> {};

// A device's key and a failure's reason reach the terminal or the log as text: only the view's own
// sequences move the cursor or clear lines, and a reason stays on its device's line.
TEST_P(TextStyles, DeviceTextsReachTheOutputOnlyAsPrintableText) {
    std::ostringstream out;
    ProgressView view(out, GetParam(), false, 0);
    const std::string key = "SN\x1b[2J\x9b"
                            "1m";
    view.show(toldOf(key, Stage::Identify, 0.0));
    view.show(toldOf(key, Stage::Firmware, 0.5));
    view.show(endOf(key, Outcome::Failed, "refused\x1b]0;owned\x07\nnext"));
    view.finish();

    const std::string text = std::regex_replace(out.str(), std::regex("\x1b\\[(2K|[0-9]+A|J)"), "");
    for (const char byte : text) {
        EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n')
            << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << " in " << testing::PrintToString(text);
    }
    EXPECT_THAT(text, testing::HasSubstr("SN\\x1b[2J\\x9b1m: Failed: refused\\x1b]0;owned\\x07\\x0anext\n"));
}

TEST_P(TextStyles, TellNothingOfTheRunsStartAndSummary) {
    std::ostringstream out;
    ProgressView view(out, GetParam(), false, 0);
    view.started("upgrade", 2);
    view.summary({UpgradeResult{}, UpgradeResult{}});
    EXPECT_EQ(out.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Styles, TextStyles, testing::Values(OutputStyle::Terminal, OutputStyle::Lines),
                         [](const testing::TestParamInfo<OutputStyle>& info) {
                             return std::string(info.param == OutputStyle::Terminal ? "Terminal" : "Lines");
                         });

// --- At a terminal ---------------------------------------------------------------------------

// A terminal of `rows` lines as the view's output moves it: its lines, those that scrolled off
// its top, and the cursor. It knows the sequences the view writes; anything else fails the test.
class Screen {
  public:
    explicit Screen(std::size_t rows) : lines_(rows) {}

    void write(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            const char byte = bytes[at];
            if (byte == '\x1b') {
                const std::size_t command = bytes.find_first_not_of("0123456789", at + 2);
                if (bytes.compare(at + 1, 1, "[") != 0 || command == std::string::npos) {
                    ADD_FAILURE() << "unknown sequence at " << testing::PrintToString(bytes.substr(at, 8));
                    continue;
                }
                apply(bytes[command], bytes.substr(at + 2, command - at - 2));
                at = command;
            } else if (byte == '\r') {
                column_ = 0;
            } else if (byte == '\n') {
                newLine();
            } else {
                std::string& line = lines_[row_];
                line.resize(std::max(line.size(), column_ + 1), ' ');
                line[column_++] = byte;
            }
        }
    }

    // Everything the operator can read, scrolled off or on the screen, without empty lines.
    std::vector<std::string> everything() const {
        std::vector<std::string> all = scrolledOff_;
        std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(all),
                     [](const std::string& line) { return !line.empty(); });
        return all;
    }

  private:
    void apply(char command, const std::string& number) {
        switch (command) {
        case 'A': {
            const std::size_t up = number.empty() ? 1 : std::stoul(number);
            // Above the screen's top there is no line to go to: whatever is redrawn from there on
            // lands on the wrong lines.
            EXPECT_LE(up, row_) << "the cursor goes up beyond the screen's top";
            row_ -= std::min(up, row_);
            break;
        }
        case 'K':
            EXPECT_EQ(number, "2");
            lines_[row_].clear();
            break;
        case 'J':
            EXPECT_EQ(number, "");
            lines_[row_].resize(std::min(lines_[row_].size(), column_));
            for (std::size_t below = row_ + 1; below < lines_.size(); ++below) {
                lines_[below].clear();
            }
            break;
        default:
            ADD_FAILURE() << "unknown sequence ESC [ " << number << command;
            break;
        }
    }

    // The terminal's line end takes the cursor to the start of the next line (ONLCR).
    void newLine() {
        column_ = 0;
        if (row_ + 1 < lines_.size()) {
            ++row_;
            return;
        }
        scrolledOff_.push_back(lines_.front());
        lines_.erase(lines_.begin());
        lines_.emplace_back();
    }

    std::vector<std::string> lines_;
    std::vector<std::string> scrolledOff_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

// What one call of the view wrote: the lines it went back up over, then the lines it wrote (each
// cleared first), perhaps then clearing what is below them.
struct Frame {
    std::size_t up = 0;
    std::vector<std::string> lines;
};

Frame frameOf(const std::string& written) {
    const std::string clear = "\r\x1b[2K";
    Frame frame;
    std::size_t at = 0;
    if (written.rfind("\x1b[", 0) == 0) {
        const std::size_t command = written.find_first_not_of("0123456789", 2);
        if (command == 2 || command == std::string::npos || written[command] != 'A') {
            ADD_FAILURE() << "not a frame: " << testing::PrintToString(written);
            return frame;
        }
        frame.up = std::stoul(written.substr(2, command - 2));
        at = command + 1;
    }
    while (written.compare(at, clear.size(), clear) == 0) {
        const std::size_t end = written.find('\n', at);
        const std::string line = written.substr(at + clear.size(), end - at - clear.size());
        if (end == std::string::npos || line.find_first_of("\r\x1b") != std::string::npos) {
            ADD_FAILURE() << "not a frame: " << testing::PrintToString(written);
            return frame;
        }
        frame.lines.push_back(line);
        at = end + 1;
    }
    if (written.compare(at, std::string::npos, "\x1b[J") == 0) {
        at = written.size(); // what is left of the block before
    }
    EXPECT_EQ(at, written.size()) << "not a frame: " << testing::PrintToString(written);
    return frame;
}

// Many devices, each through every stage with progress in the firmware and flash stages, at three
// paces, started one after the other: some finish while others start, and up to 14 run at once.
// Every fifth fails.
std::vector<UpgradeEvent> crowdOf(std::size_t devices) {
    struct Timed {
        std::size_t step;
        std::size_t device;
        UpgradeEvent event;
    };
    const std::vector<std::pair<Stage, double>> course{
        {Stage::Identify, 0.0}, {Stage::Bootloader, 0.0}, {Stage::Firmware, 0.0}, {Stage::Firmware, 0.25},
        {Stage::Firmware, 0.5}, {Stage::Firmware, 0.75},  {Stage::Firmware, 1.0}, {Stage::Reconnect, 0.0},
        {Stage::Flash, 0.0},    {Stage::Flash, 0.5},      {Stage::Flash, 1.0}};
    std::vector<Timed> timed;
    for (std::size_t device = 0; device < devices; ++device) {
        const std::string key = "SN-" + std::to_string(100 + device);
        const std::size_t pace = 1 + device % 3;
        std::size_t step = device;
        for (const auto& [stage, progress] : course) {
            timed.push_back({step, device, toldOf(key, stage, progress)});
            step += pace;
        }
        timed.push_back(
            {step, device,
             device % 5 == 4 ? endOf(key, Outcome::Failed, "the flash write failed") : endOf(key, Outcome::Succeeded)});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.step < b.step; });
    std::vector<UpgradeEvent> events;
    for (const auto& entry : timed) {
        events.push_back(entry.event);
    }
    return events;
}

struct Crowd {
    const char* name;
    std::size_t devices;
    std::size_t rows; // 0: not known
    bool crowded;     // more devices run at once than fit
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.name; }

class CrowdedTerminal : public testing::TestWithParam<Crowd> {};

// The running devices are redrawn in place in a block that never reaches the screen's last line,
// so that redrawing it never scrolls; when not all fit, its last line counts the others. Each
// result is written once, above the block, and stays: what scrolled off the screen and what is on
// it at the end are the results alone, each once, in the order the devices finished.
TEST_P(CrowdedTerminal, RedrawsInPlaceAndWritesEachResultOnce) {
    const std::size_t rows = GetParam().rows;
    const std::size_t room = rows == 0 ? std::numeric_limits<std::size_t>::max() : rows - 1;
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Terminal, false, rows);
    Screen screen(rows == 0 ? 1000 : rows);

    std::vector<std::string> running; // in the order they started
    std::vector<std::string> results;
    std::vector<std::string> unwritten; // results not yet in a frame
    std::size_t block = 0;
    std::size_t crowdedFrames = 0;
    const auto check = [&](const std::string& step) {
        const std::string written = out.str();
        out.str("");
        if (written.empty()) {
            return; // a redraw left out
        }
        SCOPED_TRACE(step);
        screen.write(written);
        const Frame frame = frameOf(written);
        EXPECT_EQ(frame.up, block) << "the cursor goes back over more or fewer lines than the block has";
        ASSERT_GE(frame.lines.size(), unwritten.size());
        const auto firstDrawn = frame.lines.begin() + static_cast<std::ptrdiff_t>(unwritten.size());
        EXPECT_EQ(std::vector<std::string>(frame.lines.begin(), firstDrawn), unwritten);
        const std::vector<std::string> drawn(firstDrawn, frame.lines.end());
        unwritten.clear();
        block = drawn.size();

        const std::size_t listed = running.size() <= room ? running.size() : room - 1;
        ASSERT_EQ(drawn.size(), listed + (listed < running.size() ? 1 : 0));
        static const std::regex progress("  [a-z]+ +\\[=* *\\] [0-9]+ %");
        for (std::size_t i = 0; i < listed; ++i) {
            EXPECT_EQ(drawn[i].substr(0, running[i].size()), running[i]);
            EXPECT_TRUE(std::regex_match(drawn[i].substr(running[i].size()), progress)) << drawn[i];
        }
        if (listed < running.size()) {
            EXPECT_EQ(drawn.back(), "... and " + std::to_string(running.size() - listed) + " more running");
            ++crowdedFrames;
        }
    };

    for (const auto& event : crowdOf(GetParam().devices)) {
        const auto known = std::find(running.begin(), running.end(), event.device);
        if (event.stage == Stage::Done) {
            running.erase(known);
            results.push_back(ProgressView::resultLine(event));
            unwritten.push_back(results.back());
        } else if (known == running.end()) {
            running.push_back(event.device);
        }
        view.show(event);
        check(event.device + " " + stageName(event.stage));
    }
    view.finish();
    check("finish");

    EXPECT_EQ(block, 0u);
    EXPECT_EQ(crowdedFrames > 0, GetParam().crowded);
    EXPECT_EQ(results.size(), GetParam().devices);
    EXPECT_EQ(screen.everything(), results);
}

INSTANTIATE_TEST_SUITE_P(Screens, CrowdedTerminal,
                         testing::Values(Crowd{"SixteenOnTenRows", 16, 10, true},
                                         Crowd{"NineFillingTenRows", 9, 10, false},
                                         Crowd{"SixteenOnTwoRows", 16, 2, true},
                                         Crowd{"SixteenOnATerminalOfUnknownHeight", 16, 0, false}),
                         [](const testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

// In station mode only the results are shown: each once, and nothing is redrawn.
TEST(StationModeTerminal, WritesEachResultOnceAndNothingElse) {
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Terminal, true, 3);
    for (int device = 0; device < 5; ++device) {
        view.show(toldOf("SN-" + std::to_string(device), Stage::Firmware, 0.5));
        view.show(endOf("SN-" + std::to_string(device), Outcome::Succeeded));
    }
    view.finish();
    EXPECT_EQ(out.str(), "\r\x1b[2KSN-0: Succeeded\n\r\x1b[2KSN-1: Succeeded\n\r\x1b[2KSN-2: Succeeded\n"
                         "\r\x1b[2KSN-3: Succeeded\n\r\x1b[2KSN-4: Succeeded\n");
}

// --- --json ----------------------------------------------------------------------------------

// One event per change: the stage, or the whole percent within it. A device's next upgrade (it
// was plugged in again) starts anew.
TEST(JsonEvents, OneProgressEventPerChangeOfStageOrPercent) {
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Json, false, 0);
    const std::vector<std::tuple<std::string, Stage, double>> told{
        {"A", Stage::Identify, 0.0},   {"A", Stage::Identify, 0.0},   {"B", Stage::Identify, 0.0},
        {"A", Stage::Bootloader, 0.0}, {"A", Stage::Firmware, 0.0},   {"A", Stage::Firmware, 0.0},
        {"B", Stage::Identify, 0.0},   {"A", Stage::Firmware, 0.004}, {"A", Stage::Firmware, 0.01},
        {"A", Stage::Firmware, 0.019}, {"A", Stage::Firmware, 0.02},  {"A", Stage::Reconnect, 0.0},
        {"A", Stage::Flash, 0.0},      {"A", Stage::Flash, 1.0},      {"A", Stage::Flash, 1.0},
        {"A", Stage::Done, 1.0},       {"A", Stage::Identify, 0.0}};
    for (const auto& [device, stage, progress] : told) {
        view.show(stage == Stage::Done ? endOf(device, Outcome::Succeeded) : toldOf(device, stage, progress));
    }
    std::vector<std::string> events;
    for (const auto& event : eventsIn(out.str())) {
        events.push_back(event["device"].get<std::string>() + " " + event["stage"].get<std::string>() + " " +
                         event["progress"].dump());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"A identify 0", "B identify 0", "A bootloader 0", "A firmware 0",
                                                "A firmware 1", "A firmware 2", "A reconnect 0", "A flash 0",
                                                "A flash 100", "A done 100", "A identify 0"}));
}

// Every event names its kind and tells when it happened and its place in one count over all
// events; a device's event tells its node (none while it restarts) and protocol generation.
TEST(JsonEvents, TellTheirKindTimeAndPlaceAndTheDevicesNodeAndGeneration) {
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Json, false, 0);
    const std::string before = isoTime(std::chrono::system_clock::now());
    view.started("upgrade", 2);
    UpgradeEvent firmware = toldOf("A", Stage::Firmware, 0.5);
    firmware.node = 3;
    firmware.generation = 6;
    UpgradeEvent reconnect = toldOf("B", Stage::Reconnect, 0.0);
    reconnect.node = 0;
    UpgradeEvent failed = endOf("B", Outcome::Failed, "the flash write failed");
    failed.node = 4;
    view.show(firmware);
    view.show(reconnect);
    view.show(failed);
    std::vector<UpgradeResult> results(4);
    results[0].outcome = Outcome::Succeeded;
    results[1].outcome = Outcome::Recovered;
    results[2].outcome = Outcome::Succeeded;
    view.summary(results);
    const std::string after = isoTime(std::chrono::system_clock::now());

    const std::vector<Json> expected{
        {{"event", "start"}, {"sequence", 1}, {"command", "upgrade"}, {"devices", 2}, {"tool", toolVersion()}},
        {{"event", "progress"},
         {"sequence", 2},
         {"device", "A"},
         {"stage", "firmware"},
         {"progress", 50},
         {"node", 3},
         {"generation", 6}},
        {{"event", "progress"},
         {"sequence", 3},
         {"device", "B"},
         {"stage", "reconnect"},
         {"progress", 0},
         {"node", nullptr},
         {"generation", nullptr}},
        {{"event", "result"},
         {"sequence", 4},
         {"device", "B"},
         {"stage", "done"},
         {"progress", 100},
         {"node", 4},
         {"generation", nullptr},
         {"result", "Failed"},
         {"code", FailureCodes::FlashWriteFailed},
         {"reason", "the flash write failed"}},
        {{"event", "summary"},
         {"sequence", 5},
         {"devices", 4},
         {"succeeded", 2},
         {"recovered", 1},
         {"alreadyCurrent", 0},
         {"failed", 1}}};
    auto events = eventsIn(out.str());
    ASSERT_EQ(events.size(), expected.size()) << out.str();
    const std::regex utcMilliseconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::string time = events[i].value("time", "");
        EXPECT_TRUE(std::regex_match(time, utcMilliseconds)) << time;
        EXPECT_LE(before, time);
        EXPECT_LE(time, after);
        events[i].erase("time");
        EXPECT_EQ(events[i], expected[i]);
    }
}

// Station mode: the start (how many devices is not known) and each device's result; no progress.
TEST(JsonEvents, StationModeTellsItsStartAndTheResultsOnly) {
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Json, true, 0);
    view.started("watch", std::nullopt);
    view.show(toldOf("A", Stage::Identify, 0.0));
    view.show(toldOf("A", Stage::Firmware, 0.5));
    view.show(endOf("A", Outcome::Succeeded));
    view.summary({});
    const auto events = eventsIn(out.str());
    std::vector<std::string> told;
    for (const auto& event : events) {
        told.push_back(event["event"].get<std::string>() + " " + event["sequence"].dump());
    }
    ASSERT_EQ(told, (std::vector<std::string>{"start 1", "result 2", "summary 3"}));
    EXPECT_EQ(events[0]["command"], "watch");
    EXPECT_EQ(events[0]["devices"], nullptr);
}

// A listener (the live page) hears every event, the progress the station mode does not print
// included, in one count with what is printed; what is printed stays as it was in each style.
struct ListenedCase {
    const char* name;
    OutputStyle style;
    bool resultsOnly;
    std::vector<std::string> printed; // the --json events printed, as kind and sequence
};

class ListenedView : public testing::TestWithParam<ListenedCase> {};

TEST_P(ListenedView, HearsEveryEventInOneCountWithThePrintedOnes) {
    std::ostringstream out;
    ProgressView view(out, GetParam().style, GetParam().resultsOnly, 0);
    std::vector<Json> heard;
    view.listen([&heard](const Json& event) { heard.push_back(event); });
    view.served("http://127.0.0.1:8080/");
    view.started("watch", std::nullopt);
    UpgradeEvent first = toldOf("A", Stage::Identify, 0.0);
    first.before = DeviceIdentity{};
    first.before->serialNumber = "A";
    view.show(first);
    view.show(toldOf("A", Stage::Firmware, 0.5));
    view.show(toldOf("A", Stage::Firmware, 0.5)); // no change: told to nobody
    view.networkFailure("the bus is gone");
    view.networkRestored();
    view.reportFailure("disk full");
    UpgradeEvent end = endOf("A", Outcome::Failed, "the flash write failed");
    end.before = first.before;
    end.seconds = 2.5;
    view.show(end);
    view.summary({});

    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        kinds.push_back(heard[i]["event"].get<std::string>());
        EXPECT_EQ(heard[i]["sequence"], i + 1);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"serve", "start", "progress", "progress", "network-error",
                                               "network-restored", "report-error", "result", "summary"}));
    EXPECT_EQ(heard[0]["url"], "http://127.0.0.1:8080/");
    EXPECT_EQ(heard[2]["before"]["serialNumber"], "A");
    EXPECT_FALSE(heard[3].contains("before"));
    EXPECT_EQ(heard[7]["before"]["serialNumber"], "A");
    EXPECT_TRUE(heard[7]["after"].is_null());
    EXPECT_EQ(heard[7]["seconds"], 2.5);
    EXPECT_EQ(heard[7]["code"], FailureCodes::FlashWriteFailed);

    if (GetParam().style != OutputStyle::Json) {
        EXPECT_THAT(out.str(), testing::Not(testing::HasSubstr("{")));
        return;
    }
    std::vector<std::string> printed;
    for (const auto& event : eventsIn(out.str())) {
        printed.push_back(event["event"].get<std::string>() + " " + event["sequence"].dump());
        // Printed as heard.
        EXPECT_EQ(event, heard[event["sequence"].get<std::size_t>() - 1]);
    }
    EXPECT_EQ(printed, GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Styles, ListenedView,
                         testing::Values(ListenedCase{"StationModeJson",
                                                      OutputStyle::Json,
                                                      true,
                                                      {"serve 1", "start 2", "network-error 5", "network-restored 6",
                                                       "report-error 7", "result 8", "summary 9"}},
                                         ListenedCase{"UpgradeJson",
                                                      OutputStyle::Json,
                                                      false,
                                                      {"serve 1", "start 2", "progress 3", "progress 4",
                                                       "network-error 5", "network-restored 6", "report-error 7",
                                                       "result 8", "summary 9"}},
                                         ListenedCase{"StationModeLines", OutputStyle::Lines, true, {}},
                                         ListenedCase{"UpgradeLines", OutputStyle::Lines, false, {}}),
                         [](const testing::TestParamInfo<ListenedCase>& info) { return std::string(info.param.name); });

// --- An upgrade of a simulated device --------------------------------------------------------

class ViewedUpgrade : public Quorvane::Testing::SimulatorTest {
  protected:
    Quorvane::InterfaceContract::InterfacePtr<Quorvane::DeviceUpdate::ILibrary> deviceUpdate =
        Quorvane::InterfaceContract::createInterface<Quorvane::DeviceUpdate::ILibrary,
                                                     Quorvane::DeviceUpdate::Library>();
};

// The events of a whole upgrade: each tells the device's generation, its node (none while it
// restarts, at the end the one it ended on), and no event repeats the one before it.
TEST_F(ViewedUpgrade, JsonEventsTellGenerationAndNodeAndNeverRepeat) {
    const auto device =
        plug(Quorvane::Testing::deviceOf(Quorvane::Simulator::Generation::Zel6, Quorvane::Testing::Serial6));
    const auto attached = surveyDevices(network, deviceUpdate);
    ASSERT_EQ(attached.size(), 1u);
    std::ostringstream out;
    ProgressView view(out, OutputStyle::Json, false, 0);
    const auto result = upgradeDevice(
        network, deviceUpdate, attached[0], [&](const UpgradeEvent& event) { view.show(event); },
        UpgradeTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(5)});
    ASSERT_EQ(result.outcome, Outcome::Succeeded) << result.reason;

    const auto events = eventsIn(out.str());
    ASSERT_GE(events.size(), 6u) << out.str();
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].dump());
        EXPECT_EQ(events[i]["device"], Quorvane::Testing::Serial6);
        EXPECT_EQ(events[i]["generation"], 6);
        if (events[i]["stage"] == "reconnect") {
            EXPECT_EQ(events[i]["node"], nullptr);
        } else {
            EXPECT_TRUE(events[i]["node"].is_number_unsigned());
        }
        if (i > 0) {
            EXPECT_FALSE(events[i]["stage"] == events[i - 1]["stage"] &&
                         events[i]["progress"] == events[i - 1]["progress"])
                << "repeats " << events[i - 1].dump();
        }
    }
    EXPECT_EQ(events.front()["node"], attached[0].node);
    EXPECT_EQ(events.back()["event"], "result");
    EXPECT_EQ(events.back()["node"], device->node());
}

} // namespace
