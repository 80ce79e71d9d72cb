// Exposing interfaces without inheriting from them: each implemented interface is a remap
// record embedded in the object and linked into the object's chain, which queryInterface walks.
//
// An implementation class lists its remaps as members, for example
//     Remap<INetwork, Network> network_{this};
// Each remap links itself right after the chain's head as it is constructed, so the last
// declared remap answers first, and a base identifier (IInterface, IUnsafe, ...) is answered by
// the first remap in the chain that derives from it. queryInterface for a base identifier
// therefore depends on declaration order: declare the remap that should answer IInterface last.
//
// Declaring the remap of a new interface IFoo : IBar takes one specialisation that names every
// slot and the member function serving it, one slot per line:
//     template <class Impl, class LifeTime>
//     struct InterfaceRemap<IFoo, Impl, LifeTime> : InterfaceRemap<IBar, Impl, LifeTime> {
//         static constexpr IFoo::Table table{
//             .base = InterfaceRemap<IBar, Impl, LifeTime>::table,
//             .doSomething = forward<Impl, &Impl::doSomething>,
//             .reserved5 = notImplemented,
//         };
//     };
// Three mistakes do not compile: slots named out of their order in the table (designators
// follow the declaration), a slot left out (every remap checks that no slot of its table is
// null), and a member whose parameters are not exactly the slot's (see Forward).
// The forwarding thunks are noexcept: every exception becomes a code via translateException,
// and every interface pointer argument is adopted into an InterfacePtr, so the callee's
// reference is released whether the call succeeds or fails.
#pragma once

#include <quorvane/framework/exception.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/framework/interfaces.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace Quorvane::InterfaceContract {

class UnsafeInterfacedObject;
class InterfacedObject;
template <int N>
class LifeTimeController;

namespace Details {

// One link of an object's chain. The chain is circular: the last link's next is the head.
class IRemapContainer {
  public:
    IRemapContainer() = default;
    IRemapContainer(const IRemapContainer&) = delete;
    IRemapContainer& operator=(const IRemapContainer&) = delete;
    virtual ~IRemapContainer() = default;

    // Writes the interface pointer to *result (null when not recognised); sets *addRefNeeded
    // on a match only.
    virtual void findInterface(const InterfaceID* id, void** result, bool* addRefNeeded) noexcept = 0;

    IRemapContainer* next = nullptr;
};

class RemapContainerHead final : public IRemapContainer {
  public:
    RemapContainerHead() noexcept { next = this; }

    void findInterface(const InterfaceID*, void** result, bool*) noexcept override { *result = nullptr; }

    void linkFirst(IRemapContainer& container) noexcept {
        container.next = next;
        next = &container;
    }
};

// What an interface pointer points to, seen by a forwarding thunk.
template <class Impl>
struct PatchView {
    const void* table;
    Impl* implementation;

    static Impl* implementationOf(const void* interfacePointer) noexcept {
        return static_cast<const PatchView*>(interfacePointer)->implementation;
    }
};

template <class I, class Impl, class LifeTime>
struct InterfaceRemap; // specialised once per interface

// The record an interface pointer points to: the interface (its table pointer) and the object.
template <class R>
struct RemapPatch;

template <class I, class Impl, class LifeTime>
struct RemapPatch<InterfaceRemap<I, Impl, LifeTime>> : InterfaceRemap<I, Impl, LifeTime> {
    using Interface = I;
    using Implementation = Impl;

    I interface;
    Impl* implementation;
};

// Defined with the object classes (interfaced_object.h).
template <class Object>
RemapContainerHead& remapHeadOf(Object* object) noexcept;
template <class LifeTime, class Impl>
std::uint32_t addReference(Impl* implementation) noexcept;
template <class LifeTime, class Impl>
std::uint32_t releaseReference(Impl* implementation) noexcept;

template <class I>
constexpr bool recognises(const InterfaceID& id) noexcept {
    if (id == I::id) {
        return true;
    }
    if constexpr (!std::is_void_v<typename I::Base>) {
        return recognises<typename I::Base>(id);
    } else {
        return false;
    }
}

// Whether every slot of interface I's table, its bases' included, holds a function. A table is
// its base's table followed by one function pointer per slot of its own.
template <class... F>
constexpr bool allNonNull(F... slots) noexcept {
    return ((slots != nullptr) && ...);
}

template <std::size_t OwnSlots, class Table>
constexpr bool ownSlotsFilled(const Table& table) noexcept {
    static_assert(OwnSlots >= 1 && OwnSlots <= 12, "extend ownSlotsFilled for tables of more slots");
    if constexpr (OwnSlots == 1) {
        const auto& [base, s1] = table;
        return allNonNull(s1);
    } else if constexpr (OwnSlots == 2) {
        const auto& [base, s1, s2] = table;
        return allNonNull(s1, s2);
    } else if constexpr (OwnSlots == 3) {
        const auto& [base, s1, s2, s3] = table;
        return allNonNull(s1, s2, s3);
    } else if constexpr (OwnSlots == 4) {
        const auto& [base, s1, s2, s3, s4] = table;
        return allNonNull(s1, s2, s3, s4);
    } else if constexpr (OwnSlots == 5) {
        const auto& [base, s1, s2, s3, s4, s5] = table;
        return allNonNull(s1, s2, s3, s4, s5);
    } else if constexpr (OwnSlots == 6) {
        const auto& [base, s1, s2, s3, s4, s5, s6] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6);
    } else if constexpr (OwnSlots == 7) {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7);
    } else if constexpr (OwnSlots == 8) {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7, s8] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7, s8);
    } else if constexpr (OwnSlots == 9) {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7, s8, s9] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7, s8, s9);
    } else if constexpr (OwnSlots == 10) {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7, s8, s9, s10);
    } else if constexpr (OwnSlots == 11) {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11);
    } else {
        const auto& [base, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12] = table;
        return allNonNull(s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12);
    }
}

template <class I>
constexpr bool slotsFilled(const typename I::Table& table) noexcept {
    if constexpr (std::is_void_v<typename I::Base>) {
        static_assert(sizeof(typename I::Table) == SlotSize, "a root interface has one slot");
        return table.queryInterface != nullptr;
    } else {
        using BaseTable = typename I::Base::Table;
        constexpr std::size_t ownSlots = (sizeof(typename I::Table) - sizeof(BaseTable)) / SlotSize;
        return slotsFilled<typename I::Base>(table.base) && ownSlotsFilled<ownSlots>(table);
    }
}

template <bool Value>
struct ConstantBool {};

// Whether the compiler can tell at compile time. Builds that check for null pointers at run time
// (the undefined-behaviour sanitizer) cannot compare a template function's address with null in a
// constant expression; there the compiler's missing-initializer warning alone reports a slot that
// a table leaves out, and every other build checks it here.
template <class I, class P>
concept slotsCheckable = requires {
    typename ConstantBool<slotsFilled<I>(P::table)>;
};

template <class P>
class RemapContainer final : public IRemapContainer {
    using I = typename P::Interface;
    static_assert(!slotsCheckable<I, P> || slotsFilled<I>(P::table), "a slot of the interface's table is left empty");

  public:
    // Links itself right after the head of `object`'s chain.
    template <class Object>
    explicit RemapContainer(Object* object) noexcept {
        patch_.interface.table = &P::table;
        patch_.implementation = object;
        remapHeadOf(object).linkFirst(*this);
    }

    // The interface pointer of this remap; no reference is added.
    I* pointer() noexcept { return &patch_.interface; }

    void findInterface(const InterfaceID* id, void** result, bool* addRefNeeded) noexcept override {
        if (recognises<I>(*id)) {
            *result = &patch_.interface;
            *addRefNeeded = std::is_base_of_v<IInterface, I>;
        } else {
            *result = nullptr;
        }
    }

  private:
    P patch_;
};

// Interface pointer arguments are adopted (the reference belongs to the callee); every other
// argument passes unchanged.
template <class A>
inline constexpr bool isCountedInterfacePointer =
    std::conjunction_v<std::is_pointer<A>, std::is_base_of<IInterface, std::remove_pointer_t<A>>>;

// What a member function receives for a slot argument of type A.
template <class A>
using Taken = std::conditional_t<isCountedInterfacePointer<A>, InterfacePtr<std::remove_pointer_t<A>>, A>;

template <class A>
Taken<A> takeArgument(A argument) noexcept {
    if constexpr (isCountedInterfacePointer<A>) {
        return InterfacePtr<std::remove_pointer_t<A>>::adopt(argument);
    } else {
        return argument;
    }
}

template <class R, class S, class... A>
using SlotFunction = R(QV_CALL*)(S*, A...);

template <class... T>
struct TypeList {};

// The parameter and result types of a member function pointer, whatever its qualifiers.
template <class M>
struct MemberSignature;
template <class C, class R, class... P>
struct MemberSignature<R (C::*)(P...)> {
    using Result = R;
    using Parameters = TypeList<P...>;
};
template <class C, class R, class... P>
struct MemberSignature<R (C::*)(P...) noexcept> : MemberSignature<R (C::*)(P...)> {};
template <class C, class R, class... P>
struct MemberSignature<R (C::*)(P...) const> : MemberSignature<R (C::*)(P...)> {};
template <class C, class R, class... P>
struct MemberSignature<R (C::*)(P...) const noexcept> : MemberSignature<R (C::*)(P...)> {};

// Fills a slot with a noexcept thunk that calls `Member` on the implementing object. The member
// takes exactly the slot's parameters, with two spellings fixed by the contract: a counted
// interface pointer I* arrives as InterfacePtr<I> (the reference the caller passed), and the
// result is either the slot's ExceptionCode or void (success when it returns). No conversion
// is allowed, so an int or bool parameter does not fill a u32 or Bool slot.
template <class Impl, auto Member>
struct Forward {
    template <class S, class... A>
    static ExceptionCode QV_CALL thunk(S* self, A... arguments) noexcept {
        Impl* implementation = PatchView<Impl>::implementationOf(self);
        try {
            if constexpr (std::is_void_v<typename MemberSignature<decltype(Member)>::Result>) {
                (implementation->*Member)(takeArgument<A>(arguments)...);
                return ExceptionCodes::Success;
            } else {
                return (implementation->*Member)(takeArgument<A>(arguments)...);
            }
        } catch (...) {
            return translateException(implementation);
        }
    }

    template <class S, class... A>
    constexpr operator SlotFunction<ExceptionCode, S, A...>() const noexcept {
        using Signature = MemberSignature<decltype(Member)>;
        static_assert(std::is_same_v<typename Signature::Parameters, TypeList<Taken<A>...>>,
                      "the member function's parameter types differ from the slot's");
        static_assert(std::is_void_v<typename Signature::Result> ||
                          std::is_same_v<typename Signature::Result, ExceptionCode>,
                      "the member function must return void or ExceptionCode");
        return &thunk<S, A...>;
    }
};

template <class Impl, auto Member>
inline constexpr Forward<Impl, Member> forward{};

// Fills a slot that the implementation does not serve: releases interface arguments and answers
// NotImplemented.
struct NotImplementedSlot {
    template <class S, class... A>
    static ExceptionCode QV_CALL thunk(S*, A... arguments) noexcept {
        (static_cast<void>(takeArgument<A>(arguments)), ...);
        return ExceptionCodes::NotImplemented;
    }

    template <class S, class... A>
    constexpr operator SlotFunction<ExceptionCode, S, A...>() const noexcept {
        return &thunk<S, A...>;
    }
};

inline constexpr NotImplementedSlot notImplemented{};

template <class Impl, class LifeTime>
struct InterfaceRemap<IUnsafe, Impl, LifeTime> {
    static ExceptionCode QV_CALL queryInterface(IUnsafe* self, const InterfaceID* id, void** result) noexcept {
        return PatchView<Impl>::implementationOf(self)->queryInterface(id, result);
    }

    static constexpr IUnsafe::Table table{.queryInterface = &queryInterface};
};

// Counting follows `LifeTime` (see Details::addReference).
template <class Impl, class LifeTime>
struct InterfaceRemap<IInterface, Impl, LifeTime> : InterfaceRemap<IUnsafe, Impl, LifeTime> {
    static std::uint32_t QV_CALL addRef(IInterface* self) noexcept {
        return addReference<LifeTime>(PatchView<Impl>::implementationOf(self));
    }

    static std::uint32_t QV_CALL release(IInterface* self) noexcept {
        return releaseReference<LifeTime>(PatchView<Impl>::implementationOf(self));
    }

    static constexpr IInterface::Table table{
        .base = InterfaceRemap<IUnsafe, Impl, LifeTime>::table,
        .addRef = &addRef,
        .release = &release,
    };
};

// getMessage and setMessage catch everything themselves and answer UnspecifiedFailure.
template <class Impl, class LifeTime>
struct InterfaceRemap<IExceptionData, Impl, LifeTime> : InterfaceRemap<IUnsafe, Impl, LifeTime> {
    static ExceptionCode QV_CALL getMessage(IExceptionData*, OutArray<char> message) noexcept {
        try {
            writeOut(message, lastExceptionMessage());
            return ExceptionCodes::Success;
        } catch (...) {
            return ExceptionCodes::UnspecifiedFailure;
        }
    }

    static ExceptionCode QV_CALL setMessage(IExceptionData*, InArray<char> message) noexcept {
        try {
            lastExceptionMessage() = toString(message);
            return ExceptionCodes::Success;
        } catch (...) {
            return ExceptionCodes::UnspecifiedFailure;
        }
    }

    static constexpr IExceptionData::Table table{
        .base = InterfaceRemap<IUnsafe, Impl, LifeTime>::table,
        .getMessage = &getMessage,
        .setMessage = &setMessage,
    };
};

} // namespace Details

// The member type an implementation class embeds to expose interface I; `LifeTime` is the
// implementation class itself (object count), a LifeTimeController<N> (group N), or
// UnsafeInterfacedObject (no counting).
template <class I, class Impl, class LifeTime = Impl>
using Remap = Details::RemapContainer<Details::RemapPatch<Details::InterfaceRemap<I, Impl, LifeTime>>>;

} // namespace Quorvane::InterfaceContract
