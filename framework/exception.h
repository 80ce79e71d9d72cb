// Errors across modules: inside a module failures are exceptions; at a boundary they become an
// ExceptionCode plus a per-thread, per-module message, and the caller turns them back.
#pragma once

#include <quorvane/framework/abi.h>
#include <quorvane/framework/interface_ptr.h>
#include <quorvane/framework/interfaces.h>

#include <exception>
#include <string>

namespace Quorvane::InterfaceContract {

class UnsafeInterfacedObject;

// What a module throws when a call into another module failed: the callee's code and text.
class Exception : public std::exception {
  public:
    Exception(ExceptionCode errorCode, std::string errorMessage) : code(errorCode), message(std::move(errorMessage)) {}

    const char* what() const noexcept override { return message.c_str(); }

    ExceptionCode code;
    std::string message;
};

// Text of the latest failure that this module's forwarding layer converted on the calling
// thread. Empty on a thread's first use; not cleared by successful calls.
std::string& lastExceptionMessage() noexcept;

// Called from inside a catch-all handler of a forwarding function: classifies the exception in
// flight, stores its text for this thread and returns its code. `object` names the module only.
ExceptionCode translateException(const UnsafeInterfacedObject* object) noexcept;

namespace Details {
[[noreturn]] void raiseFailure(IUnsafe* object, ExceptionCode code);
}

// Called right after an interface function returns, with the interface it was called through:
// throws Exception with the callee's text when `code` is a failure.
inline void raiseOnFailure(IUnsafe* object, ExceptionCode code) {
    if (code != ExceptionCodes::Success) {
        Details::raiseFailure(object, code);
    }
}

template <class T>
void raiseOnFailure(const InterfacePtr<T>& object, ExceptionCode code) {
    raiseOnFailure(object.get(), code);
}

} // namespace Quorvane::InterfaceContract
