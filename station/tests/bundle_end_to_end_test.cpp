// The station installing a signed firmware bundle, as a line engineer runs it: the built program
// makes the key and the bundle, and installs it on simulated devices of every protocol
// generation; a bundle that is refused touches no device.
#include <quorvane/digest/sha256.h>
#include <quorvane/station/tests/station_tool.h>
#include <quorvane/upgrade_host/embedded_payloads.h>
#include <quorvane/upgrade_host/payload_generator/payload_generator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace Quorvane;
using namespace Quorvane::Station::Testing;
using testing::HasSubstr;

namespace {

using Bytes = std::vector<std::uint8_t>;

void writeBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Bundles : public StationTool {
  protected:
    void SetUp() override {
        std::ofstream(folder / "passphrase.txt") << "line three's release passphrase\n";
        const auto made = run(Json::array(), {"bundle", "keygen", "--out", (folder / "line").string(), "--label",
                                              "line 3", "--passphrase-file", passphrase()});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(made.out, id, std::regex("^key id ([0-9a-f]{64})\n"))) << made.out;
        keyId = id[1];
    }

    // A bundle of the compiled-in payloads, made from their files as an engineer makes one and then
    // signed by the line's key; `packed` and `firmwareVersion` stand in for the packed image, and
    // `arguments` are added to `bundle create`.
    std::string makeBundle(const std::string& name, std::vector<std::string> arguments = {},
                           std::span<const std::uint8_t> packed = UpgradeHost::packedDeviceImage(),
                           const std::string& firmwareVersion = "3.0.0") {
        const std::string file = (folder / name).string();
        writeBytes(folder / (name + ".packed.bin"), packed);
        writeBytes(folder / "flash.bin", UpgradeHost::legacyFlashImage());
        std::ofstream(folder / "regions.txt", std::ios::binary) << "0,0,eof\n"; // one file on every system
        arguments.insert(arguments.begin(),
                         {"bundle", "create", "--packed-image", (folder / (name + ".packed.bin")).string(),
                          "--flash-image", (folder / "flash.bin").string(), "--regions",
                          (folder / "regions.txt").string(), "--model", "Kolvo", "v2.0.0", "--firmware", "KolvoNova",
                          firmwareVersion, "--out", file});
        const auto made = run(Json::array(), arguments);
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        std::smatch digest;
        EXPECT_TRUE(std::regex_search(made.out, digest, std::regex("digest ([0-9a-f]{64}), 0 signatures \\(unsigned")))
            << made.out;
        digests[file] = digest[1];
        const auto unsignedOne = run(Json::array(), {"bundle", "verify", file, "--trusted-keys", trust()});
        EXPECT_EQ(unsignedOne.exitStatus, 1);
        EXPECT_EQ(unsignedOne.err, "quorvane: bundle " + file +
                                       " refused: the bundle carries no signature (it is unsigned: \"quorvane bundle "
                                       "sign\" signs it)\n");
        const auto signedOne = run(Json::array(), {"bundle", "sign", file, "--key", (folder / "line.key").string(),
                                                   "--passphrase-file", passphrase()});
        EXPECT_EQ(signedOne.exitStatus, 0) << signedOne.err;
        EXPECT_EQ(signedOne.out, "bundle " + file + ": 1 signature\n");
        return file;
    }

    std::string trust() const { return (folder / "line.pub").string(); }
    std::string passphrase() const { return (folder / "passphrase.txt").string(); }

    std::string told(const std::string& bundle, const std::string& release) {
        return "quorvane: release " + release + " of bundle " + bundle + ", digest " + digests[bundle] +
               ", signed by key " + keyId + " (line 3)\n";
    }

    std::string keyId;
    std::map<std::string, std::string> digests;
};

// --- Eight devices of the three generations --------------------------------------------------

struct Command {
    const char* name;
    std::vector<std::string> arguments;
};

class BundleCommands : public Bundles, public testing::WithParamInterface<Command> {};

TEST_P(BundleCommands, EightDevicesOfEveryGenerationTakeTheBundlesReleaseAndTheRecordsNameIt) {
    const std::string bundle = makeBundle("release.qvb");
    auto arguments = GetParam().arguments;
    arguments.insert(arguments.end(),
                     {"--bundle", bundle, "--trusted-keys", trust(), "--report", (folder / "report.jsonl").string()});
    const auto result = run(devices(8, [](int i) { return kolvo(5 + i % 3, serialOf(i)); }), arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(result.err, told(bundle, "KolvoNova 3.0.0"));

    const auto records = reportRecords();
    ASSERT_EQ(records.size(), 8u);
    const auto simulated = simulatedDevices();
    const auto packed = UpgradeHost::packedDeviceImage();
    const auto flashImage = UpgradeHost::legacyFlashImage();
    std::set<int> generations;
    for (const Json& record : records) {
        const std::string serial = record["device"];
        SCOPED_TRACE(serial);
        generations.insert(record["generation"].get<int>());
        EXPECT_EQ(record["result"], "Succeeded");
        EXPECT_EQ(record["bundle"], (Json{{"name", "KolvoNova 3.0.0"},
                                          {"builtIn", false},
                                          {"digest", digests[bundle]},
                                          {"firmwareName", "KolvoNova"},
                                          {"firmwareVersion", "3.0.0"},
                                          {"signer", keyId}}));
        EXPECT_EQ(record["payloads"]["packedDeviceImage"], Digest::sha256Hex(packed));
        EXPECT_EQ(record["payloads"]["flashImage"], Digest::sha256Hex(flashImage));
        const Json& state = simulated.at(serial);
        EXPECT_EQ(state["firmwareName"], "KolvoNova");
        EXPECT_EQ(state["firmwareVersion"], "3.0.0");
        EXPECT_EQ(readFile(folder / state["firmwareFile"].get<std::string>()),
                  Bytes(packed.begin() + 16, packed.end()));
        const auto flash = readFile(folder / state["flashFile"].get<std::string>());
        ASSERT_GE(flash.size(), flashImage.size());
        EXPECT_TRUE(std::equal(flashImage.begin(), flashImage.end(), flash.begin()));
    }
    EXPECT_EQ(generations, (std::set<int>{5, 6, 7}));
}

INSTANTIATE_TEST_SUITE_P(Station, BundleCommands,
                         testing::Values(Command{"Upgrade", {"upgrade", "--all", "--jobs", "4"}},
                                         Command{"Watch", {"watch", "--count", "8"}}),
                         [](const testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

// --- Another firmware version ---------------------------------------------------------------

TEST_F(Bundles, ASecondFirmwareVersionIsInstalledAndIsWhatCountsAsCurrent) {
    const Bytes packed = UpgradeHost::PayloadGenerator::makePackedDeviceImage("3.1.0");
    writeBytes(folder / "nova-3.1.0.bin", packed);
    const std::string bundle = makeBundle("nova-3.1.0.qvb",
                                          {"--installs-over", "1.9.3", "v3.0", "--release",
                                           "KolvoNova 3.1.0 (line trial)", "--release-note", "faster flash writes"},
                                          packed, "3.1.0");
    const std::string old5 = serialOf(1);
    const std::string old6 = serialOf(2);
    const std::string builtIn = serialOf(3);
    const std::string trial = serialOf(4);
    const std::string older = serialOf(5);
    const Json scenario = Json::array({kolvo(5, old5), kolvo(6, old6),
                                       kolvo(7, builtIn, {{"firmwareName", "KolvoNova"}, {"firmwareVersion", "3.0.0"}}),
                                       kolvo(7, trial, {{"firmwareName", "KolvoNova"}, {"firmwareVersion", "3.1.0"}}),
                                       kolvo(6, older, {{"firmwareVersion", "1.8.0"}})});

    // The built-in release leaves the device of 3.0.0 alone; the bundle's brings it to 3.1.0, and
    // leaves alone the one that runs 3.1.0 already.
    const auto plan = run(scenario, {"upgrade", "--all", "--dry-run"});
    EXPECT_THAT(plan.out, HasSubstr(builtIn + ": left alone: It already runs KolvoNova 3.0.0\n"));
    // A release that may be installed over 1.9.3 and 3.0.0 only leaves a device of 1.8.0 alone, and
    // says so as a failure of that device.
    const std::string refusedOver = "It runs KolvoApp 1.8.0, and KolvoNova 3.1.0 (line trial) may be installed over "
                                    "1.9.3, v3.0 only";
    const auto bundlePlan =
        run(scenario, {"upgrade", "--all", "--dry-run", "--bundle", bundle, "--trusted-keys", trust()});
    EXPECT_THAT(bundlePlan.out, HasSubstr(older + ": refused: " + refusedOver + "\n"));
    EXPECT_THAT(bundlePlan.out, HasSubstr(trial + ": left alone: It already runs KolvoNova 3.1.0\n"));
    const auto result = run(scenario, {"upgrade", "--all", "--json", "--bundle", bundle, "--trusted-keys", trust(),
                                       "--report", (folder / "report.jsonl").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_EQ(result.err, told(bundle, "KolvoNova 3.1.0 (line trial)"));
    const Json start = Json::parse(linesOf(result.out).front());
    EXPECT_EQ(start["release"]["name"], "KolvoNova 3.1.0 (line trial)");
    EXPECT_EQ(start["release"]["digest"], digests[bundle]);

    std::map<std::string, Json> records;
    for (const Json& record : reportRecords()) {
        records[record["device"].get<std::string>()] = record;
    }
    ASSERT_EQ(records.size(), 5u);
    const auto simulated = simulatedDevices();
    for (const std::string& serial : std::vector<std::string>{old5, old6, builtIn}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(records[serial]["result"], "Succeeded");
        EXPECT_EQ(records[serial]["after"]["firmwareVersion"], "3.1.0");
        EXPECT_EQ(records[serial]["bundle"]["firmwareVersion"], "3.1.0");
        EXPECT_EQ(records[serial]["payloads"]["packedDeviceImage"], Digest::sha256Hex(packed));
        EXPECT_EQ(simulated.at(serial)["firmwareVersion"], "3.1.0");
        EXPECT_EQ(readFile(folder / simulated.at(serial)["firmwareFile"].get<std::string>()),
                  Bytes(packed.begin() + 16, packed.end()));
    }
    EXPECT_EQ(records[trial]["result"], "AlreadyCurrent");
    EXPECT_EQ(records[trial]["bundle"]["digest"], digests[bundle]);
    EXPECT_EQ(records[older]["result"], "Failed");
    EXPECT_EQ(records[older]["failure"]["code"], "not-installable-over");
    EXPECT_EQ(records[older]["failure"]["reason"], refusedOver);
    EXPECT_EQ(simulated.at(older)["firmwareVersion"], "1.8.0");
}

// --- Refused bundles ---------------------------------------------------------------------------

struct Refusal {
    const char* name;
    // Spoils the bundle or the trust; returns the refusal's reason.
    std::function<std::string(const std::string& bundle, const std::string& trust, const std::string& keyId)> spoil;
    std::vector<std::string> command;
};

class RefusedBundles : public Bundles, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedBundles, EndTheRunBeforeAnyDeviceIsTouched) {
    const std::string bundle = makeBundle("release.qvb");
    const std::string reason = GetParam().spoil(bundle, trust(), keyId);
    auto arguments = GetParam().command;
    arguments.insert(arguments.end(),
                     {"--bundle", bundle, "--trusted-keys", trust(), "--report", (folder / "report.jsonl").string()});
    if (arguments.front() == "list") {
        arguments.resize(arguments.size() - 2);
    }
    const auto result = run(devices(3, [](int i) { return kolvo(5 + i, serialOf(i)); }), arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "quorvane: bundle " + bundle + " refused: " + reason + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(folder / "report.jsonl"));
    // The stand-in writes its report when the network it opened is closed: none was opened, so no
    // device was even looked at.
    EXPECT_FALSE(std::filesystem::exists(folder / "devices.json"));
}

Bytes bytesOf(const std::string& file) { return readFile(file); }

INSTANTIATE_TEST_SUITE_P(
    Station, RefusedBundles,
    testing::Values(
        Refusal{"ImageChanged",
                [](const std::string& bundle, const std::string&, const std::string&) {
                    Bytes bytes = bytesOf(bundle);
                    bytes[bytes.size() - 96 - 8 - 8 - 8 - 100] ^= 0x01; // in the flash image
                    writeBytes(bundle, bytes);
                    return std::string("the flash image's SHA-256 is not the one its manifest names");
                },
                {"upgrade", "--all"}},
        Refusal{"SignerRevoked",
                [](const std::string&, const std::string& trust, const std::string& keyId) {
                    std::ofstream(trust, std::ios::app) << "key " << std::string(64, '7') << " new release manager\n"
                                                        << "revoked " << keyId << " left the company\n";
                    return "the bundle is signed by the revoked key " + keyId + " and by no trusted key";
                },
                {"watch", "--count", "3"}},
        Refusal{"SignedByAnotherKey",
                [](const std::string&, const std::string& trust, const std::string& keyId) {
                    std::ofstream(trust) << "key " << std::string(64, '7') << " someone else\n";
                    return "no trusted key signed the bundle (it is signed by " + keyId + ")";
                },
                {"list"}},
        Refusal{"CutShort",
                [](const std::string& bundle, const std::string&, const std::string&) {
                    Bytes bytes = bytesOf(bundle);
                    bytes.resize(bytes.size() / 2);
                    writeBytes(bundle, bytes);
                    return std::string(
                        "a record runs past the end of the bundle (the file is cut short, or a length was changed)");
                },
                {"upgrade", "--all"}},
        Refusal{"EmptyTrustFile",
                [](const std::string&, const std::string& trust, const std::string&) {
                    std::ofstream{trust, std::ios::trunc};
                    return "the trusted keys " + trust + " trust no key that is not revoked";
                },
                {"watch", "--count", "3"}}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Bundles, ABundleWithoutTrustedKeysIsAUsageError) {
    const std::string bundle = makeBundle("release.qvb");
    const auto result =
        run(devices(1, [](int i) { return kolvo(7, serialOf(i)); }), {"upgrade", "--all", "--bundle", bundle});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, HasSubstr("give --bundle and --trusted-keys together"));
    EXPECT_FALSE(std::filesystem::exists(folder / "devices.json"));
}

TEST_F(Bundles, VerifyAndShowTellWhatTheStationWouldInstall) {
    const std::string bundle = makeBundle("release.qvb", {"--release", "KolvoNova 3.0.0 for line 3"});
    const auto verified = run(Json::array(), {"bundle", "verify", bundle, "--trusted-keys", trust()});
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    EXPECT_EQ(verified.out, "verified: KolvoNova 3.0.0 for line 3, digest " + digests[bundle] + ", signed by key " +
                                keyId + " (line 3)\n");
    const auto shown = run(Json::array(), {"bundle", "show", bundle});
    EXPECT_EQ(shown.exitStatus, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("release              KolvoNova 3.0.0 for line 3\n"));
    EXPECT_THAT(shown.out, HasSubstr("digest               " + digests[bundle] + "\n"));
    EXPECT_THAT(shown.out, HasSubstr("signed by key        " + keyId + "\n"));
    EXPECT_THAT(shown.out, HasSubstr("\"release\": \"KolvoNova 3.0.0 for line 3\""));
    EXPECT_THAT(shown.out, HasSubstr("installs over        any firmware\n"));
    const auto shownJson = run(Json::array(), {"bundle", "show", bundle, "--json"});
    EXPECT_EQ(shownJson.exitStatus, 0) << shownJson.err;
    const Json document = Json::parse(shownJson.out);
    EXPECT_EQ(document["digest"], digests[bundle]);
    EXPECT_EQ(document["manifest"]["release"], "KolvoNova 3.0.0 for line 3");
    EXPECT_EQ(document["manifest"]["images"]["flashRegionList"]["size"], 8);
    EXPECT_EQ(document["flashRegions"], "0,0,eof\n");
    EXPECT_EQ(document["signedBy"], Json::array({keyId}));

    // A second signer: the digest stays, and a station that trusts only the second key takes it.
    // A key kept in the clear is its owner's alone, and keygen says what that means.
    const auto second = run(Json::array(), {"bundle", "keygen", "--out", (folder / "second").string()});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err, "quorvane: " + (folder / "second.key").string() +
                              " holds the key in the clear, readable by its owner only; anyone who copies it can sign "
                              "bundles (--passphrase-file seals it)\n");
#if !defined(_WIN32)
    EXPECT_EQ(std::filesystem::status(folder / "second.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    const auto signedAgain = run(Json::array(), {"bundle", "sign", bundle, "--key", (folder / "second.key").string()});
    EXPECT_EQ(signedAgain.exitStatus, 0) << signedAgain.err;
    EXPECT_EQ(signedAgain.out, "bundle " + bundle + ": 2 signatures\n");
    const auto bySecond =
        run(Json::array(), {"bundle", "verify", bundle, "--trusted-keys", (folder / "second.pub").string()});
    EXPECT_EQ(bySecond.exitStatus, 0) << bySecond.err;
    EXPECT_THAT(bySecond.out, HasSubstr("digest " + digests[bundle] + ", signed by key "));
    EXPECT_EQ(run(Json::array(), {"bundle", "sign", bundle, "--key", (folder / "second.key").string()}).exitStatus, 1);

    // Neither a key nor a bundle is ever replaced.
    EXPECT_EQ(run(Json::array(), {"bundle", "keygen", "--out", (folder / "line").string()}).exitStatus, 1);
    const auto again =
        run(Json::array(), {"bundle", "create", "--from-built-in", "--key", (folder / "line.key").string(),
                            "--passphrase-file", passphrase(), "--out", bundle});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "quorvane: " + bundle + " exists; it is not replaced\n");
}

} // namespace
