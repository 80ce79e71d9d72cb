// The recording library loaded by name in front of the stand-in (QV_RECORD_TARGET), as a host
// loads the device network library, with QuorvaneDeviceUpdate loaded by name as well; then the
// trace replayed through the stand-in.
#include <quorvane/device_network/network.h>
#include <quorvane/device_network/nodes.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_trace/trace.h>
#include <quorvane/device_update/interfaces.h>
#include <quorvane/framework/exception.h>
#include <quorvane/framework/hex.h>
#include <quorvane/framework/library.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Quorvane;
using namespace Quorvane::Testing;
using DeviceNetwork::INetwork;
using DeviceNetwork::NodeHandle;
using DeviceNetwork::UsbDeviceFilter;
using DeviceUpdate::DeviceUpdateState;
using DeviceUpdate::DeviceUpdateStatus;
using DeviceUpdate::IDeviceUpdateSession;
using InterfaceContract::Bool;
using InterfaceContract::ExceptionCode;
using InterfaceContract::inArray;
using InterfaceContract::InterfacePtr;
using InterfaceContract::LibraryLoader;
using InterfaceContract::outArray;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* Serial = "00A1B2C3D4E5F60718293A4B";
constexpr const char* OtherSerial = "00B2C3D4E5F60718293A4B5C";
constexpr std::size_t PackedHeaderSize = 16;

Json kolvo(int generation, const char* serial = Serial) { return Testing::legacyKolvo(generation, serial); }

Bytes packedImage() { return Bytes(UpgradeHost::packedDeviceImage().begin(), UpgradeHost::packedDeviceImage().end()); }

std::string textOf(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::vector<Json> callsOf(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::vector<Json> calls;
    std::string line;
    std::getline(stream, line); // the header
    while (std::getline(stream, line)) {
        Json call = Json::parse(line);
        if (!call.contains("end")) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

class Recorder : public testing::Test {
  protected:
    void SetUp() override {
        setEnvironment("QV_RECORD_TARGET", "QuorvaneDeviceNetwork");
        setEnvironment("QV_RECORD_TRACE", trace().string());
        setEnvironment("QV_SIM_SCENARIO", (folder / "scenario.json").string());
        ASSERT_TRUE(deviceUpdate) << "QuorvaneDeviceUpdate could not be loaded";
    }

    void TearDown() override {
        for (const char* name :
             {"QV_RECORD_TARGET", "QV_RECORD_TRACE", "QV_RECORD_REDACT_PAYLOADS", "QV_RECORD_ANONYMISE",
              "QV_SIM_SCENARIO", "QV_SIM_REPORT", "QV_MAKERS_LIBRARY_TARGET"}) {
            setEnvironment(name, "");
        }
    }

    // Opens a network of `library` (the recorder or the stand-in) on `scenario`.
    InterfacePtr<INetwork> open(const char* library, const Json& scenario) {
        auto root = load(library, scenario);
        if (!root) {
            return {};
        }
        InterfacePtr<INetwork> network;
        EXPECT_EQ(openNetwork(root, network), "");
        return network;
    }

    InterfacePtr<DeviceNetwork::ILibrary> load(const char* library, const Json& scenario) {
        std::ofstream(folder / "scenario.json") << scenario.dump();
        auto root = LibraryLoader<DeviceNetwork::ILibrary>::load(library);
        EXPECT_TRUE(root) << library;
        return root;
    }

    // The error text of a failed open, empty when the network opened.
    static std::string openNetwork(const InterfacePtr<DeviceNetwork::ILibrary>& root, InterfacePtr<INetwork>& network) {
        const std::vector<UsbDeviceFilter> filters{{0xF1A0, 0}};
        const ExceptionCode code = root->openNetwork(inArray(filters), network.put());
        try {
            InterfaceContract::raiseOnFailure(root, code);
        } catch (const InterfaceContract::Exception& error) {
            return error.message.empty() ? "failed without a text" : error.message;
        }
        return "";
    }

    Json replayScenario() const { return Json{{"replay", {{"trace", trace().string()}, {"timing", "instant"}}}}; }

    InterfacePtr<INetwork> record(const Json& scenario) { return open("QuorvaneDeviceNetworkRecorder", scenario); }

    // The stand-in replaying the trace with no device of its own.
    InterfacePtr<INetwork> replay() { return open("QuorvaneDeviceNetwork", replayScenario()); }

    // The replay's report (QV_SIM_REPORT at replayed.json): no deviation, `answered` calls answered.
    void expectReplayedWhole(int answered) const {
        const Json replayed = Json::parse(textOf(folder / "replayed.json"));
        EXPECT_TRUE(replayed["replay"]["deviation"].is_null()) << replayed["replay"]["deviation"];
        EXPECT_EQ(replayed["replay"]["answered"], answered);
    }

    // Runs an upgrade of the device `serial` with `image` to its end; the session's error text
    // when it failed.
    std::string upgrade(const InterfacePtr<INetwork>& network, const Bytes& image, const char* serial = Serial) {
        InterfacePtr<IDeviceUpdateSession> session;
        EXPECT_EQ(deviceUpdate->startUpdate(network.passReference(), inArray(serial), inArray(image), session.put()),
                  0u);
        DeviceUpdateState state{};
        for (int i = 0; i < 60000; ++i) {
            const ExceptionCode code = session->getState(&state);
            if (code != 0) {
                try {
                    InterfaceContract::raiseOnFailure(session, code);
                } catch (const InterfaceContract::Exception& error) {
                    return error.message;
                }
            }
            if (state.status != static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(state.status, static_cast<std::uint32_t>(DeviceUpdateStatus::Finished));
        return "";
    }

    std::filesystem::path trace() const { return folder / "t.trace.jsonl"; }

    ScratchFolder folder;
    InterfacePtr<DeviceUpdate::ILibrary> deviceUpdate =
        LibraryLoader<DeviceUpdate::ILibrary>::load("QuorvaneDeviceUpdate");
};

TEST_F(Recorder, HeaderNamesTheFormatToolAndTarget) {
    record(Json{{"devices", {kolvo(7)}}}).reset();
    const auto trace = DeviceTrace::loadTrace(this->trace());
    EXPECT_EQ(trace.header.version, DeviceTrace::FormatVersion);
    EXPECT_EQ(trace.header.tool, "QuorvaneDeviceNetworkRecorder 1.0");
    EXPECT_EQ(trace.header.target, "QuorvaneDeviceNetwork");
    EXPECT_FALSE(trace.header.redactPayloads);
    ASSERT_FALSE(trace.calls.empty());
    EXPECT_EQ(trace.calls[0].slot, "openNetwork");
}

// A distinctive key, set through the device update library: its bytes appear nowhere in the trace,
// in any spelling, only the packet's length.
TEST_F(Recorder, KeyBytesNeverReachTheTrace) {
    const std::string keyText = "Qv7!distinctive-key#5e1c9a2b4d08";
    const Bytes key(keyText.begin(), keyText.end());
    ASSERT_EQ(key.size(), 32u);
    {
        auto network = record(Json{{"devices", {kolvo(7)}}});
        Bool result = InterfaceContract::False;
        ASSERT_EQ(deviceUpdate->setEncryptionKey(network.passReference(), inArray(Serial), inArray(key), &result), 0u);
        EXPECT_EQ(result, InterfaceContract::True);
    }
    const std::string text = textOf(trace());
    std::string lower = Hex::encodeUpper(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(text.find(keyText), std::string::npos);
    EXPECT_EQ(text.find(Hex::encodeUpper(key)), std::string::npos);
    EXPECT_EQ(text.find(lower), std::string::npos);
    EXPECT_EQ(text.find(Hex::encodeUpper(Bytes(key.begin(), key.begin() + 8))), std::string::npos);
    const auto calls = callsOf(trace());
    const auto sent = std::find_if(calls.begin(), calls.end(), [](const Json& call) {
        return call.value("task", "") == "SetKeyTaskId" && call.contains("packet");
    });
    ASSERT_NE(sent, calls.end());
    EXPECT_EQ((*sent)["packet"], (Json{{"type", 0}, {"size", 32}}));

    // The replay takes the key by its length.
    auto network = replay();
    Bool result = InterfaceContract::False;
    ASSERT_EQ(deviceUpdate->setEncryptionKey(network.passReference(), inArray(Serial), inArray(key), &result), 0u);
    EXPECT_EQ(result, InterfaceContract::True);
}

// A crafted trace gives the key's packet in hexadecimal: the replay compares the key the host sent
// with it and, where they differ, says so without a byte of either.
TEST_F(Recorder, ReplayNeverShowsTheKeyTheHostSent) {
    const std::string keyText = "Qv7!distinctive-key#5e1c9a2b4d08";
    const Bytes key(keyText.begin(), keyText.end());
    {
        auto network = record(Json{{"devices", {kolvo(7)}}});
        Bool result = InterfaceContract::False;
        ASSERT_EQ(deviceUpdate->setEncryptionKey(network.passReference(), inArray(Serial), inArray(key), &result), 0u);
    }
    std::vector<std::string> lines;
    {
        std::ifstream stream(trace(), std::ios::binary);
        for (std::string line; std::getline(stream, line);) {
            if (line.find("\"SetKeyTaskId\"") != std::string::npos && line.find("\"packet\"") != std::string::npos) {
                auto call = nlohmann::ordered_json::parse(line);
                call["packet"].erase("size");
                call["packet"]["hex"] = std::string(64, '0'); // another key, spelt out
                line = call.dump();
            }
            lines.push_back(line);
        }
    }
    {
        std::ofstream stream(trace(), std::ios::binary | std::ios::trunc);
        for (const auto& line : lines) {
            stream << line << '\n';
        }
    }
    setEnvironment("QV_SIM_REPORT", (folder / "report.json").string());
    std::string failure;
    {
        auto network = replay();
        Bool result = InterfaceContract::False;
        const ExceptionCode code =
            deviceUpdate->setEncryptionKey(network.passReference(), inArray(Serial), inArray(key), &result);
        EXPECT_TRUE(code != 0 || result == InterfaceContract::False);
        try {
            InterfaceContract::raiseOnFailure(deviceUpdate, code);
        } catch (const InterfaceContract::Exception& error) {
            failure = error.message;
        }
    }
    std::ifstream report(folder / "report.json");
    ASSERT_TRUE(report.good());
    const std::string deviation = Json::parse(report)["replay"]["deviation"].get<std::string>();
    EXPECT_THAT(deviation, testing::HasSubstr("SetKeyTaskId"));
    EXPECT_THAT(deviation, testing::HasSubstr("the key differs from the recorded one"));
    for (const std::string& text : {deviation, failure}) {
        EXPECT_EQ(text.find(Hex::encodeUpper(Bytes(key.begin(), key.begin() + 4))), std::string::npos) << text;
        EXPECT_EQ(text.find("00000000"), std::string::npos) << text;
        EXPECT_EQ(text.find(keyText.substr(0, 8)), std::string::npos) << text;
    }
}

class Payloads : public Recorder, public testing::WithParamInterface<bool> {};

// The firmware recorded plain or, for an operator who may not hand out the maker's firmware, as
// digests: either way the same image replays, and an image with one byte changed through the
// library fails at its chunk, named.
TEST_P(Payloads, ReplayTakesTheImageAndRefusesATamperedOne) {
    const bool redact = GetParam();
    setEnvironment("QV_RECORD_REDACT_PAYLOADS", redact ? "1" : "0");
    const Bytes image = packedImage();
    {
        auto network = record(Json{{"devices", {kolvo(5)}}});
        EXPECT_EQ(upgrade(network, image), "");
    }
    const std::string text = textOf(trace());
    const std::string someFirmware =
        Hex::encodeUpper(std::span<const std::uint8_t>(image.data() + PackedHeaderSize + 1040, 32));
    EXPECT_EQ(text.find(someFirmware) == std::string::npos, redact);
    EXPECT_EQ(text.find("\"sha256\"") != std::string::npos, redact);

    EXPECT_EQ(upgrade(replay(), image), "");

    constexpr std::size_t Chunk = 21;
    Bytes tampered = image;
    tampered[PackedHeaderSize + Chunk * 128 + 5] ^= 0x01;
    const std::string error = upgrade(replay(), tampered);
    EXPECT_THAT(error, testing::HasSubstr("ICotask.sendPacket (sequence "));
    EXPECT_THAT(error, testing::HasSubstr("(packet " + std::to_string(Chunk) + " the host sent on the task)"));
    if (redact) {
        EXPECT_THAT(error, testing::HasSubstr("the trace holds their SHA-256 only"));
    } else {
        EXPECT_THAT(error, testing::HasSubstr("bytes differ at offset 5"));
    }
}

INSTANTIATE_TEST_SUITE_P(Recording, Payloads, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Redacted" : "Plain"; });

TEST_F(Recorder, FailuresPassThroughWithTheirCodeAndText) {
    auto network =
        record(Json{{"devices", {kolvo(7)}},
                    {"failOperations",
                     {{{"operation", "getNodes"}, {"code", "0x80070015"}, {"message", "bus reset"}, {"times", 1}}}}});
    std::vector<NodeHandle> nodes;
    const ExceptionCode code = network->getNodes(outArray(nodes));
    EXPECT_EQ(code, 0x80070015u);
    try {
        InterfaceContract::raiseOnFailure(network, code);
    } catch (const InterfaceContract::Exception& error) {
        EXPECT_EQ(error.message, "bus reset");
    }
    EXPECT_EQ(network->getNodes(outArray(nodes)), 0u);
    EXPECT_EQ(nodes.size(), 1u);
    network.reset();
    const auto calls = callsOf(trace());
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1]["slot"], "getNodes");
    EXPECT_EQ(calls[1]["result"], "0x80070015");
    EXPECT_EQ(calls[1]["error"], "bus reset");
    EXPECT_EQ(calls[2]["nodes"].size(), 1u);
}

// Something the recorder does not know goes to the library unwrapped, and the trace says so.
TEST_F(Recorder, UnknownInterfacesPassThroughAndAreNoted) {
    auto network = record(Json{{"devices", {kolvo(7)}}});
    constexpr auto Unknown = InterfaceContract::InterfaceID::fromText("01234567-89ab-cdef-0123-456789abcdef");
    void* found = nullptr;
    EXPECT_EQ(network->queryInterface(&Unknown, &found), InterfaceContract::ExceptionCodes::NoInterface);
    // What it knows goes to the library as asked too, and the answer comes back as the wrapper.
    EXPECT_TRUE(network.queryInterface<INetwork>());
    EXPECT_FALSE(network.queryInterface<DeviceNetwork::ICotask>());
    network.reset();
    const auto calls = callsOf(trace());
    const auto noted =
        std::find_if(calls.begin(), calls.end(), [](const Json& call) { return call["slot"] == "queryInterface"; });
    ASSERT_NE(noted, calls.end());
    EXPECT_EQ((*noted)["iid"], "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ((*noted)["passedThrough"], true);
    EXPECT_EQ((*noted)["result"], "0x80004002");
}

// A host waiting for a device asks again and again: one line, and one for the repeats.
TEST_F(Recorder, RepeatedPollIsOneLineAndItsRepeats) {
    auto network = record(Json{{"devices", {kolvo(7)}}});
    std::uint32_t count = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(network->getChangeCount(&count), 0u);
    }
    std::vector<NodeHandle> nodes;
    ASSERT_EQ(network->getNodes(outArray(nodes)), 0u);
    network.reset();
    const auto calls = callsOf(trace());
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1]["slot"], "getChangeCount");
    EXPECT_FALSE(calls[1].contains("repeats"));
    EXPECT_EQ(calls[2]["slot"], "getChangeCount");
    EXPECT_EQ(calls[2]["repeats"], 999);
    EXPECT_EQ(calls[2]["count"], count);
    EXPECT_EQ(calls[3]["slot"], "getNodes");
}

// Two devices on one network, upgraded one after the other while the other stays plugged in: the
// one trace answers for both, and each replayed device ends with the firmware its recorded
// original received.
TEST_F(Recorder, SeveralDevicesReplayTogether) {
    const Bytes image = packedImage();
    setEnvironment("QV_SIM_REPORT", (folder / "recorded.json").string());
    {
        auto network = record(Json{{"devices", {kolvo(5), kolvo(5, OtherSerial)}}});
        EXPECT_EQ(upgrade(network, image), "");
        EXPECT_EQ(upgrade(network, image, OtherSerial), "");
    }
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    {
        auto network = replay();
        EXPECT_EQ(upgrade(network, image), "");
        EXPECT_EQ(upgrade(network, image, OtherSerial), "");
    }
    const Json recorded = Json::parse(textOf(folder / "recorded.json"));
    const Json replayed = Json::parse(textOf(folder / "replayed.json"));
    EXPECT_TRUE(replayed["replay"]["deviation"].is_null()) << replayed["replay"]["deviation"];
    ASSERT_EQ(recorded["devices"].size(), 2u);
    ASSERT_EQ(replayed["devices"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(replayed["devices"][i]["firmwareFile"].is_string()) << "device " << i;
        const Bytes firmware = readFile(folder / replayed["devices"][i]["firmwareFile"].get<std::string>());
        EXPECT_FALSE(firmware.empty());
        EXPECT_TRUE(std::any_of(recorded["devices"].begin(), recorded["devices"].end(),
                                [&](const Json& device) {
                                    return device["firmwareFile"].is_string() &&
                                           readFile(folder / device["firmwareFile"].get<std::string>()) == firmware;
                                }))
            << "device " << i;
    }
    // Each device's nodes form one chain, each node taking the place of the one that left: the
    // first device restarted into its bootloader and back while the host still looked, the
    // second at least into its bootloader (its return came after the host's last look).
    EXPECT_EQ(replayed["devices"][0]["restarts"], recorded["devices"][0]["restarts"]);
    EXPECT_GE(replayed["devices"][1]["restarts"].get<int>(), 1);
}

// A replay answers the one network its trace recorded: a second network opened from the same
// library, and a trace of a host that opened two, are refused with the reason.
TEST_F(Recorder, AReplayAnswersOneNetwork) {
    {
        auto root = load("QuorvaneDeviceNetworkRecorder", Json{{"devices", {kolvo(7)}}});
        ASSERT_TRUE(root);
        InterfacePtr<INetwork> first;
        ASSERT_EQ(openNetwork(root, first), "");
        std::vector<NodeHandle> nodes;
        ASSERT_EQ(first->getNodes(outArray(nodes)), 0u);
        first.reset();
        auto standIn = load("QuorvaneDeviceNetwork", replayScenario());
        ASSERT_TRUE(standIn);
        InterfacePtr<INetwork> replayed;
        ASSERT_EQ(openNetwork(standIn, replayed), "");
        InterfacePtr<INetwork> second;
        EXPECT_THAT(openNetwork(standIn, second),
                    testing::HasSubstr("the host opened a second network; a replay answers one network"));
        ASSERT_EQ(replayed->getNodes(outArray(nodes)), 0u) << "the first network goes on";
        replayed.reset();

        InterfacePtr<INetwork> again;
        ASSERT_EQ(openNetwork(root, again), "");
    }
    // The recording now holds two networks.
    auto standIn = load("QuorvaneDeviceNetwork", replayScenario());
    ASSERT_TRUE(standIn);
    InterfacePtr<INetwork> network;
    EXPECT_THAT(openNetwork(standIn, network),
                testing::HasSubstr(": line 4: the host opened a second network here; a replay answers one network"));
}

struct WrongTarget {
    const char* name;
    const char* target;
    const char* error;
    bool traced; // the target loaded, so the trace holds the failed open
};

class Targets : public Recorder, public testing::WithParamInterface<WrongTarget> {};

TEST_P(Targets, FailTheOpenNamingWhy) {
    setEnvironment("QV_RECORD_TARGET", GetParam().target);
    std::ofstream(folder / "scenario.json") << Json{{"devices", {kolvo(7)}}}.dump();
    auto root = LibraryLoader<DeviceNetwork::ILibrary>::load("QuorvaneDeviceNetworkRecorder");
    ASSERT_TRUE(root);
    InterfacePtr<INetwork> network;
    const std::vector<UsbDeviceFilter> filters{{0xF1A0, 0}};
    const ExceptionCode code = root->openNetwork(inArray(filters), network.put());
    ASSERT_NE(code, 0u);
    try {
        InterfaceContract::raiseOnFailure(root, code);
    } catch (const InterfaceContract::Exception& error) {
        EXPECT_THAT(error.message, testing::HasSubstr(GetParam().error));
    }
    EXPECT_EQ(std::filesystem::exists(trace()), GetParam().traced);
}

INSTANTIATE_TEST_SUITE_P(Recording, Targets,
                         testing::Values(WrongTarget{"Missing", "NoSuchDeviceNetwork",
                                                     "cannot load the device network library NoSuchDeviceNetwork",
                                                     false},
                                         WrongTarget{"TheRecorderItself", "QuorvaneDeviceNetworkRecorder",
                                                     "QV_RECORD_TARGET names the recorder itself", true}),
                         [](const testing::TestParamInfo<WrongTarget>& info) { return info.param.name; });

// --- In front of the maker's library ----------------------------------------------------------------

// The maker's library knows only the identifiers a host asks for (QvMakersDeviceNetwork): the
// recorder asks it for nothing else, and a host's own question reaches it as asked, its answer
// wrapped and noted.
TEST_F(Recorder, HostQueriesReachTheMakersLibraryAsAsked) {
    setEnvironment("QV_RECORD_TARGET", "QvMakersDeviceNetwork");
    auto network = record(Json{{"devices", {kolvo(7)}}});
    ASSERT_TRUE(network);
    std::vector<NodeHandle> nodes;
    ASSERT_EQ(network->getNodes(outArray(nodes)), 0u);
    ASSERT_EQ(nodes.size(), 1u);
    InterfacePtr<DeviceNetwork::IPropertyCotask> store;
    ASSERT_EQ(network->startPropertyTask(nodes[0], store.put()), 0u);
    ASSERT_TRUE(store);
    auto internal = store.queryInterface<DeviceNetwork::IInternalPropertyCotask>();
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->enableInternalProperties(), 0u);
    // This project's own identifiers mean nothing to the maker's objects, and the recorder says so.
    EXPECT_FALSE(network.queryInterface<INetwork>());
    EXPECT_FALSE(store.queryInterface<DeviceNetwork::IPropertyCotask>());
    internal.reset();
    store.reset();
    network.reset();
    const auto calls = callsOf(trace());
    const auto asked = std::find_if(calls.begin(), calls.end(), [](const Json& call) {
        return call["slot"] == "queryInterface" && call["iid"] == "de4f4e4e-ba3b-4df8-99ca-c74368205259";
    });
    ASSERT_NE(asked, calls.end());
    EXPECT_EQ((*asked)["wrapped"], true);
    EXPECT_EQ((*asked)["result"], "0x00000000");
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& call) {
        return call["slot"] == "enableInternalProperties" && call["result"] == "0x00000000";
    }));
}

// A whole device update through the maker's library, generation by generation.
TEST_F(Recorder, UpgradesThroughTheMakersLibrary) {
    setEnvironment("QV_RECORD_TARGET", "QvMakersDeviceNetwork");
    for (const int generation : {5, 6, 7}) {
        auto network = record(Json{{"devices", {kolvo(generation)}}});
        ASSERT_TRUE(network) << "generation " << generation;
        EXPECT_EQ(upgrade(network, packedImage()), "") << "generation " << generation;
        network.reset();
        std::filesystem::remove(trace());
    }
}

// --- The trace file ------------------------------------------------------------------------------------

// Opens the recorder's network and gives the failure's text, empty when it opened.
std::string openFailure(const Json& scenario, const std::filesystem::path& folder) {
    std::ofstream(folder / "scenario.json") << scenario.dump();
    auto root = LibraryLoader<DeviceNetwork::ILibrary>::load("QuorvaneDeviceNetworkRecorder");
    if (!root) {
        return "the recorder did not load";
    }
    InterfacePtr<INetwork> network;
    const std::vector<UsbDeviceFilter> filters{{0xF1A0, 0}};
    const ExceptionCode code = root->openNetwork(inArray(filters), network.put());
    try {
        InterfaceContract::raiseOnFailure(root, code);
    } catch (const InterfaceContract::Exception& error) {
        return error.message;
    }
    return "";
}

struct TraceName {
    const char* name;
    // Makes what is at the trace's name beforehand; the name QV_RECORD_TRACE gets.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> prepare;
    const char* refusal; // empty: the trace is written
};

class TraceNames : public Recorder, public testing::WithParamInterface<TraceName> {};

// A trace is made anew: what is at its name already is never overwritten, followed or cut short.
TEST_P(TraceNames, AreCreatedNeverOverwritten) {
    std::ofstream(folder / "kept.txt") << "the operator's file";
    const std::filesystem::path name = GetParam().prepare(folder.path());
    setEnvironment("QV_RECORD_TRACE", name.string());
    const std::string failure = openFailure(Json{{"devices", {kolvo(7)}}}, folder.path());
    if (std::string(GetParam().refusal).empty()) {
        EXPECT_EQ(failure, "");
        return;
    }
    EXPECT_THAT(failure, testing::HasSubstr("QuorvaneDeviceNetworkRecorder: cannot create the trace file "));
    EXPECT_THAT(failure, testing::HasSubstr(GetParam().refusal));
    EXPECT_THAT(failure, testing::HasSubstr("(QV_RECORD_TRACE=" + name.string() + ")"));
    EXPECT_EQ(textOf(folder / "kept.txt"), "the operator's file");
    EXPECT_FALSE(std::filesystem::exists(folder / "planted.txt"));
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(name))) {
        EXPECT_EQ(textOf(name), "the operator's file");
    }
}

std::vector<TraceName> traceNames() {
    const auto plain = [](const std::filesystem::path& folder) { return folder / "t.trace.jsonl"; };
    const auto linkTo = [](const char* target) {
        return [target](const std::filesystem::path& folder) {
            std::filesystem::create_symlink(folder / target, folder / "t.trace.jsonl");
            return folder / "t.trace.jsonl";
        };
    };
    std::vector<TraceName> names {
        TraceName{"NewFile", plain, ""},
            TraceName{"ExistingTrace",
                      [](const std::filesystem::path& folder) {
                          std::filesystem::copy_file(folder / "kept.txt", folder / "t.trace.jsonl");
                          return folder / "t.trace.jsonl";
                      },
                      "the file exists, and a trace never overwrites one"},
#if defined(_WIN32)
            TraceName{"MissingFolder",
                      [](const std::filesystem::path& folder) { return folder / "missing" / "t.trace.jsonl"; },
                      "(error 3)"}, // the path is not found
            // A character device is written to as it is: NUL discards the trace.
            TraceName{"CharacterDevice", [](const std::filesystem::path&) { return std::filesystem::path("NUL"); }, ""},
#else
            TraceName{"MissingFolder",
                      [](const std::filesystem::path& folder) { return folder / "missing" / "t.trace.jsonl"; },
                      "No such file or directory"},
            TraceName{"LinkToAFile", linkTo("kept.txt"), "it is a symbolic link, and a trace never follows one"},
            TraceName{"LinkToNothing", linkTo("planted.txt"), "it is a symbolic link, and a trace never follows one"},
            // A character device is written to as it is: /dev/null discards the trace.
            TraceName{"CharacterDevice",
                      [](const std::filesystem::path&) { return std::filesystem::path("/dev/null"); }, ""},
#endif
    };
    static_cast<void>(linkTo);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Recording, TraceNames, testing::ValuesIn(traceNames()),
                         [](const testing::TestParamInfo<TraceName>& info) { return info.param.name; });

// The same default name in the same second and process: each trace gets a file of its own. On
// Linux only its owner may read it (serial numbers, firmware, flash).
TEST_F(Recorder, DefaultNamesAreOneFilePerTrace) {
    setEnvironment("QV_RECORD_TRACE", "");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    {
        auto first = load("QuorvaneDeviceNetworkRecorder", Json{{"devices", {kolvo(7)}}});
        auto second = LibraryLoader<DeviceNetwork::ILibrary>::load("QuorvaneDeviceNetworkRecorder");
        ASSERT_TRUE(first && second);
        InterfacePtr<INetwork> one;
        InterfacePtr<INetwork> two;
        EXPECT_EQ(openNetwork(first, one), "");
        EXPECT_EQ(openNetwork(second, two), "");
    }
    std::filesystem::current_path(before);
    std::vector<std::filesystem::path> traces;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().string().find(".trace.jsonl") != std::string::npos) {
            traces.push_back(entry.path());
        }
    }
    ASSERT_EQ(traces.size(), 2u);
    for (const auto& trace : traces) {
        const auto loaded = DeviceTrace::loadTrace(trace);
        EXPECT_TRUE(loaded.complete) << trace;
        EXPECT_EQ(loaded.calls.size(), 1u) << trace;
#if !defined(_WIN32)
        struct stat status {};
        ASSERT_EQ(::stat(trace.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << trace;
#endif
    }
}

// --- Switches -----------------------------------------------------------------------------------------

struct Switch {
    const char* name;
    const char* variable;
    const char* value;
    std::optional<bool> on; // none: refused
};

class Switches : public Recorder, public testing::WithParamInterface<Switch> {};

// The usual spellings of on and off; anything else is refused before anything is recorded.
TEST_P(Switches, TakeTheUsualSpellingsAndRefuseOthers) {
    setEnvironment(GetParam().variable, GetParam().value);
    const std::string failure = openFailure(Json{{"devices", {kolvo(7)}}}, folder.path());
    if (!GetParam().on) {
        EXPECT_EQ(failure, std::string("QuorvaneDeviceNetworkRecorder: ") + GetParam().variable + "=" +
                               GetParam().value + " is neither on nor off (1/0, true/false, yes/no, on/off)");
        EXPECT_FALSE(std::filesystem::exists(trace()));
        return;
    }
    ASSERT_EQ(failure, "");
    const auto header = Json::parse(textOf(trace()).substr(0, textOf(trace()).find('\n')));
    const bool redacting = std::string(GetParam().variable) == "QV_RECORD_REDACT_PAYLOADS";
    EXPECT_EQ(header[redacting ? "redactPayloads" : "anonymised"], *GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Recording, Switches,
                         testing::Values(Switch{"RedactTrue", "QV_RECORD_REDACT_PAYLOADS", "true", true},
                                         Switch{"RedactYesUpper", "QV_RECORD_REDACT_PAYLOADS", "YES", true},
                                         Switch{"RedactOnMixed", "QV_RECORD_REDACT_PAYLOADS", "On", true},
                                         Switch{"RedactOne", "QV_RECORD_REDACT_PAYLOADS", "1", true},
                                         Switch{"RedactFalse", "QV_RECORD_REDACT_PAYLOADS", "FALSE", false},
                                         Switch{"RedactOff", "QV_RECORD_REDACT_PAYLOADS", "off", false},
                                         Switch{"RedactNo", "QV_RECORD_REDACT_PAYLOADS", "No", false},
                                         Switch{"RedactZero", "QV_RECORD_REDACT_PAYLOADS", "0", false},
                                         Switch{"RedactMisspelt", "QV_RECORD_REDACT_PAYLOADS", "ture", std::nullopt},
                                         Switch{"RedactTwo", "QV_RECORD_REDACT_PAYLOADS", "2", std::nullopt},
                                         Switch{"RedactPadded", "QV_RECORD_REDACT_PAYLOADS", " 1", std::nullopt},
                                         Switch{"AnonymiseYes", "QV_RECORD_ANONYMISE", "yes", true},
                                         Switch{"AnonymiseOff", "QV_RECORD_ANONYMISE", "OFF", false},
                                         Switch{"AnonymiseMaybe", "QV_RECORD_ANONYMISE", "maybe", std::nullopt}),
                         [](const testing::TestParamInfo<Switch>& info) { return info.param.name; });

// --- Threads --------------------------------------------------------------------------------------------

// Two threads poll by turns, each its own poll: each thread's run folds on its own, however the
// other's calls fall between.
TEST_F(Recorder, PollsFoldPerThread) {
    auto network = record(Json{{"devices", {kolvo(7)}}});
    constexpr int Rounds = 100;
    std::mutex mutex;
    std::condition_variable turnTaken;
    int turn = 0;
    const auto poller = [&](int me, const std::function<void()>& poll) {
        for (int round = 0; round < Rounds; ++round) {
            std::unique_lock lock(mutex);
            turnTaken.wait(lock, [&] { return turn % 2 == me; });
            poll();
            ++turn;
            turnTaken.notify_all();
        }
    };
    std::thread counting(poller, 0, [&] {
        std::uint32_t count = 0;
        EXPECT_EQ(network->getChangeCount(&count), 0u);
    });
    std::thread listing(poller, 1, [&] {
        std::vector<NodeHandle> nodes;
        EXPECT_EQ(network->getNodes(outArray(nodes)), 0u);
    });
    counting.join();
    listing.join();
    network.reset();
    const auto calls = callsOf(trace());
    for (const char* slot : {"getChangeCount", "getNodes"}) {
        std::uint64_t polls = 0;
        std::size_t lines = 0;
        std::optional<std::uint64_t> thread;
        for (const Json& call : calls) {
            if (call["slot"] != slot) {
                continue;
            }
            ++lines;
            polls += call.contains("repeats") ? call["repeats"].get<std::uint64_t>() : 1;
            if (!thread) {
                thread = call["thread"].get<std::uint64_t>();
            }
            EXPECT_EQ(call["thread"], *thread) << slot;
        }
        EXPECT_EQ(polls, static_cast<std::uint64_t>(Rounds)) << slot;
        // One run: its first line and its repeats (a slow machine may see a run written out in pieces).
        EXPECT_LE(lines, 8u) << slot;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["seq"], i + 1);
    }
}

// Two searches of the same code: each reads a node's serial number through a task of its own, and
// they part where each goes on with its own device. The one whose start of the task the trace
// paces long has its call matched while the other, quick one trades places with it: the task the
// slow one is handed is the one of the recorded thread it goes on with, whenever the trade falls.
// Traces written by hand for the replay's thread matching: one call's line, the trace's opening
// (header and the opened network), a node's string property read and a node list.
std::string handWrittenCall(int seq, std::int64_t t, std::int64_t us, int thread, Json members) {
    members.update(Json{{"seq", seq}, {"t", t}, {"us", us}, {"thread", thread}, {"result", "0x00000000"}});
    return members.dump() + "\n";
}

std::string handWrittenOpening() {
    return R"({"format":"quorvane-device-trace","version":2,"tool":"t","host":"h","start":"s",)"
           R"("target":"QuorvaneDeviceNetwork.real","redactPayloads":false,"anonymised":false})"
           "\n" +
           handWrittenCall(
               1, 0, 10, 0,
               {{"if", "ILibrary"}, {"slot", "openNetwork"}, {"obj", 0}, {"filters", {{0xF1A0, 0}}}, {"created", 1}});
}

std::string handWrittenProperty(int seq, std::int64_t t, int thread, NodeHandle node, const char* key,
                                const char* value) {
    return handWrittenCall(seq, t, 10, thread,
                           {{"if", "INetwork"},
                            {"slot", "nodeGetStringProperty"},
                            {"obj", 1},
                            {"node", node},
                            {"key", key},
                            {"value", value}});
}

std::string handWrittenNodes(int seq, std::int64_t t, int thread, std::vector<int> list) {
    return handWrittenCall(seq, t, 10, thread, {{"if", "INetwork"}, {"slot", "getNodes"}, {"obj", 1}, {"nodes", list}});
}

// A node's string property, read through the replaying network.
std::string readString(const InterfacePtr<INetwork>& network, NodeHandle node, const char* key) {
    std::vector<char> value;
    InterfaceContract::raiseOnFailure(network,
                                      network->nodeGetStringProperty(node, inArray(std::string(key)), outArray(value)));
    return std::string(value.begin(), value.end());
}

// Host threads stepped in a fixed order: each waits until the steps before its own are taken.
class Steps {
  public:
    void at(int wanted) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return step_ >= wanted; });
    }
    void next() {
        std::lock_guard lock(mutex_);
        ++step_;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int step_ = 0;
};

// Two searches in turn over the replaying network, each one pass over the node list that reads
// each node's "sys/serial" and, at its device, "sys/next": the one for `looksAgain` first, which
// does not find its device; then the one for `finds`; then the first looks again. What each found,
// and the text of a failure of each.
struct SearchesInTurn {
    std::string foundAgain, foundFirst, errorAgain, errorFirst;
};

SearchesInTurn searchInTurn(const InterfacePtr<INetwork>& network, const std::string& looksAgain,
                            const std::string& finds) {
    const auto pass = [&](const std::string& serial) {
        for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
            if (readString(network, node, "sys/serial") == serial) {
                return readString(network, node, "sys/next");
            }
        }
        return std::string();
    };
    Steps steps;
    SearchesInTurn result;
    std::thread again([&] {
        try {
            result.foundAgain = pass(looksAgain);
            steps.next();
            steps.at(2);
            result.foundAgain = pass(looksAgain);
        } catch (const InterfaceContract::Exception& failure) {
            result.errorAgain = failure.message;
            steps.next();
        }
    });
    std::thread first([&] {
        steps.at(1);
        try {
            result.foundFirst = pass(finds);
        } catch (const InterfaceContract::Exception& failure) {
            result.errorFirst = failure.message;
        }
        steps.next();
    });
    first.join();
    again.join();
    return result;
}

TEST_F(Recorder, ThreadsTradePlacesWhileOneStartsItsTask) {
    const auto& line = handWrittenCall;
    const auto start = [&](int seq, std::int64_t t, std::int64_t us, int thread, int created) {
        return line(seq, t, us, thread,
                    {{"if", "INetwork"},
                     {"slot", "startTask"},
                     {"obj", 1},
                     {"node", 1},
                     {"task", "SerialNumberTaskId"},
                     {"created", created}});
    };
    const auto poll = [&](int seq, std::int64_t t, int thread, int object) {
        return line(seq, t, 10, thread,
                    {{"if", "ICotask"},
                     {"slot", "receivePackets"},
                     {"obj", object},
                     {"node", 1},
                     {"task", "SerialNumberTaskId"},
                     {"packets", {{{"type", 0}, {"hex", "0800000001020304"}}}}});
    };
    const auto property = [](int seq, std::int64_t t, int thread, const char* key) {
        return handWrittenProperty(seq, t, thread, 1, key, key);
    };
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << start(2, 100, 800000, 1, 2) << start(3, 200, 10, 2, 3) << poll(4, 300, 2, 3)
        << property(5, 400, 2, "sys/Second") << poll(6, 800200, 1, 2) << property(7, 800300, 1, "sys/First")
        << R"({"end":"complete","calls":7})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    // Paced as recorded: the first start of the task takes its recorded 0.8 s once matched.
    auto network = open("QuorvaneDeviceNetwork", Json{{"replay", {{"trace", trace().string()}}}});
    ASSERT_TRUE(network);
    const auto search = [&](const char* key, std::string& error) {
        try {
            InterfacePtr<DeviceNetwork::ICotask> task;
            InterfaceContract::raiseOnFailure(
                network, network->startTask(1, &DeviceNetwork::TaskIds::SerialNumberTaskId, task.put()));
            std::vector<DeviceNetwork::TaskPacket> packets;
            InterfaceContract::raiseOnFailure(task, task->receivePackets(outArray(packets)));
            EXPECT_EQ(packets.size(), 1u) << key;
            std::vector<char> value;
            InterfaceContract::raiseOnFailure(
                network, network->nodeGetStringProperty(1, inArray(std::string(key)), outArray(value)));
            EXPECT_EQ(std::string(value.begin(), value.end()), key);
        } catch (const InterfaceContract::Exception& failure) {
            error = failure.message;
        }
    };
    std::string slowError;
    std::string quickError;
    // The slow search makes the recorded first start; the quick one, the second start and then the
    // first's property.
    std::thread slow(search, "sys/Second", std::ref(slowError));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread quick(search, "sys/First", std::ref(quickError));
    quick.join();
    slow.join();
    network.reset();
    EXPECT_EQ(slowError, "");
    EXPECT_EQ(quickError, "");
    expectReplayedWhole(7);
}

// Two searches for two devices: the recorded one that found its device at the first node was given
// the shorter node list; in the replay the other search takes that list. The searches trade places
// when one finds its device, and the one left with the shorter list starts its pass anew.
TEST_F(Recorder, SearchesGivenEachOthersNodeListsTradePlaces) {
    const auto& nodes = handWrittenNodes;
    const auto& property = handWrittenProperty;
    // Thread 1 looked for "B" once node 2 was there; thread 2 looked for "A" before.
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << nodes(2, 100, 2, {1}) << property(3, 200, 2, 1, "sys/serial", "A")
        << property(4, 300, 2, 1, "sys/next", "a") << nodes(5, 400, 1, {1, 2})
        << property(6, 500, 1, 1, "sys/serial", "A") << property(7, 600, 1, 2, "sys/serial", "B")
        << property(8, 700, 1, 2, "sys/next", "b")
        << R"({"end":"complete","calls":8})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    auto network = replay();
    ASSERT_TRUE(network);
    // "B" first: the earliest recorded search, whose list holds only node 1, and it does not find
    // its device there; then "A", given the longer list, finds its device at node 1; "B" looks again.
    const SearchesInTurn searches = searchInTurn(network, "B", "A");
    network.reset();
    EXPECT_EQ(searches.errorFirst, "");
    EXPECT_EQ(searches.errorAgain, "");
    EXPECT_EQ(searches.foundFirst, "a");
    EXPECT_EQ(searches.foundAgain, "b");
    expectReplayedWhole(8);
}

// A worker that takes another device from the queue than it did when recorded goes on with what
// the recorded thread of that device did with it. The device's node is read in another thread's
// search pass as well, and that thread, between its node list and its reads (a search pauses
// there), has not read it yet: the worker takes over where the device's own work begins, not in
// the middle of the other's pass, which its own thread goes on with.
TEST_F(Recorder, AWorkerTakesOverWhereTheDevicesWorkBeginsNotWithinAnotherThreadsPass) {
    const auto& nodes = handWrittenNodes;
    const auto restart = [](int seq, std::int64_t t, int thread, NodeHandle node) {
        return handWrittenCall(seq, t, 10, thread,
                               {{"if", "INetwork"},
                                {"slot", "startTask"},
                                {"obj", 1},
                                {"node", node},
                                {"task", "EnterBootloaderTaskId"},
                                {"created", nullptr}});
    };
    const auto& property = handWrittenProperty;
    // Thread 1 looked for "X", passing "C" at node 2, restarted it and then worked on "C"; thread 2
    // worked on "D" alone.
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << nodes(2, 100, 1, {2, 3}) << property(3, 200, 1, 2, "sys/serial", "C")
        << property(4, 300, 1, 3, "sys/serial", "X") << restart(5, 400, 1, 3)
        << property(6, 500, 1, 2, "sys/serial", "C") << property(7, 600, 1, 2, "sys/next", "c")
        << property(8, 700, 2, 4, "sys/serial", "D")
        << R"({"end":"complete","calls":8})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    auto network = replay();
    ASSERT_TRUE(network);
    const auto read = [&](NodeHandle node, const char* key) { return readString(network, node, key); };
    Steps steps;
    std::string restarted;
    std::string foundC;
    std::string errorSearch;
    std::string errorWorker;
    // The search lists the nodes and pauses; meanwhile the other worker is done with "D" and
    // takes "C"; then the search reads the nodes.
    std::thread search([&] {
        try {
            const std::vector<NodeHandle> listed = DeviceNetwork::listNodes(network);
            steps.next();
            steps.at(2);
            for (const NodeHandle node : listed) {
                if (read(node, "sys/serial") == "X") {
                    InterfacePtr<DeviceNetwork::ICotask> task;
                    InterfaceContract::raiseOnFailure(
                        network, network->startTask(node, &DeviceNetwork::TaskIds::EnterBootloaderTaskId, task.put()));
                    restarted = std::to_string(node);
                    break;
                }
            }
        } catch (const InterfaceContract::Exception& failure) {
            errorSearch = failure.message;
            steps.next();
        }
    });
    std::thread worker([&] {
        steps.at(1);
        try {
            EXPECT_EQ(read(4, "sys/serial"), "D");
            if (read(2, "sys/serial") == "C") {
                foundC = read(2, "sys/next");
            }
        } catch (const InterfaceContract::Exception& failure) {
            errorWorker = failure.message;
        }
        steps.next();
    });
    worker.join();
    search.join();
    network.reset();
    EXPECT_EQ(errorWorker, "");
    EXPECT_EQ(errorSearch, "");
    EXPECT_EQ(foundC, "c");
    EXPECT_EQ(restarted, "3");
    expectReplayedWhole(8);
}

// Two searches that begin at once over node lists that differ at both ends: between the two
// recorded passes the node at the front of the list left and a new one came at its end. The
// search that was recorded later lists the nodes first and is given the earlier list; the other
// one, given the later list, finds its device at a node both lists hold. The searches trade places
// there, and the one now in the later list looks again.
TEST_F(Recorder, SearchesOverListsThatDifferAtBothEndsTradePlaces) {
    const auto& nodes = handWrittenNodes;
    const auto& property = handWrittenProperty;
    // Thread 1 looked for "P" while node 1 was there; thread 2 looked for "R" once node 1 had left
    // and node 3 had come.
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << nodes(2, 100, 1, {1, 2}) << property(3, 200, 1, 1, "sys/serial", "Q")
        << property(4, 300, 1, 2, "sys/serial", "P") << property(5, 400, 1, 2, "sys/next", "p")
        << nodes(6, 500, 2, {2, 3}) << property(7, 600, 2, 2, "sys/serial", "P")
        << property(8, 700, 2, 3, "sys/serial", "R") << property(9, 800, 2, 3, "sys/next", "r")
        << R"({"end":"complete","calls":9})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    auto network = replay();
    ASSERT_TRUE(network);
    // "R" first, given the earlier list, and it does not find its device there; then "P", given
    // the later list, finds its device at node 2; "R" looks again.
    const SearchesInTurn searches = searchInTurn(network, "R", "P");
    network.reset();
    EXPECT_EQ(searches.errorFirst, "");
    EXPECT_EQ(searches.errorAgain, "");
    EXPECT_EQ(searches.foundFirst, "p");
    EXPECT_EQ(searches.foundAgain, "r");
    expectReplayedWhole(9);
}

// The same two searches, each reading only the nodes it has not read in an earlier pass. The one
// given the earlier list reads it, does not find its device and lists the nodes again: its stream
// goes back over its pass, and it reads nothing, every node being known to it. The other one finds
// its device at the node both lists hold; the searches trade places though the read of the node
// only the earlier list holds was answered before the stream went back, not since. The one now in
// the later list reads only the node it did not know.
TEST_F(Recorder, SearchesTradePlacesWhileOneGoesOverItsPassAgainReadingOnlyNewNodes) {
    const auto& nodes = handWrittenNodes;
    const auto& property = handWrittenProperty;
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << nodes(2, 100, 1, {1, 2}) << property(3, 200, 1, 1, "sys/serial", "Q")
        << property(4, 300, 1, 2, "sys/serial", "P") << property(5, 400, 1, 2, "sys/next", "p")
        << nodes(6, 500, 2, {2, 3}) << property(7, 600, 2, 2, "sys/serial", "P")
        << property(8, 700, 2, 3, "sys/serial", "R") << property(9, 800, 2, 3, "sys/next", "r")
        << R"({"end":"complete","calls":9})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    auto network = replay();
    ASSERT_TRUE(network);
    const auto read = [&](NodeHandle node, const char* key) { return readString(network, node, key); };
    // One pass over the nodes not in `known`; a node that is not the device becomes known.
    const auto pass = [&](const std::string& serial, std::set<NodeHandle>& known) {
        for (const NodeHandle node : DeviceNetwork::listNodes(network)) {
            if (known.count(node) != 0) {
                continue;
            }
            if (read(node, "sys/serial") == serial) {
                return read(node, "sys/next");
            }
            known.insert(node);
        }
        return std::string();
    };
    Steps steps;
    std::string foundR;
    std::string foundP;
    std::string againR;
    std::string errorR;
    std::string errorP;
    // "R" first, given the earlier list: no device there, and a second pass over the same list
    // reads nothing. Then "P", given the later list, finds its device at node 2; "R" looks again.
    std::thread searchR([&] {
        std::set<NodeHandle> known;
        try {
            foundR = pass("R", known);
            againR = pass("R", known);
            steps.next();
            steps.at(2);
            foundR = pass("R", known);
        } catch (const InterfaceContract::Exception& failure) {
            errorR = failure.message;
            steps.next();
        }
    });
    std::thread searchP([&] {
        steps.at(1);
        std::set<NodeHandle> known;
        try {
            foundP = pass("P", known);
        } catch (const InterfaceContract::Exception& failure) {
            errorP = failure.message;
        }
        steps.next();
    });
    searchP.join();
    searchR.join();
    network.reset();
    EXPECT_EQ(errorP, "");
    EXPECT_EQ(errorR, "");
    EXPECT_EQ(againR, "");
    EXPECT_EQ(foundP, "p");
    EXPECT_EQ(foundR, "r");
    expectReplayedWhole(9);
}

// The same two searches, each reading every node in each pass. The one given the earlier list reads
// it, does not find its device, lists the nodes again and pauses before its reads. The other one
// finds its device at the node both lists hold; the searches trade places, and the first one's
// reads of the earlier list are answered as recorded before it lists the nodes again, then the
// later list and its reads.
TEST_F(Recorder, SearchesTradePlacesBetweenTheListAndTheReadsOfAPassGoneOverAgain) {
    const auto& nodes = handWrittenNodes;
    const auto& property = handWrittenProperty;
    std::ofstream(trace(), std::ios::binary)
        << handWrittenOpening() << nodes(2, 100, 1, {1, 2}) << property(3, 200, 1, 1, "sys/serial", "Q")
        << property(4, 300, 1, 2, "sys/serial", "P") << property(5, 400, 1, 2, "sys/next", "p")
        << nodes(6, 500, 2, {2, 3}) << property(7, 600, 2, 2, "sys/serial", "P")
        << property(8, 700, 2, 3, "sys/serial", "R") << property(9, 800, 2, 3, "sys/next", "r")
        << R"({"end":"complete","calls":9})"
           "\n";
    setEnvironment("QV_SIM_REPORT", (folder / "replayed.json").string());
    auto network = replay();
    ASSERT_TRUE(network);
    const auto read = [&](NodeHandle node, const char* key) { return readString(network, node, key); };
    // One pass over the node list, `listed` called between the list and the reads.
    const auto pass = [&](const std::string& serial, const std::function<void()>& listed) {
        const std::vector<NodeHandle> list = DeviceNetwork::listNodes(network);
        listed();
        for (const NodeHandle node : list) {
            if (read(node, "sys/serial") == serial) {
                return read(node, "sys/next");
            }
        }
        return std::string();
    };
    Steps steps;
    std::string foundR;
    std::string foundP;
    std::string againR = "not searched";
    std::string errorR;
    std::string errorP;
    // "R" first, given the earlier list: no device there; it lists the nodes again and pauses.
    // Then "P", given the later list, finds its device at node 2; "R" reads its list again, and
    // then looks once more.
    std::thread searchR([&] {
        try {
            foundR = pass("R", [] {});
            againR = pass("R", [&] {
                steps.next();
                steps.at(2);
            });
            foundR = pass("R", [] {});
        } catch (const InterfaceContract::Exception& failure) {
            errorR = failure.message;
        }
    });
    std::thread searchP([&] {
        steps.at(1);
        try {
            foundP = pass("P", [] {});
        } catch (const InterfaceContract::Exception& failure) {
            errorP = failure.message;
        }
        steps.next();
    });
    searchP.join();
    searchR.join();
    network.reset();
    EXPECT_EQ(errorP, "");
    EXPECT_EQ(errorR, "");
    EXPECT_EQ(againR, "");
    EXPECT_EQ(foundP, "p");
    EXPECT_EQ(foundR, "r");
    expectReplayedWhole(9);
}

} // namespace
