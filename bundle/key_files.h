// The files of the keys that sign bundles, as text a person can read and check:
//
//   a secret key file (NAME.key), readable by its owner only, never shown:
//     quorvane-bundle-secret-key/1
//     key <64 hexadecimal digits: the public key>
//     sealed scrypt <cost> <salt> <nonce> <secret seed, sealed>   (key_sealing.h), or, when it was made
//     without a passphrase (a test rig's key):
//     seed <64 hexadecimal digits>
//   a trust file (NAME.pub is one, of one key): one entry a line, '#' begins a comment
//     key <64 hexadecimal digits: a public key> [label]
//     revoked <64 hexadecimal digits: a key id> [why]
//
// A station's trusted keys are one trust file or a folder of them (every file in it whose name
// does not begin with a dot); a key revoked in any of them is revoked in all.
#pragma once

#include <quorvane/bundle/bundle_file.h>
#include <quorvane/bundle/signing.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Quorvane::Bundle {

struct TrustedKey {
    PublicKey key{};
    std::string label;  // what the trust file says of it; may be empty
    std::string source; // "FILE line N"
};

struct TrustedKeys {
    std::map<KeyId, TrustedKey> keys;
    std::set<KeyId> revoked;
};

// Adds the entries of one trust file's text to `keys`; `source` names it in faults. Raises
// BundleError "SOURCE line N: ..." for a line that is no entry.
void parseTrustFile(std::string_view text, const std::string& source, TrustedKeys& keys);

// A trust file, or every trust file of a folder; raises BundleError when one cannot be read, is
// no trust file, or when the keys trust nothing.
TrustedKeys readTrustedKeys(const std::filesystem::path& fileOrFolder);

// The line of a trust file that trusts `key`.
std::string trustLine(const PublicKey& key, std::string_view label);

inline constexpr std::size_t MinPassphraseSize = 8;

// The secret seed sealed with `passphrase`, or in the clear without one.
std::string secretKeyText(const SigningKey& key, const std::optional<std::string>& passphrase);
// Raises BundleError naming `source` for anything but a secret key file's text, for a sealed seed
// without a passphrase, and for a passphrase that does not open it.
SigningKey parseSecretKey(std::string_view text, const std::string& source,
                          const std::optional<std::string>& passphrase);

// Writes a new secret key file readable and writable by its owner only; refuses to replace a file
// that exists. Raises BundleError.
void writeSecretKeyFile(const std::filesystem::path& file, const SigningKey& key,
                        const std::optional<std::string>& passphrase);
SigningKey readSecretKeyFile(const std::filesystem::path& file, const std::optional<std::string>& passphrase);

// The first line of a passphrase file, its line end left out; raises BundleError for one shorter
// than MinPassphraseSize.
std::string readPassphraseFile(const std::filesystem::path& file);

// A whole file of at most `limit` bytes, its size looked at before it is read. Raises BundleError
// naming `what` and the file.
std::string readSmallFile(const std::filesystem::path& file, std::uint64_t limit, const char* what);

} // namespace Quorvane::Bundle
