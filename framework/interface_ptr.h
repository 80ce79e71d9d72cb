// InterfacePtr<T>: the owning smart pointer used on both sides of every boundary, and the rule
// for interface results.
//
// Interface results (out parameters of type I**), the one rule for every interface:
//  - The caller passes the address of a slot it owns; the slot is null or holds a reference
//    that belongs to the caller. InterfacePtr::put() releases what it holds and passes null.
//  - On success the callee releases the pointer the slot already holds, if any, then stores
//    its result (null is a valid result where the function says so) with one new reference,
//    which belongs to the caller. writeOut below does exactly that.
//  - On failure the callee leaves the slot as it found it: it writes the slot last, after
//    everything that can fail.
// queryInterface (slot 0, a void** result) is the one exception: it overwrites its result
// without releasing anything, null when it fails.
#pragma once

#include <quorvane/framework/interfaces.h>

#include <type_traits>
#include <utility>

namespace Quorvane::InterfaceContract {

// Holds null or exactly one reference to a counted interface.
template <class T>
class InterfacePtr {
    static_assert(std::is_base_of_v<IInterface, T>, "only counted interfaces are owned");

  public:
    InterfacePtr() noexcept = default;
    InterfacePtr(std::nullptr_t) noexcept {}

    // Adds a reference of its own; the caller keeps whatever reference it had.
    explicit InterfacePtr(T* pointer) noexcept : pointer_(pointer) {
        if (pointer_ != nullptr) {
            pointer_->addRef();
        }
    }

    // Takes over a reference that the caller owns (for example one handed to a callee).
    static InterfacePtr adopt(T* pointer) noexcept {
        InterfacePtr result;
        result.pointer_ = pointer;
        return result;
    }

    InterfacePtr(const InterfacePtr& other) noexcept : InterfacePtr(other.pointer_) {}
    InterfacePtr(InterfacePtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    InterfacePtr(const InterfacePtr<U>& other) noexcept : InterfacePtr(static_cast<T*>(other.get())) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    InterfacePtr(InterfacePtr<U>&& other) noexcept : pointer_(other.detach()) {}

    ~InterfacePtr() { reset(); }

    // Assigning the pointer already held changes nothing; otherwise the old one is released.
    InterfacePtr& operator=(const InterfacePtr& other) noexcept {
        if (other.pointer_ != pointer_) {
            InterfacePtr copy(other);
            swap(copy);
        }
        return *this;
    }

    InterfacePtr& operator=(InterfacePtr&& other) noexcept {
        if (this != &other) {
            InterfacePtr taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    InterfacePtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept {
        if (T* old = std::exchange(pointer_, nullptr)) {
            old->release();
        }
    }

    // Releases what is held and gives the now null slot to a callee as an interface result.
    [[nodiscard]] T** put() noexcept {
        reset();
        return &pointer_;
    }

    // Hands the reference over to the caller.
    [[nodiscard]] T* detach() noexcept { return std::exchange(pointer_, nullptr); }

    // A reference for a callee that will release it: interface arguments carry one reference.
    [[nodiscard]] T* passReference() const noexcept {
        if (pointer_ != nullptr) {
            pointer_->addRef();
        }
        return pointer_;
    }

    void swap(InterfacePtr& other) noexcept { std::swap(pointer_, other.pointer_); }

    T* get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // Slot 0 with U's identifier; takes over the reference the query added. Null when the object
    // does not implement U.
    template <class U>
    InterfacePtr<U> queryInterface() const noexcept {
        void* found = nullptr;
        if (pointer_ == nullptr || pointer_->queryInterface(&U::id, &found) != ExceptionCodes::Success) {
            return {};
        }
        return InterfacePtr<U>::adopt(static_cast<U*>(found));
    }

    friend bool operator==(const InterfacePtr& a, const InterfacePtr& b) noexcept { return a.pointer_ == b.pointer_; }
    friend bool operator==(const InterfacePtr& a, std::nullptr_t) noexcept { return a.pointer_ == nullptr; }

  private:
    T* pointer_ = nullptr;
};

// The callee's half of an interface result (see the rule at the top): releases what the caller's
// slot held, stores the new pointer and adds the reference that the caller will own.
template <class I, class T>
void writeOut(I** slot, const InterfacePtr<T>& value) noexcept {
    static_assert(std::is_convertible_v<T*, I*>);
    I* previous = *slot;
    *slot = value.passReference();
    if (previous != nullptr) {
        previous->release();
    }
}

} // namespace Quorvane::InterfaceContract
