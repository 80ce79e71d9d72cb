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

// The public key the seeds of bundle_corpus/ are signed with, and the revoked key that signed two of
// them besides (their secret keys were not kept).
constexpr const char* SeedKeys = "key 202330984e7a6dab60d445e926f813fa899805c1c3b79dc25daf6cbc6240073e seeds\n"
                                 "revoked e594089f7e865d970b707247c77b4c531c82de72debd0fb3efc630cc36690138 extra\n";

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
            contents.flashImage.size() != contents.manifest.flashImage.size || contents.signatures.empty()) {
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
        if (trusted().keys.find(verified.signer) == trusted().keys.end()) {
            __builtin_trap();
        }
    } catch (const BundleError&) {
    }
    return 0;
}
