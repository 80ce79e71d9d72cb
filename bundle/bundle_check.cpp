#include <quorvane/bundle/bundle_check.h>

namespace Quorvane::Bundle {

VerifiedBundle verifyBundle(std::span<const std::uint8_t> bytes, const TrustedKeys& keys) {
    VerifiedBundle verified;
    verified.contents = readBundle(bytes);
    const auto& signatures = verified.contents.signatures;
    // A revoked key may be in the wrong hands: whatever else signed the bundle, it is refused.
    for (const auto& signature : signatures) {
        if (keys.revoked.contains(signature.keyId)) {
            throw BundleError("the bundle is signed by the revoked key " + hexText(signature.keyId));
        }
    }
    const auto message = signedMessage(verified.contents.manifestText);
    bool found = false;
    for (const auto& signature : signatures) {
        const auto trusted = keys.keys.find(signature.keyId);
        if (trusted == keys.keys.end()) {
            continue;
        }
        if (!verify(trusted->second.key, message, signature.signature)) {
            throw BundleError("the signature of the trusted key " + hexText(signature.keyId) +
                              " does not verify (the manifest or the signature was changed)");
        }
        if (!found) {
            found = true;
            verified.signer = signature.keyId;
            verified.signerLabel = trusted->second.label;
        }
    }
    if (!found) {
        std::string signers;
        for (const auto& signature : signatures) {
            signers += (signers.empty() ? "" : ", ") + hexText(signature.keyId);
        }
        throw BundleError("no trusted key signed the bundle (it is signed by " + signers + ")");
    }
    verified.digest = bundleDigest(verified.contents);
    return verified;
}

std::vector<std::uint8_t> readBundleFile(const std::filesystem::path& file) {
    const std::string bytes = readSmallFile(file, MaxBundleSize, "bundle");
    return {bytes.begin(), bytes.end()};
}

VerifiedBundle loadVerifiedBundle(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys) {
    const TrustedKeys keys = readTrustedKeys(trustedKeys);
    return verifyBundle(readBundleFile(bundle), keys);
}

UpgradeHost::Release releaseOf(const VerifiedBundle& bundle) {
    const Manifest& manifest = bundle.contents.manifest;
    UpgradeHost::Release release;
    release.name = manifest.release;
    release.hardwareName = manifest.hardwareName;
    release.hardwareVersion = manifest.hardwareVersion;
    release.firmwareName = manifest.firmwareName;
    release.firmwareVersion = manifest.firmwareVersion;
    release.packedDeviceImage = bundle.contents.packedDeviceImage;
    release.flashImage = bundle.contents.flashImage;
    release.flashRegionList = manifest.flashRegions;
    release.bundleDigest = bundle.digest;
    release.signerKeyId = hexText(bundle.signer);
    return release;
}

} // namespace Quorvane::Bundle
