// Station mode's choice of what to upgrade, look by look, over surveys given by the test.
#include <quorvane/station/watch_schedule.h>
#include <quorvane/upgrade_host/embedded_payloads.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

using namespace Quorvane;
using namespace Quorvane::Station;

namespace {

// The devices on the test's network, by node; the survey reads those it is not told to leave
// alone, and remembers which it read.
class Schedule : public testing::Test {
  protected:
    void attach(NodeHandle node, const std::string& serial, bool awaitedModel = true) {
        AttachedDevice device;
        device.node = node;
        device.identityRead = true;
        device.identity.hardwareName = awaitedModel ? std::string(UpgradeHost::awaitedHardwareName()) : "Other";
        device.identity.hardwareVersion = std::string(UpgradeHost::awaitedHardwareVersion());
        device.identity.serialNumber = serial;
        devices[node] = device;
    }

    std::vector<NodeHandle> nodes() const {
        std::vector<NodeHandle> listed;
        for (const auto& [node, device] : devices) {
            listed.push_back(node);
        }
        return listed;
    }

    // One look; gives the serial numbers started, and keeps the keys of the devices refused.
    std::vector<std::string> look() {
        std::vector<std::string> started;
        const auto seen = schedule.look(nodes(), survey);
        for (const auto& device : seen.start) {
            started.push_back(device.identity.serialNumber);
        }
        for (const auto& device : seen.refuse) {
            refused.push_back(device.key());
        }
        for (const auto& device : seen.others) {
            others.push_back(device.key());
        }
        return started;
    }

    void event(const std::string& serial, Stage stage, NodeHandle node) {
        UpgradeEvent told;
        told.device = serial;
        told.stage = stage;
        told.node = node;
        schedule.track(told);
    }

    std::map<NodeHandle, AttachedDevice> devices;
    std::multiset<NodeHandle> read;
    std::vector<std::string> refused;
    std::vector<std::string> others; // told as not for the station
    bool surveyFails = false;
    // The schedule reads each node on a thread of its own.
    std::mutex surveying;
    WatchSchedule::Survey survey = [this](const std::function<bool(NodeHandle)>& leaveAlone) {
        const std::lock_guard lock(surveying);
        if (surveyFails) {
            throw std::runtime_error("a node left during the survey");
        }
        std::vector<AttachedDevice> found;
        for (const auto& [node, device] : devices) {
            if (!leaveAlone(node)) {
                read.insert(node);
                found.push_back(device);
            }
        }
        return found;
    };
    WatchSchedule schedule{0};
};

using Started = std::vector<std::string>;

TEST_F(Schedule, ANodeIsReadOnceAndOnlyAfterItWasThereAtTheLookBefore) {
    attach(1, "A");
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(read.count(1), 0u);
    EXPECT_EQ(look(), Started{"A"});
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(read.count(1), 1u);
}

TEST_F(Schedule, EachDeviceIsUpgradedOnceWhileItStaysAttached) {
    attach(1, "A");
    look();
    ASSERT_EQ(look(), Started{"A"});
    // It restarts under new nodes during its upgrade; the upgrade finds it again, no reader does.
    devices.erase(1);
    event("A", Stage::Reconnect, 0);
    look();
    attach(2, "A");
    event("A", Stage::Flash, 2);
    look();
    look();
    EXPECT_EQ(read.count(2), 0u);
    event("A", Stage::Done, 2);
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(look(), Started{});
}

TEST_F(Schedule, ADeviceTakenAwayAndPluggedInAgainIsUpgradedAgain) {
    attach(1, "A");
    look();
    ASSERT_EQ(look(), Started{"A"});
    event("A", Stage::Done, 1);
    devices.erase(1);
    look();
    attach(3, "A");
    look();
    EXPECT_EQ(look(), Started{"A"});
}

TEST_F(Schedule, AtMostJobsUpgradesRunAtOnce) {
    WatchSchedule limited(1);
    attach(1, "A");
    attach(2, "B");
    limited.look(nodes(), survey);
    const auto first = limited.look(nodes(), survey).start;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(limited.look(nodes(), survey).start.empty());
    UpgradeEvent done;
    done.device = first[0].key();
    done.stage = Stage::Done;
    done.node = first[0].node;
    limited.track(done);
    const auto second = limited.look(nodes(), survey).start;
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].key(), first[0].key());
}

// Told once while it stays attached, and again when it is plugged in again.
TEST_F(Schedule, DevicesOfAnotherModelAreNeverUpgradedAndToldOncePerAttachment) {
    attach(1, "A", false);
    look();
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(others, (std::vector<std::string>{"A"}));
    EXPECT_TRUE(refused.empty());

    const AttachedDevice other = devices[1];
    devices.erase(1);
    look();
    devices[1] = other;
    look();
    EXPECT_EQ(look(), Started{});
    EXPECT_EQ(others, (std::vector<std::string>{"A", "A"}));
}

// A device that offers no identity is reported once and not read again at every look while it
// stays attached; plugged in again, it is reported again.
TEST_F(Schedule, AnUnreadableIdentityIsReportedOnceAndNotReadAgain) {
    attach(1, "A");
    devices[1].identityRead = false;
    devices[1].identity = {};
    devices[1].problem = "the identity task gave no answer";
    look();
    EXPECT_EQ(look(), Started{});
    for (int i = 0; i < 20; ++i) {
        look();
    }
    EXPECT_EQ(refused, (std::vector<std::string>{"node 1"}));
    EXPECT_EQ(read.count(1), 1u);

    const AttachedDevice unreadable = devices[1];
    devices.erase(1);
    look();
    devices[1] = unreadable;
    look();
    look();
    EXPECT_EQ(refused, (std::vector<std::string>{"node 1", "node 1"}));
}

// Two devices answering one serial number: neither is upgraded, each is reported once, under a
// key of its own.
TEST_F(Schedule, DevicesSharingASerialNumberAreBothRefusedOnce) {
    attach(1, "A");
    attach(2, "A", false);
    attach(3, "B");
    look();
    EXPECT_EQ(look(), Started{"B"});
    look();
    look();
    EXPECT_EQ(refused, (std::vector<std::string>{"A (node 1)", "A (node 2)"}));
}

// A device whose identity reads slowly delays only itself: the looks go on, the others are started
// at once, and it is started at the look after its read ended.
TEST_F(Schedule, ASlowReadDelaysOnlyItsOwnDevice) {
    attach(1, "SLOW");
    attach(2, "B");
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    const WatchSchedule::Survey slowFirst = [&](const std::function<bool(NodeHandle)>& leaveAlone) {
        std::vector<AttachedDevice> found;
        for (const auto& [node, device] : devices) {
            if (leaveAlone(node)) {
                continue;
            }
            if (node == 1) {
                std::unique_lock lock(gate);
                opened.wait(lock, [&] { return open; });
            }
            found.push_back(device);
        }
        return found;
    };
    const auto startedBy = [&] {
        std::vector<std::string> started;
        for (const auto& device : schedule.look(nodes(), slowFirst).start) {
            started.push_back(device.identity.serialNumber);
        }
        return started;
    };
    EXPECT_EQ(startedBy(), Started{});
    EXPECT_EQ(startedBy(), Started{"B"}) << "the look waited for the slow read";
    EXPECT_EQ(startedBy(), Started{});
    {
        const std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    Started slow;
    for (int look = 0; look < 100 && slow.empty(); ++look) {
        slow = startedBy();
    }
    EXPECT_EQ(slow, Started{"SLOW"});
}

TEST_F(Schedule, AFailedSurveyReadsNothingAndTheNextLookReadsAgain) {
    attach(1, "A");
    look();
    surveyFails = true;
    EXPECT_EQ(look(), Started{});
    surveyFails = false;
    EXPECT_EQ(look(), Started{"A"});
}

} // namespace
