// The trace format: what the reader refuses, naming the line, and the pieces both ends share.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/testing/test_files.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::DeviceTrace;

namespace {

const std::string Header = R"({"format":"quorvane-device-trace","version":1,"tool":"t","host":"h","start":"s",)"
                           R"("target":"x","redactPayloads":false})"
                           "\n";

std::string call(int seq, const std::string& extra = "") {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"t":1,"us":2,"thread":0,"if":"INetwork","slot":"getChangeCount","obj":1,"count":3)" + extra + "}\n";
}

// A line of the host's, on a task.
std::string sent(int seq, const std::string& members) {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"t":1,"us":2,"thread":0,"if":"ICotask","slot":"sendPacket","obj":4)" + members + "}\n";
}

const std::string HeaderVersion2 = R"({"format":"quorvane-device-trace","version":2,"tool":"t","host":"h","start":"s",)"
                                   R"("target":"x","redactPayloads":false,"anonymised":true})"
                                   "\n";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Refusal {
    const char* name;
    std::string text;
    std::string error; // after "Trace file f: "
};

class RefusedTrace : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedTrace, NamesTheLine) {
    try {
        parseTrace(GetParam().text, "f");
        FAIL() << "accepted";
    } catch (const TraceError& error) {
        EXPECT_EQ(std::string(error.what()), "Trace file f: " + GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, RefusedTrace,
    testing::Values(
        Refusal{"Empty", "", "line 1: empty file, no trace header"},
        Refusal{"HeaderNotJson", "{\n", "line 1: not a trace header (not JSON)"},
        Refusal{"OtherFormat", "{\"format\":\"x\"}\n",
                "line 1: not a trace header (format is not \"quorvane-device-trace\")"},
        // Members of the wrong type are refused like any other fault, never escape as a JSON error.
        Refusal{"FormatNotAText", "{\"format\":1}\n",
                "line 1: not a trace header (format is not \"quorvane-device-trace\")"},
        Refusal{"TargetNotAText",
                R"({"format":"quorvane-device-trace","version":1,"tool":"t","host":"h","start":"s","target":2,)"
                R"("redactPayloads":false})"
                "\n",
                "line 1: member \"target\" has the wrong type"},
        Refusal{"ToHostNotABoolean", Header + call(1, R"(,"toHost":"yes")"),
                "line 2: member \"toHost\" has the wrong type"},
        Refusal{
            "OtherVersion",
            R"({"format":"quorvane-device-trace","version":3,"tool":"t","host":"h","start":"s","redactPayloads":false})"
            "\n",
            "line 1: trace format version 3, this build reads versions 1 to 2"},
        Refusal{"HeaderWithoutTool", "{\"format\":\"quorvane-device-trace\",\"version\":1}\n",
                "line 1: no member \"tool\""},
        Refusal{"CallNotJson", Header + call(1) + "{\"seq\":2,\n", "line 3: not JSON"},
        Refusal{"CallNotObject", Header + "[1,2]\n", "line 2: not a JSON object"},
        Refusal{"CallWithoutSlot",
                Header + R"({"seq":1,"t":1,"us":2,"thread":0,"if":"INetwork","obj":1})"
                         "\n",
                "line 2: no member \"slot\""},
        Refusal{"SeqNotANumber",
                Header + R"({"seq":"1","t":1,"us":2,"thread":0,"if":"I","slot":"s","obj":1})"
                         "\n",
                "line 2: member \"seq\" has the wrong type"},
        // Whole numbers only, in the member's range: a fraction or a number beyond it is no call's.
        Refusal{"SeqAFraction",
                Header + R"({"seq":3.9,"t":1,"us":2,"thread":0,"if":"I","slot":"s","obj":1})"
                         "\n",
                "line 2: member \"seq\" is not a whole number"},
        Refusal{"TimeWithAnExponent",
                Header + R"({"seq":1,"t":1e30,"us":2,"thread":0,"if":"I","slot":"s","obj":1})"
                         "\n",
                "line 2: member \"t\" is not a whole number"},
        Refusal{"ThreadNegative",
                Header + R"({"seq":1,"t":1,"us":2,"thread":-1,"if":"I","slot":"s","obj":1})"
                         "\n",
                "line 2: member \"thread\" is out of range (0 to 18446744073709551615)"},
        Refusal{"ObjectAFraction",
                Header + R"({"seq":1,"t":1,"us":2,"thread":0,"if":"I","slot":"s","obj":1.5})"
                         "\n",
                "line 2: member \"obj\" is not a whole number"},
        Refusal{
            "VersionAFraction",
            R"({"format":"quorvane-device-trace","version":2.5,"tool":"t","host":"h","start":"s","redactPayloads":false})"
            "\n",
            "line 1: member \"version\" is not a whole number"},
        Refusal{
            "VersionBeyondItsRange",
            R"({"format":"quorvane-device-trace","version":4294967298,"tool":"t","host":"h","start":"s","redactPayloads":false})"
            "\n",
            "line 1: member \"version\" is out of range (-2147483648 to 2147483647)"},
        Refusal{"EndCountAFraction",
                HeaderVersion2 + call(1) +
                    R"({"end":"complete","calls":1.0})"
                    "\n",
                "line 3: member \"calls\" is not a whole number"},
        Refusal{"CountAFraction", Header + call(1, R"(,"index":1e30)"),
                "line 2: member \"index\" is not a number of 0 or more"},
        Refusal{"SeqGoingBack", Header + call(1) + call(1),
                "line 3: sequence number 1 where 2 is due (a line is missing or out of place)"},
        // A gap is a line lost, not the host's doing.
        Refusal{"SeqGap", Header + call(1) + call(3),
                "line 3: sequence number 3 where 2 is due (a line is missing or out of place)"},
        Refusal{"SeqNotFromOne", Header + call(2),
                "line 2: sequence number 2 where 1 is due (a line is missing or out of place)"},
        // Each call carries what its interface and slot carry: what the host sent, and the answer when it succeeded.
        Refusal{"PacketMissing", Header + sent(1, R"(,"accepted":true)"),
                "line 2: ICotask.sendPacket without member \"packet\""},
        Refusal{"AnswerMissing", Header + sent(1, R"(,"packet":{"type":0,"hex":"00"})"),
                "line 2: ICotask.sendPacket without member \"accepted\""},
        Refusal{
            "NodeMissing",
            Header +
                R"({"seq":1,"t":1,"us":2,"thread":0,"if":"INetwork","slot":"startTask","obj":1,"task":"T","created":null})"
                "\n",
            "line 2: INetwork.startTask without member \"node\""},
        Refusal{"UnknownCall",
                Header + R"({"seq":1,"t":1,"us":2,"thread":0,"if":"INetwork","slot":"format","obj":1})"
                         "\n",
                "line 2: no call INetwork.format is known to this build"},
        Refusal{"RepeatsOfNoPoll", Header + sent(1, R"(,"packet":{"type":0,"hex":"00"},"accepted":true,"repeats":2)"),
                "line 2: a run of repeats of ICotask.sendPacket, which is no poll"},
        // Nested thousands deep, an unknown member would exhaust the stack of whatever copies it.
        Refusal{"NestedDeep", Header + call(1, R"(,"unknown":)" + nested(30000)),
                "line 2: nested deeper than 16 levels"},
        Refusal{"HeaderNestedDeep", nested(30000) + "\n", "line 1: nested deeper than 16 levels"},
        Refusal{"LineTooLong", Header + call(1, R"(,"unknown":")" + std::string(MaxLineBytes, 'a') + "\""),
                "line 2: the line is longer than 1048576 bytes"},
        Refusal{"LineTooLongWithoutEnd", Header + std::string(MaxLineBytes + 1, 'a'),
                "line 2: the line is longer than 1048576 bytes"},
        // Recorded lengths beyond any run (a clock's overflow at 2^62 microseconds).
        Refusal{
            "LengthBeyondAnyRun",
            Header +
                R"({"seq":1,"t":1,"us":4611686018427387904,"thread":0,"if":"INetwork","slot":"getChangeCount","obj":1,"count":3})"
                "\n",
            "line 2: a time beyond 8640000000000 microseconds"},
        Refusal{"RepeatsBeyondAnyRun", Header + call(1, R"(,"repeats":4611686018427387904)"),
                "line 2: member \"repeats\" is not a number of 1 to 8640000000000"},
        Refusal{"EndCountsOtherCalls",
                HeaderVersion2 + call(1) +
                    R"({"end":"complete","calls":2})"
                    "\n",
                "line 3: the end line counts 2 calls where the trace has 1"},
        Refusal{"LineAfterTheEnd",
                HeaderVersion2 + call(1) +
                    R"({"end":"complete","calls":1})"
                    "\n" +
                    call(2),
                "line 4: a line after the end line (line 3)"},
        Refusal{"EndNotComplete",
                HeaderVersion2 + R"({"end":"cut","calls":0})"
                                 "\n",
                "line 2: member \"end\" is not \"complete\""},
        Refusal{
            "AnonymisedNotABoolean",
            R"({"format":"quorvane-device-trace","version":2,"tool":"t","host":"h","start":"s","redactPayloads":false,"anonymised":1})"
            "\n",
            "line 1: member \"anonymised\" has the wrong type"},
        Refusal{"BadResult", Header + call(1, R"(,"result":"0")"),
                "line 2: member \"result\" is not a result code (0x followed by 8 digits)"},
        Refusal{"NegativeTime",
                Header + R"({"seq":1,"t":-1,"us":2,"thread":0,"if":"I","slot":"s","obj":1})"
                         "\n",
                "line 2: negative time"},
        Refusal{"NodeNotAHandle", Header + call(1, R"(,"node":-3)"),
                "line 2: member \"node\" is not a number of 0 or more"},
        Refusal{"NodesNotHandles", Header + call(1, R"(,"nodes":[1,"2"])"),
                "line 2: member \"nodes\" is not a list of node handles"},
        Refusal{"PacketWithoutType", Header + call(1, R"(,"packet":{"hex":"00"})"),
                "line 2: member \"packet\" is not a packet (an object with a type of 0 to 255)"},
        Refusal{"PacketHexOdd", Header + call(1, R"(,"packet":{"type":1,"hex":"0"})"),
                "line 2: member \"packet\".hex is not an even number of hexadecimal digits"},
        Refusal{"BatchPacketWithoutBytes", Header + call(1, R"(,"packets":[{"type":1,"hex":""},{"type":2}])"),
                "line 2: packets[1] has neither bytes (hex) nor a size"},
        Refusal{"CreatedNotAnObject", Header + call(1, R"(,"created":"x")"),
                "line 2: member \"created\" is neither an object number nor null"},
        // A recording that stopped in the middle of writing a line.
        Refusal{"CutInsideALine", Header + call(1) + R"({"seq":2,"t":1,"us")",
                "line 3: cut short (the line has no end)"},
        Refusal{"CutInsideTheHeader", Header.substr(0, 20), "line 1: cut short (the line has no end)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(Trace, ReadsHeaderAndCalls) {
    const Trace trace = parseTrace(
        Header + call(1) + call(2, R"(,"result":"0x80004005")") +
            R"({"seq":3,"t":1,"us":2,"thread":1,"if":"IDataReceiver","slot":"release","obj":4,"toHost":true})"
            "\n",
        "f");
    EXPECT_EQ(trace.header.version, 1);
    EXPECT_EQ(trace.header.target, "x");
    EXPECT_FALSE(trace.header.anonymised);
    EXPECT_FALSE(trace.complete);
    ASSERT_EQ(trace.calls.size(), 3u);
    EXPECT_EQ(trace.calls[1].line, 3u);
    EXPECT_EQ(trace.calls[1].seq, 2u);
    EXPECT_EQ(trace.calls[1].result, 0x80004005u);
    EXPECT_EQ(trace.calls[0].slot, "getChangeCount");
    EXPECT_EQ(trace.calls[0].count, 3u);
    EXPECT_TRUE(trace.calls[2].toHost);
    EXPECT_EQ(trace.calls[2].thread, 1u);
}

TEST(Trace, CutAtALineBoundaryIsRead) {
    EXPECT_EQ(parseTrace(Header, "f").calls.size(), 0u);
    EXPECT_EQ(parseTrace(Header + call(1), "f").calls.size(), 1u);
    EXPECT_FALSE(parseTrace(HeaderVersion2 + call(1), "f").complete);
}

// Version 2: the end line of a complete trace, pseudonyms, and a run of polls written in pieces.
TEST(Trace, Version2ReadsItsEndLineAndRunsInPieces) {
    const std::string run = call(1) + call(2, R"(,"repeats":40)") + call(3) + call(4, R"(,"repeats":7)");
    const Trace trace = parseTrace(HeaderVersion2 + run +
                                       R"({"end":"complete","calls":4})"
                                       "\n",
                                   "f");
    EXPECT_EQ(trace.header.version, 2);
    EXPECT_TRUE(trace.header.anonymised);
    EXPECT_TRUE(trace.complete);
    ASSERT_EQ(trace.calls.size(), 4u);
    EXPECT_EQ(trace.calls[1].repeats, 40u);
    EXPECT_EQ(trace.calls[3].repeats, 7u);
}

// Version 2 tells a closed recording from one cut off; version 1 cannot.
TEST(Trace, CompleteOnlyWithItsEndLine) {
    const Trace closed = parseTrace(HeaderVersion2 + call(1) + call(2) +
                                        R"({"end":"complete","calls":2})"
                                        "\n",
                                    "f");
    EXPECT_TRUE(closed.complete);
    EXPECT_EQ(closed.calls.size(), 2u);
    EXPECT_FALSE(parseTrace(HeaderVersion2 + call(1) + call(2), "f").complete);
    EXPECT_FALSE(parseTrace(Header + call(1), "f").complete);
}

struct Digest {
    std::string input;
    const char* sha256;
};

class Sha256 : public testing::TestWithParam<Digest> {};

TEST_P(Sha256, MatchesTheStandardVectors) {
    const std::string& input = GetParam().input;
    EXPECT_EQ(Quorvane::Digest::sha256Hex(
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())),
              GetParam().sha256);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Sha256,
                         testing::Values(Digest{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                                         Digest{"abc",
                                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                                         // 56 bytes: the length needs a second padding block.
                                         Digest{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                                         Digest{std::string(1000, 'a'),
                                                "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"}));

TEST(Trace, KeyPacketsCarryTheirLengthOnly) {
    using namespace DeviceNetwork::TaskIds;
    const Bytes key(32, 0xA5);
    EXPECT_EQ(privacyOf(SetKeyTaskId, false), Privacy::LengthOnly);
    EXPECT_EQ(Line().packet("packet", 0, key, privacyOf(SetKeyTaskId, false)).object(),
              R"({"packet":{"type":0,"size":32}})");
    EXPECT_EQ(privacyOf(FirmwareTask128Id, false), Privacy::Plain);
    EXPECT_EQ(privacyOf(FirmwareTask32Id, true), Privacy::DigestOnly);
    EXPECT_EQ(privacyOf(WriteMemoryTaskId, true), Privacy::DigestOnly);
    EXPECT_EQ(privacyOf(PropertyTaskId, true), Privacy::Plain);
    EXPECT_EQ(Line().packet("packet", 1, Bytes{0xAB, 0x01}, Privacy::Plain).object(),
              R"({"packet":{"type":1,"hex":"AB01"}})");
}

TEST(Trace, TextsThatAreNotPrintableGoAsHex) {
    Line written;
    written.printable("key", "def/serialN").printable("value", std::string("a\0\xff", 3));
    EXPECT_EQ(written.object(), R"({"key":"def/serialN","valueHex":"6100FF"})");
    const DeviceTrace::Json line = DeviceTrace::Json::parse(written.object());
    EXPECT_EQ(getText(line, "value"), std::string("a\0\xff", 3));
    EXPECT_EQ(getText(line, "key"), "def/serialN");
    EXPECT_EQ(getText(line, "other"), std::nullopt);
}

// Lines are formatted without a JSON document; whatever a text holds, the line reads back as JSON.
TEST(Trace, LinesReadBackAsJson) {
    const std::vector<DeviceNetwork::Interop::TaskPacket> none;
    const std::vector<std::uint32_t> nodes{3, 4294967295u};
    Line written;
    written.text("error", "a \"quoted\" path C:\\x\nnext\tline")
        .text("invalid", std::string("caf\xc3\xa9 \xff", 7))
        .number("signed", std::int32_t{-7})
        .number("big", std::uint64_t{18446744073709551615u})
        .boolean("flag", false)
        .null("packet")
        .packets("packets", none, Privacy::Plain)
        .numbers("nodes", nodes);
    const DeviceTrace::Json line = DeviceTrace::Json::parse(written.object());
    EXPECT_EQ(line["error"], "a \"quoted\" path C:\\x\nnext\tline");
    EXPECT_EQ(line["invalid"], "caf\xc3\xa9 \xef\xbf\xbd");
    EXPECT_EQ(line["signed"], -7);
    EXPECT_EQ(line["big"], 18446744073709551615u);
    EXPECT_EQ(line["flag"], false);
    EXPECT_TRUE(line["packet"].is_null());
    EXPECT_EQ(line["packets"], DeviceTrace::Json::array());
    EXPECT_EQ(line["nodes"], (DeviceTrace::Json{3, 4294967295u}));
}

// --- Writing ---------------------------------------------------------------------------------------

// A poll of the network's change count, as the recorder writes it.
Line changeCount(std::uint32_t count) {
    Line line;
    line.text("if", "INetwork").text("slot", "getChangeCount").number("obj", 1).number("count", count);
    return line;
}

Trace written(const std::function<void(Writer&)>& calls) {
    const Testing::ScratchFolder folder;
    const auto file = folder.path() / "t.trace.jsonl";
    {
        DeviceTrace::Header header;
        header.tool = "t";
        header.host = "h";
        header.start = "s";
        Writer writer(file, header);
        calls(writer);
    }
    return loadTrace(file);
}

void poll(Writer& writer, std::uint32_t count, int times) {
    for (int i = 0; i < times; ++i) {
        const auto now = Writer::Clock::now();
        writer.write(changeCount(count), now, now, true);
    }
}

// Threads are numbered by the trace, each its own number: one that starts after another ended is
// not taken for it, whatever id the system hands it.
TEST(Writer, ThreadsThatFollowOneAnotherKeepTheirOwnNumbers) {
    const Trace trace = written([](Writer& writer) {
        for (int i = 0; i < 3; ++i) {
            std::thread([&] { poll(writer, 1, 1); }).join();
        }
    });
    ASSERT_EQ(trace.calls.size(), 3u);
    EXPECT_NE(trace.calls[0].thread, trace.calls[1].thread);
    EXPECT_NE(trace.calls[1].thread, trace.calls[2].thread);
    EXPECT_NE(trace.calls[0].thread, trace.calls[2].thread);
}

// The end line comes after every open run of polls is written: that of a thread still polling, and
// that of one whose run was opened after the host let go of the network (a flush) while it kept a
// task.
TEST(Writer, EndLineClosesEveryOpenRunOfPolls) {
    const Trace trace = written([](Writer& writer) {
        std::thread([&] { poll(writer, 4, 3); }).join();
        writer.flush();
        std::thread([&] { poll(writer, 5, 4); }).join();
        poll(writer, 6, 2);
    });
    EXPECT_TRUE(trace.complete);
    ASSERT_EQ(trace.calls.size(), 6u);
    std::map<std::uint32_t, std::uint64_t> polls; // by count: how many the lines stand for
    for (const Call& call : trace.calls) {
        polls[call.count] += call.repeats != 0 ? call.repeats : 1;
    }
    EXPECT_EQ(polls, (std::map<std::uint32_t, std::uint64_t>{{4, 3}, {5, 4}, {6, 2}}));
    // Each run: its first line and then its repeats line.
    EXPECT_EQ(trace.calls[1].repeats, 2u);
    EXPECT_EQ(trace.calls[1].count, 4u);
}

} // namespace
