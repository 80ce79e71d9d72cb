#include <quorvane/bundle/bundle_check.h>

#include <optional>

namespace Quorvane::Bundle {

VerifiedBundle verifyBundle(std::span<const std::uint8_t> bytes, const TrustedKeys& keys) {
    VerifiedBundle verified;
    verified.contents = readBundle(bytes);
    const auto& signatures = verified.contents.signatures;
    if (signatures.empty()) {
        throw BundleError("the bundle carries no signature (it is unsigned: \"quorvane bundle sign\" signs it)");
    }
    // One good signature of a trusted key that is not revoked suffices: during a key change-over a
    // bundle carries the old key's signature and the new one's, and stations that revoked the old
    // key install it by the new one. Any other signature is not relied on, whatever it is.
    const auto message = signedMessage(verified.contents.manifestText);
    std::optional<KeyId> failed;
    std::optional<KeyId> revoked;
    for (const auto& signature : signatures) {
        if (keys.revoked.contains(signature.keyId)) {
            revoked = revoked.value_or(signature.keyId);
            continue;
        }
        const auto trusted = keys.keys.find(signature.keyId);
        if (trusted == keys.keys.end()) {
            continue;
        }
        if (!verify(trusted->second.key, message, signature.signature)) {
            failed = failed.value_or(signature.keyId);
            continue;
        }
        verified.signer = signature.keyId;
        verified.signerLabel = trusted->second.label;
        verified.digest = bundleDigest(verified.contents);
        return verified;
    }
    if (failed) {
        throw BundleError("the signature of the trusted key " + hexText(*failed) +
                          " does not verify (the manifest or the signature was changed)");
    }
    if (revoked) {
        throw BundleError("the bundle is signed by the revoked key " + hexText(*revoked) + " and by no trusted key");
    }
    std::string signers;
    for (const auto& signature : signatures) {
        signers += (signers.empty() ? "" : ", ") + hexText(signature.keyId);
    }
    throw BundleError("no trusted key signed the bundle (it is signed by " + signers + ")");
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
    release.installsOver = manifest.installsOver;
    release.bundleDigest = bundle.digest;
    release.signerKeyId = hexText(bundle.signer);
    return release;
}

} // namespace Quorvane::Bundle
