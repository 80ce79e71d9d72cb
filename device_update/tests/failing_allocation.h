// Allocation failures on demand: this test program replaces the global operator new.
#pragma once

#include <cstddef>

namespace Quorvane::Testing {

// The next allocation of exactly `size` bytes on the calling thread throws std::bad_alloc; every
// other allocation goes on as usual. 0 disarms it.
void failNextAllocationOf(std::size_t size) noexcept;

} // namespace Quorvane::Testing
