// SHA-256 digests, from libgcrypt, as 64 lower-case hexadecimal digits: the station's report and
// the traces of the recorder and the replay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Quorvane::Digest {

// [any thread] Initialises libgcrypt, once per process, for every part that uses it (the digests,
// the signatures): without secure memory, which they do not need. Every other part that calls
// libgcrypt calls this first; safe to call again.
void initialiseLibgcrypt();

// Safe to call from any thread; the library is initialised on first use.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view text);

} // namespace Quorvane::Digest
