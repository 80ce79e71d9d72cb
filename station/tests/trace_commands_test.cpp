// `quorvane trace summary` and `trace diff` on small hand-made traces: what the summary finds in
// a run (devices, identities, steps, the first failure, completeness) and which differences the
// comparison reports and which it leaves out.
#include <quorvane/station/station.h>
#include <quorvane/station/tests/text_files.h>
#include <quorvane/station/trace_commands.h>
#include <quorvane/testing/test_files.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

using namespace Quorvane;
using namespace Quorvane::Station;

// Named, not anonymous: the test program compiles as one unit with the other suites.
namespace TraceCommandsTests {

using Json = nlohmann::ordered_json;
using Quorvane::Station::Testing::linesOf;
using testing::HasSubstr;
using testing::Not;

// A trace written line by line: each call gets its sequence number, a time 100 µs after the last,
// and thread 0, before its own members.
class TraceText {
  public:
    explicit TraceText(int version = 2) : version_(version) {}

    TraceText& call(const Json& members) {
        Json line{{"seq", ++seq_}, {"t", seq_ * 100}, {"us", 10}, {"thread", 0}};
        line.update(members);
        lines_.push_back(line.dump());
        return *this;
    }
    TraceText& nodes(std::initializer_list<unsigned> handles) {
        return call({{"if", "INetwork"}, {"slot", "getNodes"}, {"obj", 1}, {"nodes", handles}, {"result", Ok}});
    }
    // A call on a node; `task` and `members` as the recorder writes them.
    TraceText& on(unsigned node, const char* interfaceName, const char* slot, const char* task, Json members = {},
                  unsigned object = 1) {
        Json line{{"if", interfaceName}, {"slot", slot}, {"obj", object}, {"node", node}};
        if (task != nullptr) {
            line["task"] = task;
        }
        if (!members.is_null()) {
            line.update(members);
        }
        if (!line.contains("result")) {
            line["result"] = Ok;
        }
        return call(line);
    }

    // With the end line of a closed recording (version 2 only) or without it.
    std::string text(bool closed = true) const {
        std::string text = Json{{"format", "quorvane-device-trace"},
                                {"version", version_},
                                {"tool", "QuorvaneDeviceNetworkRecorder 1.0"},
                                {"host", "bench-7"},
                                {"start", "2026-12-14T00:56:06Z"},
                                {"target", "QuorvaneDeviceNetwork.real"},
                                {"redactPayloads", false}}
                               .dump() +
                           "\n";
        for (const auto& line : lines_) {
            text += line + "\n";
        }
        if (closed && version_ >= 2) {
            text += Json{{"end", "complete"}, {"calls", lines_.size()}}.dump() + "\n";
        }
        return text;
    }

    static constexpr const char* Ok = "0x00000000";

  private:
    int version_;
    std::uint64_t seq_ = 0;
    std::vector<std::string> lines_;
};

Json packet(int type, const std::string& hex) { return Json{{"type", type}, {"hex", hex}}; }

// A generation-5 device's upgrade as the device update library and the flash write make it: its
// identity read on node 1, the bootloader entry, back as node 2 taking the firmware (two chunks,
// then the final status `firmwareStatus`), back as node 3 with the flash region erased and one
// chunk written (status `flashStatus`).
// `firmwareStatus` other than 1 ends the firmware with that final status, after both chunks were
// acknowledged, or at once on the first chunk when `refusedAtOnce`.
TraceText generation5Run(int firmwareStatus = 1, int flashStatus = 0, const std::string& serial = "4B4C0000C0FFEE01",
                         bool refusedAtOnce = false) {
    TraceText trace;
    trace.nodes({1})
        .on(1, "INetwork", "isTaskSupported", "SerialNumberTaskId", {{"supported", true}})
        .on(1, "INetwork", "startTask", "SerialNumberTaskId", {{"created", 2}})
        .on(1, "ICotask", "receivePackets", "SerialNumberTaskId",
            {{"packets", {packet(0, "08000000" + serial + "0000000000000000")}}}, 2)
        .on(1, "INetwork", "startTask", "HardwareInfoTaskId", {{"created", 3}})
        .on(1, "ICotask", "receivePackets", "HardwareInfoTaskId",
            {{"packets", {packet(0, "4B6F6C766F5F76322E302E3000")}}}, 3) // Kolvo_v2.0.0
        .on(1, "INetwork", "startTask", "SoftwareInfoTaskId", {{"created", 4}})
        .on(1, "ICotask", "receivePackets", "SoftwareInfoTaskId",
            {{"packets", {packet(0, "4B6F6C766F4170705F312E392E3300")}}}, 4) // KolvoApp_1.9.3
        .on(1, "INetwork", "isTaskSupported", "EnterBootloaderTaskId", {{"supported", true}})
        .on(1, "INetwork", "startTask", "EnterBootloaderTaskId", {{"created", 5}})
        .nodes({})
        .nodes({2})
        .on(2, "INetwork", "isTaskSupported", "FirmwareTask128Id", {{"supported", true}})
        .on(2, "INetwork", "startTask", "FirmwareTask128Id", {{"created", 6}})
        .on(2, "ICotask", "sendPacket", "FirmwareTask128Id",
            {{"packet", packet(0, std::string(256, 'A'))}, {"accepted", true}}, 6);
    const std::string finalStatus = (firmwareStatus < 16 ? "0" : "") + std::to_string(firmwareStatus);
    if (refusedAtOnce) {
        return trace.on(2, "ICotask", "receivePackets", "FirmwareTask128Id", {{"packets", {packet(2, finalStatus)}}},
                        6);
    }
    trace.on(2, "ICotask", "receivePackets", "FirmwareTask128Id", {{"packets", {packet(1, "01")}}}, 6)
        .on(2, "ICotask", "sendPacket", "FirmwareTask128Id",
            {{"packet", packet(0, std::string(256, 'B'))}, {"accepted", true}}, 6)
        .on(2, "ICotask", "receivePackets", "FirmwareTask128Id",
            {{"packets", {packet(1, "01"), packet(2, finalStatus)}}}, 6);
    if (firmwareStatus != 1) {
        return trace;
    }
    char status[16];
    std::snprintf(status, sizeof(status), "%02X000000", flashStatus);
    trace.nodes({})
        .nodes({3})
        .on(3, "INetwork", "startTaskWithReceiver", "WriteMemoryTaskId", {{"created", 7}})
        .on(3, "IDataReceiver", "receivePacket", "WriteMemoryTaskId", {{"packet", packet(0, "0000000000200000")}}, 7)
        .on(3, "IDataReceiver", "receivePacket", "WriteMemoryTaskId",
            {{"toHost", true}, {"packet", packet(0, "00000000")}}, 7)
        .on(3, "IDataReceiver", "receivePacket", "WriteMemoryTaskId",
            {{"packet", packet(1, "80000000" + std::string(256, 'C'))}}, 7)
        .on(3, "IDataReceiver", "receivePacket", "WriteMemoryTaskId", {{"toHost", true}, {"packet", packet(0, status)}},
            7)
        .on(3, "IDataReceiver", "release", "WriteMemoryTaskId", {{"toHost", true}}, 7);
    return trace;
}

struct Output {
    int status = 0;
    std::string out;
    std::string err;
};

class TraceCommandsTest : public testing::Test {
  protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto file = folder / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    Output summary(const std::string& text, bool json) {
        const auto file = write("run.trace.jsonl", text);
        return run([&](TraceCommands& commands) { return commands.summary(file, json); });
    }
    Json summaryJson(const std::string& text) {
        const Output output = summary(text, true);
        EXPECT_EQ(output.status, ExitStatus::Success) << output.err;
        return Json::parse(output.out);
    }
    Output diff(const std::string& a, const std::string& b) {
        const auto first = write("a.trace.jsonl", a);
        const auto second = write("b.trace.jsonl", b);
        return run([&](TraceCommands& commands) { return commands.diff(first, second); });
    }
    Output run(const std::function<int(TraceCommands&)>& command) {
        std::ostringstream out;
        std::ostringstream err;
        TraceCommands commands(out, err);
        Output output;
        output.status = command(commands);
        output.out = out.str();
        output.err = err.str();
        return output;
    }

    Quorvane::Testing::ScratchFolder folder;
};

// --- Summary ------------------------------------------------------------------------------------

TEST_F(TraceCommandsTest, SummaryFollowsTheDeviceThroughItsNodesAndSteps) {
    const Json summary = summaryJson(generation5Run().text());
    EXPECT_EQ(summary["complete"], true);
    EXPECT_EQ(summary["calls"], 26);
    EXPECT_TRUE(summary["failure"].is_null());
    ASSERT_EQ(summary["devices"].size(), 1u) << summary.dump(2);
    const Json& device = summary["devices"][0];
    EXPECT_EQ(device["nodes"], Json::array({1, 2, 3}));
    EXPECT_EQ(device["first"]["generation"], 5);
    EXPECT_EQ(device["first"]["mode"], "application");
    EXPECT_EQ(device["first"]["serialNumber"], "4B4C0000C0FFEE01");
    EXPECT_EQ(device["first"]["hardwareName"], "Kolvo");
    EXPECT_EQ(device["first"]["hardwareVersion"], "v2.0.0");
    EXPECT_EQ(device["first"]["firmwareName"], "KolvoApp");
    EXPECT_EQ(device["first"]["firmwareVersion"], "1.9.3");
    EXPECT_EQ(device["last"]["mode"], nullptr) << "nothing was read on node 3";

    std::vector<std::string> steps;
    for (const Json& step : device["steps"]) {
        steps.push_back(step["step"]);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"identity", "bootloader", "identity", "firmware", "flash"}));
    const Json& bootloader = device["steps"][1];
    EXPECT_EQ(bootloader["firstLine"], 11);
    EXPECT_EQ(bootloader["backAs"], 2);
    EXPECT_EQ(bootloader["backAt"], 1200); // the getNodes of line 13
    const Json& firmware = device["steps"][3];
    EXPECT_EQ(firmware["bytesSent"], 256);
    EXPECT_EQ(firmware["packetsSent"], 2);
    EXPECT_EQ(firmware["finalStatus"], 1);
    EXPECT_EQ(firmware["start"], 1400); // its startTask, line 15
    EXPECT_EQ(firmware["end"], 1810);
    const Json& flash = device["steps"][4];
    EXPECT_EQ(flash["regions"], Json::parse(R"([{"address":0,"size":8192}])"));
    EXPECT_EQ(flash["chunks"], 1);
    EXPECT_EQ(flash["bytesSent"], 128);
    EXPECT_EQ(flash["refusedStatus"], nullptr);
    EXPECT_EQ(flash["lastLine"], 27);
}

// Two devices restarted together come back in either order: each new node is the device whose
// serial number it reads, not the one that left first.
TEST_F(TraceCommandsTest, RestartedDevicesAreKnownByTheirSerialNumbers) {
    TraceText trace;
    const auto serial = [&](unsigned node, const char* value) {
        trace.on(node, "INetwork", "nodeGetStringProperty", nullptr,
                 {{"key", "sys/HardwareSerialNumber"}, {"value", value}});
    };
    trace.nodes({1, 2});
    serial(1, "AAAA");
    serial(2, "BBBB");
    trace.nodes({}).nodes({3, 4});
    serial(3, "BBBB");
    serial(4, "AAAA");
    const Json summary = summaryJson(trace.text());
    ASSERT_EQ(summary["devices"].size(), 2u);
    EXPECT_EQ(summary["devices"][0]["nodes"], Json::array({1, 4}));
    EXPECT_EQ(summary["devices"][0]["last"]["serialNumber"], "AAAA");
    EXPECT_EQ(summary["devices"][1]["nodes"], Json::array({2, 3}));
    EXPECT_EQ(summary["devices"][1]["last"]["serialNumber"], "BBBB");
}

TEST_F(TraceCommandsTest, SummaryForPeopleIsAlignedAndShort) {
    const Output output = summary(generation5Run().text(), false);
    ASSERT_EQ(output.status, ExitStatus::Success) << output.err;
    const auto lines = linesOf(output.out);
    ASSERT_GE(lines.size(), 15u) << output.out;
    EXPECT_EQ(lines[1],
              "recorded   2026-12-14T00:56:06Z on bench-7 by QuorvaneDeviceNetworkRecorder 1.0, format version 2");
    EXPECT_EQ(lines[3], "calls      26 in 0.003 s");
    EXPECT_EQ(lines[4], "complete   yes");
    EXPECT_EQ(lines[5], "failure    none");
    EXPECT_EQ(lines[7], "device 1: nodes 1, 2, 3, 21 calls");
    EXPECT_EQ(lines[8], "  first    generation 5, application, hardware Kolvo v2.0.0, firmware KolvoApp 1.9.3, "
                        "serial 4B4C0000C0FFEE01");
    EXPECT_EQ(lines[9], "  last     nothing read");
    EXPECT_EQ(lines[10], "  0.000-0.001 s  identity read       lines 3-10   node 1");
    EXPECT_EQ(lines[11], "  0.001 s        bootloader switch   line 11      node 1, back as node 2 at 0.001 s");
    EXPECT_EQ(lines[12], "  0.001 s        identity read       line 14      node 2");
    EXPECT_EQ(lines[13], "  0.001-0.002 s  firmware transfer   lines 15-19  node 2, 256 bytes in 2 packets, taken "
                         "(final status 1)");
    EXPECT_EQ(lines[14], "  0.002-0.003 s  flash write         lines 22-27  node 3, 1 region (0x00000000 +8192), 128 "
                         "bytes in 1 chunk");
    EXPECT_EQ(lines.size(), 15u);
}

struct FailureCase {
    const char* name;
    std::function<TraceText()> trace;
    std::optional<int> line; // none: no failure
    const char* text;
    int retried = 0;
};

class Failures : public TraceCommandsTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, FirstFailureIsTheOneTheRunDidNotGetPast) {
    const Json summary = summaryJson(GetParam().trace().text());
    if (!GetParam().line) {
        EXPECT_TRUE(summary["failure"].is_null()) << summary["failure"].dump();
    } else {
        ASSERT_FALSE(summary["failure"].is_null());
        EXPECT_EQ(summary["failure"]["line"], *GetParam().line);
        EXPECT_EQ(summary["failure"]["text"], GetParam().text);
    }
    EXPECT_EQ(summary["retriedCalls"], GetParam().retried);
}

TraceText withFailingPoll(bool retried) {
    TraceText trace;
    trace.call(
        {{"if", "INetwork"}, {"slot", "getNodes"}, {"obj", 1}, {"result", "0x80004005"}, {"error", "bus reset"}});
    if (retried) {
        trace.nodes({1});
    }
    return trace;
}

TraceText withFailingNodeCall() {
    TraceText trace = generation5Run();
    trace.on(3, "INetwork", "nodeGetStringProperty", nullptr,
             {{"key", "sys/HardwareName"}, {"result", "0x80070490"}, {"error", "The node left"}});
    return trace;
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Failures,
    testing::Values(FailureCase{"None", [] { return generation5Run(); }, std::nullopt, ""},
                    FailureCase{"FailedCall", [] { return withFailingPoll(false); }, 2,
                                "INetwork.getNodes failed with 0x80004005: bus reset"},
                    // The host asked again and got its answer: the run went on.
                    FailureCase{"RetriedCall", [] { return withFailingPoll(true); }, std::nullopt, "", 1},
                    FailureCase{"FailedNodeCall", withFailingNodeCall, 28,
                                "INetwork.nodeGetStringProperty on node 3 failed with 0x80070490: The node left"},
                    FailureCase{"FirmwareRefused", [] { return generation5Run(3, 0, "4B4C0000C0FFEE01", true); }, 17,
                                "the device refused the firmware (final status 3)"},
                    FailureCase{"FirmwareInterrupted", [] { return generation5Run(3); }, 19,
                                "the firmware was interrupted after the device took 2 chunks (final status 3)"},
                    FailureCase{"RegionRefused", [] { return generation5Run(1, 2); }, 26,
                                "the device answered a flash write request with status 2 (FlashWriteFailed)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct CompletenessCase {
    const char* name;
    int version;
    bool closed;
    Json complete;
    const char* line;
};

class Completeness : public TraceCommandsTest, public testing::WithParamInterface<CompletenessCase> {};

TEST_P(Completeness, ToldByTheEndLine) {
    TraceText trace(GetParam().version);
    trace.nodes({1}).nodes({1});
    EXPECT_EQ(summaryJson(trace.text(GetParam().closed))["complete"], GetParam().complete);
    const Output output = summary(trace.text(GetParam().closed), false);
    EXPECT_THAT(linesOf(output.out), testing::Contains(GetParam().line)) << output.out;
}

INSTANTIATE_TEST_SUITE_P(Traces, Completeness,
                         testing::Values(CompletenessCase{"Closed", 2, true, true, "complete   yes"},
                                         CompletenessCase{
                                             "CutOff", 2, false, false,
                                             "complete   NO: the recording ended after line 3 without its end line"},
                                         CompletenessCase{"Version1", 1, false, nullptr,
                                                          "complete   not known (a version-1 trace has no end line)"}),
                         [](const testing::TestParamInfo<CompletenessCase>& info) { return info.param.name; });

// A trace written by another tool, or edited by hand, may hold the key's bytes: no output shows them.
TEST_F(TraceCommandsTest, NeverShowsTheKeysBytes) {
    const std::string secret = "5EC2E7005EC2E7005EC2E7005EC2E7005EC2E7005EC2E7005EC2E7005EC2E700";
    const auto withKey = [&](const std::string& key) {
        TraceText trace;
        trace.nodes({1})
            .on(1, "INetwork", "startTask", "SetKeyTaskId", {{"created", 2}})
            .on(1, "ICotask", "sendPacket", "SetKeyTaskId", {{"packet", packet(0, key)}, {"accepted", true}}, 2)
            .on(1, "ICotask", "receivePackets", "SetKeyTaskId", {{"packets", {packet(1, key)}}}, 2);
        return trace.text();
    };
    std::string other = secret;
    other[40] = '0';
    const Output people = summary(withKey(secret), false);
    const Output tools = summary(withKey(secret), true);
    const Output difference = diff(withKey(secret), withKey(other));
    EXPECT_EQ(difference.status, ExitStatus::Failed);
    EXPECT_THAT(difference.out, HasSubstr("differs: packet: bytes differ from offset 20\n")) << difference.out;
    EXPECT_THAT(people.out, HasSubstr("key set")) << people.out;
    for (const Output* output : {&people, &tools, &difference}) {
        EXPECT_THAT(output->out, Not(HasSubstr("5EC2E700"))) << output->out;
        EXPECT_THAT(output->out, Not(HasSubstr("5ec2e700"))) << output->out;
    }
}

TEST_F(TraceCommandsTest, UnreadableTraceIsNamedWithStatus4) {
    const Output missing =
        run([&](TraceCommands& commands) { return commands.summary(folder / "missing.trace.jsonl", false); });
    EXPECT_EQ(missing.status, ExitStatus::TraceUnreadable);
    EXPECT_EQ(missing.out, "");
    EXPECT_THAT(missing.err, testing::MatchesRegex("quorvane: Cannot read the trace .*missing.trace.jsonl: .+\n"));
    const Output folderGiven = run([&](TraceCommands& commands) { return commands.summary(folder.path(), false); });
    EXPECT_EQ(folderGiven.status, ExitStatus::TraceUnreadable);
    const Output notATrace = summary("{\"format\":\"other\"}\n", false);
    EXPECT_EQ(notATrace.status, ExitStatus::TraceUnreadable);
    EXPECT_THAT(notATrace.err, testing::EndsWith("run.trace.jsonl: line 1: not a trace header (format is not "
                                                 "\"quorvane-device-trace\")\n"));
    const Output oneUnreadable = diff(generation5Run().text(), "{\"format\":\"quorvane-device-trace\",");
    EXPECT_EQ(oneUnreadable.status, ExitStatus::TraceUnreadable);
    EXPECT_THAT(oneUnreadable.err, HasSubstr("b.trace.jsonl: line 1: cut short"));
    EXPECT_EQ(std::count(oneUnreadable.err.begin(), oneUnreadable.err.end(), '\n'), 1);
}

// --- Diff ---------------------------------------------------------------------------------------

// What differs from run to run whatever the devices do: another library's node handles and object
// numbers, other times and threads, polls folded otherwise, more status polls.
std::string anotherRunOf(const std::string& text) {
    std::string result;
    for (const auto& line : linesOf(text)) {
        Json json = Json::parse(line);
        if (json.contains("seq")) {
            json["t"] = json["t"].get<int>() * 3 + 17;
            json["us"] = 99;
            json["thread"] = 4;
            json["obj"] = json["obj"].get<int>() + 40;
            if (json.contains("created")) {
                json["created"] = json["created"].get<int>() + 40;
            }
            if (json.contains("node")) {
                json["node"] = json["node"].get<unsigned>() * 977;
            }
            if (json.contains("nodes")) {
                for (auto& node : json["nodes"]) {
                    node = node.get<unsigned>() * 977;
                }
            }
        }
        result += json.dump() + "\n";
        if (json.value("slot", "") == "getNodes") {
            result += result.substr(result.rfind('\n', result.size() - 2) + 1); // polled once more
        }
    }
    return result;
}

TEST_F(TraceCommandsTest, DiffLeavesOutWhatDiffersFromRunToRun) {
    const std::string a = generation5Run().text();
    std::string b = anotherRunOf(a);
    // The repeated getNodes lines keep their sequence numbers: renumber all.
    std::string renumbered;
    std::uint64_t seq = 0;
    std::size_t calls = 0;
    for (const auto& line : linesOf(b)) {
        Json json = Json::parse(line);
        if (json.contains("seq")) {
            json["seq"] = ++seq;
            ++calls;
        }
        if (json.contains("end")) {
            json["calls"] = calls;
        }
        renumbered += json.dump() + "\n";
    }
    const Output output = diff(a, renumbered);
    EXPECT_EQ(output.status, ExitStatus::Success) << output.out << output.err;
    EXPECT_EQ(output.out, "alike: 1 device, 21 calls compared\n");
}

struct DiffCase {
    const char* name;
    std::function<std::string()> a;
    std::function<std::string()> b;
    std::vector<std::string> lines; // of the output, up to "A: ..."
};

class Differences : public TraceCommandsTest, public testing::WithParamInterface<DiffCase> {};

TEST_P(Differences, EveryDifferenceOfEachDeviceWithBothLines) {
    const Output output = diff(GetParam().a(), GetParam().b());
    EXPECT_EQ(output.status, ExitStatus::Failed) << output.err;
    auto lines = linesOf(output.out);
    ASSERT_GE(lines.size(), 2u) << output.out;
    EXPECT_THAT(lines.back(), testing::StartsWith("B: "));
    lines.resize(lines.size() - 2);
    EXPECT_EQ(lines, GetParam().lines) << output.out;
}

std::string twoDevices(const std::string& first, const std::string& second, bool secondIsOther = false) {
    TraceText trace;
    trace.nodes({1, 2});
    for (const auto& [node, serial] : {std::pair{1u, first}, std::pair{2u, second}}) {
        trace.on(node, "INetwork", "nodeGetStringProperty", nullptr,
                 {{"key", "sys/HardwareSerialNumber"}, {"value", serial}});
        const bool other = secondIsOther && node == 2;
        trace.on(node, "INetwork", "nodeGetStringProperty", nullptr,
                 Json{{"key", "sys/FirmwareVersion"}, {"value", other ? "1.9.4" : "1.9.3"}});
    }
    return trace.text();
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Differences,
    testing::Values(
        DiffCase{"FirmwareRefused",
                 [] { return generation5Run().text(); },
                 [] { return generation5Run(3).text(); },
                 {"device 1 (serial 4B4C0000C0FFEE01): differs after 5 calls from the host alike",
                  "  A line 19: ICotask.receivePackets, node 2, FirmwareTask128Id: 2 packets: type 1, 1 bytes; type "
                  "2, 1 bytes",
                  "  B line 19: ICotask.receivePackets, node 2, FirmwareTask128Id: 2 packets: type 1, 1 bytes; type "
                  "2, 1 bytes",
                  "  differs: packets[1]: bytes differ from offset 0: 01 / 03",
                  // and what the refusal led to: no flash write, so no replies to it either
                  "device 1 (serial 4B4C0000C0FFEE01): differs after 5 calls from the host alike",
                  "  A line 22: INetwork.startTaskWithReceiver, node 3, WriteMemoryTaskId: started",
                  "  B: no further calls",
                  "device 1 (serial 4B4C0000C0FFEE01): differs after 0 calls to the host alike",
                  "  A line 24: IDataReceiver.receivePacket (to the host), node 3, WriteMemoryTaskId: packet type 0, "
                  "4 bytes",
                  "  B: no further calls"}},
        // The device's answer differs before the host's calls do.
        DiffCase{"RegionRefused",
                 [] { return generation5Run().text(); },
                 [] { return generation5Run(1, 2).text(); },
                 {"device 1 (serial 4B4C0000C0FFEE01): differs after 1 call to the host alike",
                  "  A line 26: IDataReceiver.receivePacket (to the host), node 3, WriteMemoryTaskId: packet type 0, "
                  "4 bytes",
                  "  B line 26: IDataReceiver.receivePacket (to the host), node 3, WriteMemoryTaskId: packet type 0, "
                  "4 bytes",
                  "  differs: packet: bytes differ from offset 0: 00000000 / 02000000"}},
        // The host sent other firmware: each chunk that differs is listed, the streams in step.
        DiffCase{"EachChunkThatDiffers",
                 [] { return generation5Run().text(); },
                 [] {
                     std::string text = generation5Run().text();
                     for (const auto& [from, to] : {std::pair{std::string(256, 'A'), std::string(256, 'C')},
                                                    std::pair{std::string(256, 'B'), std::string(256, 'D')}}) {
                         text.replace(text.find(from), from.size(), to);
                     }
                     return text;
                 },
                 {"device 1 (serial 4B4C0000C0FFEE01): differs after 2 calls from the host alike",
                  "  A line 16: ICotask.sendPacket, node 2, FirmwareTask128Id: packet type 0, 128 bytes, accepted",
                  "  B line 16: ICotask.sendPacket, node 2, FirmwareTask128Id: packet type 0, 128 bytes, accepted",
                  "  differs: packet: bytes differ from offset 0: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA... / "
                  "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC...",
                  "device 1 (serial 4B4C0000C0FFEE01): differs after 3 calls from the host alike",
                  "  A line 18: ICotask.sendPacket, node 2, FirmwareTask128Id: packet type 0, 128 bytes, accepted",
                  "  B line 18: ICotask.sendPacket, node 2, FirmwareTask128Id: packet type 0, 128 bytes, accepted",
                  "  differs: packet: bytes differ from offset 0: BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB... / "
                  "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD..."}},
        // A recording cut off before the flash write's end.
        DiffCase{"CutOff",
                 [] { return generation5Run().text(); },
                 [] {
                     auto lines = linesOf(generation5Run().text(false));
                     lines.resize(lines.size() - 3);
                     std::string text;
                     for (const auto& line : lines) {
                         text += line + "\n";
                     }
                     return text;
                 },
                 {"device 1 (serial 4B4C0000C0FFEE01): differs after 8 calls from the host alike",
                  "  A line 25: IDataReceiver.receivePacket, node 3, WriteMemoryTaskId: packet type 1, 132 bytes",
                  "  B: no further calls (the trace is not complete)",
                  "device 1 (serial 4B4C0000C0FFEE01): differs after 1 call to the host alike",
                  "  A line 26: IDataReceiver.receivePacket (to the host), node 3, WriteMemoryTaskId: packet type 0, "
                  "4 bytes",
                  "  B: no further calls (the trace is not complete)"}},
        // Devices are paired by serial number, whatever order they appeared in; identity reads are
        // compared as a set.
        DiffCase{"PairedBySerialNumber",
                 [] { return twoDevices("AAAA", "BBBB", true); },
                 [] { return twoDevices("BBBB", "AAAA"); },
                 {"device 2 (serial BBBB), device 1 of B: its identity reads differ (1 alike)",
                  "  A line 6: INetwork.nodeGetStringProperty, node 2: key \"sys/FirmwareVersion\", value \"1.9.4\" "
                  "(not read in B)",
                  "  B line 4: INetwork.nodeGetStringProperty, node 1: key \"sys/FirmwareVersion\", value \"1.9.3\" "
                  "(not read in A)"}},
        // Pseudonyms of another recording: paired in order.
        DiffCase{"UnknownSerialsPairedInOrder",
                 [] { return twoDevices("AAAA", "BBBB"); },
                 [] { return twoDevices("CCCC", "BBBB"); },
                 {"device 1 (serial AAAA): its identity reads differ (1 alike)",
                  "  A line 3: INetwork.nodeGetStringProperty, node 1: key \"sys/HardwareSerialNumber\", value "
                  "\"AAAA\" (not read in B)",
                  "  B line 3: INetwork.nodeGetStringProperty, node 1: key \"sys/HardwareSerialNumber\", value "
                  "\"CCCC\" (not read in A)"}},
        DiffCase{"DeviceOnlyInB",
                 [] {
                     TraceText trace;
                     trace.nodes({1}).on(1, "INetwork", "nodeGetStringProperty", nullptr,
                                         {{"key", "sys/HardwareSerialNumber"}, {"value", "AAAA"}});
                     return trace.text();
                 },
                 [] { return twoDevices("AAAA", "BBBB"); },
                 {"device 1 (serial AAAA): its identity reads differ (1 alike)",
                  "  B line 4: INetwork.nodeGetStringProperty, node 1: key \"sys/FirmwareVersion\", value \"1.9.3\" "
                  "(not read in A)",
                  "device 2 (serial BBBB): only in B"}}),
    [](const testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

} // namespace TraceCommandsTests
