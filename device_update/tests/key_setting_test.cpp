/*
 * Sets an encryption key on simulated devices through one function and checks the outcome, the
 * failure text and what reached the device. The cases follow the order in which that function can
 * give up: device not found, wrong key size, no task to set the key with, and an answer that does
 * not confirm it. Waiting goes through a counting sleep, so the time spent looking for a device
 * can be checked. A last test covers the helpers that hold and wipe secret bytes.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/secret_bytes.h>
#include <quorvane/device_update/set_encryption_key.h>
#include <quorvane/testing/simulator_fixture.h>

#include <gtest/gtest.h>

#include <array>
#include <numeric>

using namespace Quorvane;
using namespace Quorvane::Testing;
using namespace Quorvane::DeviceUpdate;
using DeviceNetwork::TaskIds::SetKeyTaskId;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The bytes rise from 0x40, so for 32 bytes they run to 0x5F. All of them differ, and a shortened
// or reordered key cannot pass for the right one.
Bytes keyOf(std::size_t size) {
    Bytes key(size);
    std::iota(key.begin(), key.end(), std::uint8_t{0x40});
    return key;
}

class SetEncryptionKey : public SimulatorTest {
  protected:
    // The serial number selects the device and defaults to that of generation 7. Tests that plug
    // in another generation have to pass its number, or the device is not found.
    KeySettingResult set(const Bytes& key, const std::string& serial = Serial7) {
        return setEncryptionKey(network, serial, key, sleep);
    }

    CountingSleep sleep;
};

TEST_F(SetEncryptionKey, SendsTheKeyInOnePacket) {
    const auto device = plug(Generation::Zel7);
    const Bytes key = keyOf(32);
    const auto result = set(key);
    EXPECT_TRUE(result.success);
    ASSERT_TRUE(device->keyWasSet());
    const auto stored = device->key();
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), key);
    const auto sent = device->hostPackets(SetKeyTaskId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].data, key);
}

class WrongKeySize : public SetEncryptionKey, public testing::WithParamInterface<std::size_t> {};

TEST_P(WrongKeySize, IsRefusedAfterTheDeviceWasFound) {
    const auto device = plug(Generation::Zel6);
    const auto result = set(keyOf(GetParam()), Serial6);
    EXPECT_FALSE(result.success);
    EXPECT_STREQ(result.failure, "Wrong encryption key size");
    // The size is checked before any task is started, so a key of the wrong length causes no
    // traffic with the key task.
    EXPECT_EQ(device->taskStarts(SetKeyTaskId), 0u);
    EXPECT_FALSE(device->keyWasSet());
}

// The accepted size is 32, so these are no key at all and the lengths just below and just above.
INSTANTIATE_TEST_SUITE_P(Sizes, WrongKeySize, testing::Values(0u, 31u, 33u));

TEST_F(SetEncryptionKey, AbsentDeviceIsReportedBeforeTheKeySize) {
    plug(Generation::Zel7);
    // Both arguments are wrong on purpose: the serial number is unknown and the key is one byte
    // short. The failure text shows which check comes first.
    const auto result = set(keyOf(31), "NOT-THERE");
    EXPECT_FALSE(result.success);
    EXPECT_STREQ(result.failure, "Node handle is null");
    EXPECT_EQ(*sleep.totalMs, 2000);
}

TEST_F(SetEncryptionKey, DeviceWithoutKeyTaskStartsNothing) {
    auto config = deviceOf(Generation::Zel7, Serial7);
    config.offersSetKey = false;
    const auto device = plug(config);
    const auto result = set(keyOf(32));
    EXPECT_FALSE(result.success);
    EXPECT_STREQ(result.failure, "Can't set key on device");
    // A missing task, a missing task object and a refused key share one failure text. The number
    // of starts tells this case apart, since a task that is not offered must not be tried.
    EXPECT_EQ(device->taskStarts(SetKeyTaskId), 0u);
}

TEST_F(SetEncryptionKey, NoTaskObjectFails) {
    const auto device = plug(Generation::Zel6);
    ScriptedTask script;
    script.nullTask = true;
    simulator.scriptTask(*device, SetKeyTaskId, script);
    const auto result = set(keyOf(32), Serial6);
    EXPECT_FALSE(result.success);
    EXPECT_STREQ(result.failure, "Can't set key on device");
    EXPECT_FALSE(device->keyWasSet());
}

TEST_F(SetEncryptionKey, RefusedKeyFails) {
    auto config = deviceOf(Generation::Zel5, Serial5);
    config.faults.refuseKey = true;
    const auto device = plug(config);
    const auto result = set(keyOf(32), Serial5);
    EXPECT_FALSE(result.success);
    EXPECT_STREQ(result.failure, "Can't set key on device");
    EXPECT_FALSE(device->keyWasSet());
}

struct KeyAnswer {
    const char* name;
    std::vector<Packet> answer;
    bool success;
};

class KeyAnswers : public SetEncryptionKey, public testing::WithParamInterface<KeyAnswer> {};

// The scripted packets take the place of the device's own answer, so the result depends on them
// alone.
TEST_P(KeyAnswers, OnlyAPositiveAcknowledgementCounts) {
    const auto device = plug(Generation::Zel7);
    ScriptedTask script;
    script.replies = {GetParam().answer};
    simulator.scriptTask(*device, SetKeyTaskId, script);
    const auto result = set(keyOf(32));
    EXPECT_EQ(result.success, GetParam().success);
    if (!result.success) {
        EXPECT_STREQ(result.failure, "Can't set key on device");
    }
}

// Type 1 is the acknowledgement, and its first byte must be 1. In "AckAmongOthers" the type 2
// packet and the acknowledgement with 0 do not settle the matter: the later one, with 1 and an
// extra 9, still makes it a success. A type 2 packet carrying 1 is not enough by itself.
INSTANTIATE_TEST_SUITE_P(Replies, KeyAnswers,
                         testing::Values(KeyAnswer{"FinalResultOnly", {{2, {1}}}, false},
                                         KeyAnswer{"NegativeAck", {{1, {0}}}, false},
                                         KeyAnswer{"AckAmongOthers", {{2, {0}}, {1, {0}}, {1, {1, 9}}, {5, {}}}, true},
                                         // An acknowledgement without data carries no verdict.
                                         KeyAnswer{"EmptyAck", {{1, {}}}, false}, KeyAnswer{"Nothing", {}, false}),
                         [](const testing::TestParamInfo<KeyAnswer>& info) { return info.param.name; });

TEST(SecretBytes, WipesOnScopeEnd) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0xA5);
    {
        ScopedWipe wipe(key);
        // Creating the guard must leave the key usable. The bytes are cleared only when the guard
        // goes out of scope.
        EXPECT_EQ(key[31], 0xA5);
    }
    EXPECT_EQ(key, (std::array<std::uint8_t, 32>{}));

    const Bytes source = keyOf(32);
    const SecretBytes copy(source);
    EXPECT_EQ(Bytes(copy.bytes().begin(), copy.bytes().end()), source);
    // The copy needs storage of its own, since wiping shared storage would also destroy the
    // caller's key.
    EXPECT_NE(copy.bytes().data(), source.data());
}

} // namespace
