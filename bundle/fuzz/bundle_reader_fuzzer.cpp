// Any bytes are a possible bundle: the reader must refuse what is not a whole bundle without
// reading out of bounds or taking more memory than the input justifies, and what it accepts must
// be exactly what the writer writes. The seeds are signed by the key trusted here, so that the
// signature check is reached and fuzzed too.
#include <quorvane/bundle/bundle_check.h>

#include <cstddef>
#include <cstdint>
#include <span>

using namespace Quorvane::Bundle;

namespace {

// The public key the seeds of bundle_corpus/ are signed with, and the revoked key that signed one of
// them besides (their secret keys were not kept; one seed is unsigned, one signed by a third key).
constexpr const char* SeedKeys = "key 890a9227b5a16b22544016f06eba75b3ed116ac22c8e6cc6257dec262101d029 seeds\n"
                                 "revoked a85f7bfd148f1eb6975dc0e6665071c281f72c2d9754d41b42cd391a9f82c26a extra\n";

const TrustedKeys& trusted() {
    static const TrustedKeys keys = [] {
        TrustedKeys made;
        parseTrustFile(SeedKeys, "fuzzer", made);
        return made;
    }();
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const BundleContents contents = readBundle(bytes);
        // Sizes were checked before anything was copied, and one bundle has one spelling.
        if (contents.packedDeviceImage.size() != contents.manifest.packedDeviceImage.size ||
            contents.flashImage.size() != contents.manifest.flashImage.size ||
            contents.manifest.flashRegions.size() != contents.manifest.flashRegionList.size) {
            __builtin_trap();
        }
        const auto written = writeBundle(contents);
        if (written.size() != size || !std::equal(written.begin(), written.end(), bytes.begin())) {
            __builtin_trap();
        }
    } catch (const BundleError&) {
    }
    try {
        const VerifiedBundle verified = verifyBundle(bytes, trusted());
        // Only a trusted key that is not revoked lets a bundle through.
        if (trusted().keys.find(verified.signer) == trusted().keys.end() ||
            trusted().revoked.contains(verified.signer)) {
            __builtin_trap();
        }
    } catch (const BundleError&) {
    }
    return 0;
}
