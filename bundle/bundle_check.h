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
    KeyId signer{};     // the first trusted key whose signature was verified
    std::string signerLabel;
};

// Refuses (BundleError) a bundle that readBundle refuses, one that carries a signature of a revoked
// key, one whose signature by a trusted key does not verify, and one that no trusted key signed.
// Signatures of keys the station does not know are neither trusted nor refused.
VerifiedBundle verifyBundle(std::span<const std::uint8_t> bytes, const TrustedKeys& keys);

// A bundle file's bytes, its size looked at before it is read. Raises BundleError.
std::vector<std::uint8_t> readBundleFile(const std::filesystem::path& file);

// The bundle file verified with the trusted keys (a trust file or a folder of them).
VerifiedBundle loadVerifiedBundle(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys);

// What the station installs from a verified bundle.
UpgradeHost::Release releaseOf(const VerifiedBundle& bundle);

} // namespace Quorvane::Bundle
