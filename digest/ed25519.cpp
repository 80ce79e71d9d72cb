#include <quorvane/digest/ed25519.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>
#include <quorvane/platform/random.h>

#include <algorithm>
#include <gcrypt.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Quorvane::Digest {

namespace {

struct SexpRelease {
    void operator()(gcry_sexp_t sexp) const noexcept { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;

[[noreturn]] void refused(const char* what, gcry_error_t error) {
    throw std::runtime_error(std::string(what) + ": " + gcry_strerror(error));
}

// The value of the token `name` in `sexp`, right-aligned into `out`: libgcrypt may drop leading
// zero bytes of a number, and writes the public key of an Ed25519 key with a 0x40 prefix in some
// versions.
template <std::size_t N>
bool tokenValue(gcry_sexp_t sexp, const char* name, std::array<std::uint8_t, N>& out) {
    const Sexp token(gcry_sexp_find_token(sexp, name, 0));
    if (!token) {
        return false;
    }
    std::size_t length = 0;
    const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
    if (data == nullptr) {
        return false;
    }
    if (length == N + 1 && static_cast<std::uint8_t>(data[0]) == 0x40) {
        ++data;
        --length;
    }
    if (length > N) {
        return false;
    }
    out.fill(0);
    std::copy(data, data + length, out.begin() + static_cast<std::ptrdiff_t>(N - length));
    return true;
}

Sexp messageSexp(std::span<const std::uint8_t> message) {
    if (message.size() > MaxMessageSize) {
        throw std::runtime_error("Cannot sign a message of more than " + std::to_string(MaxMessageSize) + " bytes");
    }
    gcry_sexp_t data = nullptr;
    if (const auto error = gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                           static_cast<int>(message.size()), message.data())) {
        refused("Cannot take the message to sign", error);
    }
    return Sexp(data);
}

bool verifyPrepared(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);
Signature signPrepared(const SigningKey& key, std::span<const std::uint8_t> message);

struct ContextRelease {
    void operator()(gcry_ctx_t context) const noexcept { gcry_ctx_release(context); }
};
struct MpiRelease {
    void operator()(gcry_mpi_t mpi) const noexcept { gcry_mpi_release(mpi); }
};

// The public key that belongs to `seed`, computed by libgcrypt's curve arithmetic.
PublicKey publicKeyOf(const std::array<std::uint8_t, SecretSeedSize>& seed) {
    gcry_sexp_t parameters = nullptr;
    if (const auto error =
            gcry_sexp_build(&parameters, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                            static_cast<int>(seed.size()), seed.data())) {
        refused("Cannot make a key", error);
    }
    const Sexp secret(parameters);
    gcry_ctx_t made = nullptr;
    if (const auto error = gcry_mpi_ec_new(&made, secret.get(), nullptr)) {
        refused("Cannot make a key", error);
    }
    const std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, ContextRelease> context(made);
    const std::unique_ptr<gcry_mpi, MpiRelease> point(gcry_mpi_ec_get_mpi("q@eddsa", context.get(), 1));
    PublicKey key{};
    if (point && gcry_mpi_get_flag(point.get(), GCRYMPI_FLAG_OPAQUE) != 0) {
        unsigned int bits = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(point.get(), &bits));
        if (bytes != nullptr && bits == 8 * PublicKeySize) {
            std::copy(bytes, bytes + PublicKeySize, key.begin());
            return key;
        }
    }
    throw std::runtime_error("Cannot make a key: libgcrypt gave no Ed25519 public key");
}

// libgcrypt sets up its Ed25519 curve on first use; set up at once by several threads, a run was
// seen to lose an allocation of it (a leak report at exit). It is set up here once, before any
// other use, by a known answer (the first example of Ed25519's definition), which also shows that
// this libgcrypt signs as every other Ed25519 does.
void ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        Digest::initialiseLibgcrypt();
        SigningKey known;
        const auto seed = parseHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", SecretSeedSize);
        const auto point = parseHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", PublicKeySize);
        std::copy(seed->begin(), seed->end(), known.seed.begin());
        std::copy(point->begin(), point->end(), known.publicKey.begin());
        const std::string expected = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                                     "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
        if (publicKeyOf(known.seed) != known.publicKey || hexText(signPrepared(known, {})) != expected) {
            throw std::runtime_error("libgcrypt's Ed25519 does not give the known signature");
        }
    });
}

} // namespace

SigningKey generateSigningKey() {
    ready();
    SigningKey key;
    Platform::randomBytes(key.seed);
    key.publicKey = publicKeyOf(key.seed);
    return key;
}

Signature sign(const SigningKey& key, std::span<const std::uint8_t> message) {
    ready();
    return signPrepared(key, message);
}

namespace {

Signature signPrepared(const SigningKey& key, std::span<const std::uint8_t> message) {
    gcry_sexp_t secret = nullptr;
    if (const auto error =
            gcry_sexp_build(&secret, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                            static_cast<int>(key.publicKey.size()), key.publicKey.data(),
                            static_cast<int>(key.seed.size()), key.seed.data())) {
        refused("Cannot take the signing key", error);
    }
    const Sexp secretKey(secret);
    const Sexp data = messageSexp(message);
    gcry_sexp_t made = nullptr;
    if (const auto error = gcry_pk_sign(&made, data.get(), secretKey.get())) {
        refused("Cannot sign", error);
    }
    const Sexp signature(made);
    std::array<std::uint8_t, SignatureSize / 2> r{};
    std::array<std::uint8_t, SignatureSize / 2> s{};
    if (!tokenValue(signature.get(), "r", r) || !tokenValue(signature.get(), "s", s)) {
        throw std::runtime_error("Cannot sign: libgcrypt gave no Ed25519 signature");
    }
    Signature result{};
    std::copy(r.begin(), r.end(), result.begin());
    std::copy(s.begin(), s.end(), result.begin() + r.size());
    // A seed that does not belong to the public key signs for no one: refused here, not by every
    // station that reads the bundle later.
    if (!verifyPrepared(key.publicKey, message, result)) {
        throw std::runtime_error("Cannot sign: the secret key does not belong to its public key");
    }
    return result;
}

} // namespace

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
    if (message.size() > MaxMessageSize) {
        return false;
    }
    try {
        ready();
    } catch (const std::exception&) {
        return false;
    }
    return verifyPrepared(key, message, signature);
}

namespace {

bool verifyPrepared(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
    gcry_sexp_t publicKey = nullptr;
    if (gcry_sexp_build(&publicKey, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(key.size()), key.data()) != 0) {
        return false;
    }
    const Sexp keySexp(publicKey);
    gcry_sexp_t signatureSexp = nullptr;
    if (gcry_sexp_build(&signatureSexp, nullptr, "(sig-val (eddsa (r %b) (s %b)))", static_cast<int>(SignatureSize / 2),
                        signature.data(), static_cast<int>(SignatureSize / 2),
                        signature.data() + SignatureSize / 2) != 0) {
        return false;
    }
    const Sexp signatureValue(signatureSexp);
    gcry_sexp_t data = nullptr;
    if (gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0) {
        return false;
    }
    const Sexp dataSexp(data);
    return gcry_pk_verify(signatureValue.get(), dataSexp.get(), keySexp.get()) == 0;
}

} // namespace

KeyId keyIdOf(const PublicKey& key) {
    const auto digits = Digest::sha256Hex(std::span<const std::uint8_t>(key));
    KeyId id{};
    const auto bytes = parseHex(digits, KeyIdSize);
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::string hexText(std::span<const std::uint8_t> bytes) { return Hex::encodeLower(bytes); }

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::size_t size) {
    if (text.size() != 2 * size) {
        return std::nullopt;
    }
    return Hex::decode(text);
}

} // namespace Quorvane::Digest
