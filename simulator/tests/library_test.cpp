// The built QuorvaneDeviceNetwork, loaded by name the way a host program loads it.
#include <quorvane/device_network/network.h>
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_network/usb_ids.h>
#include <quorvane/framework/library.h>
#include <quorvane/testing/test_files.h>
#include <quorvane/testing/test_support.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace Quorvane::Simulator::Testing;
using namespace Quorvane::InterfaceContract;
using namespace Quorvane::DeviceNetwork;
using namespace Quorvane::DeviceNetwork::TaskIds;
using Quorvane::Simulator::Packet;

namespace {

using Quorvane::Testing::readFile;
using Quorvane::Testing::setEnvironment;

// Loads the library for each test and controls it from outside as a host's user would, through two
// environment variables: QV_SIM_SCENARIO names the devices to simulate, QV_SIM_REPORT the file to
// write at the end. A test sets them before it calls open().
class StandInLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        library = LibraryLoader<ILibrary>::load("QuorvaneDeviceNetwork");
        // Fatal, since the helpers below call through this pointer.
        ASSERT_TRUE(library) << "QuorvaneDeviceNetwork not found beside the test";
    }

    // The environment belongs to the whole process, so a value left here would reach the next
    // test. GoogleTest calls TearDown after a failed assertion too.
    void TearDown() override {
        setEnvironment("QV_SIM_SCENARIO", "");
        setEnvironment("QV_SIM_REPORT", "");
    }

    InterfacePtr<INetwork> open() {
        // Product id 0 accepts each product of the vendor, so the two entries cover both vendor
        // ids of the family.
        const std::vector<UsbDeviceFilter> family{{Quorvane::UsbIds::FamilyVendorId1, 0},
                                                  {Quorvane::UsbIds::FamilyVendorId2, 0}};
        InterfacePtr<INetwork> network;
        // Turns a failed result into an exception with the library's error text, which the tests
        // for failing scenarios read.
        raiseOnFailure(library, library->openNetwork(inArray(family), network.put()));
        return network;
    }

    std::filesystem::path writeScenario(const std::string& json) {
        const auto file = folder / "scenario.json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test passes its path on.
        std::ofstream(file) << json;
        return file;
    }

    Quorvane::Testing::ScratchFolder folder;
    InterfacePtr<ILibrary> library;
};

TEST_F(StandInLibrary, DefaultScenarioIsALegacyKolvo) {
    // No scenario has been set, so the library falls back to its own default device.
    auto network = open();
    const auto nodes = nodesOf(network);
    ASSERT_EQ(nodes.size(), 1u);
    // A generation-5 device: identity through one task per value, nothing of the later generations.
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareName"), "");
    EXPECT_FALSE(supports(network, nodes[0], PropertyTaskId));
    EXPECT_FALSE(supports(network, nodes[0], Generation7TaskId));
    EXPECT_FALSE(supports(network, nodes[0], SerialNumberFallbackTaskId)) << "an 8-byte serial";
    EXPECT_TRUE(supports(network, nodes[0], EnterBootloaderTaskId));
    EXPECT_TRUE(supports(network, nodes[0], WriteMemoryTaskId));
    // The count 8 as four little-endian bytes, then the eight serial bytes. These 12 bytes are
    // then padded with zeros to the record's fixed 20.
    std::vector<std::uint8_t> serial{8, 0, 0, 0, 0x4B, 0x4C, 0x00, 0x00, 0xC0, 0xFF, 0xEE, 0x01};
    serial.resize(20, 0);
    EXPECT_EQ(receiveAll(startTask(network, nodes[0], SerialNumberTaskId)), (std::vector<Packet>{{0, serial}}));
    auto hardware = bytes("Kolvo_v2.0.0");
    // The text goes out with its terminating zero, which counts as data.
    hardware.push_back(0);
    EXPECT_EQ(receiveAll(startTask(network, nodes[0], HardwareInfoTaskId)), (std::vector<Packet>{{0, hardware}}));
    auto software = bytes("KolvoApp_1.9.3");
    software.push_back(0);
    EXPECT_EQ(receiveAll(startTask(network, nodes[0], SoftwareInfoTaskId)), (std::vector<Packet>{{0, software}}));
}

TEST_F(StandInLibrary, ScenarioIsReadWhenTheNetworkOpens) {
    // Set after the library was loaded: still used.
    setEnvironment("QV_SIM_SCENARIO", writeScenario(R"({"devices": [
        {"generation": 7, "serialNumber": "SIM-7", "hardwareName": "Kolvo", "hardwareVersion": "v2.0.0",
         "timing": {"model": "instant"}},
        {"generation": 7, "serialNumber": "OTHER", "vendorId": 4660}]})")
                                          .string());
    // SetUp has already loaded the library, so the file can only take effect at this call.
    auto network = open();
    const auto nodes = nodesOf(network);
    // Vendor id 4660 is 0x1234, which matches neither entry of the filter in open().
    ASSERT_EQ(nodes.size(), 1u) << "the other vendor's device is filtered out";
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareSerialNumber"), "SIM-7");
    EXPECT_EQ(stringProperty(network, nodes[0], "sys/HardwareVersion"), "v2.0.0");
}

TEST_F(StandInLibrary, BadScenarioFailsOpenWithItsText) {
    const auto file = writeScenario(R"({"devices": [{"generation": 9}]})");
    setEnvironment("QV_SIM_SCENARIO", file.string());
    InterfacePtr<INetwork> network;
    // open() throws before the assignment happens, so the pointer must still be null at the end.
    const auto error = raisedBy([&] { network = open(); });
    EXPECT_EQ(error.code, ExceptionCodes::UnspecifiedFailure);
    // The text leads to the mistake: the file's path, the position inside the JSON and the limit
    // that the value broke.
    EXPECT_EQ(error.message, "Scenario file " + file.string() + ": devices[0].generation: value 9 is above 7");
    EXPECT_FALSE(network);
}

TEST_F(StandInLibrary, InjectedFailureCrossesTheBoundary) {
    // An empty object is enough for a device, as the missing fields take defaults. The code is a
    // string because JSON has no hexadecimal numbers.
    setEnvironment("QV_SIM_SCENARIO", writeScenario(R"({"devices": [{}],
        "failOperations": [{"operation": "getNodes", "code": "0x8007001F", "message": "device stopped"}]})")
                                          .string());
    // Opening still works: the scenario names getNodes alone, so the failure appears at the first
    // call for the nodes. Code and text must both survive the way through the library's interface.
    auto network = open();
    const auto error = raisedBy([&] { nodesOf(network); });
    EXPECT_EQ(error.code, 0x8007001Fu);
    EXPECT_EQ(error.message, "device stopped");
}

TEST_F(StandInLibrary, ReportIsWrittenWhenTheNetworkIsReleased) {
    setEnvironment("QV_SIM_SCENARIO", writeScenario(R"({"devices": [
        {"generation": 7, "serialNumber": "REP-1", "firmwareName": "App", "firmwareVersion": "2.1",
         "flashSize": 256, "timing": {"model": "instant"}}]})")
                                          .string());
    // Nothing here creates the "out" folder; the library has to do so before it can write the
    // report.
    const auto report = folder / "out" / "report.json";
    setEnvironment("QV_SIM_REPORT", report.string());
    auto network = open();
    const NodeHandle node = nodesOf(network).at(0);
    {
        // The inner scope releases the store and the key task before the network, so that the
        // later assignment of nullptr drops the last interface of this network held by the test.
        InterfacePtr<IPropertyCotask> store;
        raiseOnFailure(network, network->startPropertyTask(node, store.put()));
        const std::vector<std::uint8_t> file{9, 0, 8, 7};
        raiseOnFailure(store, store->setBinaryProperty(inArray("files/a.bin"), inArray(file)));
        auto key = startTask(network, node, SetKeyTaskId);
        // The 32 bytes are the whole key in one packet. The reply of type 1 with a 1 byte accepts
        // it.
        send(key, 0, std::vector<std::uint8_t>(32, 0x5A));
        EXPECT_EQ(receive(key), (std::vector<Packet>{{1, {1}}}));
    }
    // Checked on both sides of the release, which ties the writing to that moment and not to
    // opening or to the exchanges before.
    EXPECT_FALSE(std::filesystem::exists(report));
    network = nullptr;
    ASSERT_TRUE(std::filesystem::exists(report));

    std::ifstream stream(report);
    const auto json = nlohmann::json::parse(stream);
    const auto& device = json.at("devices").at(0);
    EXPECT_EQ(device.at("serialNumber"), "REP-1");
    EXPECT_EQ(device.at("generation"), 7);
    EXPECT_EQ(device.at("mode"), "application");
    EXPECT_EQ(device.at("firmwareName"), "App");
    EXPECT_EQ(device.at("firmwareVersion"), "2.1");
    EXPECT_EQ(device.at("keySet"), true);
    // Reading the reply does not count as an exchange.
    EXPECT_EQ(device.at("exchanges").at("SetKeyTaskId"), 2) << "the start and the key packet";
    // No firmware was sent to the device, so there is no file to name.
    EXPECT_TRUE(device.at("firmwareFile").is_null());
    // File names in the report are relative to the report's own folder. The flash was not written,
    // so all 256 configured bytes still have the erased value 0xFF.
    EXPECT_EQ(readFile(report.parent_path() / device.at("flashFile").get<std::string>()),
              std::vector<std::uint8_t>(256, 0xFF));
    const auto& property = device.at("properties").at("files/a.bin");
    EXPECT_EQ(readFile(report.parent_path() / property.at("file").get<std::string>()),
              (std::vector<std::uint8_t>{9, 0, 8, 7}));
    // The key's bytes appear nowhere in the report.
    std::ifstream text(report);
    // Read a second time as plain text, so that the search covers each field and not only the ones
    // looked up above. The key is 5A repeated, so a hex form of it would contain one of the two
    // spellings.
    std::stringstream all;
    all << text.rdbuf();
    EXPECT_EQ(all.str().find("5A5A"), std::string::npos);
    EXPECT_EQ(all.str().find("5a5a"), std::string::npos);
}

} // namespace
