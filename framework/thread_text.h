// Texts kept per thread and per module: each module links its own copy of the framework, and
// nothing of it is exported.
#pragma once

#include <string>

namespace Quorvane::InterfaceContract::Details {

enum class ThreadText {
    // The failure the forwarding layer converted last (lastExceptionMessage).
    ExceptionMessage,
    // Why the last openLibrary or findExport failed (Platform::lastLibraryFailure).
    LibraryFailure,
};

// The calling thread's text of `which`: empty on the thread's first use, let go when the thread
// ends.
std::string& threadText(ThreadText which) noexcept;

} // namespace Quorvane::InterfaceContract::Details
