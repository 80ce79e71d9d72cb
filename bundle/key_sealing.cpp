#include <quorvane/bundle/key_sealing.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/platform/random.h>

#include <gcrypt.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace Quorvane::Bundle {

namespace {

constexpr std::size_t TagSize = 16;
using Key = std::array<std::uint8_t, 32>;

Key derive(std::string_view passphrase, const SealedSeed& sealed) {
    if (sealed.cost < 2 || sealed.cost > MaxSealingCost || (sealed.cost & (sealed.cost - 1)) != 0) {
        throw std::runtime_error("scrypt's cost is a power of two up to " + std::to_string(MaxSealingCost));
    }
    Key key{};
    if (const auto error =
            gcry_kdf_derive(passphrase.data(), passphrase.size(), GCRY_KDF_SCRYPT, static_cast<int>(sealed.cost),
                            sealed.salt.data(), sealed.salt.size(), 1, key.size(), key.data())) {
        throw std::runtime_error(std::string("Cannot derive a key from the passphrase: ") + gcry_strerror(error));
    }
    return key;
}

struct CipherClose {
    void operator()(gcry_cipher_hd_t handle) const noexcept { gcry_cipher_close(handle); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose>;

Cipher cipherFor(const Key& key, const SealedSeed& sealed, const PublicKey& publicKey) {
    gcry_cipher_hd_t handle = nullptr;
    if (const auto error = gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
        throw std::runtime_error(std::string("Cannot seal the key: ") + gcry_strerror(error));
    }
    Cipher cipher(handle);
    if (gcry_cipher_setkey(handle, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(handle, sealed.nonce.data(), sealed.nonce.size()) != 0 ||
        gcry_cipher_authenticate(handle, publicKey.data(), publicKey.size()) != 0) {
        throw std::runtime_error("Cannot seal the key: libgcrypt refused the cipher's settings");
    }
    return cipher;
}

} // namespace

SealedSeed sealSeed(const SigningKey& key, std::string_view passphrase, std::uint32_t cost) {
    Digest::initialiseLibgcrypt();
    SealedSeed sealed;
    sealed.cost = cost;
    Platform::randomBytes(sealed.salt);
    Platform::randomBytes(sealed.nonce);
    const Cipher cipher = cipherFor(derive(passphrase, sealed), sealed, key.publicKey);
    if (gcry_cipher_encrypt(cipher.get(), sealed.sealed.data(), SecretSeedSize, key.seed.data(), key.seed.size()) !=
            0 ||
        gcry_cipher_gettag(cipher.get(), sealed.sealed.data() + SecretSeedSize, TagSize) != 0) {
        throw std::runtime_error("Cannot seal the key: libgcrypt refused to encrypt");
    }
    return sealed;
}

std::optional<std::array<std::uint8_t, SecretSeedSize>> openSeed(const SealedSeed& sealed, const PublicKey& key,
                                                                 std::string_view passphrase) {
    Digest::initialiseLibgcrypt();
    const Cipher cipher = cipherFor(derive(passphrase, sealed), sealed, key);
    std::array<std::uint8_t, SecretSeedSize> seed{};
    if (gcry_cipher_decrypt(cipher.get(), seed.data(), seed.size(), sealed.sealed.data(), SecretSeedSize) != 0 ||
        gcry_cipher_checktag(cipher.get(), sealed.sealed.data() + SecretSeedSize, TagSize) != 0) {
        seed.fill(0);
        return std::nullopt;
    }
    return seed;
}

} // namespace Quorvane::Bundle
