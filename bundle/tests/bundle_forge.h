// What the bundle tests make bundles of: three signing keys (trusted, unknown to the station,
// revoked) and the built-in release as a bundle, signed or to be signed.
#pragma once

#include <quorvane/bundle/bundle_check.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/little_endian.h>

#include <string>
#include <vector>

namespace Quorvane::Bundle::Testing {

struct Forge {
    SigningKey trusted = generateSigningKey();
    SigningKey unknown = generateSigningKey();
    SigningKey revoked = generateSigningKey();
    SigningKey successor = generateSigningKey(); // trusted too: the key `trusted` is changed over to

    // Trusts `trusted`, `successor` and `revoked`, and revokes `revoked`.
    TrustedKeys trust() const {
        TrustedKeys keys;
        parseTrustFile(trustLine(trusted.publicKey, "line 3") + trustLine(successor.publicKey, "line 3 (new)") +
                           trustLine(revoked.publicKey, "old") + "revoked " + hexText(keyIdOf(revoked.publicKey)) +
                           " lost\n",
                       "trust", keys);
        return keys;
    }

    static Manifest builtInManifest() {
        const UpgradeHost::Release& release = UpgradeHost::builtInRelease();
        Manifest manifest;
        manifest.release = release.name;
        manifest.hardwareName = release.hardwareName;
        manifest.hardwareVersion = release.hardwareVersion;
        manifest.firmwareName = release.firmwareName;
        manifest.firmwareVersion = release.firmwareVersion;
        manifest.flashRegions = release.flashRegionList;
        manifest.installsOver = {"1.9.3"};
        manifest.releaseNote = "the built-in release";
        manifest.created = "2027-01-04T12:00:00.000Z";
        return manifest;
    }

    // Parts as given, the manifest made of them without any check: what a forger could write.
    static BundleContents assembled(Manifest manifest, std::vector<std::uint8_t> packed,
                                    std::vector<std::uint8_t> flash) {
        manifest.packedDeviceImage = {packed.size(), Digest::sha256Hex(packed)};
        manifest.flashImage = {flash.size(), Digest::sha256Hex(flash)};
        manifest.flashRegionList = {manifest.flashRegions.size(), Digest::sha256Hex(manifest.flashRegions)};
        BundleContents contents;
        contents.manifestText = manifestText(manifest);
        contents.manifest = std::move(manifest);
        contents.packedDeviceImage = std::move(packed);
        contents.flashImage = std::move(flash);
        return contents;
    }

    static BundleContents unsignedBuiltIn() {
        const UpgradeHost::Release& release = UpgradeHost::builtInRelease();
        return makeBundle(builtInManifest(), release.packedDeviceImage, release.flashImage);
    }

    static BundleContents signedBy(BundleContents contents, const std::vector<const SigningKey*>& keys) {
        for (const SigningKey* key : keys) {
            contents.signatures.push_back({keyIdOf(key->publicKey), sign(*key, signedMessage(contents.manifestText))});
        }
        return contents;
    }

    // The built-in release, signed by the trusted key.
    std::vector<std::uint8_t> good() const { return writeBundle(signedBy(unsignedBuiltIn(), {&trusted})); }

    // Contents with another manifest text, signed by the trusted key over that text.
    std::vector<std::uint8_t> withManifestText(std::string text) const {
        BundleContents contents = unsignedBuiltIn();
        contents.manifestText = std::move(text);
        return writeBundle(signedBy(std::move(contents), {&trusted}));
    }

    // The built-in release with `change` made to its manifest, signed again by the trusted key.
    template <typename Change>
    std::vector<std::uint8_t> withManifest(Change change) const {
        BundleContents contents = unsignedBuiltIn();
        change(contents.manifest);
        return withManifestText(manifestText(contents.manifest));
    }

    std::string id(const SigningKey& key) const { return hexText(keyIdOf(key.publicKey)); }
};

// Where the `index`th record of a bundle begins (its header).
inline std::size_t recordOffset(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    std::size_t offset = Magic.size();
    for (std::size_t i = 0; i < index; ++i) {
        offset += 8 + LittleEndian::readU32(bytes.data() + offset + 4);
    }
    return offset;
}

} // namespace Quorvane::Bundle::Testing
