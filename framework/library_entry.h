// A library's one export, getLibraryInterface, written once for every library of the project.
#pragma once

#include <quorvane/framework/library.h>

namespace Quorvane::InterfaceContract {

// A library's root object: a new `Impl`, handed out as its `Interface` (the one it answers first).
template <class Interface, class Impl>
InterfacePtr<IInterface> libraryRoot() {
    return InterfacePtr<IInterface>(createInterface<Interface, Impl>());
}

} // namespace Quorvane::InterfaceContract

// The export, at namespace scope in the library's entry file; the root object is what the
// argument, a MakeRootFunction, makes:
//   QV_LIBRARY_ENTRY(Quorvane::InterfaceContract::libraryRoot<DeviceUpdate::ILibrary, DeviceUpdate::Library>)
// It is noexcept, and the framework's part catches what making the root throws.
#define QV_LIBRARY_ENTRY(...)                                                                                          \
    QV_EXPORT ::Quorvane::InterfaceContract::ExceptionCode QV_CALL getLibraryInterface(                                \
        ::Quorvane::InterfaceContract::ILibraryUnloader* unloader,                                                     \
        ::Quorvane::InterfaceContract::IInterface** result) noexcept {                                                 \
        return ::Quorvane::InterfaceContract::exportLibraryInterface(unloader, result, __VA_ARGS__);                   \
    }
