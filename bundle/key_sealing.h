// A signing key's secret seed sealed with a passphrase, so that its file is of no use to whoever
// copies it: a key of AES-256-GCM derived from the passphrase by scrypt (libgcrypt), the public
// key authenticated beside the secret seed.
#pragma once

#include <quorvane/bundle/signing.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Quorvane::Bundle {

struct SealedSeed {
    // scrypt's cost N (a power of two; r = 8, p = 1). 2^15: 32 MiB and a few tenths of a second.
    std::uint32_t cost = 1u << 15;
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, SecretSeedSize + 16> sealed{}; // the secret seed encrypted, then the tag
};

inline constexpr std::uint32_t MaxSealingCost = 1u << 20;

// [any thread] Seals the key's seed with a fresh salt and nonce. Raises a runtime error when
// libgcrypt refuses.
SealedSeed sealSeed(const SigningKey& key, std::string_view passphrase, std::uint32_t cost = 1u << 15);

// [any thread] The secret seed, or none when the passphrase (or the public key beside it) is not the one
// it was sealed with.
std::optional<std::array<std::uint8_t, SecretSeedSize>> openSeed(const SealedSeed& sealed, const PublicKey& key,
                                                                 std::string_view passphrase);

} // namespace Quorvane::Bundle
