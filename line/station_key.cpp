#include <quorvane/digest/ed25519.h>
#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>
#include <quorvane/line/station_key.h>
#include <quorvane/platform/append_file.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace Quorvane::Line {

namespace {

// Not left in memory given back to the allocator.
void wipe(std::array<std::uint8_t, 32>& secret) {
    volatile std::uint8_t* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) { return Hex::decode(text); }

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

std::string toHex(const std::uint8_t* bytes, std::size_t size) { return Digest::hexText({bytes, size}); }

StationKey StationKey::generate(const std::string& station) {
    Digest::SigningKey made;
    try {
        made = Digest::generateSigningKey();
    } catch (const std::exception&) {
        throw KeyError("libgcrypt could not make an Ed25519 key pair");
    }
    StationKey key;
    key.station_ = station;
    key.secret_ = made.seed;
    key.public_ = made.publicKey;
    wipe(made.seed);
    return key;
}

StationKey::StationKey(StationKey&& other) noexcept
    : station_(std::move(other.station_)), secret_(other.secret_), public_(other.public_) {
    std::memset(other.secret_.data(), 0, other.secret_.size());
}

StationKey::~StationKey() { wipe(secret_); }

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
    // A key whose halves do not belong together would sign what nobody can check: signing checks
    // its own signature, and refuses.
    static constexpr char Probe[] = "quorvane station key check";
    try {
        key.sign(Probe);
    } catch (const KeyError&) {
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
    // Created for the station's user alone where the system has owners; on Windows the folder's
    // permissions decide who reads it (keep it in the station user's profile).
    std::error_code failure;
    Platform::AppendFile created = Platform::AppendFile::createNew(file, failure);
    if (failure) {
        std::fill(text.begin(), text.end(), '\0');
        throw KeyError("Cannot create the station key " + file.string() + ": " + Platform::portableReason(failure) +
                       (failure == std::errc::file_exists ? " (an existing key is never overwritten)" : ""));
    }
    failure = created.writeAll(text).failure;
    if (!failure) {
        failure = created.flush();
    }
    created.close();
    std::fill(text.begin(), text.end(), '\0');
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw KeyError("Cannot write the station key " + file.string() + ": " + Platform::portableReason(failure));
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
    Digest::SigningKey signing{secret_, public_};
    std::optional<Digest::Signature> signature;
    try {
        signature = Digest::sign(signing, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    } catch (const std::exception&) {
    }
    wipe(signing.seed);
    if (!signature) {
        throw KeyError("libgcrypt could not sign with the station key of " + station_);
    }
    return Digest::hexText(*signature);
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
    const auto point = Digest::parseHex(publicKey, Digest::PublicKeySize);
    const auto bytes = Digest::parseHex(signature, Digest::SignatureSize);
    if (!point || !bytes) {
        return false;
    }
    Digest::PublicKey key{};
    std::copy(point->begin(), point->end(), key.begin());
    Digest::Signature sealed{};
    std::copy(bytes->begin(), bytes->end(), sealed.begin());
    return Digest::verify(key, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, sealed);
}

} // namespace Quorvane::Line
