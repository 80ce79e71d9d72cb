// Ed25519 signatures, from libgcrypt, for every part that signs: firmware bundles and the
// stations' uploads to the line. A key is named by its key id, the SHA-256 of its 32 public key bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Digest {

inline constexpr std::size_t PublicKeySize = 32;
inline constexpr std::size_t SecretSeedSize = 32;
inline constexpr std::size_t SignatureSize = 64;
inline constexpr std::size_t KeyIdSize = 32;
// The longest message signed or verified: libgcrypt keeps a value of an S-expression in less than
// 64 KiB, and one that is longer ends the process inside libgcrypt (seen with 1.10).
inline constexpr std::size_t MaxMessageSize = 48u << 10;

using PublicKey = std::array<std::uint8_t, PublicKeySize>;
using Signature = std::array<std::uint8_t, SignatureSize>;
using KeyId = std::array<std::uint8_t, KeyIdSize>;

// A signing key: its 32-byte secret seed and the public key that belongs to it.
struct SigningKey {
    std::array<std::uint8_t, SecretSeedSize> seed{};
    PublicKey publicKey{};
};

// [any thread] A new key from the system's random source (Platform::randomBytes).
SigningKey generateSigningKey();

// [any thread] The signature of `message`. Raises a runtime error when libgcrypt refuses the key, and
// for a message longer than MaxMessageSize.
Signature sign(const SigningKey& key, std::span<const std::uint8_t> message);

// [any thread] Whether `signature` is the signature of `message` by the key's owner. Never raises:
// a key libgcrypt cannot use, and a message longer than MaxMessageSize, verify nothing.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

KeyId keyIdOf(const PublicKey& key);

// Lower-case hexadecimal, two digits a byte.
std::string hexText(std::span<const std::uint8_t> bytes);
// Exactly `size` bytes written as 2 * `size` hexadecimal digits (either case), or none.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::size_t size);

} // namespace Quorvane::Digest
