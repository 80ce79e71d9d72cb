// Whether a station may install a bundle: read whole (readBundle), then judged by the station's
// trusted keys. Nothing of a bundle is used before all of it was checked.
#pragma once

#include <quorvane/bundle/bundle_file.h>
#include <quorvane/bundle/key_files.h>
#include <quorvane/upgrade_host/release.h>

#include <filesystem>
#include <span>
#include <string>

namespace Quorvane::Bundle {

struct VerifiedBundle {
    BundleContents contents;
    std::string digest; // bundleDigest
    KeyId signer{};     // the first trusted key whose signature verified
    std::string signerLabel;
};

// Refuses (BundleError) a bundle that readBundle refuses, an unsigned one, and one without a
// signature that verifies with a trusted key that is not revoked. Beside such a signature, others
// (of unknown or revoked keys, or that do not verify) are not relied on and do not refuse it.
VerifiedBundle verifyBundle(std::span<const std::uint8_t> bytes, const TrustedKeys& keys);

// A bundle file's bytes, its size looked at before it is read. Raises BundleError.
std::vector<std::uint8_t> readBundleFile(const std::filesystem::path& file);

// The bundle file verified with the trusted keys (a trust file or a folder of them).
VerifiedBundle loadVerifiedBundle(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys);

// What the station installs from a verified bundle.
UpgradeHost::Release releaseOf(const VerifiedBundle& bundle);

} // namespace Quorvane::Bundle
