#include <quorvane/bundle/tests/bundle_forge.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/upgrade_host/payload_generator/payload_generator.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Quorvane::Bundle::Testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace PayloadGenerator = UpgradeHost::PayloadGenerator;

// One forge for the suite: key generation is the slow part.
const Forge& forge() {
    static const Forge made;
    return made;
}

std::string refusalOf(const Bytes& bytes, const TrustedKeys& keys) {
    try {
        verifyBundle(bytes, keys);
    } catch (const BundleError& error) {
        return error.what();
    }
    return "(verified)";
}

Bytes withRecord(Bytes bytes, std::uint32_t type, const Bytes& value) {
    LittleEndian::appendU32(bytes, type);
    LittleEndian::appendU32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

Bytes flipped(Bytes bytes, std::size_t offset) {
    bytes.at(offset) ^= 0x01;
    return bytes;
}

TEST(Bundle, TheBuiltInReleaseVerifiesAndComesBackWhole) {
    const Bytes bytes = forge().good();
    const VerifiedBundle verified = verifyBundle(bytes, forge().trust());
    EXPECT_EQ(verified.signer, keyIdOf(forge().trusted.publicKey));
    EXPECT_EQ(verified.signerLabel, "line 3");
    EXPECT_EQ(verified.digest, Digest::sha256Hex(verified.contents.manifestText));

    const UpgradeHost::Release release = releaseOf(verified);
    const UpgradeHost::Release& builtIn = UpgradeHost::builtInRelease();
    EXPECT_EQ(release.name, "KolvoNova 3.0.0");
    EXPECT_EQ(release.hardwareName, builtIn.hardwareName);
    EXPECT_EQ(release.hardwareVersion, builtIn.hardwareVersion);
    EXPECT_EQ(release.firmwareName, builtIn.firmwareName);
    EXPECT_EQ(release.firmwareVersion, builtIn.firmwareVersion);
    EXPECT_EQ(release.packedDeviceImage, builtIn.packedDeviceImage);
    EXPECT_EQ(release.flashImage, builtIn.flashImage);
    EXPECT_EQ(release.flashRegionList, builtIn.flashRegionList);
    EXPECT_EQ(release.bundleDigest, verified.digest);
    EXPECT_EQ(release.signerKeyId, forge().id(forge().trusted));
    EXPECT_FALSE(release.isBuiltIn());
    EXPECT_TRUE(builtIn.isBuiltIn());
}

TEST(Bundle, APersonReadsTheManifestAtTheTopOfTheFile) {
    const Bytes bytes = forge().good();
    const std::string head(bytes.begin(), bytes.begin() + 200);
    EXPECT_TRUE(head.starts_with("quorvane-bundle/1\n")) << head;
    EXPECT_NE(head.find("\"created\": \"2027-01-04T12:00:00.000Z\",\n  \"firmware\": {\n    \"name\": \"KolvoNova\","),
              std::string::npos)
        << head;
}

TEST(Bundle, SignaturesAddedLaterKeepTheDigestAndAnyTrustedOneSuffices) {
    const BundleContents once = Forge::signedBy(Forge::unsignedBuiltIn(), {&forge().unknown});
    const BundleContents twice = Forge::signedBy(once, {&forge().trusted});
    EXPECT_EQ(bundleDigest(once), bundleDigest(twice));
    const VerifiedBundle verified = verifyBundle(writeBundle(twice), forge().trust());
    EXPECT_EQ(verified.signer, keyIdOf(forge().trusted.publicKey));
}

TEST(Bundle, AManifestOfAnotherReleaseSaysSo) {
    Manifest manifest = Forge::builtInManifest();
    manifest.firmwareVersion = "3.1.0";
    manifest.release = "KolvoNova 3.1.0 (line trial)";
    manifest.installsOver = {"1.9.3", "v3.0"};
    const Bytes bytes =
        writeBundle(Forge::signedBy(makeBundle(manifest, PayloadGenerator::makePackedDeviceImage("3.1.0"),
                                               UpgradeHost::builtInRelease().flashImage),
                                    {&forge().trusted}));
    const UpgradeHost::Release release = releaseOf(verifyBundle(bytes, forge().trust()));
    EXPECT_EQ(release.name, "KolvoNova 3.1.0 (line trial)");
    EXPECT_EQ(release.firmwareVersion, "3.1.0");
    EXPECT_EQ(release.installsOver, (std::vector<std::string>{"1.9.3", "v3.0"}));
    EXPECT_TRUE(release.mayBeInstalledOver({"Kolvo", "v2.0.0", "KolvoApp", "1.9.3", "S"}));
    EXPECT_TRUE(release.mayBeInstalledOver({"Kolvo", "v2.0.0", "KolvoNova", "3.0.0", "S"}));
    EXPECT_FALSE(release.mayBeInstalledOver({"Kolvo", "v2.0.0", "KolvoApp", "1.8.0", "S"}));
    EXPECT_TRUE(UpgradeHost::builtInRelease().mayBeInstalledOver({"Kolvo", "v2.0.0", "KolvoApp", "1.8.0", "S"}));
    EXPECT_TRUE(release.isInstalledOn({"Kolvo", "v2.0.0", "KolvoNova", "v3.1", "S"}));
    EXPECT_FALSE(release.isInstalledOn({"Kolvo", "v2.0.0", "KolvoNova", "3.0.0", "S"}));
}

// Each way a bundle can be tampered with, cut or mis-signed, and the one refusal each must give.
struct Tampering {
    const char* name;
    std::function<Bytes(const Forge&)> make;
    // The refusal, or "(verified)" for what a station installs.
    std::function<std::string(const Forge&)> refusal;
};

std::function<std::string(const Forge&)> text(std::string refusal) {
    return [refusal](const Forge&) { return refusal; };
}

const std::string RunsPastTheEnd =
    "a record runs past the end of the bundle (the file is cut short, or a length was changed)";

const Tampering Tamperings[] = {
    {"NotABundle", [](const Forge& f) { return flipped(f.good(), 0); },
     text("not a firmware bundle (it does not begin with \"quorvane-bundle/1\")")},
    {"Empty", [](const Forge&) { return Bytes{}; },
     text("not a firmware bundle (it does not begin with \"quorvane-bundle/1\")")},
    {"OnlyTheMagic", [](const Forge&) { return Bytes(Magic.begin(), Magic.end()); },
     text("the bundle does not begin with its manifest")},
    {"CutShort",
     [](const Forge& f) {
         Bytes bytes = f.good();
         bytes.pop_back();
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"CutInAHeader",
     [](const Forge& f) {
         Bytes bytes = f.good();
         bytes.resize(recordOffset(bytes, 4) + 5);
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"ImageLengthGrown",
     [](const Forge& f) {
         Bytes bytes = f.good();
         const std::size_t at = recordOffset(bytes, 1) + 4;
         LittleEndian::writeU32(bytes.data() + at, 0xFFFFFFF0u);
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"BytesAfterTheLastSignature",
     [](const Forge& f) {
         Bytes bytes = f.good();
         bytes.insert(bytes.end(), {0, 0, 0});
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"ManifestEdited",
     [](const Forge& f) {
         Bytes bytes = f.good();
         const std::string manifest(bytes.begin(), bytes.end());
         bytes[manifest.find("\"1.9.3\"") + 5] = '4'; // installs over "1.9.4": same size, still sound
         return bytes;
     },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"PackedImageByteChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 1) + 8 + 4000); },
     text("the packed device image's SHA-256 is not the one its manifest names")},
    {"FlashImageByteChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 2) + 8 + 100); },
     text("the flash image's SHA-256 is not the one its manifest names")},
    {"SignatureByteChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 4) + 8 + 40); },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"KeyIdOfTheSignatureChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 4) + 8); },
     [](const Forge& f) {
         KeyId id = keyIdOf(f.trusted.publicKey);
         id[0] ^= 0x01;
         return "no trusted key signed the bundle (it is signed by " + hexText(id) + ")";
     }},
    {"SignatureRemoved", [](const Forge&) { return writeBundle(Forge::unsignedBuiltIn()); },
     text("the bundle carries no signature (it is unsigned: \"quorvane bundle sign\" signs it)")},
    {"SignatureCutShort",
     [](const Forge& f) {
         Bytes bytes = writeBundle(Forge::unsignedBuiltIn());
         const Bytes good = f.good();
         const std::size_t at = recordOffset(good, 4) + 8;
         return withRecord(bytes, RecordType::Signature, Bytes(good.begin() + at, good.begin() + at + 95));
     },
     text("a signature record is 95 bytes, not 96")},
    {"SignedByAnUnknownKey",
     [](const Forge& f) { return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.unknown})); },
     [](const Forge& f) { return "no trusted key signed the bundle (it is signed by " + f.id(f.unknown) + ")"; }},
    {"SignedByARevokedKey",
     [](const Forge& f) { return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.revoked})); },
     [](const Forge& f) {
         return "the bundle is signed by the revoked key " + f.id(f.revoked) + " and by no trusted key";
     }},
    {"SignedByARevokedKeyAndATrustedOne",
     [](const Forge& f) {
         return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.revoked, &f.trusted}));
     },
     text("(verified)")},
    {"TwoSignaturesTheUnknownKeysBad",
     [](const Forge& f) {
         const Bytes bytes = writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.trusted, &f.unknown}));
         return flipped(bytes, recordOffset(bytes, 5) + 8 + 40);
     },
     text("(verified)")},
    {"TwoSignaturesTheOldTrustedKeysBad",
     [](const Forge& f) {
         const Bytes bytes = writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.trusted, &f.successor}));
         return flipped(bytes, recordOffset(bytes, 4) + 8 + 40);
     },
     text("(verified)")},
    {"TwoSignaturesTheTrustedKeysBadTheOtherUnknown",
     [](const Forge& f) {
         const Bytes bytes = writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.unknown, &f.trusted}));
         return flipped(bytes, recordOffset(bytes, 5) + 8 + 40);
     },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"SignedTwiceByOneKey",
     [](const Forge& f) {
         return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.trusted, &f.trusted}));
     },
     [](const Forge& f) { return "the bundle carries two signatures of the key " + f.id(f.trusted); }},
    {"TrustedSignatureOverAnotherManifest",
     [](const Forge& f) {
         BundleContents contents = Forge::unsignedBuiltIn();
         const BundleContents other = Forge::signedBy(
             makeBundle(Forge::builtInManifest(), contents.packedDeviceImage, contents.flashImage), {&f.trusted});
         contents.manifest.release = "KolvoNova 3.0.0 (approved)";
         contents.manifestText = manifestText(contents.manifest);
         contents.signatures = other.signatures; // a signature lifted from another bundle
         return writeBundle(contents);
     },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"FlashImageRemoved",
     [](const Forge& f) {
         const Bytes good = f.good();
         Bytes bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(recordOffset(good, 2)));
         bytes.insert(bytes.end(), good.begin() + static_cast<std::ptrdiff_t>(recordOffset(good, 3)), good.end());
         return bytes;
     },
     text("the bundle holds 2 image records, not 3 (the packed device image, the flash image and its region list)")},
    {"ImageAfterTheSignature", [](const Forge& f) { return withRecord(f.good(), RecordType::Image, Bytes(16, 0)); },
     text("the bundle holds an image after a signature")},
    {"RecordOfUnknownType", [](const Forge& f) { return withRecord(f.good(), 0x103, Bytes(4, 0)); },
     text("the bundle holds a record of unknown type 259")},
    {"SecondManifest",
     [](const Forge& f) {
         return withRecord(f.good(), RecordType::Manifest, Bytes{'{', '}'});
     },
     text("the bundle holds a manifest after its first record")},
    {"ManifestNotFirst",
     [](const Forge& f) {
         const Bytes good = f.good();
         Bytes bytes(Magic.begin(), Magic.end());
         const auto at = [&](std::size_t index) {
             return good.begin() + static_cast<std::ptrdiff_t>(recordOffset(good, index));
         };
         bytes.insert(bytes.end(), at(1), at(2));
         bytes.insert(bytes.end(), at(0), at(1));
         bytes.insert(bytes.end(), at(2), good.end());
         return bytes;
     },
     text("the bundle does not begin with its manifest")},
    {"ManifestNotJson", [](const Forge& f) { return f.withManifestText("release: KolvoNova\n"); },
     text("the manifest is not a JSON object")},
    {"ManifestReformatted",
     [](const Forge& f) {
         return f.withManifestText(nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest)).dump() +
                                   "\n");
     },
     text("the manifest is not written as bundles write it (a member twice, or reformatted)")},
    {"ManifestMemberTwice",
     [](const Forge& f) {
         std::string manifest = manifestText(Forge::unsignedBuiltIn().manifest);
         manifest.insert(2, "\"release\": \"KolvoNova 9.9.9\",\n  ");
         return f.withManifestText(manifest);
     },
     text("the manifest is not written as bundles write it (a member twice, or reformatted)")},
    {"ManifestUnknownMember",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["firmware"]["minimumBootloader"] = "1.0";
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest has an unknown member \"firmware.minimumBootloader\"")},
    {"ManifestOfAnotherFormat",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["format"] = "quorvane-bundle/2";
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest's format is not \"quorvane-bundle/1\"")},
    {"ManifestWithoutFirmwareVersion",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["firmware"].erase("version");
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest lacks \"firmware.version\"")},
    {"ManifestReleaseWithALineBreak",
     [](const Forge& f) { return f.withManifest([](Manifest& m) { m.release = "KolvoNova\n3.0.0"; }); },
     text("the manifest's \"release\" is not a text of 1 to 128 bytes without control characters")},
    {"ManifestImageSizeNegative",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["images"]["flashImage"]["size"] = -1;
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest's \"images.flashImage.size\" is not a size of at most 67108864 bytes")},
    {"ManifestDigestNotHex",
     [](const Forge& f) {
         return f.withManifest([](Manifest& m) { m.packedDeviceImage.sha256 = std::string(64, 'G'); });
     },
     text("the manifest's \"images.packedDeviceImage.sha256\" is not 64 lower-case hexadecimal digits")},
    {"ManifestSizeOfAnotherImage",
     [](const Forge& f) { return f.withManifest([](Manifest& m) { m.packedDeviceImage.size += 1; }); },
     text("the packed device image is 126192 bytes, its manifest says 126193")},
    {"ManifestTooLarge", [](const Forge& f) { return f.withManifestText(std::string(MaxManifestSize + 1, ' ')); },
     text("the manifest is larger than 32768 bytes")},
    {"RegionsBeyondTheFlashImage",
     [](const Forge& f) {
         Manifest manifest = Forge::builtInManifest();
         manifest.flashRegions = "0,0,2001";
         const UpgradeHost::Release& builtIn = UpgradeHost::builtInRelease();
         return writeBundle(
             Forge::signedBy(Forge::assembled(manifest, builtIn.packedDeviceImage, builtIn.flashImage), {&f.trusted}));
     },
     text("the flash region list does not fit the flash image: Invalid file offset or region size (overflow) in "
          "region: 0,0,2001")},
    {"PackedImageNotPacked",
     [](const Forge& f) {
         return writeBundle(Forge::signedBy(
             Forge::assembled(Forge::builtInManifest(), Bytes(64, 0x5A), UpgradeHost::builtInRelease().flashImage),
             {&f.trusted}));
     },
     text("the packed device image cannot be unpacked: Failed to read TLV data: Note enough memory in buffer")},
    {"RegionListByteChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 3) + 8 + 2); },
     text("the flash region list's SHA-256 is not the one its manifest names")},
    {"PackedImageSwappedForOneOfTheSameSize",
     [](const Forge& f) {
         Bytes bytes = f.good();
         const Bytes other = PayloadGenerator::makePackedDeviceImage("3.1.0");
         const std::size_t at = recordOffset(bytes, 1);
         EXPECT_EQ(LittleEndian::readU32(bytes.data() + at + 4), other.size());
         std::copy(other.begin(), other.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
         return bytes;
     },
     text("the packed device image's SHA-256 is not the one its manifest names")},
    {"FlashImageSwappedForOneOfTheSameSize",
     [](const Forge& f) {
         Bytes bytes = f.good();
         const std::size_t at = recordOffset(bytes, 2) + 8;
         std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(recordOffset(bytes, 3)));
         return bytes;
     },
     text("the flash image's SHA-256 is not the one its manifest names")},
    {"ManifestForAnotherModel",
     [](const Forge& f) {
         BundleContents contents = Forge::unsignedBuiltIn();
         contents.manifest.hardwareVersion = "v3.0.0";
         contents.manifestText = manifestText(contents.manifest);
         contents.signatures = Forge::signedBy(Forge::unsignedBuiltIn(), {&f.trusted}).signatures;
         return writeBundle(contents);
     },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"ManifestNamesOtherFirmwareThanThePackedImage",
     [](const Forge& f) { return f.withManifest([](Manifest& m) { m.firmwareVersion = "3.0.1"; }); },
     text("the packed device image's firmware header names KolvoNova 3.0.0, its manifest KolvoNova 3.0.1")},
    {"PackedImageOfOtherFirmware",
     [](const Forge& f) {
         const UpgradeHost::Release& builtIn = UpgradeHost::builtInRelease();
         return writeBundle(
             Forge::signedBy(Forge::assembled(Forge::builtInManifest(),
                                              PayloadGenerator::makePackedDeviceImage("3.1.0"), builtIn.flashImage),
                             {&f.trusted}));
     },
     text("the packed device image's firmware header names KolvoNova 3.1.0, its manifest KolvoNova 3.0.0")},
    {"PackedImageFirmwareWithoutAHeader",
     [](const Forge& f) {
         Bytes packed{7, 0, 0, 0, 72, 0, 0, 0, 6, 0, 0, 0, 64, 0, 0, 0};
         packed.resize(packed.size() + 64, 0x5A);
         return writeBundle(Forge::signedBy(
             Forge::assembled(Forge::builtInManifest(), packed, UpgradeHost::builtInRelease().flashImage),
             {&f.trusted}));
     },
     text("the packed device image's firmware does not begin with a firmware header")},
    {"ManifestImageSizeOverflows",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["images"]["packedDeviceImage"]["size"] = std::numeric_limits<std::uint64_t>::max();
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest's \"images.packedDeviceImage.size\" is not a size of at most 67108864 bytes")},
    {"FourGigabyteImageDeclaredInTheManifest",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["images"]["flashImage"]["size"] = 4ull << 30;
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest's \"images.flashImage.size\" is not a size of at most 67108864 bytes")},
    {"FourGigabyteRecordDeclaredInASmallFile",
     [](const Forge& f) {
         Bytes bytes = f.good();
         LittleEndian::writeU32(bytes.data() + Magic.size() + 4, 0xFFFFFFFFu);
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"SignatureLengthOverflowsTheFile",
     [](const Forge& f) {
         Bytes bytes = f.good();
         LittleEndian::writeU32(bytes.data() + recordOffset(bytes, 4) + 4, 0xFFFFFFF8u);
         return bytes;
     },
     text(RunsPastTheEnd)},
    {"InstallsOverNotAList",
     [](const Forge& f) {
         nlohmann::json manifest = nlohmann::json::parse(manifestText(Forge::unsignedBuiltIn().manifest));
         manifest["installsOver"] = "1.9.3";
         return f.withManifestText(manifest.dump(2) + "\n");
     },
     text("the manifest's \"installsOver\" is not a list of at most 64 versions, each a text of 1 to 128 bytes "
          "without control characters")},
    {"TooLarge", [](const Forge&) { return Bytes(MaxBundleSize + 1, 0); },
     text("the bundle is larger than 67108864 bytes")},
};

class Tampered : public testing::TestWithParam<Tampering> {};

TEST_P(Tampered, IsRefusedWithItsOwnReason) {
    const Forge& f = forge();
    EXPECT_EQ(refusalOf(GetParam().make(f), f.trust()), GetParam().refusal(f));
}

INSTANTIATE_TEST_SUITE_P(Bundle, Tampered, testing::ValuesIn(Tamperings),
                         [](const testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

TEST(Bundle, MakingOneRefusesWhatAStationWouldRefuse) {
    Manifest manifest = Forge::builtInManifest();
    manifest.flashRegions = "0,0,eof,";
    const auto& release = UpgradeHost::builtInRelease();
    try {
        makeBundle(manifest, release.packedDeviceImage, release.flashImage);
        ADD_FAILURE() << "made";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "the flash region list does not fit the flash image: Invalid region format!");
    }
    EXPECT_THROW(makeBundle(Forge::builtInManifest(), release.flashImage, release.flashImage), BundleError);
    // Firmware that devices would report as another version than the manifest names.
    try {
        makeBundle(Forge::builtInManifest(), PayloadGenerator::makePackedDeviceImage("3.1.0"), release.flashImage);
        ADD_FAILURE() << "made";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(),
                     "the packed device image's firmware header names KolvoNova 3.1.0, its manifest KolvoNova 3.0.0");
    }
}

} // namespace
} // namespace Quorvane::Bundle::Testing
