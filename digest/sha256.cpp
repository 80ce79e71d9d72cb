#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <gcrypt.h>
#include <mutex>
#include <stdexcept>

namespace Quorvane::Digest {

namespace {

// libgcrypt tells notes of its own on standard error (on Windows, that the disk statistics are
// off, when it first gathers entropy for a key). What the programs print is theirs alone: only
// libgcrypt's errors are let through.
void logErrorsOnly(void*, int level, const char* format, va_list arguments) {
    if (level >= GCRY_LOG_ERROR) {
        std::vfprintf(stderr, format, arguments);
    }
}

} // namespace

void initialiseLibgcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No secure memory (the digests need none; a station key is wiped after use instead);
        // without this call libgcrypt warns on first use.
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            throw std::runtime_error("libgcrypt is older than the version this program was built with");
        }
        gcry_set_log_handler(logErrorsOnly, nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    initialiseLibgcrypt();
    std::array<std::uint8_t, 32> digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
    return Hex::encodeLower(digest);
}

std::string sha256Hex(std::string_view text) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace Quorvane::Digest
