// Key material: every copy the library makes is wiped before its memory is given back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Quorvane::DeviceUpdate {

// Overwrites with zeros through volatile stores, which the compiler may not drop even though the
// memory is about to be freed.
inline void secureZero(void* memory, std::size_t size) noexcept {
    auto* bytes = static_cast<volatile std::uint8_t*>(memory);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Wipes a fixed-size buffer (a key array on the stack) when the scope ends.
template <class Buffer>
class ScopedWipe {
  public:
    explicit ScopedWipe(Buffer& buffer) noexcept : buffer_(buffer) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { secureZero(buffer_.data(), buffer_.size() * sizeof(*buffer_.data())); }

  private:
    Buffer& buffer_;
};

// An owned copy of secret bytes. Allocated once at its exact size and never grown, so no stale
// copy is left behind by a reallocation; wiped on destruction. Not copyable.
class SecretBytes {
  public:
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { secureZero(bytes_.data(), bytes_.size()); }

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace Quorvane::DeviceUpdate
