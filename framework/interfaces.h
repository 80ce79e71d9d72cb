// The framework's own interfaces, declared as data: a table of function pointers per interface
// (slots in contract order, the interface pointer first) and a 16-byte identifier.
//
// How to declare an interface `IFoo : IBar`:
//   struct IFoo : IBar {
//       static constexpr InterfaceID id = InterfaceID::fromText("...");
//       using Base = IBar;
//       struct Table { IBar::Table base; <one function pointer per new slot> };
//       <inline callers, one per new slot>
//   };
// followed by a static_assert of each new slot's position, and, on the implementation side,
// one InterfaceRemap specialisation (see remap.h). Nothing here has behaviour beyond forwarding
// a call through the table.
#pragma once

#include <quorvane/framework/abi.h>
#include <quorvane/framework/arrays.h>
#include <quorvane/framework/interface_id.h>

#include <cstddef>

namespace Quorvane::InterfaceContract {

// Root of every interface. An interface pointer is the address of a record whose first word is
// the address of the interface's table.
struct IUnsafe {
    static constexpr InterfaceID id = InterfaceID::fromText("ffffffff-ffff-ffff-0c00-000000000064");
    using Base = void;
    struct Table {
        ExceptionCode(QV_CALL* queryInterface)(IUnsafe* self, const InterfaceID* id, void** result);
    };

    const void* table;

    // On success `*result` holds the interface; counted interfaces carry one new reference.
    ExceptionCode queryInterface(const InterfaceID* iid, void** result) {
        return slots<IUnsafe>().queryInterface(this, iid, result);
    }

  protected:
    template <class I>
    const typename I::Table& slots() const noexcept {
        return *static_cast<const typename I::Table*>(table);
    }
};

// Reference-counted interfaces. The counts returned are informational.
struct IInterface : IUnsafe {
    static constexpr InterfaceID id = InterfaceID::fromText("00000000-0000-0000-c000-000000000046");
    using Base = IUnsafe;
    struct Table {
        IUnsafe::Table base;
        std::uint32_t(QV_CALL* addRef)(IInterface* self);
        std::uint32_t(QV_CALL* release)(IInterface* self);
    };

    std::uint32_t addRef() { return slots<IInterface>().addRef(this); }
    std::uint32_t release() { return slots<IInterface>().release(this); }
};

// Text of the last failure converted on the calling thread by the object's module. Not counted:
// a pointer to it is valid while the object lives and is never released.
struct IExceptionData : IUnsafe {
    static constexpr InterfaceID id = InterfaceID::fromText("97122ff5-ceaa-4c40-9627-12aab74a5daf");
    using Base = IUnsafe;
    struct Table {
        IUnsafe::Table base;
        ExceptionCode(QV_CALL* getMessage)(IExceptionData* self, OutArray<char> message);
        ExceptionCode(QV_CALL* setMessage)(IExceptionData* self, InArray<char> message);
    };

    ExceptionCode getMessage(OutArray<char> message) { return slots<IExceptionData>().getMessage(this, message); }
    ExceptionCode setMessage(InArray<char> message) { return slots<IExceptionData>().setMessage(this, message); }
};

// Given by a host to each library it binds; the library calls it when its last object has died.
struct ILibraryUnloader : IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("9154edf5-09e7-45a7-99d9-6380659fa6f2");
    using Base = IInterface;
    struct Table {
        IInterface::Table base;
        ExceptionCode(QV_CALL* unloadLibrary)(ILibraryUnloader* self);
    };

    ExceptionCode unloadLibrary() { return slots<ILibraryUnloader>().unloadLibrary(this); }
};

static_assert(sizeof(IUnsafe) == sizeof(void*));
static_assert(offsetof(IUnsafe::Table, queryInterface) == 0 * SlotSize);
static_assert(offsetof(IInterface::Table, addRef) == 1 * SlotSize);
static_assert(offsetof(IInterface::Table, release) == 2 * SlotSize);
static_assert(offsetof(IExceptionData::Table, getMessage) == 1 * SlotSize);
static_assert(offsetof(IExceptionData::Table, setMessage) == 2 * SlotSize);
static_assert(offsetof(ILibraryUnloader::Table, unloadLibrary) == 3 * SlotSize);

} // namespace Quorvane::InterfaceContract
