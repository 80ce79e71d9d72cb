// A small interface served by the framework's test libraries.
#pragma once

#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/remap.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::Testing {

using InterfaceContract::ExceptionCode;
using InterfaceContract::InArray;
using InterfaceContract::InterfaceID;

// How ITestService::fail throws.
enum class FailureKind : std::uint32_t {
    ContractException, // InterfaceContract::Exception with the given code and message
    InvalidArgument,   // std::invalid_argument(message)
    OutOfMemory,       // std::bad_alloc
    RuntimeError,      // std::runtime_error(message)
    NotStandard,       // an int
};

// Calls go through a table of function pointers, not C++ virtual functions, and failures come back
// as codes. Pass a code to raiseOnFailure to get the exception.
struct ITestService : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("5b0e1c52-8f7d-4e8e-9a43-2c6d0f1e7a11");
    using Base = InterfaceContract::IInterface;
    // Slot order is the binary contract between host and library: `base` fills slots 0 to 2, then
    // fail is 3, liveObjects 4 and createChild 5. Moving one breaks calls into a library built
    // with the old order.
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* fail)(ITestService* self, FailureKind kind, ExceptionCode code, InArray<char> message);
        ExceptionCode(QV_CALL* liveObjects)(ITestService* self, std::uint64_t* count);
        ExceptionCode(QV_CALL* createChild)(ITestService* self, InterfaceContract::IInterface** child);
    };

    ExceptionCode fail(FailureKind kind, ExceptionCode code, InArray<char> message) {
        return slots<ITestService>().fail(this, kind, code, message);
    }
    ExceptionCode liveObjects(std::uint64_t* count) { return slots<ITestService>().liveObjects(this, count); }
    ExceptionCode createChild(InterfaceContract::IInterface** child) {
        return slots<ITestService>().createChild(this, child);
    }
};

// These two also pin liveObjects, which lies between them in slot 4.
static_assert(offsetof(ITestService::Table, fail) == 3 * InterfaceContract::SlotSize);
static_assert(offsetof(ITestService::Table, createChild) == 5 * InterfaceContract::SlotSize);

} // namespace Quorvane::Testing

namespace Quorvane::InterfaceContract::Details {
// Builds the table for an Impl at compile time, on top of the IInterface slots. Impl must have
// fail, liveObjects and createChild; they may return void and throw, as TestService's do, and
// `forward` gives the slot its code. The initializers must keep the order of Table's fields.
template <class Impl, class LifeTime>
struct InterfaceRemap<Testing::ITestService, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr Testing::ITestService::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .fail = forward<Impl, &Impl::fail>,
        .liveObjects = forward<Impl, &Impl::liveObjects>,
        .createChild = forward<Impl, &Impl::createChild>,
    };
};
} // namespace Quorvane::InterfaceContract::Details
