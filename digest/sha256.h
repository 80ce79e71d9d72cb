// SHA-256 digests, from libgcrypt, as 64 lower-case hexadecimal digits: the station's report and
// the traces of the recorder and the replay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Quorvane::Digest {

// Initialises libgcrypt once for the whole program, for every part that uses it (the digests,
// the line's signatures); safe to call from any thread and again.
void initialiseLibgcrypt();

// Safe to call from any thread; the library is initialised on first use.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view text);

} // namespace Quorvane::Digest
