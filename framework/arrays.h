// How arrays and 8-bit strings cross a module boundary. Strings carry no terminating zero.
#pragma once

#include <quorvane/framework/abi.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Quorvane::InterfaceContract {

// Read-only view of the caller's elements, valid for the duration of the call only: a callee
// copies what it keeps before any work starts.
template <class T>
struct InArray {
    const T* data;
    std::uint32_t size;
};

// The caller's storage for a result: the callee calls `resize` once with the final length and
// copies the elements into what it returns (nothing when it returns null or the length is 0).
// `resize` is the caller's code called from the callee's module, so it must not throw.
template <class T>
struct OutArray {
    void* context;
    T*(QV_CALL* resize)(void* context, std::uint32_t count) noexcept;
};

namespace Details {
template <class T>
std::uint32_t checkedCount(std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("array too large for an interface call");
    }
    return static_cast<std::uint32_t>(count);
}

// Runs in the callee's call: an allocation failure cannot be thrown there. It leaves the target
// empty and gives no storage, so the callee copies nothing and the caller finds an empty result.
template <class Container>
typename Container::value_type* QV_CALL resizeContainer(void* context, std::uint32_t count) noexcept {
    auto& container = *static_cast<Container*>(context);
    try {
        container.assign(count, typename Container::value_type{});
    } catch (...) {
        container.clear();
        return nullptr;
    }
    return count == 0 ? nullptr : container.data();
}
} // namespace Details

inline InArray<char> inArray(std::string_view text) { return {text.data(), Details::checkedCount<char>(text.size())}; }

template <class T>
InArray<T> inArray(std::span<const T> elements) {
    return {elements.data(), Details::checkedCount<T>(elements.size())};
}

template <class T>
InArray<T> inArray(const std::vector<T>& elements) {
    return inArray(std::span<const T>(elements));
}

inline std::string toString(InArray<char> text) {
    return text.size == 0 ? std::string() : std::string(text.data, text.size);
}

template <class T>
std::vector<T> toVector(InArray<T> elements) {
    return elements.size == 0 ? std::vector<T>() : std::vector<T>(elements.data, elements.data + elements.size);
}

// An OutArray whose resize fills `target` (a string or vector) with zero elements of the new length.
template <class Container>
OutArray<typename Container::value_type> outArray(Container& target) {
    return {&target, &Details::resizeContainer<Container>};
}

// The callee's half of an OutArray result.
template <class T>
void writeOut(OutArray<T> out, std::span<const T> elements) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint32_t count = Details::checkedCount<T>(elements.size());
    T* storage = out.resize(out.context, count);
    if (storage != nullptr && count != 0) {
        std::memcpy(storage, elements.data(), count * sizeof(T));
    }
}

inline void writeOut(OutArray<char> out, std::string_view text) {
    writeOut(out, std::span<const char>(text.data(), text.size()));
}

template <class T>
void writeOut(OutArray<T> out, const std::vector<T>& elements) {
    writeOut(out, std::span<const T>(elements));
}

} // namespace Quorvane::InterfaceContract
