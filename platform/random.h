// Random bytes from the operating system's own source, for salts, nonces and new keys.
//
// Not libgcrypt's generator: on Windows it gathers from the window system on every request,
// which attaches the process to a desktop; under Wine that starts a desktop process that holds
// the caller's output open until every program of the prefix has ended.
#pragma once

#include <cstdint>
#include <span>

namespace Quorvane::Platform {

// [any thread] Fills `out` with random bytes fit for keys. Raises a runtime error if the
// system refuses (it does not on any supported system).
void randomBytes(std::span<std::uint8_t> out);

} // namespace Quorvane::Platform
