#include <quorvane/bundle/key_files.h>
#include <quorvane/bundle/key_sealing.h>
#include <quorvane/platform/append_file.h>
#include <quorvane/upgrade_host/text_pieces.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace Quorvane::Bundle {

namespace {

constexpr std::string_view SecretKeyHeader = "quorvane-bundle-secret-key/1";
// A trust file or a key file holds a few lines; a larger one is no such file.
constexpr std::uint64_t MaxKeyFileSize = 1u << 20;

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < line.size()) {
        const auto start = line.find_first_not_of(" \t", position);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        position = end;
    }
    return words;
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The rest of the line after the first two words: a label or a reason.
std::string restAfter(std::string_view line, const std::vector<std::string_view>& words) {
    if (words.size() < 3) {
        return {};
    }
    const auto start = static_cast<std::size_t>(words[2].data() - line.data());
    std::string rest(line.substr(start));
    rest.erase(rest.find_last_not_of(" \t") + 1);
    return rest;
}

template <std::size_t N>
std::array<std::uint8_t, N> toArray(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

} // namespace

void parseTrustFile(std::string_view text, const std::string& source, TrustedKeys& keys) {
    const auto lines = linesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string where = source + " line " + std::to_string(i + 1);
        const std::string_view line = lines[i];
        const auto words = wordsOf(line);
        if (words.empty() || words.front().starts_with('#')) {
            continue;
        }
        if (words.front() == SecretKeyHeader) {
            throw BundleError(where + ": a secret key has no place among trusted keys (give its .pub file)");
        }
        if (words.front() == "key" && words.size() >= 2) {
            const auto bytes = parseHex(words[1], PublicKeySize);
            if (!bytes) {
                throw BundleError(where + ": a public key is 64 hexadecimal digits");
            }
            const PublicKey key = toArray<PublicKeySize>(*bytes);
            keys.keys.try_emplace(keyIdOf(key), TrustedKey{key, restAfter(line, words), where});
            continue;
        }
        if (words.front() == "revoked" && words.size() >= 2) {
            const auto bytes = parseHex(words[1], KeyIdSize);
            if (!bytes) {
                throw BundleError(where + ": a key id is 64 hexadecimal digits");
            }
            keys.revoked.insert(toArray<KeyIdSize>(*bytes));
            continue;
        }
        throw BundleError(where + ": neither \"key PUBLIC-KEY [label]\" nor \"revoked KEY-ID [why]\"");
    }
}

TrustedKeys readTrustedKeys(const std::filesystem::path& fileOrFolder) {
    TrustedKeys keys;
    std::error_code error;
    if (std::filesystem::is_directory(fileOrFolder, error)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(fileOrFolder, error)) {
            if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
                files.push_back(entry.path());
            }
        }
        if (error) {
            throw BundleError("cannot read the trusted keys folder " + fileOrFolder.string() + ": " + error.message());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            parseTrustFile(readSmallFile(file, MaxKeyFileSize, "trust file"), file.string(), keys);
        }
    } else {
        parseTrustFile(readSmallFile(fileOrFolder, MaxKeyFileSize, "trust file"), fileOrFolder.string(), keys);
    }
    const bool trustsAny = std::any_of(keys.keys.begin(), keys.keys.end(),
                                       [&keys](const auto& entry) { return !keys.revoked.contains(entry.first); });
    if (!trustsAny) {
        throw BundleError("the trusted keys " + fileOrFolder.string() + " trust no key that is not revoked");
    }
    return keys;
}

std::string trustLine(const PublicKey& key, std::string_view label) {
    return "key " + hexText(key) + (label.empty() ? "" : " " + std::string(label)) + "\n";
}

std::string secretKeyText(const SigningKey& key, const std::optional<std::string>& passphrase) {
    std::string text = std::string(SecretKeyHeader) + "\nkey " + hexText(key.publicKey) + "\n";
    if (!passphrase) {
        return text + "seed " + hexText(key.seed) + "\n";
    }
    const SealedSeed sealed = sealSeed(key, *passphrase);
    return text + "sealed scrypt " + std::to_string(sealed.cost) + " " + hexText(sealed.salt) + " " +
           hexText(sealed.nonce) + " " + hexText(sealed.sealed) + "\n";
}

SigningKey parseSecretKey(std::string_view text, const std::string& source,
                          const std::optional<std::string>& passphrase) {
    const auto lines = linesOf(text);
    const auto notAKeyFile = [&source](std::size_t line) {
        return BundleError(source + " is not a secret key file of bundle signing (line " + std::to_string(line) + ")");
    };
    const auto wordsAt = [&lines](std::size_t index) {
        return index < lines.size() ? wordsOf(lines[index]) : std::vector<std::string_view>{};
    };
    const auto hexField = [&](std::string_view word, std::size_t size, std::size_t line) {
        const auto bytes = parseHex(word, size);
        if (!bytes) {
            throw notAKeyFile(line);
        }
        return *bytes;
    };
    if (lines.empty() || lines[0] != SecretKeyHeader) {
        throw notAKeyFile(1);
    }
    SigningKey key;
    const auto keyLine = wordsAt(1);
    if (keyLine.size() != 2 || keyLine[0] != "key") {
        throw notAKeyFile(2);
    }
    key.publicKey = toArray<PublicKeySize>(hexField(keyLine[1], PublicKeySize, 2));
    const auto secret = wordsAt(2);
    if (secret.size() == 2 && secret[0] == "seed") {
        key.seed = toArray<SecretSeedSize>(hexField(secret[1], SecretSeedSize, 3));
        return key;
    }
    if (secret.size() != 6 || secret[0] != "sealed" || secret[1] != "scrypt") {
        throw notAKeyFile(3);
    }
    SealedSeed sealed;
    const std::string cost(secret[2]);
    if (cost.empty() || cost.size() > 8 || cost.find_first_not_of("0123456789") != std::string::npos) {
        throw notAKeyFile(3);
    }
    sealed.cost = static_cast<std::uint32_t>(std::stoul(cost));
    if (sealed.cost < 2 || sealed.cost > MaxSealingCost || (sealed.cost & (sealed.cost - 1)) != 0) {
        throw notAKeyFile(3);
    }
    sealed.salt = toArray<16>(hexField(secret[3], sealed.salt.size(), 3));
    sealed.nonce = toArray<12>(hexField(secret[4], sealed.nonce.size(), 3));
    sealed.sealed = toArray<SecretSeedSize + 16>(hexField(secret[5], sealed.sealed.size(), 3));
    if (!passphrase) {
        throw BundleError(source + " is sealed with a passphrase: give --passphrase-file");
    }
    const auto seed = openSeed(sealed, key.publicKey, *passphrase);
    if (!seed) {
        throw BundleError("the passphrase does not open " + source);
    }
    key.seed = *seed;
    return key;
}

std::string readPassphraseFile(const std::filesystem::path& file) {
    std::string text = readSmallFile(file, 4096, "passphrase file");
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.size() < MinPassphraseSize) {
        throw BundleError("the passphrase of " + file.string() + " has fewer than " +
                          std::to_string(MinPassphraseSize) + " characters");
    }
    return text;
}

void writeSecretKeyFile(const std::filesystem::path& file, const SigningKey& key,
                        const std::optional<std::string>& passphrase) {
    const std::string text = secretKeyText(key, passphrase);
    // Created for its owner alone, and only if it does not exist: a key is never replaced unseen.
    std::error_code failure;
    Platform::AppendFile created = Platform::AppendFile::createNew(file, failure);
    if (failure) {
        throw BundleError("cannot create the secret key file " + file.string() + ": " +
                          Platform::portableReason(failure));
    }
    if (const Platform::Written written = created.writeAll(text); written.failure) {
        created.close();
        std::filesystem::remove(file);
        throw BundleError("cannot write the secret key file " + file.string() + ": " +
                          Platform::portableReason(written.failure));
    }
}

SigningKey readSecretKeyFile(const std::filesystem::path& file, const std::optional<std::string>& passphrase) {
    return parseSecretKey(readSmallFile(file, MaxKeyFileSize, "secret key file"), file.string(), passphrase);
}

std::string readSmallFile(const std::filesystem::path& file, std::uint64_t limit, const char* what) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        throw BundleError(std::string("cannot read the ") + what + " " + file.string() +
                          (std::filesystem::exists(file, error) ? ": not a file" : ": no such file"));
    }
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        throw BundleError(std::string("cannot read the ") + what + " " + file.string() + ": " + error.message());
    }
    if (size > limit) {
        throw BundleError(std::string("the ") + what + " " + file.string() + " is larger than " +
                          std::to_string(limit) + " bytes");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw BundleError(std::string("cannot open the ") + what + " " + file.string());
    }
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())) || in.peek() != EOF) {
        throw BundleError(std::string("cannot read the ") + what + " " + file.string() +
                          ": it changed while it was read");
    }
    return text;
}

} // namespace Quorvane::Bundle
