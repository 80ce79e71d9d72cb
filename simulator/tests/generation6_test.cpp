/*
 * Drives one simulated Zel6 device through its property task and compares whole reply batches, so
 * a missing or extra packet fails a test as surely as a wrong byte. The fixture plugs the device,
 * opens a network and starts the task; the tests then send a request packet and read the batch
 * that answers it. A write runs in a fixed order: a header with key and length, data in 128-byte
 * chunks, and one more chunk that closes and commits it. The device object gives the second view,
 * showing what was really stored behind the replies.
 */
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/identity/property_task_client.h>
#include <quorvane/framework/little_endian.h>
#include <quorvane/simulator/simulated_network.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>

using namespace Quorvane::Simulator;
using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;

namespace {

// The packets as hosts name them: the simulator's own table of them is checked against the host's.
using enum Quorvane::DeviceUpdate::PropertyPacketType;
using Quorvane::DeviceUpdate::typeByte;

// The single data byte is the verdict: 1 for accepted, 0 for refused. Both are compared as a batch
// of exactly one packet.
const Packet StatusOk{typeByte(Status), {1}};
const Packet StatusRefused{typeByte(Status), {0}};

class Generation6 : public ::testing::Test {
  protected:
    // The configuration has to be complete before plug(), which takes it as the device's starting
    // state. The fatal assertion on the task makes GoogleTest skip the test body, so no test works
    // on a null task.
    void SetUp() override {
        auto config = kolvo(Generation::Zel6, "K6-000123");
        config.firmwareVersion = "1.4.2";
        device = simulator.plug(config);
        network = simulator.open();
        node = nodesOf(network).at(0);
        task = startTask(network, node, PropertyTaskId);
        ASSERT_TRUE(task);
    }

    std::string readValue(const std::string& key) { return readGeneration6Value(task, key); }

    // One send is paired with one receive, so this suits only packet types that are answered.
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value.
    std::vector<Packet> request(std::uint8_t type, const std::vector<std::uint8_t>& data) {
        EXPECT_TRUE(send(task, type, data));
        return receive(task);
    }

    // The 16-byte key field is followed by the length as four little-endian bytes, 20 bytes in
    // all. A length of 300 becomes 2C 01 00 00.
    std::vector<std::uint8_t> header(const std::string& key, std::uint32_t length) {
        auto data = keyField(key);
        auto size = u32(length);
        data.insert(data.end(), size.begin(), size.end());
        return data;
    }

    // Members are destroyed in reverse order, so the task goes first, then the network, and the
    // simulator they came from goes last.
    SimulatedNetwork simulator;
    std::shared_ptr<SimulatedDevice> device;
    InterfacePtr<INetwork> network;
    NodeHandle node = 0;
    InterfacePtr<ICotask> task;
};

TEST_F(Generation6, IdentityKeysAnswerGetValue) {
    EXPECT_EQ(readValue("def/serialN"), "K6-000123");
    EXPECT_EQ(readValue("def/hardV"), "Kolvo_v2.0.0");
    // The part after the underscore is the firmwareVersion set in SetUp; the name before it comes
    // from kolvo().
    EXPECT_EQ(readValue("def/softV"), "KolvoApp_1.4.2");
}

TEST_F(Generation6, UnknownKeyAnnouncesAnEmptyValue) {
    const auto batch = request(typeByte(GetValue), keyField("no/such"));
    // Fatal, because the next lines index the first packet. A missing key is answered by a size of
    // 0 and no data packet after it.
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].type, typeByte(ValueSize));
    // The first 16 bytes are the key field; what is left must be exactly the four bytes of the
    // length.
    EXPECT_EQ(std::vector<std::uint8_t>(batch[0].data.begin() + 16, batch[0].data.end()), u32(0));
}

TEST_F(Generation6, ValueOf300BytesIsWrittenAndReadBack) {
    // The alphabet repeats every 26 bytes, which does not divide 128, so the three chunks begin
    // with different letters: 'a' at offset 0, 'y' at 128 and 'w' at 256. Swapped or repeated
    // chunks would therefore change the value read back.
    std::string value(300, '\0');
    for (std::size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(request(typeByte(ValueSize), header("user/notes", 300)), std::vector<Packet>{StatusOk});
    // Three rounds, at offsets 0, 128 and 256, carry 128, 128 and 44 bytes. The last chunk is
    // still sent at full size, with 84 zero bytes behind the value.
    for (std::size_t offset = 0; offset < 300; offset += 128) {
        std::vector<std::uint8_t> chunk(128, 0);
        // The minimum keeps the copy inside the value: at offset 256 it takes 300 - 256 = 44 bytes
        // instead of 128.
        std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), std::min<std::size_t>(128, 300 - offset),
                    chunk.begin());
        EXPECT_EQ(request(typeByte(ValueData), chunk), std::vector<Packet>{StatusOk});
    }
    EXPECT_TRUE(device->properties().empty()) << "committed only by the closing chunk";
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 0)), std::vector<Packet>{StatusOk});
    // Of the 384 bytes sent in the three data chunks, the 300 announced in the header are kept, so
    // the padding does not become part of the value.
    EXPECT_EQ(device->properties().at("user/notes"), bytes(value));
    EXPECT_EQ(readValue("user/notes"), value);
}

TEST_F(Generation6, EmptyValueTakesHeaderAndClosingChunk) {
    // With length 0 there is no data chunk to send, and the next chunk is already the closing one.
    EXPECT_EQ(request(typeByte(ValueSize), header("user/empty", 0)), std::vector<Packet>{StatusOk});
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 0)), std::vector<Packet>{StatusOk});
    // The key exists with an empty value, which differs from a missing key: at() would throw for
    // that.
    EXPECT_EQ(device->properties().at("user/empty"), std::vector<std::uint8_t>{});
}

// The order adds a check: the data packet comes right after two refused headers, so its refusal
// also shows that a refused header opens no write.
TEST_F(Generation6, RefusedWrites) {
    // Identity keys are read-only.
    EXPECT_EQ(request(typeByte(ValueSize), header("def/serialN", 3)), std::vector<Packet>{StatusRefused});
    // Internal keys need EnableInternal on this task first.
    EXPECT_EQ(request(typeByte(ValueSize), header("int/calib", 2)), std::vector<Packet>{StatusRefused});
    // Data without a header, and a header of the wrong size.
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 0)), std::vector<Packet>{StatusRefused});
    // A key field alone is 16 bytes and lacks the four length bytes.
    EXPECT_EQ(request(typeByte(ValueSize), keyField("user/x")), std::vector<Packet>{StatusRefused});
    // Packet types the device does not take.
    EXPECT_EQ(request(typeByte(KeyName), {}), std::vector<Packet>{StatusRefused});
    EXPECT_EQ(request(9, {1, 2}), std::vector<Packet>{StatusRefused});
    EXPECT_TRUE(device->properties().empty());
}

TEST_F(Generation6, EnableInternalHasNoReplyAndUnlocksInternalKeys) {
    // Sent with send() and not request(), which would go on to wait for a reply that does not
    // come.
    EXPECT_TRUE(send(task, typeByte(EnableInternal), {0}));
    // The next reply belongs to the next request: EnableInternal left nothing in the queue.
    EXPECT_EQ(request(typeByte(ValueSize), header("int/calib", 2)), std::vector<Packet>{StatusOk});
    // All 128 bytes are 7, but the header announced 2, so the stored value is {7, 7}.
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 7)), std::vector<Packet>{StatusOk});
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 0)), std::vector<Packet>{StatusOk});
    EXPECT_EQ(device->properties().at("int/calib"), (std::vector<std::uint8_t>{7, 7}));
}

TEST_F(Generation6, KeyNamesEnumerateIdentityThenStoredKeys) {
    EXPECT_EQ(request(typeByte(ValueSize), header("user/a", 1)), std::vector<Packet>{StatusOk});
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 'x')), std::vector<Packet>{StatusOk});
    EXPECT_EQ(request(typeByte(ValueData), std::vector<std::uint8_t>(128, 0)), std::vector<Packet>{StatusOk});
    // Indexes 0 to 2 are the identity keys and 3 is the stored key. Index 4 is one past the end
    // and is answered with an empty name, which is how a host finds the end of the list.
    const std::vector<std::string> expected{"def/serialN", "def/hardV", "def/softV", "user/a", ""};
    for (std::uint32_t index = 0; index < expected.size(); ++index) {
        const auto batch = request(typeByte(GetKeyName), u32(index));
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0].type, typeByte(KeyName));
        // The whole key field is compared, padding included.
        EXPECT_EQ(batch[0].data, keyField(expected[index])) << index;
    }
}

TEST_F(Generation6, AnswersGeneration7KeysWithEmptyStrings) {
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareSerialNumber"), "");
    EXPECT_EQ(stringProperty(network, node, "sys/HardwareName"), "");
    InterfacePtr<IPropertyCotask> store;
    // The call reports success and leaves the pointer null, so a caller has to test the pointer as
    // well as the result code.
    EXPECT_EQ(network->startPropertyTask(node, store.put()), 0u);
    EXPECT_FALSE(store);
}

TEST_F(Generation6, ReleasingTheTaskFreesTheNode) {
    EXPECT_EQ(nodeStatus(network, node), 1);
    // Dropping the fixture's reference is what ends the task; no packet is sent for it.
    task = nullptr;
    EXPECT_EQ(nodeStatus(network, node), 0);
}

TEST_F(Generation6, ScriptedRepliesReplaceTheDeviceForOneRun) {
    ScriptedTask script;
    // Each inner list is the batch returned for one send. The first is a size packet of 10 bytes
    // where a real one has 20, and it has to arrive unchanged.
    script.replies = {{Packet{typeByte(ValueSize), std::vector<std::uint8_t>(10, 0)}},
                      {Packet{typeByte(KeyName), bytes("odd")}}};
    // Installed before startTask, because the script takes effect when the next run of that task
    // starts.
    simulator.scriptTask(*device, PropertyTaskId, script);
    auto scripted = startTask(network, node, PropertyTaskId);
    ASSERT_TRUE(send(scripted, typeByte(GetValue), keyField("def/serialN")));
    EXPECT_EQ(receive(scripted), (std::vector<Packet>{{typeByte(ValueSize), std::vector<std::uint8_t>(10, 0)}}));
    ASSERT_TRUE(send(scripted, typeByte(GetValue), keyField("def/serialN")));
    EXPECT_EQ(receive(scripted), (std::vector<Packet>{{typeByte(KeyName), bytes("odd")}}));
    // Both batches are used up, so this receive returns empty at once and the send after it is
    // refused.
    EXPECT_TRUE(receive(scripted).empty()) << "the script ended the task";
    EXPECT_FALSE(send(scripted, typeByte(GetValue), keyField("def/serialN")));
    // The task started before the script keeps the device's own behaviour.
    EXPECT_EQ(readValue("def/serialN"), "K6-000123");
}

} // namespace
