// Two interfaces of the framework's own tests, one derived from the other, for objects that serve
// several interfaces in groups of their own.
#pragma once

#include <quorvane/framework/interfaced_object.h>
#include <quorvane/framework/remap.h>

#include <cstddef>
#include <cstdint>

namespace Quorvane::Testing {

using InterfaceContract::ExceptionCode;
using InterfaceContract::InterfaceID;

struct TestItem {
    std::uint32_t value;
};

// Takes items.
struct ITestSink : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("7c1d9a04-2e5b-4f61-8a3c-5d0e6b7f1a22");
    using Base = InterfaceContract::IInterface;
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* take)(ITestSink* self, const TestItem* item);
    };

    ExceptionCode take(const TestItem* item) { return slots<ITestSink>().take(this, item); }
};

// A sink that passes items on to a next sink (null clears it).
struct ITestRelay : ITestSink {
    static constexpr InterfaceID id = InterfaceID::fromText("3e8f0b6a-91c4-4d27-b5e2-8a6c4f0d9b33");
    using Base = ITestSink;
    struct Table {
        ITestSink::Table base;
        ExceptionCode(QV_CALL* setNext)(ITestRelay* self, ITestSink* next);
    };

    // `next` carries one reference that passes to the callee.
    ExceptionCode setNext(ITestSink* next) { return slots<ITestRelay>().setNext(this, next); }
};

// Two slots of one signature, told apart by their names alone (its remap is written by the
// compile-fail tests).
struct ITestReports : InterfaceContract::IInterface {
    static constexpr InterfaceID id = InterfaceID::fromText("a4b2c6d8-0e1f-4a3b-9c5d-6e7f8a9b0c44");
    using Base = InterfaceContract::IInterface;
    struct Table {
        InterfaceContract::IInterface::Table base;
        ExceptionCode(QV_CALL* reportStatus)(ITestReports* self, std::uint32_t status);
        ExceptionCode(QV_CALL* reportMalformedStatus)(ITestReports* self, std::uint32_t payloadSize);
    };

    ExceptionCode reportStatus(std::uint32_t status) { return slots<ITestReports>().reportStatus(this, status); }
    ExceptionCode reportMalformedStatus(std::uint32_t payloadSize) {
        return slots<ITestReports>().reportMalformedStatus(this, payloadSize);
    }
};

} // namespace Quorvane::Testing

namespace Quorvane::InterfaceContract::Details {
template <class Impl, class LifeTime>
struct InterfaceRemap<Testing::ITestSink, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr Testing::ITestSink::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .take = forward<Impl, &Impl::take>,
    };
};

template <class Impl, class LifeTime>
struct InterfaceRemap<Testing::ITestRelay, Impl, LifeTime> : InterfaceRemap<Testing::ITestSink, Impl, LifeTime> {
    static constexpr Testing::ITestRelay::Table table{
        .base = InterfaceRemap<Testing::ITestSink, Impl, LifeTime>::table,
        .setNext = forward<Impl, &Impl::setNext>,
    };
};
} // namespace Quorvane::InterfaceContract::Details
