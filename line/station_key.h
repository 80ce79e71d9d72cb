// A station's Ed25519 key pair (libgcrypt): the private key signs every upload of the station,
// the public key, enrolled at the line, checks it. Key files are small JSON documents; the
// private one is created readable by its owner only and never overwritten.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Quorvane::Line {

inline constexpr const char* PrivateKeyFormat = "quorvane-station-key/1";
inline constexpr const char* PublicKeyFormat = "quorvane-station-public-key/1";

// A key file that cannot be written or read, or is no key: the text names the file and the reason,
// never the key's bytes.
class KeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct StationPublicKey {
    std::string station;
    std::string key; // 64 hexadecimal digits
};

class StationKey {
  public:
    // A new key pair of `station`, from libgcrypt's strong random numbers.
    static StationKey generate(const std::string& station);
    // Reads a private key file. Raises KeyError.
    static StationKey read(const std::filesystem::path& file);
    ~StationKey();
    StationKey(StationKey&& other) noexcept;
    StationKey& operator=(StationKey&&) = delete;
    StationKey(const StationKey&) = delete;
    StationKey& operator=(const StationKey&) = delete;

    // Writes the private key to `file` (created anew, owner read/write only; an existing file is
    // refused) and the public key to `file`.pub beside it. Raises KeyError.
    void write(const std::filesystem::path& file) const;

    const std::string& station() const noexcept { return station_; }
    StationPublicKey publicKey() const;
    // The Ed25519 signature of `message` (of its SHA-256 digest, which stands for it), 128
    // hexadecimal digits.
    std::string sign(std::string_view message) const;

  private:
    StationKey() = default;

    std::string station_;
    std::array<std::uint8_t, 32> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

// Reads a public key file. Raises KeyError.
StationPublicKey readPublicKey(const std::filesystem::path& file);

// Whether `signature` (hexadecimal) is `publicKey`'s (hexadecimal) signature of `message`; false
// for anything malformed.
bool verifySignature(const std::string& publicKey, std::string_view message, const std::string& signature);

// Bytes as lower-case hexadecimal digits, and back (nothing when the text is not whole bytes).
std::string toHex(const std::uint8_t* bytes, std::size_t size);

} // namespace Quorvane::Line
