// Base classes of every implementation object.
#pragma once

#include <quorvane/framework/interface_ptr.h>
#include <quorvane/framework/remap.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Quorvane::InterfaceContract {

namespace Details {
// The module's live-object count (see UnloaderRegistry); the last decrement runs the unloading.
void liveObjectCreated() noexcept;
void liveObjectDestroyed() noexcept;
} // namespace Details

// Root of every implementation object: owns the remap chain and answers IExceptionData.
class UnsafeInterfacedObject {
  public:
    UnsafeInterfacedObject() noexcept = default;
    UnsafeInterfacedObject(const UnsafeInterfacedObject&) = delete;
    UnsafeInterfacedObject& operator=(const UnsafeInterfacedObject&) = delete;
    virtual ~UnsafeInterfacedObject() = default;

    // Walks the chain from the most recently linked remap; the first match wins. The chain is
    // fixed after construction, so no lock is needed.
    virtual ExceptionCode queryInterface(const InterfaceID* id, void** result) noexcept {
        if (result == nullptr) {
            return ExceptionCodes::InvalidPointer;
        }
        for (Details::IRemapContainer* link = remapHead_.next; link != &remapHead_; link = link->next) {
            bool addRefNeeded = false;
            link->findInterface(id, result, &addRefNeeded);
            if (*result != nullptr) {
                if (addRefNeeded) {
                    static_cast<IInterface*>(*result)->addRef();
                }
                return ExceptionCodes::Success;
            }
        }
        *result = nullptr;
        return ExceptionCodes::NoInterface;
    }

    Details::RemapContainerHead& remapHead() noexcept { return remapHead_; }

  private:
    Details::RemapContainerHead remapHead_;
    Remap<IExceptionData, UnsafeInterfacedObject, UnsafeInterfacedObject> exceptionData_{this};
};

// A reference-counted object, counted among the module's live objects while it exists. It lives
// on the heap only and dies by its last release: every counted class keeps its destructor
// protected (or private), which createObject and each remap check at compile time, so that
// nobody builds one on the stack or deletes it directly.
class InterfacedObject : public virtual UnsafeInterfacedObject {
  public:
    InterfacedObject() noexcept { Details::liveObjectCreated(); }

    // Runs on the thread whose release brought the object count to zero.
    virtual void destroy() noexcept { delete this; }

    // The interface through which a creator holds the object (see createObject).
    IInterface* ownerInterface() noexcept { return interface_.pointer(); }

    std::uint32_t addObjectReference() noexcept {
        return static_cast<std::uint32_t>(objectCount_.fetch_add(1, std::memory_order_seq_cst) + 1);
    }

    std::uint32_t releaseObjectReference() noexcept {
        // The value before the decrement decides; the object may be gone right after destroy().
        const std::int32_t before = objectCount_.fetch_sub(1, std::memory_order_seq_cst);
        if (before == 1) {
            destroy();
            return 0;
        }
        return static_cast<std::uint32_t>(before - 1);
    }

  protected:
    ~InterfacedObject() override { Details::liveObjectDestroyed(); }

  private:
    std::atomic<std::int32_t> objectCount_{0};
    Remap<IInterface, InterfacedObject> interface_{this};
};

// Groups the references taken through the remaps bound to it. A class deriving from both
// LifeTimeController<0> and <1> overrides one lifeTimeEnded and tells the groups apart by index.
template <int N>
class LifeTimeController : public virtual InterfacedObject {
    static_assert(N == 0 || N == 1);

  public:
    // Runs when group N's count falls to zero, before the object count is touched, so the object
    // is still alive: the place to drop references to partners and break cycles. It runs inside
    // a release, which may come from another module, so it must not throw.
    virtual void lifeTimeEnded(int controllerIndex) noexcept = 0;

    std::uint32_t addGroupReference() noexcept {
        const std::int32_t after = groupCount_.fetch_add(1, std::memory_order_seq_cst) + 1;
        addObjectReference();
        return static_cast<std::uint32_t>(after);
    }

    std::uint32_t releaseGroupReference() noexcept {
        const std::int32_t before = groupCount_.fetch_sub(1, std::memory_order_seq_cst);
        if (before == 1) {
            lifeTimeEnded(N);
        }
        // Nothing of the object may be touched after this call: it may destroy it.
        releaseObjectReference();
        return static_cast<std::uint32_t>(before - 1);
    }

  protected:
    ~LifeTimeController() override = default;

  private:
    std::atomic<std::int32_t> groupCount_{0};
};

namespace Details {
// A counted class whose destructor nobody outside it can call: such an object can only be made
// with new and end through destroy().
template <class Object>
inline constexpr bool heapOnly = !std::is_base_of_v<InterfacedObject, Object> || !std::is_destructible_v<Object>;

template <class T>
inline constexpr bool isLifeTimeController = false;
template <int N>
inline constexpr bool isLifeTimeController<LifeTimeController<N>> = true;

template <class Object>
RemapContainerHead& remapHeadOf(Object* object) noexcept {
    static_assert(heapOnly<Object>, "a counted class keeps its destructor protected");
    return static_cast<UnsafeInterfacedObject*>(object)->remapHead();
}

// Counting follows `LifeTime`: a LifeTimeController<N> counts group N and the object; any other
// class (the implementation itself) counts the object alone. The casts go through references: a
// patch always names its object, and a pointer cast to a base at a nonzero offset would add a null
// branch that g++ 12 at -O3 reports as an atomic write into a region of size 0.
template <class LifeTime, class Impl>
std::uint32_t addReference(Impl* implementation) noexcept {
    if constexpr (isLifeTimeController<LifeTime>) {
        return static_cast<LifeTime&>(*implementation).addGroupReference();
    } else {
        return static_cast<InterfacedObject&>(*implementation).addObjectReference();
    }
}

template <class LifeTime, class Impl>
std::uint32_t releaseReference(Impl* implementation) noexcept {
    if constexpr (isLifeTimeController<LifeTime>) {
        return static_cast<LifeTime&>(*implementation).releaseGroupReference();
    } else {
        return static_cast<InterfacedObject&>(*implementation).releaseObjectReference();
    }
}
} // namespace Details

template <class Impl>
struct Created {
    Impl* object;                   // for calls that are not part of any interface
    InterfacePtr<IInterface> owner; // the creator's reference, for the object's lifetime
};

// Allocates an implementation object and takes the creator's reference through its owner
// interface (the class's own group-0 IInterface remap where it declares an ownerInterface(),
// otherwise InterfacedObject's).
template <class Impl, class... Args>
Created<Impl> createObject(Args&&... arguments) {
    static_assert(Details::heapOnly<Impl>, "a counted class keeps its destructor protected");
    auto* object = new Impl(std::forward<Args>(arguments)...);
    return {object, InterfacePtr<IInterface>(object->ownerInterface())};
}

// A new object seen through interface I.
template <class I, class Impl, class... Args>
InterfacePtr<I> createInterface(Args&&... arguments) {
    auto created = createObject<Impl>(std::forward<Args>(arguments)...);
    auto result = created.owner.template queryInterface<I>();
    if (!result) {
        throw std::logic_error("object does not implement the interface asked for");
    }
    return result;
}

} // namespace Quorvane::InterfaceContract
