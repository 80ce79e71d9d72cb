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

// The public key the seeds of bundle_corpus/ are signed with (its secret key was not kept).
constexpr const char* SeedKey = "key 0000000000000000000000000000000000000000000000000000000000000000 seeds\n";

const TrustedKeys& trusted() {
    static const TrustedKeys keys = [] {
        TrustedKeys made;
        parseTrustFile(SeedKey, "fuzzer", made);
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
