#include <quorvane/bundle/tests/bundle_forge.h>
#include <quorvane/digest/sha256.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace Quorvane::Bundle::Testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    const Bytes bytes = forge().withManifest([](Manifest& manifest) {
        manifest.firmwareVersion = "3.1.0";
        manifest.release = "KolvoNova 3.1.0 (line trial)";
    });
    const UpgradeHost::Release release = releaseOf(verifyBundle(bytes, forge().trust()));
    EXPECT_EQ(release.name, "KolvoNova 3.1.0 (line trial)");
    EXPECT_EQ(release.firmwareVersion, "3.1.0");
    EXPECT_TRUE(release.isInstalledOn({"Kolvo", "v2.0.0", "KolvoNova", "v3.1", "S"}));
    EXPECT_FALSE(release.isInstalledOn({"Kolvo", "v2.0.0", "KolvoNova", "3.0.0", "S"}));
}

// Each way a bundle can be tampered with, cut or mis-signed, and the one refusal each must give.
struct Tampering {
    const char* name;
    std::function<Bytes(const Forge&)> make;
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
         bytes.resize(recordOffset(bytes, 3) + 5);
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
         bytes[manifest.find("\"3.0.0\"") + 5] = '1'; // "3.0.1": same size, still a sound manifest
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
    {"SignatureByteChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 3) + 8 + 40); },
     [](const Forge& f) {
         return "the signature of the trusted key " + f.id(f.trusted) +
                " does not verify (the manifest or the signature was changed)";
     }},
    {"KeyIdOfTheSignatureChanged", [](const Forge& f) { return flipped(f.good(), recordOffset(f.good(), 3) + 8); },
     [](const Forge& f) {
         KeyId id = keyIdOf(f.trusted.publicKey);
         id[0] ^= 0x01;
         return "no trusted key signed the bundle (it is signed by " + hexText(id) + ")";
     }},
    {"SignatureRemoved", [](const Forge&) { return writeBundle(Forge::unsignedBuiltIn()); },
     text("the bundle carries no signature")},
    {"SignatureCutShort",
     [](const Forge& f) {
         Bytes bytes = writeBundle(Forge::unsignedBuiltIn());
         const Bytes good = f.good();
         const std::size_t at = recordOffset(good, 3) + 8;
         return withRecord(bytes, RecordType::Signature, Bytes(good.begin() + at, good.begin() + at + 95));
     },
     text("a signature record is 95 bytes, not 96")},
    {"SignedByAnUnknownKey",
     [](const Forge& f) { return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.unknown})); },
     [](const Forge& f) { return "no trusted key signed the bundle (it is signed by " + f.id(f.unknown) + ")"; }},
    {"SignedByARevokedKey",
     [](const Forge& f) { return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.revoked})); },
     [](const Forge& f) { return "the bundle is signed by the revoked key " + f.id(f.revoked); }},
    {"SignedByATrustedAndARevokedKey",
     [](const Forge& f) {
         return writeBundle(Forge::signedBy(Forge::unsignedBuiltIn(), {&f.trusted, &f.revoked}));
     },
     [](const Forge& f) { return "the bundle is signed by the revoked key " + f.id(f.revoked); }},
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
     text("the bundle holds 1 image records, not 2 (the packed device image and the flash image)")},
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
     [](const Forge& f) { return f.withManifest([](Manifest& m) { m.flashRegions = "0,0,2001"; }); },
     text("the flash region list does not fit the flash image: Invalid file offset or region size (overflow) in "
          "region: 0,0,2001")},
    {"PackedImageNotPacked",
     [](const Forge& f) {
         Manifest manifest = Forge::builtInManifest();
         Bytes image(64, 0x5A);
         BundleContents contents;
         contents.packedDeviceImage = image;
         contents.flashImage = UpgradeHost::builtInRelease().flashImage;
         manifest.packedDeviceImage = {image.size(), Digest::sha256Hex(image)};
         manifest.flashImage = {contents.flashImage.size(), Digest::sha256Hex(contents.flashImage)};
         contents.manifestText = manifestText(manifest);
         return writeBundle(Forge::signedBy(contents, {&f.trusted}));
     },
     text("the packed device image cannot be unpacked: Failed to read TLV data: Note enough memory in buffer")},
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
}

} // namespace
} // namespace Quorvane::Bundle::Testing
