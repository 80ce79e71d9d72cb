#include <quorvane/digest/sha256.h>
#include <quorvane/line/station_key.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gcrypt.h>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Quorvane::Line {

namespace {

// An S-expression of libgcrypt, released with its owner.
struct Sexp {
    gcry_sexp_t value = nullptr;
    Sexp() = default;
    Sexp(const Sexp&) = delete;
    Sexp& operator=(const Sexp&) = delete;
    ~Sexp() { gcry_sexp_release(value); }
};

// The 32 bytes of token `name` in `expression` (left-padded: libgcrypt may drop leading zeros;
// a 0x40 prefix marks the compact point form).
std::optional<std::array<std::uint8_t, 32>> bytesOf(gcry_sexp_t expression, const char* name) {
    Sexp token;
    token.value = gcry_sexp_find_token(expression, name, 0);
    if (token.value == nullptr) {
        return std::nullopt;
    }
    std::size_t size = 0;
    const char* data = gcry_sexp_nth_data(token.value, 1, &size);
    if (data == nullptr) {
        return std::nullopt;
    }
    if (size == 33 && static_cast<std::uint8_t>(data[0]) == 0x40) {
        ++data;
        --size;
    }
    if (size > 32) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data() + (32 - size), data, size);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// What the key signs of a message: its SHA-256 digest, a short text of fixed length (libgcrypt
// takes no values of 64 KiB or more in its expressions, and uploads are larger).
std::string signedText(std::string_view message) { return Digest::sha256Hex(message); }

std::string systemReason() { return std::error_code(errno, std::generic_category()).message(); }

nlohmann::json readKeyDocument(const std::filesystem::path& file, const char* format, const char* what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw KeyError("Cannot read the " + std::string(what) + " " + file.string() + ": " + systemReason());
    }
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    if (!document.is_object() || !document.contains("format") || document["format"] != format ||
        !document.contains("station") || !document["station"].is_string() ||
        document["station"].get<std::string>().empty()) {
        throw KeyError("The file " + file.string() + " is no " + what + " (format " + format + ")");
    }
    return document;
}

} // namespace

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(Digits[bytes[i] >> 4]);
        text.push_back(Digits[bytes[i] & 0x0F]);
    }
    return text;
}

StationKey StationKey::generate(const std::string& station) {
    Digest::initialiseLibgcrypt();
    Sexp parameters;
    Sexp pair;
    if (gcry_sexp_build(&parameters.value, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") != 0 ||
        gcry_pk_genkey(&pair.value, parameters.value) != 0) {
        throw KeyError("libgcrypt could not make an Ed25519 key pair");
    }
    Sexp secretPart;
    secretPart.value = gcry_sexp_find_token(pair.value, "private-key", 0);
    const auto secret = secretPart.value != nullptr ? bytesOf(secretPart.value, "d") : std::nullopt;
    const auto point = secretPart.value != nullptr ? bytesOf(secretPart.value, "q") : std::nullopt;
    if (!secret || !point) {
        throw KeyError("libgcrypt made an Ed25519 key pair without its parts");
    }
    StationKey key;
    key.station_ = station;
    key.secret_ = *secret;
    key.public_ = *point;
    return key;
}

StationKey::StationKey(StationKey&& other) noexcept
    : station_(std::move(other.station_)), secret_(other.secret_), public_(other.public_) {
    std::memset(other.secret_.data(), 0, other.secret_.size());
}

StationKey::~StationKey() {
    // Not left in memory given back to the allocator.
    volatile std::uint8_t* bytes = secret_.data();
    for (std::size_t i = 0; i < secret_.size(); ++i) {
        bytes[i] = 0;
    }
}

StationKey StationKey::read(const std::filesystem::path& file) {
    const nlohmann::json document = readKeyDocument(file, PrivateKeyFormat, "station key");
    const auto secret = document.contains("secret") && document["secret"].is_string()
                            ? fromHex(document["secret"].get<std::string>())
                            : std::nullopt;
    const auto point = document.contains("public") && document["public"].is_string()
                           ? fromHex(document["public"].get<std::string>())
                           : std::nullopt;
    if (!secret || secret->size() != 32 || !point || point->size() != 32) {
        throw KeyError("The station key " + file.string() + " is damaged (its key parts are not 32 bytes each)");
    }
    StationKey key;
    key.station_ = document["station"].get<std::string>();
    std::memcpy(key.secret_.data(), secret->data(), 32);
    std::memcpy(key.public_.data(), point->data(), 32);
    // A key whose halves do not belong together would sign what nobody can check.
    static constexpr char Probe[] = "quorvane station key check";
    if (!verifySignature(key.publicKey().key, Probe, key.sign(Probe))) {
        throw KeyError("The station key " + file.string() + " is damaged (its public half does not match)");
    }
    return key;
}

void StationKey::write(const std::filesystem::path& file) const {
    const nlohmann::json secretDocument = {{"format", PrivateKeyFormat},
                                           {"station", station_},
                                           {"secret", toHex(secret_.data(), secret_.size())},
                                           {"public", toHex(public_.data(), public_.size())}};
    std::string text = secretDocument.dump(2) + "\n";
#if defined(_WIN32)
    // The folder's permissions decide who reads it (keep it in the station user's profile).
    const int descriptor =
        _open(file.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (descriptor < 0) {
        const std::string reason = systemReason();
        std::fill(text.begin(), text.end(), '\0');
        throw KeyError("Cannot create the station key " + file.string() + ": " + reason +
                       (errno == EEXIST ? " (an existing key is never overwritten)" : ""));
    }
    std::size_t written = 0;
    bool failed = false;
    while (written < text.size()) {
#if defined(_WIN32)
        const int count = _write(descriptor, text.data() + written, static_cast<unsigned>(text.size() - written));
#else
        const auto count = ::write(descriptor, text.data() + written, text.size() - written);
#endif
        if (count <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    const std::string reason = failed ? systemReason() : std::string();
#if defined(_WIN32)
    const bool closed = _close(descriptor) == 0;
#else
    const bool closed = ::fsync(descriptor) == 0 && ::close(descriptor) == 0;
#endif
    std::fill(text.begin(), text.end(), '\0');
    if (failed || !closed) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw KeyError("Cannot write the station key " + file.string() + ": " + (failed ? reason : systemReason()));
    }

    std::filesystem::path publicFile = file;
    publicFile += ".pub";
    const StationPublicKey half = publicKey();
    std::ofstream out(publicFile, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"format", PublicKeyFormat}, {"station", half.station}, {"public", half.key}}.dump(2) << "\n";
    out.close();
    if (!out) {
        throw KeyError("Cannot write the public key " + publicFile.string() + ": " + systemReason());
    }
}

StationPublicKey StationKey::publicKey() const { return {station_, toHex(public_.data(), public_.size())}; }

std::string StationKey::sign(std::string_view whole) const {
    const std::string message = signedText(whole);
    Sexp key;
    Sexp data;
    Sexp signature;
    if (gcry_sexp_build(&key.value, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                        static_cast<int>(public_.size()), public_.data(), static_cast<int>(secret_.size()),
                        secret_.data()) != 0 ||
        gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0 ||
        gcry_pk_sign(&signature.value, data.value, key.value) != 0) {
        throw KeyError("libgcrypt could not sign with the station key of " + station_);
    }
    const auto r = bytesOf(signature.value, "r");
    const auto s = bytesOf(signature.value, "s");
    if (!r || !s) {
        throw KeyError("libgcrypt made a signature without its parts");
    }
    return toHex(r->data(), r->size()) + toHex(s->data(), s->size());
}

StationPublicKey readPublicKey(const std::filesystem::path& file) {
    const nlohmann::json document = readKeyDocument(file, PublicKeyFormat, "public key");
    const auto point = document.contains("public") && document["public"].is_string()
                           ? fromHex(document["public"].get<std::string>())
                           : std::nullopt;
    if (!point || point->size() != 32) {
        throw KeyError("The public key " + file.string() + " is damaged (its key is not 32 bytes)");
    }
    return {document["station"].get<std::string>(), toHex(point->data(), point->size())};
}

bool verifySignature(const std::string& publicKey, std::string_view whole, const std::string& signature) {
    const std::string message = signedText(whole);
    const auto point = fromHex(publicKey);
    const auto bytes = fromHex(signature);
    if (!point || point->size() != 32 || !bytes || bytes->size() != 64) {
        return false;
    }
    Sexp key;
    Sexp data;
    Sexp sealed;
    if (gcry_sexp_build(&key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        point->data()) != 0 ||
        gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0 ||
        gcry_sexp_build(&sealed.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, bytes->data(), 32,
                        bytes->data() + 32) != 0) {
        return false;
    }
    return gcry_pk_verify(sealed.value, data.value, key.value) == 0;
}

} // namespace Quorvane::Line
