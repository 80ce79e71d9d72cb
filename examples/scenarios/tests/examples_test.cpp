// The example scenarios of examples/scenarios/ and every session the documentation shows on them.
// A session is a ```text block of README.md or docs/*.md whose first line is a command ("$ ...")
// and which runs an example scenario: each command is run through the built programs in one
// scratch folder, and what it prints must be what the block shows. Times in seconds and digests
// are the run's own; lines of several devices interleave as their threads go, so each device's
// lines are compared in their order and the rest of the output in its own.
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Quorvane::Testing;
using Json = nlohmann::json;
using testing::HasSubstr;

namespace {

const std::filesystem::path SourceRoot = QV_SOURCE_ROOT;
const std::filesystem::path Examples = SourceRoot / "examples" / "scenarios";

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        result.push_back(word);
    }
    return result;
}

// A path of the documentation's examples ("examples/...") in this source tree; anything else as it is.
std::string inSourceTree(const std::string& text) {
    return text.starts_with("examples/") ? (SourceRoot / text).string() : text;
}

// --- Every example ------------------------------------------------------------------------------

std::vector<std::string> exampleScenarios() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Examples)) {
        if (entry.path().extension() == ".json") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ExampleScenario : public testing::TestWithParam<std::string> {
  protected:
    ScratchFolder folder;
};

// Each example is a scenario the stand-in takes, with at least one device of the family on it.
TEST_P(ExampleScenario, ListsItsDevices) {
    ChildRun child;
    child.program = thisProgramFolder() / programFileName("quorvane");
    child.arguments = {"list", "--json"};
    child.environment = {{"QV_SIM_SCENARIO", (Examples / (GetParam() + ".json")).string()}};
    child.folder = folder.path();
    const ChildResult result = runChild(child);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto rows = linesOf(result.out);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        EXPECT_TRUE(Json::parse(row).contains("serialNumber")) << row;
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleScenario, testing::ValuesIn(exampleScenarios()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

// The sample report beside the examples is a whole report of line3.json, and its chain holds.
TEST(SampleReport, IsAnIntactReportOfTheLine) {
    ScratchFolder folder;
    ChildRun child;
    child.program = thisProgramFolder() / programFileName("quorvane");
    child.arguments = {"report", "verify", (Examples / "line3.report.jsonl").string()};
    child.folder = folder.path();
    const ChildResult result = runChild(child);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("3 records, chain intact"));
    std::map<std::string, std::string> results;
    for (const auto& line : linesOf(contents(Examples / "line3.report.jsonl"))) {
        const Json record = Json::parse(line);
        results[record["device"].get<std::string>()] = record["result"].get<std::string>();
    }
    EXPECT_EQ(results, (std::map<std::string, std::string>{
                           {"00000001", "Recovered"}, {"00000002", "Succeeded"}, {"node 3", "Failed"}}));
}

// --- The documentation's sessions ---------------------------------------------------------------

struct Session {
    std::string name; // file and ordinal
    std::vector<std::string> lines;
    // Marked by the line "<!-- terminal picture -->" before the block: the command runs at a
    // terminal and the block shows the terminal's screen at its end.
    bool picture = false;
};

constexpr const char* PictureMark = "<!-- terminal picture -->";

void PrintTo(const Session& session, std::ostream* out) { *out << session.name; }

std::vector<Session> documentedSessions() {
    std::vector<std::filesystem::path> files{SourceRoot / "README.md"};
    if (std::filesystem::is_directory(SourceRoot / "docs")) {
        for (const auto& entry : std::filesystem::directory_iterator(SourceRoot / "docs")) {
            if (entry.path().extension() == ".md") {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Session> sessions;
    for (const auto& file : files) {
        const auto lines = linesOf(contents(file));
        int ordinal = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != "```text" || i + 1 >= lines.size() || !lines[i + 1].starts_with("$ ")) {
                continue;
            }
            Session session{file.filename().string() + "_" + std::to_string(++ordinal), {}};
            session.picture = i > 0 && lines[i - 1] == PictureMark;
            bool usesAnExample = false;
            for (++i; i < lines.size() && lines[i] != "```"; ++i) {
                usesAnExample = usesAnExample || (lines[i].starts_with("$ ") &&
                                                  lines[i].find("examples/scenarios/") != std::string::npos);
                session.lines.push_back(lines[i]);
            }
            if (usesAnExample || session.picture) {
                sessions.push_back(std::move(session));
            }
        }
    }
    return sessions;
}

// What a terminal keeps of a line drawn over in place (progress bars end with a carriage return).
std::string asShown(const std::string& line) {
    std::string shown;
    std::istringstream pieces(line);
    for (std::string piece; std::getline(pieces, piece, '\r');) {
        if (!piece.empty()) {
            shown = piece;
        }
    }
    return shown;
}

// Output as compared: the run's own times and digests replaced, each device's lines apart.
struct Transcript {
    std::vector<std::string> lines;
    std::map<std::string, std::vector<std::string>> deviceLines;

    bool operator==(const Transcript&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Transcript& transcript) {
    for (const auto& line : transcript.lines) {
        out << "  " << line << "\n";
    }
    for (const auto& [device, lines] : transcript.deviceLines) {
        for (const auto& line : lines) {
            out << "  [" << device << "] " << line << "\n";
        }
    }
    return out;
}

Transcript transcriptOf(const std::vector<std::string>& output) {
    static const std::regex Digest("[0-9a-f]{64}");
    static const std::regex Seconds("( +)[0-9]+\\.[0-9]+$");
    static const std::regex DeviceLine("^(node [0-9]+|[^ :]+): .*");
    // The command interpreter's "pause" on Windows: its prompt ends without a line end, so the
    // error stream's line may follow on the same line.
    static const std::regex PausePrompt("Press any key to continue[ .]*");
    Transcript transcript;
    for (const auto& raw : output) {
        const std::string shown = asShown(raw);
        std::string line = std::regex_replace(shown, PausePrompt, "");
        if (line.empty() && !shown.empty()) {
            continue; // only the key prompt
        }
        line = std::regex_replace(std::regex_replace(line, Digest, "<digest>"), Seconds, "$1<seconds>");
        std::smatch match;
        if (std::regex_match(line, match, DeviceLine) && !line.starts_with("quorvane: ") &&
            !line.starts_with("LegacyUpgrade: ") && !line.starts_with("Failed to write region: ")) {
            if (transcript.deviceLines.empty()) {
                transcript.lines.push_back("<device lines>");
            }
            transcript.deviceLines[match[1].str()].push_back(line);
        } else {
            transcript.lines.push_back(line);
        }
    }
    return transcript;
}

// The programs run in a scratch folder of their own, as a reader's shell runs in one: the files a
// session names (a report) start out missing.
// A terminal's screen, as far as the programs draw on it: text, carriage return, line feed, the
// cursor up (ESC [ n A), erasing a line (ESC [ 2 K, ESC [ K) and below (ESC [ J).
class Screen {
  public:
    void draw(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end]))) {
                    ++end;
                }
                if (end == bytes.size()) {
                    return;
                }
                const std::string parameter = bytes.substr(i + 2, end - i - 2);
                control(bytes[end], parameter.empty() || !std::isdigit(static_cast<unsigned char>(parameter[0]))
                                        ? 0
                                        : std::stoi(parameter));
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                ++row_;
            } else {
                line().resize(std::max(line().size(), column_ + 1), ' ');
                line()[column_++] = c;
            }
        }
    }

    // The rows as shown, without trailing blanks and without the empty rows at the end.
    std::vector<std::string> rows() const {
        std::vector<std::string> shown;
        for (std::string row : rows_) {
            row.erase(row.find_last_not_of(' ') + 1);
            shown.push_back(row);
        }
        while (!shown.empty() && shown.back().empty()) {
            shown.pop_back();
        }
        return shown;
    }

  private:
    std::string& line() {
        rows_.resize(std::max(rows_.size(), row_ + 1));
        return rows_[row_];
    }

    void control(char command, int parameter) {
        if (command == 'A') {
            row_ -= std::min(row_, static_cast<std::size_t>(std::max(parameter, 1)));
        } else if (command == 'K') {
            if (parameter == 2) {
                line().clear();
            } else {
                line().resize(std::min(line().size(), column_));
            }
        } else if (command == 'J') {
            line().resize(std::min(line().size(), column_));
            rows_.resize(std::min(rows_.size(), row_ + 1));
        }
    }

    std::vector<std::string> rows_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

class DocumentedSession : public testing::TestWithParam<Session> {
  protected:
    // The block's one command at a terminal; a key answers LegacyUpgrade's prompt.
    void runPicture() {
#if defined(_WIN32)
        GTEST_SKIP() << "a program under Wine has no terminal of its own";
#else
        const auto& lines = GetParam().lines;
        ASSERT_TRUE(lines.size() > 1 && lines[0].starts_with("$ "));
        const auto tokens = words(lines[0].substr(2));
        std::vector<std::pair<std::string, std::string>> environment;
        std::size_t at = 0;
        for (; at < tokens.size() && tokens[at].find('=') != std::string::npos; ++at) {
            const auto equals = tokens[at].find('=');
            environment.emplace_back(tokens[at].substr(0, equals), inSourceTree(tokens[at].substr(equals + 1)));
        }
        ASSERT_LT(at, tokens.size());
        const std::string program = std::filesystem::path(tokens[at]).filename().string();
        ASSERT_TRUE(program == "quorvane" || program == "LegacyUpgrade") << lines[0];
        std::vector<std::string> arguments;
        for (++at; at < tokens.size(); ++at) {
            arguments.push_back(inSourceTree(tokens[at]));
        }
        TerminalChild child(thisProgramFolder() / programFileName(program), arguments, environment);
        if (child.readUntil("Press any key to continue . . . ", std::chrono::minutes(1))) {
            ASSERT_TRUE(child.type("x"));
        }
        child.readToEnd(std::chrono::minutes(1));
        EXPECT_TRUE(child.exitStatus(std::chrono::seconds(30)).has_value());
        Screen screen;
        screen.draw(child.shown());
        const std::vector<std::string> shown(lines.begin() + 1, lines.end());
        EXPECT_EQ(transcriptOf(screen.rows()), transcriptOf(shown)) << lines[0] << "\nthe screen:\n"
                                                                    << testing::PrintToString(screen.rows());
#endif
    }

    void SetUp() override { std::filesystem::current_path(folder.path()); }
    void TearDown() override { std::filesystem::current_path(startedIn); }

    const std::filesystem::path startedIn = std::filesystem::current_path();
    ScratchFolder folder;
};

TEST_P(DocumentedSession, PrintsWhatTheDocumentationShows) {
    if (GetParam().picture) {
        runPicture();
        return;
    }
    const auto& lines = GetParam().lines;
    std::optional<ChildResult> last;
    for (std::size_t i = 0; i < lines.size();) {
        std::string command = lines[i].substr(2);
        if (const auto comment = command.find("  #"); comment != std::string::npos) {
            command.resize(comment);
        }
        std::vector<std::string> shown;
        for (++i; i < lines.size() && !lines[i].starts_with("$ "); ++i) {
            shown.push_back(lines[i]);
        }
        auto tokens = words(command);
        ASSERT_FALSE(tokens.empty()) << command;
        if (tokens == std::vector<std::string>{"echo", "$?"}) {
            ASSERT_TRUE(last.has_value()) << "echo $? before any command";
            ASSERT_EQ(shown.size(), 1u) << command;
            const int expected = std::stoi(shown[0]);
            EXPECT_EQ(last->exitStatus, expected == 255 ? statusOfMinusOne() : expected) << command;
            last.reset();
            continue;
        }
        if (tokens.front() == "export") {
            EXPECT_TRUE(shown.empty()) << command; // the reader's own shell; the programs are found here
            continue;
        }
        if (last.has_value()) {
            EXPECT_EQ(last->exitStatus, 0) << "a command not followed by echo $? must succeed:\n" << last->err;
        }
        ChildRun child;
        std::size_t at = 0;
        for (; at < tokens.size() && tokens[at].find('=') != std::string::npos; ++at) {
            const auto equals = tokens[at].find('=');
            child.environment.emplace_back(tokens[at].substr(0, equals), inSourceTree(tokens[at].substr(equals + 1)));
        }
        ASSERT_LT(at, tokens.size()) << command;
        const std::string program = std::filesystem::path(tokens[at]).filename().string();
        ASSERT_TRUE(program == "quorvane" || program == "LegacyUpgrade") << "not a program of ours: " << command;
        child.program = thisProgramFolder() / programFileName(program);
        for (++at; at < tokens.size(); ++at) {
            child.arguments.push_back(inSourceTree(tokens[at]));
        }
        child.folder = folder.path();
        child.timeout = std::chrono::minutes(1);
        last = runChild(child);
        ASSERT_FALSE(last->timedOut) << command;
        EXPECT_EQ(transcriptOf(linesOf(last->out + last->err)), transcriptOf(shown))
            << "$ " << command << "\nprinted:\n"
            << last->out << last->err;
    }
    if (last.has_value()) {
        EXPECT_EQ(last->exitStatus, 0) << "a command not followed by echo $? must succeed:\n" << last->err;
    }
}

INSTANTIATE_TEST_SUITE_P(Documentation, DocumentedSession, testing::ValuesIn(documentedSessions()),
                         [](const testing::TestParamInfo<Session>& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

// The screen as drawn in place: bars over bars, the cursor up over a block and the block erased.
TEST(TerminalScreen, ShowsWhatWasDrawnLast) {
    Screen screen;
    screen.draw("Step2\r\n[=>  ] 25 %\r[====] 100 %\r\nbar\r\nblock 1\r\nblock 2\r\n\x1b[2A\r\x1b[2Kdone\r\n\x1b[J");
    EXPECT_EQ(screen.rows(), (std::vector<std::string>{"Step2", "[====] 100 %", "bar", "done"}));
    Screen overwritten;
    overwritten.draw("[=====>     ] 50 %\rFailed\r\n");
    EXPECT_EQ(overwritten.rows(), (std::vector<std::string>{"Failed>     ] 50 %"}));
}

// The sessions are found at all: the station's example session is among them.
TEST(DocumentedSessions, IncludeTheStationsExampleSession) {
    const auto sessions = documentedSessions();
    EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(), [](const Session& session) {
        return std::any_of(session.lines.begin(), session.lines.end(), [](const std::string& line) {
            return line.find("examples/scenarios/line3.json quorvane upgrade --all") != std::string::npos;
        });
    }));
}

} // namespace
