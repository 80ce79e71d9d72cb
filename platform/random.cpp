#include <quorvane/platform/random.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <quorvane/platform/windows_headers.h>
// The system's header first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace Quorvane::Platform {

void randomBytes(std::span<std::uint8_t> out) {
#if defined(_WIN32)
    // At most ULONG bytes a call; every caller asks for a few dozen.
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("The system gave no random bytes");
    }
#else
    std::size_t filled = 0;
    while (filled < out.size()) {
        const auto got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("The system gave no random bytes: errno " + std::to_string(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
#endif
}

} // namespace Quorvane::Platform
