#include <quorvane/device_update/tests/failing_allocation.h>

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t failingSize = 0;
} // namespace

namespace Quorvane::Testing {
void failNextAllocationOf(std::size_t size) noexcept { failingSize = size; }
} // namespace Quorvane::Testing

// Array and aligned forms keep their library definitions, which end in these two.
void* operator new(std::size_t size) {
    if (failingSize != 0 && size == failingSize) {
        failingSize = 0;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
