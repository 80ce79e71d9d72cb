// The host's device waits and the texts they compare, against simulated devices.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/upgrade_host/tests/host_fixture.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::UpgradeHost;
using namespace Quorvane::DeviceNetwork::TaskIds;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

namespace {

// --- Texts --------------------------------------------------------------------------------------

struct Split {
    const char* text;
    char delimiter;
    std::vector<std::string> pieces;
};

class SplitString : public testing::TestWithParam<Split> {};

// A text with n delimiters gives n + 1 pieces, empty ones included: "2.0." has two dots and gives
// "2", "0" and an empty piece, and the empty text gives one empty piece.
TEST_P(SplitString, KeepsEveryPieceBetweenDelimiters) {
    EXPECT_EQ(splitString(GetParam().text, GetParam().delimiter), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitString,
                         testing::Values(Split{"", '.', {""}}, Split{"2.0.", '.', {"2", "0", ""}},
                                         Split{"2..0", '.', {"2", "", "0"}}, Split{"abc", '.', {"abc"}},
                                         Split{".", '.', {"", ""}}, Split{"2.0-rc1", '-', {"2.0", "rc1"}}));

struct Normalised {
    const char* text;
    const char* normalised;
};

class NormalizeVersion : public testing::TestWithParam<Normalised> {};

// The cases fix the rule: one leading v or V goes, the text from the dash on goes, missing pieces
// become "0" and pieces after the third are dropped. "2.0." already has three pieces, the last one
// empty, so it is not padded; "" has one empty piece and becomes ".0.0". Pieces stay text, so
// "2.00.0" keeps both zeros.
TEST_P(NormalizeVersion, GivesThreePieces) { EXPECT_EQ(normalizeVersion(GetParam().text), GetParam().normalised); }

INSTANTIATE_TEST_SUITE_P(Texts, NormalizeVersion,
                         testing::Values(Normalised{"v2.0.0", "2.0.0"}, Normalised{"V2.0.0-beta", "2.0.0"},
                                         Normalised{"2.0", "2.0.0"}, Normalised{"2.0.0.7", "2.0.0"},
                                         Normalised{"3", "3.0.0"}, Normalised{"", ".0.0"}, Normalised{"v", ".0.0"},
                                         Normalised{"2.0.", "2.0."}, Normalised{"vv2", "v2.0.0"},
                                         Normalised{"-rc", ".0.0"}, Normalised{"2.00.0", "2.00.0"}));

// Unlike `splitString`, a run of separators gives no empty words, and a text of separators alone
// gives none at all. Commas do not separate, so a region specification stays whole.
TEST(SplitWords, CutsAtBlanksTabsAndLineBreaks) {
    EXPECT_EQ(splitWords("0,0,eof"), std::vector<std::string>{"0,0,eof"});
    EXPECT_EQ(splitWords(" 0,0,100\t100,2000,eof\r\n\n1,2,3 "),
              (std::vector<std::string>{"0,0,100", "100,2000,eof", "1,2,3"}));
    EXPECT_TRUE(splitWords(" \t\n").empty());
}

// --- Waiting for the awaited model --------------------------------------------------------------

class Waits : public HostTest {
  protected:
    // The defaults describe exactly the awaited model, so a test names only what it wants to
    // differ.
    DeviceConfig kolvo(Generation generation, std::string serial, std::string name = "Kolvo",
                       std::string version = "v2.0.0") {
        DeviceConfig config = deviceOf(generation, std::move(serial));
        config.hardwareName = std::move(name);
        config.hardwareVersion = std::move(version);
        return config;
    }

    NodeHandle waitForKolvo() { return waits().waitForDevice("Kolvo", "v2.0.0"); }

    // A search lists the nodes once, so the number of `getNodes` calls is the number of searches.
    std::uint64_t searches() const { return simulator.operationCalls("getNodes"); }
};

struct Identity {
    const char* name;
    const char* hardwareName;
    const char* hardwareVersion;
    bool matches;
};

class IdentityMatching : public Waits, public testing::WithParamInterface<Identity> {};

// The candidate is there from the start; when it is not taken, the exact model that appears at the
// first pause is.
TEST_P(IdentityMatching, NameExactlyVersionNormalised) {
    const auto candidate =
        plug(kolvo(Generation::Zel7, "CANDIDATE", GetParam().hardwareName, GetParam().hardwareVersion));
    std::shared_ptr<SimulatedDevice> exact;
    // Plugs the exact model once, however many pauses follow. Without it, a candidate that is
    // rightly refused would leave the wait without an end.
    onPause = [&](int) {
        if (!exact) {
            exact = plug(kolvo(Generation::Zel7, "EXACT"));
        }
    };
    const NodeHandle node = waitForKolvo();
    // When the candidate matches, no pause need occur and `exact` may still be null; the
    // conditional reads it only in the other case.
    EXPECT_EQ(node, GetParam().matches ? candidate->node() : exact->node());
}

// Versions are compared as normalised text: "2.0" becomes "2.0.0" and matches, while "2.00.0"
// stays as it is and does not. Names get no such treatment, so a different case or a trailing
// blank is enough to refuse them.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityMatching,
    testing::Values(Identity{"Same", "Kolvo", "v2.0.0", true}, Identity{"CapitalV", "Kolvo", "V2.0.0", true},
                    Identity{"TwoPieces", "Kolvo", "2.0", true},
                    Identity{"ReleaseCandidate", "Kolvo", "2.0.0-rc1", true},
                    Identity{"FourPieces", "Kolvo", "v2.0.0.7", true}, Identity{"OtherPatch", "Kolvo", "2.0.1", false},
                    Identity{"PaddedMinor", "Kolvo", "2.00.0", false},
                    Identity{"LowerCaseName", "kolvo", "v2.0.0", false},
                    Identity{"TrailingBlank", "Kolvo ", "v2.0.0", false}, Identity{"NoVersion", "Kolvo", "", false}),
    [](const testing::TestParamInfo<Identity>& info) { return info.param.name; });

TEST_F(Waits, AnnouncesWhatItWaitsFor) {
    plug(kolvo(Generation::Zel5, Serial5));
    (void)waits().waitForDevice("Kolvo", "v2.0.0");
    // The line shows the version as the caller gave it, with its "v", not the normalised form used
    // for comparing.
    EXPECT_EQ(out.str(), "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n");
    EXPECT_TRUE(pauses.empty());
}

TEST_F(Waits, OneSearchPerChangeOfTheCounter) {
    plug(kolvo(Generation::Zel6, "OTHER-0", "Tarn"));
    onPause = [&](int pause) {
        // Each pause changes the set of nodes once: three more strangers, then the awaited model.
        plug(pause < 4 ? kolvo(Generation::Zel6, "OTHER-" + std::to_string(pause), "Tarn")
                       : kolvo(Generation::Zel6, Serial6));
    };
    const NodeHandle node = waitForKolvo();
    EXPECT_EQ(node, simulator.devices().back()->node());
    // One search sees the first stranger, three see the strangers added by pauses 1 to 3, and the
    // fifth finds the model plugged in at pause 4.
    EXPECT_EQ(searches(), 5u);
    EXPECT_EQ(pauses, std::vector<milliseconds>(4, milliseconds(100)));
}

TEST_F(Waits, CounterThatStaysZeroIsNeverSearched) {
    // No device ever appears; the wait ends only through the failure staged on its 10001st read.
    simulator.failOperation("getChangeCount", InjectedCode, InjectedText, 1, 10000);
    const auto error = raisedBy([&] { waitForKolvo(); });
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(simulator.operationCalls("getChangeCount"), 10001u);
    EXPECT_EQ(searches(), 0u);
    // No pause is recorded either: while the counter is zero, it is read again without pausing.
    EXPECT_TRUE(pauses.empty());
}

// Both devices match, and the older generation is listed first, so neither generation nor serial
// number decides, only the order in the list.
TEST_F(Waits, FirstListedOfTwoMatchingDevicesIsTaken) {
    const auto first = plug(kolvo(Generation::Zel5, Serial5));
    plug(kolvo(Generation::Zel7, Serial7));
    EXPECT_EQ(waitForKolvo(), first->node());
}

// A failed identity read is raised to the caller, whereas the search by serial number skips a
// device whose serial number cannot be read.
TEST_F(Waits, ErrorsOfTheIdentityReadEndTheWait) {
    plug(kolvo(Generation::Zel7, Serial7));
    simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText);
    const auto error = raisedBy([&] { waitForKolvo(); });
    EXPECT_EQ(error.code, InjectedCode);
    EXPECT_EQ(error.message, InjectedText);
}

TEST_F(Waits, DiscoveredSerialNumberIsTheAwaitedDevicesOwn) {
    // The stranger is plugged in first, so taking the serial number of the first listed device
    // would give "OTHER" and fail the test.
    plug(kolvo(Generation::Zel6, "OTHER", "Tarn"));
    plug(kolvo(Generation::Zel5, Serial5));
    EXPECT_EQ(waits().discoverSerialNumber(), Serial5);
    EXPECT_EQ(out.str(), "Waiting for device with hardware name: \"Kolvo\" and version: \"v2.0.0\"\n");
}

// --- Waiting for a serial number ----------------------------------------------------------------

class SerialWait : public Waits, public testing::WithParamInterface<Generation> {};

TEST_P(SerialWait, FindsTheDeviceOfEachGeneration) {
    // A device with another serial number comes first, so the search has to compare serial numbers
    // instead of taking the first node.
    plug(kolvo(Generation::Zel6, "OTHER"));
    const auto device = plug(GetParam());
    EXPECT_EQ(waits().waitForDeviceWithSerial(serialFor(GetParam())), device->node());
    EXPECT_EQ(out.str(), "Waiting for device with serial \"" + serialFor(GetParam()) + "\"\n");
    // The short pause follows the search even when it found the device.
    EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(1)});
}

INSTANTIATE_TEST_SUITE_P(Generations, SerialWait, testing::Values(Generation::Zel5, Generation::Zel6, Generation::Zel7),
                         [](const testing::TestParamInfo<Generation>& info) {
                             return "Generation" + std::to_string(static_cast<int>(info.param));
                         });

TEST_F(Waits, SerialWaitSearchesOncePerChangeUntilTheDeviceAppears) {
    plug(kolvo(Generation::Zel6, "OTHER-0"));
    std::shared_ptr<SimulatedDevice> awaited;
    // Pauses 1 and 2 add strangers and pause 3 adds the awaited device, which the fourth search
    // finds. The fourth pause follows that search, and the check on `awaited` keeps it from
    // plugging in a second device.
    onPause = [&](int pause) {
        if (pause < 3) {
            plug(kolvo(Generation::Zel6, "OTHER-" + std::to_string(pause)));
        } else if (!awaited) {
            awaited = plug(Generation::Zel7);
        }
    };
    const NodeHandle node = waits().waitForDeviceWithSerial(Serial7);
    // Stops the test here if the device was never plugged in, since the next line dereferences the
    // pointer.
    ASSERT_NE(awaited, nullptr);
    EXPECT_EQ(node, awaited->node());
    EXPECT_EQ(searches(), 4u);
    EXPECT_EQ(pauses, std::vector<milliseconds>(4, milliseconds(1)));
}

// The counter must leave zero before the first search, as in the wait for a model.
TEST_F(Waits, SerialWaitOnACounterThatStaysZeroNeverSearches) {
    simulator.failOperation("getChangeCount", InjectedCode, InjectedText, 1, 10000);
    const auto error = raisedBy([&] { waits().waitForDeviceWithSerial(Serial6); });
    EXPECT_EQ(error.message, InjectedText);
    EXPECT_EQ(searches(), 0u);
}

TEST_F(Waits, UnreadableSerialNumbersAreSkipped) {
    // A generation-5 device without a serial number, and a generation-7 device whose property store
    // fails the read: neither is the device, neither ends the search.
    const auto silent = plug(kolvo(Generation::Zel5, Serial5));
    ScriptedTask noTask;
    noTask.nullTask = true;
    simulator.scriptTask(*silent, SerialNumberTaskId, noTask);
    // The fallback task has to be silenced too, or the serial number could still be read through
    // it.
    simulator.scriptTask(*silent, SerialNumberFallbackTaskId, noTask);
    plug(kolvo(Generation::Zel7, "UNREADABLE"));
    simulator.failOperation("getStringProperty", InjectedCode, InjectedText);
    // Plugged in last, so the search must get past both unreadable devices to reach it.
    const auto awaited = plug(Generation::Zel6);
    EXPECT_EQ(waits().findNodeWithSerial(Serial6), awaited->node());
}

// Asking which tasks a node supports comes before the serial number is read. A failure there is
// raised instead of counting as an unreadable serial number.
TEST_F(Waits, ErrorsOutsideTheSerialReadEndTheSearch) {
    plug(Generation::Zel6);
    simulator.failOperation("isTaskSupported", InjectedCode, InjectedText);
    const auto error = raisedBy([&] { waits().findNodeWithSerial(Serial6); });
    EXPECT_EQ(error.code, InjectedCode);
}

TEST_F(Waits, NodeWithoutIdentityTasksIsSkippedUnread) {
    DeviceConfig mute = kolvo(Generation::Zel6, Serial6);
    // This device carries the serial number searched for and is listed first, so it would be taken
    // if it were read at all. Having no identity tasks, it matches no generation.
    mute.identityTasks = std::vector<InterfaceID>{};
    const auto skipped = plug(mute);
    const auto awaited = plug(kolvo(Generation::Zel7, Serial6));
    EXPECT_EQ(waits().findNodeWithSerial(Serial6), awaited->node());
    // Neither packets nor a property task reached the skipped device, so it was passed over
    // without an attempt to read it.
    EXPECT_TRUE(skipped->hostPackets().empty());
    EXPECT_EQ(skipped->taskStarts(PropertyTaskId), 0u);
}

TEST_F(Waits, SearchOfAnEmptyNetworkFindsNothing) {
    // Node 0 stands for "not found", both on an empty network and when no serial number matches.
    EXPECT_EQ(waits().findNodeWithSerial(Serial6), 0u);
    plug(Generation::Zel7);
    EXPECT_EQ(waits().findNodeWithSerial("NO-SUCH-SERIAL"), 0u);
}

// Duplicate serial numbers raise no error; the search stops at the first match, whatever its
// generation.
TEST_F(Waits, FirstListedOfTwoDevicesWithTheSerialIsTaken) {
    const auto first = plug(kolvo(Generation::Zel6, "TWIN"));
    plug(kolvo(Generation::Zel7, "TWIN"));
    EXPECT_EQ(waits().findNodeWithSerial("TWIN"), first->node());
}

// --- The search for a device that restarted while others work -------------------------------

std::uint64_t exchangesOf(const SimulatedDevice& device) {
    std::uint64_t total = 0;
    for (const auto& [what, count] : device.exchangeCounts()) {
        total += count;
    }
    return total;
}

// Each generation's serial number is read alone: with one exchange on generations 5 and 7, and
// with no task left running on the node afterwards.
struct SerialRead {
    Generation generation;
    const char* serial;
    std::uint64_t exchanges;
};

class NewNodeSearch : public Waits, public testing::WithParamInterface<SerialRead> {};

TEST_P(NewNodeSearch, ReadsTheSerialNumberAloneAndLeavesTheNodeIdle) {
    const auto [generation, serial, exchanges] = GetParam();
    const auto awaited = plug(kolvo(generation, serial));
    std::set<NodeHandle> others;
    EXPECT_EQ(findNewNodeWithSerial(network, serial, others), awaited->node());
    EXPECT_EQ(exchangesOf(*awaited), exchanges);
    std::int32_t status = -1;
    ASSERT_EQ(network->getNodeStatus(awaited->node(), &status), InterfaceContract::ExceptionCodes::Success);
    EXPECT_NE(status, 1) << "a task is still running on the node";
    EXPECT_TRUE(others.empty());
}

INSTANTIATE_TEST_SUITE_P(Generations, NewNodeSearch,
                         testing::Values(SerialRead{Generation::Zel5, Serial5, 1},
                                         SerialRead{Generation::Zel6, Serial6, 2},
                                         SerialRead{Generation::Zel7, Serial6, 1}));

// Passes that share the set of nodes already read read each other node once: a node handle names
// one device for as long as it is listed, so only the nodes that are new are read again.
TEST_F(Waits, PassesSharingTheNodesReadReadOnlyNewNodes) {
    const auto seven = plug(kolvo(Generation::Zel7, "OTHER-7"));
    const auto five = plug(kolvo(Generation::Zel5, Serial5));
    std::set<NodeHandle> others;
    EXPECT_EQ(findNewNodeWithSerial(network, Serial6, others), 0u);
    EXPECT_EQ(others, (std::set<NodeHandle>{seven->node(), five->node()}));
    const std::uint64_t sevenRead = exchangesOf(*seven);
    const std::uint64_t fiveRead = exchangesOf(*five);
    EXPECT_GT(sevenRead, 0u);
    EXPECT_GT(fiveRead, 0u);

    const auto awaited = plug(Generation::Zel6);
    EXPECT_EQ(findNewNodeWithSerial(network, Serial6, others), awaited->node());
    EXPECT_EQ(exchangesOf(*seven), sevenRead);
    EXPECT_EQ(exchangesOf(*five), fiveRead);
    EXPECT_EQ(others.count(awaited->node()), 0u);
}

// A node whose serial number could not be read, or that answered none, is not taken for another
// device's: the next pass reads it again. Errors outside the reads end the search.
TEST_F(Waits, PassesSharingTheNodesReadRetryAnUnreadableNode) {
    const auto awaited = plug(kolvo(Generation::Zel7, Serial6));
    const auto silent = plug(kolvo(Generation::Zel5, Serial5));
    ScriptedTask noTask;
    noTask.nullTask = true;
    simulator.scriptTask(*silent, SerialNumberTaskId, noTask);
    simulator.scriptTask(*silent, SerialNumberFallbackTaskId, noTask);
    simulator.failOperation("nodeGetStringProperty", InjectedCode, InjectedText, 1);
    std::set<NodeHandle> others;
    EXPECT_EQ(findNewNodeWithSerial(network, Serial6, others), 0u);
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(findNewNodeWithSerial(network, Serial6, others), awaited->node());

    simulator.failOperation("getNodes", InjectedCode, InjectedText);
    EXPECT_EQ(raisedBy([&] { findNewNodeWithSerial(network, Serial6, others); }).code, InjectedCode);
}

TEST_F(Waits, NewNodeSearchForAnEmptySerialNumberReadsNothing) {
    const auto other = plug(kolvo(Generation::Zel7, ""));
    std::set<NodeHandle> others;
    EXPECT_EQ(findNewNodeWithSerial(network, "", others), 0u);
    EXPECT_EQ(exchangesOf(*other), 0u);
}

} // namespace
