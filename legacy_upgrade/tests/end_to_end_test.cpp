// The built program as an operator runs it: a child process without a terminal, beside the
// built device update library and the device network stand-in, whose devices come from scenario
// files and whose report tells what the devices ended up with.
#include <quorvane/legacy_upgrade/progressbar_drawer.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <termios.h>
#endif

using namespace Quorvane;
using namespace Quorvane::Testing;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using LegacyUpgrade::ProgressbarDrawer;

namespace {

constexpr const char* Serial = "00A1B2C3D4E5F60718293A4B";
constexpr std::size_t PackedHeaderSize = 16; // the image record's and the firmware record's headers

Bytes embeddedFirmware() {
    return Bytes(UpgradeHost::packedDeviceImage().begin() + PackedHeaderSize, UpgradeHost::packedDeviceImage().end());
}

Bytes embeddedFlashImage() {
    return Bytes(UpgradeHost::legacyFlashImage().begin(), UpgradeHost::legacyFlashImage().end());
}

// A legacy device of the awaited model, fast timing.
Json kolvo(int generation, const std::string& serial = Serial) { return Testing::legacyKolvo(generation, serial); }

// What Step 3 draws for the embedded image: one bar before each 128-byte chunk, the complete bar,
// and the line end after the region.
std::string step3Bars() {
    std::string text;
    const std::size_t size = UpgradeHost::legacyFlashImage().size();
    for (std::size_t offset = 0; offset < size; offset += 128) {
        text += ProgressbarDrawer::render(static_cast<float>(offset) / static_cast<float>(size));
    }
    return text + ProgressbarDrawer::render(1.0f) + "\n";
}

std::string opening(const std::string& serial = Serial) {
    return "Quorvane legacy device firmware upgrade\n\n"
           "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n"
           "Waiting for device with serial \"" +
           serial + "\"\nDevice discovered\nStep2\n";
}

// Step 2's bars depend on when the session was polled. They are checked here (well formed, never
// going back) and replaced by "<Step 2 bars>", so that the rest of a transcript compares exactly.
struct Step2Bars {
    std::string transcript;
    std::vector<int> percentages;
};

Step2Bars cutStep2Bars(const std::string& output) {
    static const std::regex Bar(R"(\[(=*)(>?)( *)\] (-?\d+) %\r)");
    Step2Bars result;
    const auto step2 = output.find("Step2\n");
    if (step2 == std::string::npos) {
        result.transcript = output;
        return result;
    }
    const std::size_t begin = step2 + 6;
    std::size_t at = begin;
    int filled = 0;
    std::smatch match;
    while (at < output.size() && output[at] == '[' &&
           std::regex_search(output.begin() + static_cast<std::ptrdiff_t>(at), output.end(), match, Bar,
                             std::regex_constants::match_continuous)) {
        const int cells = static_cast<int>(match[1].length() + match[2].length() + match[3].length());
        EXPECT_EQ(cells, ProgressbarDrawer::Cells) << match.str();
        EXPECT_EQ(match[2].length() == 0, match[1].length() == ProgressbarDrawer::Cells) << match.str();
        EXPECT_GE(static_cast<int>(match[1].length()), filled) << "a bar went back: " << match.str();
        filled = static_cast<int>(match[1].length());
        result.percentages.push_back(std::stoi(match[4].str()));
        at += static_cast<std::size_t>(match.length());
    }
    result.transcript = output.substr(0, begin) + "<Step 2 bars>" + output.substr(at);
    return result;
}

class EndToEnd : public testing::Test {
  protected:
    // Runs the program from `programFolder` on `scenario`; the report is read afterwards.
    ChildResult run(const Json& scenario, const std::filesystem::path& programFolder = thisProgramFolder()) {
        const auto scenarioFile = folder / "scenario.json";
        std::ofstream(scenarioFile) << scenario.dump(2);
        ChildRun child;
        child.program = programFolder / programFileName("LegacyUpgrade");
        child.environment = {{"QV_SIM_SCENARIO", scenarioFile.string()},
                             {"QV_SIM_REPORT", (folder / "report.json").string()}};
        child.folder = folder.path();
        ChildResult result = runChild(child);
        EXPECT_FALSE(result.timedOut) << result.out;
        result.out = withoutPlatformAdditions(result.out);
        result.err = withoutPlatformAdditions(result.err);
        return result;
    }

    Json report() const {
        std::ifstream stream(folder / "report.json");
        EXPECT_TRUE(stream.good()) << "the stand-in wrote no report";
        return stream.good() ? Json::parse(stream) : Json();
    }

    Bytes deviceFile(const Json& device, const char* member) const {
        if (!device.contains(member) || device[member].is_null()) {
            return {};
        }
        return readFile(folder / device[member].get<std::string>());
    }

    void expectUpgraded(const Json& device) const {
        EXPECT_EQ(device["generation"], 7);
        EXPECT_EQ(device["firmwareName"], "KolvoNova");
        EXPECT_EQ(device["firmwareVersion"], "3.0.0");
        EXPECT_EQ(device["mode"], "application");
        EXPECT_EQ(device["present"], true);
        EXPECT_EQ(deviceFile(device, "firmwareFile"), embeddedFirmware());
        const Bytes flash = deviceFile(device, "flashFile");
        ASSERT_GE(flash.size(), UpgradeHost::legacyFlashImage().size());
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(embeddedFlashImage().size())),
                  embeddedFlashImage());
    }

    // Windows programs write their standard streams in text mode, where every line ends with a
    // carriage return as well; the command interpreter's "pause" then prints its own prompt, also
    // without a console. Both are the platform's, not the program's.
    static std::string withoutPlatformAdditions(std::string text) {
#if defined(_WIN32)
        std::string lines;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
                lines.push_back(text[i]);
            }
        }
        static const std::regex Prompt("Press any key to continue[ .]*\n?$");
        return std::regex_replace(lines, Prompt, "");
#else
        return text;
#endif
    }

    ScratchFolder folder;
};

// --- Complete upgrades --------------------------------------------------------------------------

class CompleteUpgrade : public EndToEnd, public testing::WithParamInterface<int> {};

TEST_P(CompleteUpgrade, BringsTheDeviceToTheNewFirmwareLine) {
    const auto result = run(Json{{"devices", {kolvo(GetParam())}}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto step2 = cutStep2Bars(result.out);
    EXPECT_EQ(step2.transcript, opening() + "<Step 2 bars>\nWaiting for device with serial \"" + Serial +
                                    "\"\nStep3\n" + step3Bars() + "\nUpgrade success\n");
    ASSERT_FALSE(step2.percentages.empty());
    EXPECT_EQ(step2.percentages.back(), 100);
    EXPECT_EQ(result.err, "");
    const Json devices = report()["devices"];
    ASSERT_EQ(devices.size(), 1u);
    expectUpgraded(devices[0]);
}

INSTANTIATE_TEST_SUITE_P(Generations, CompleteUpgrade, testing::Values(5, 6, 7),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Generation" + std::to_string(info.param);
                         });

TEST_F(EndToEnd, FirstListedOfTwoMatchingDevicesIsUpgraded) {
    const auto result = run(Json{{"devices", {kolvo(5), kolvo(6, "SECOND-0002")}}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const Json devices = report()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    expectUpgraded(devices[0]);
    EXPECT_EQ(devices[1]["generation"], 6);
    EXPECT_EQ(devices[1]["firmwareVersion"], "1.9.3");
    EXPECT_EQ(devices[1]["restarts"], 0);
    EXPECT_TRUE(devices[1]["firmwareFile"].is_null());
    EXPECT_EQ(deviceFile(devices[1], "flashFile"), Bytes(deviceFile(devices[1], "flashFile").size(), 0xFF));
}

TEST_F(EndToEnd, DeviceThatAppearsLaterIsWaitedFor) {
    Json late = kolvo(6);
    late["timing"]["plugInDelayMs"] = 300;
    const auto result = run(Json{{"devices", {late}}});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(cutStep2Bars(result.out).transcript, testing::StartsWith(opening()));
    expectUpgraded(report()["devices"][0]);
}

// --- Failures -----------------------------------------------------------------------------------

// A device already on the new line refuses the legacy transfer before it takes any of it.
TEST_F(EndToEnd, Step2FailureEndsAsSuccessWithoutStep3) {
    Json device = kolvo(5);
    device["faults"] = {{"failAtFirmwareChunk", 0}};
    const auto result = run(Json{{"devices", {device}}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(cutStep2Bars(result.out).transcript,
              opening() + "<Step 2 bars>Can't write firmwareStep2 failed. May be device already upgraded!\n"
                          "Upgrade success\n");
    EXPECT_EQ(result.err, "");
    const Json state = report()["devices"][0];
    EXPECT_EQ(state["generation"], 5);
    EXPECT_EQ(deviceFile(state, "flashFile"), Bytes(deviceFile(state, "flashFile").size(), 0xFF));
}

struct Interruption {
    const char* name;
    Json timing;
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class InterruptedStep2 : public EndToEnd, public testing::WithParamInterface<Interruption> {};

// The device took three chunks and then refused one: it sits in its bootloader without firmware,
// which a line script must not ship as upgraded.
TEST_P(InterruptedStep2, FailsTheRun) {
    Json device = kolvo(5);
    device["faults"] = {{"nakAtFirmwareChunk", 3}};
    device["timing"] = GetParam().timing;
    const auto result = run(Json{{"devices", {device}}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(cutStep2Bars(result.out).transcript, opening() + "<Step 2 bars>\nUpgrade FAILED!\n");
    EXPECT_EQ(result.err, "LegacyUpgrade: Step2 failed after the device had accepted 384 of 126176 firmware bytes: "
                          "Can't write firmware. The device may be left in its bootloader; run the upgrade again to "
                          "resume it (error code 0x80004005)\n");
    const Json state = report()["devices"][0];
    EXPECT_EQ(state["mode"], "bootloader");
    EXPECT_EQ(state["generation"], 5);
    EXPECT_EQ(deviceFile(state, "flashFile"), Bytes(deviceFile(state, "flashFile").size(), 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Timings, InterruptedStep2,
                         testing::Values(Interruption{"Instant", Json{{"model", "instant"}, {"rebootDelayMs", 20}}},
                                         Interruption{"FullSpeed", Json{{"model", "usbFullSpeed"}}}),
                         [](const testing::TestParamInfo<Interruption>& info) { return info.param.name; });

// Without a serial number the device could never be found again after it restarts; with two such
// devices another would be taken for it. Nothing is done to either.
TEST_F(EndToEnd, DevicesWithoutSerialNumberEndTheRun) {
    Json device = kolvo(6, "NO-SERIAL");
    device["identityTasks"] = {"SerialNumberTaskId", "HardwareInfoTaskId", "SoftwareInfoTaskId"};
    Json other = device;
    other["serialNumber"] = "NO-SERIAL-EITHER";
    const auto result = run(Json{{"devices", {device, other}}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(result.out, "Quorvane legacy device firmware upgrade\n\n"
                          "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n"
                          "Upgrade FAILED!\n");
    EXPECT_EQ(result.err, "LegacyUpgrade: The device \"Kolvo\" \"v2.0.0\" (protocol generation 5) at node 1 "
                          "reports no serial number, so it cannot be found again after it restarts\n");
    const Json devices = report()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    for (const Json& state : devices) {
        EXPECT_EQ(state["restarts"], 0);
    }
}

// The device network library is there but cannot open a network: here the stand-in refuses a
// scenario it cannot read.
TEST_F(EndToEnd, NetworkThatCannotOpenFailsTheRun) {
    const auto result = run(Json{{"devices", {kolvo(5)}}, {"unknownMember", 1}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(result.out, "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    static const std::regex Reason(
        R"(LegacyUpgrade: Scenario file .*scenario\.json: .*unknownMember.* \(error code 0x[0-9A-F]{8}\)\n)");
    EXPECT_TRUE(std::regex_match(result.err, Reason)) << result.err;
}

struct Refusal {
    const char* name;
    Json faults;
    std::string step3; // what Step 3 prints before the run fails
};

class RefusedRegion : public EndToEnd, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRegion, FailsTheRunAfterTheDevicesReason) {
    Json device = kolvo(6);
    device["faults"] = GetParam().faults;
    const auto result = run(Json{{"devices", {device}}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(cutStep2Bars(result.out).transcript, opening() + "<Step 2 bars>\nWaiting for device with serial \"" +
                                                       Serial + "\"\nStep3\n" + GetParam().step3 + "Upgrade FAILED!\n");
    EXPECT_EQ(result.err, "LegacyUpgrade: The device refused to write a region of the flash image\n");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedRegion,
    testing::Values(Refusal{"Erase", Json{{"refuseEraseAt", 0}}, "Failed to write region: 1[FlashEraseFailed]\n"},
                    Refusal{"Write", Json{{"refuseWriteAt", 2}},
                            ProgressbarDrawer::render(0.0f) + ProgressbarDrawer::render(128.0f / 8192.0f) +
                                ProgressbarDrawer::render(256.0f / 8192.0f) +
                                "Failed to write region: 2[FlashWriteFailed]\n"},
                    Refusal{"UnknownStatus", Json{{"refuseWriteAt", 0}, {"writeStatus", 7}},
                            ProgressbarDrawer::render(0.0f) + "Failed to write region: 7[Unknown error]\n"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(EndToEnd, DeviceUnpluggedDuringStep3FailsAtOnce) {
    Json device = kolvo(7);
    device["faults"] = {{"unplugAtWriteChunk", 10}};
    const auto result = run(Json{{"devices", {device}}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    std::string bars;
    for (int chunk = 0; chunk <= 10; ++chunk) {
        bars += ProgressbarDrawer::render(static_cast<float>(chunk * 128) / 8192.0f);
    }
    EXPECT_EQ(cutStep2Bars(result.out).transcript, opening() + "<Step 2 bars>\nWaiting for device with serial \"" +
                                                       Serial + "\"\nStep3\n" + bars + "Upgrade FAILED!\n");
    // The network let go of the task's receiver: the writer learnt at once, not at its time limit.
    EXPECT_EQ(result.err, "LegacyUpgrade: The connection to the device's write-memory task was lost\n");
}

TEST_F(EndToEnd, NetworkErrorBeforeStep2FailsTheRun) {
    const auto result =
        run(Json{{"devices", {kolvo(5)}},
                 {"failOperations", {{{"operation", "getNodes"}, {"code", "0x80004005"}, {"message", "bus reset"}}}}});
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(result.out, "Quorvane legacy device firmware upgrade\n\n"
                          "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n"
                          "Upgrade FAILED!\n");
    EXPECT_EQ(result.err, "LegacyUpgrade: bus reset (error code 0x80004005)\n");
    // Nothing was done to the device.
    EXPECT_EQ(report()["devices"][0]["restarts"], 0);
}

class MissingLibrary : public EndToEnd, public testing::WithParamInterface<const char*> {};

// The program and one of its two libraries, alone in a folder.
TEST_P(MissingLibrary, FailsTheRun) {
    const std::string present =
        std::string(GetParam()) == "QuorvaneDeviceUpdate" ? "QuorvaneDeviceNetwork" : "QuorvaneDeviceUpdate";
    const auto alone = folder / "alone";
    std::filesystem::create_directories(alone);
    for (const auto& file : {programFileName("LegacyUpgrade"), libraryFileName(present)}) {
        std::filesystem::copy_file(thisProgramFolder() / file, alone / file);
    }
    const auto result = run(Json{{"devices", {kolvo(5)}}}, alone);
    EXPECT_EQ(result.exitStatus, statusOfMinusOne());
    EXPECT_EQ(result.out, "Quorvane legacy device firmware upgrade\n\nUpgrade FAILED!\n");
    // The file the loader looked for, and its reason, follow the library's name.
    const std::string said = std::string("LegacyUpgrade: Cannot load the library ") + GetParam() + " (";
    EXPECT_THAT(result.err, testing::StartsWith(said));
    EXPECT_THAT(result.err.substr(std::min(said.size(), result.err.size())), testing::HasSubstr(GetParam()));
    EXPECT_THAT(result.err, testing::EndsWith(")\n"));
}

INSTANTIATE_TEST_SUITE_P(Libraries, MissingLibrary, testing::Values("QuorvaneDeviceNetwork", "QuorvaneDeviceUpdate"));

// --- The command line ---------------------------------------------------------------------------

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* out; // standard output starts with it
    const char* err; // standard error starts with it
};

void PrintTo(const CommandLine& line, std::ostream* out) { *out << line.name; }

class CommandLines : public EndToEnd, public testing::WithParamInterface<CommandLine> {};

// The program alone in a folder, without its libraries: what answers here loads none, opens no
// network and waits for no key.
TEST_P(CommandLines, AnswerWithoutTouchingADevice) {
    const auto alone = folder / "alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(thisProgramFolder() / programFileName("LegacyUpgrade"),
                               alone / programFileName("LegacyUpgrade"));
    ChildRun child;
    child.program = alone / programFileName("LegacyUpgrade");
    child.arguments = GetParam().arguments;
    child.environment = {{"QV_SIM_REPORT", (folder / "report.json").string()}};
    child.folder = folder.path();
    child.timeout = std::chrono::seconds(30);
    ChildResult result = runChild(child);
    ASSERT_FALSE(result.timedOut) << result.out;
    result.out = withoutPlatformAdditions(result.out);
    result.err = withoutPlatformAdditions(result.err);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.out << result.err;
    EXPECT_THAT(result.out, testing::StartsWith(GetParam().out));
    EXPECT_THAT(result.err, testing::StartsWith(GetParam().err));
    if (GetParam().exitStatus == 0) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, testing::EndsWith("Usage: LegacyUpgrade [--help | --version]\n"));
    }
    EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("Quorvane legacy device firmware upgrade")));
    EXPECT_FALSE(std::filesystem::exists(folder / "report.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLines,
    testing::Values(CommandLine{"Help",
                                {"--help"},
                                0,
                                "Usage: LegacyUpgrade [--help | --version]\n\nWaits for a device \"Kolvo\" "
                                "\"v2.0.0\"",
                                ""},
                    CommandLine{"ShortHelp", {"-h"}, 0, "Usage: LegacyUpgrade [--help | --version]\n", ""},
                    CommandLine{"Version", {"--version"}, 0, "LegacyUpgrade 1.0\n", ""},
                    CommandLine{"UnknownOption",
                                {"--all"},
                                2,
                                "",
                                "LegacyUpgrade: unexpected argument \"--all\"; it runs without arguments\n"},
                    CommandLine{"Word", {"upgrade"}, 2, "", "LegacyUpgrade: unexpected argument \"upgrade\""},
                    CommandLine{"EmptyArgument", {""}, 2, "", "LegacyUpgrade: unexpected argument \"\""},
                    CommandLine{"HelpAndMore", {"--help", "now"}, 2, "", "LegacyUpgrade: unexpected argument \"now\""}),
    [](const testing::TestParamInfo<CommandLine>& info) { return info.param.name; });

TEST_F(EndToEnd, HelpNamesTheExitStatusesAndWhereTheLibrariesSit) {
    ChildRun child;
    child.program = thisProgramFolder() / programFileName("LegacyUpgrade");
    child.arguments = {"--help"};
    child.folder = folder.path();
    const ChildResult result = runChild(child);
    EXPECT_EQ(result.exitStatus, 0);
    for (const char* said : {"QuorvaneDeviceNetwork", "QuorvaneDeviceUpdate", "must sit beside the program",
                             "Exit status: 0", "-1 (255 in a POSIX shell)", "2 a wrong argument"}) {
        EXPECT_THAT(result.out, testing::HasSubstr(said));
    }
}

#if !defined(_WIN32)

// An operator's run: the program's standard streams are a terminal.
class Terminal : public EndToEnd {
  protected:
    void start(const Json& scenario) {
        const auto scenarioFile = folder / "scenario.json";
        std::ofstream(scenarioFile) << scenario.dump();
        program.emplace(thisProgramFolder() / programFileName("LegacyUpgrade"), std::vector<std::string>{},
                        std::vector<std::pair<std::string, std::string>>{{"QV_SIM_SCENARIO", scenarioFile.string()}});
    }

    std::optional<TerminalChild> program;
};

TEST_F(Terminal, BarsRedrawInPlaceAndAKeyEndsTheRun) {
    start(Json{{"devices", {kolvo(5)}}});
    const std::string& shown = program->shown();
    // A key typed while the upgrade runs does not answer the final prompt.
    ASSERT_TRUE(program->readUntil("Step2\r\n", std::chrono::minutes(1))) << shown;
    ASSERT_TRUE(program->type("k"));
    const std::string prompt = "Upgrade success\r\nPress any key to continue . . . ";
    ASSERT_TRUE(program->readUntil(prompt, std::chrono::minutes(1))) << shown;

    // The terminal ends lines with a carriage return and a line feed; a bar ends with a carriage
    // return alone, so each drawing overwrites the one before on the same line.
    std::string expectedStep3 = "Step3\r\n" + step3Bars() + "\r\n";
    expectedStep3.replace(expectedStep3.find(ProgressbarDrawer::render(1.0f) + "\n"),
                          ProgressbarDrawer::render(1.0f).size() + 1, ProgressbarDrawer::render(1.0f) + "\r\n");
    EXPECT_NE(shown.find(expectedStep3), std::string::npos) << shown;
    const auto step2 = shown.find("Step2\r\n") + 7;
    const auto step2End = shown.find("\r\nWaiting for device with serial", step2);
    ASSERT_NE(step2End, std::string::npos);
    const std::string step2Bars = shown.substr(step2, step2End - step2);
    EXPECT_EQ(step2Bars.find('\n'), std::string::npos) << "Step 2's bars span several lines";
    EXPECT_NE(step2Bars.rfind(ProgressbarDrawer::render(1.0f)), std::string::npos);

    // The program waits for the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(program->running()) << "the program did not wait for a key";
    ASSERT_TRUE(program->type("x"));
    const std::size_t afterPrompt = shown.find(prompt) + prompt.size();
    program->readUntil("\r\n", std::chrono::seconds(30), afterPrompt); // the line end after the key
    EXPECT_EQ(program->exitStatus(std::chrono::seconds(30)), 0) << shown;
    EXPECT_EQ(shown.substr(afterPrompt), "\r\n");
}

struct PromptEnding {
    const char* name;
    bool runFails;
    // Ends the key wait: a key typed at the terminal, or a signal sent to the program.
    std::function<void(TerminalChild& program)> end;
};

void PrintTo(const PromptEnding& ending, std::ostream* out) { *out << ending.name; }

class TerminalAtThePrompt : public Terminal, public testing::WithParamInterface<PromptEnding> {};

// Whatever ends the key wait, the terminal is put back as it was and the run's outcome stands.
TEST_P(TerminalAtThePrompt, RestoresTheTerminalAndKeepsTheOutcome) {
    Json scenario{{"devices", {kolvo(5)}}};
    if (GetParam().runFails) {
        scenario["failOperations"] = {{{"operation", "getNodes"}, {"code", "0x80004005"}, {"message", "bus reset"}}};
    }
    start(scenario);
    const std::string& shown = program->shown();
    const termios& before = program->initialSettings();
    const std::string prompt = "Press any key to continue . . . ";
    ASSERT_TRUE(program->readUntil(prompt, std::chrono::minutes(1))) << shown;
    EXPECT_NE(shown.find(GetParam().runFails ? "\r\nUpgrade FAILED!\r\n" : "\r\nUpgrade success\r\n"),
              std::string::npos)
        << shown;
    // The prompt takes single keys without echo: what has to be put back.
    termios waiting{};
    ASSERT_EQ(tcgetattr(program->terminal(), &waiting), 0);
    EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO), 0u);

    GetParam().end(*program);
    const std::size_t afterPrompt = shown.find(prompt) + prompt.size();
    program->readUntil("\r\n", std::chrono::seconds(30), afterPrompt);
    EXPECT_EQ(program->exitStatus(std::chrono::seconds(30)), GetParam().runFails ? 255 : 0) << shown;
    termios after{};
    ASSERT_EQ(tcgetattr(program->terminal(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TerminalAtThePrompt,
    testing::Values(
        PromptEnding{"Key", false, [](TerminalChild& program) { ASSERT_TRUE(program.type("x")); }},
        PromptEnding{"CtrlC", false, [](TerminalChild& program) { ASSERT_TRUE(program.type("\x03")); }},
        PromptEnding{"CtrlCAfterAFailedRun", true, [](TerminalChild& program) { ASSERT_TRUE(program.type("\x03")); }},
        PromptEnding{"Terminate", false,
                     [](TerminalChild& program) { kill(static_cast<pid_t>(program.processId()), SIGTERM); }},
        PromptEnding{"HangUp", false,
                     [](TerminalChild& program) { kill(static_cast<pid_t>(program.processId()), SIGHUP); }}),
    [](const testing::TestParamInfo<PromptEnding>& info) { return info.param.name; });

#endif

} // namespace
