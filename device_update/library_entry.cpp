// The library's only export.
#include <quorvane/device_update/library.h>
#include <quorvane/framework/library.h>

using namespace Quorvane;

QV_EXPORT InterfaceContract::ExceptionCode QV_CALL
getLibraryInterface(InterfaceContract::ILibraryUnloader* unloader, InterfaceContract::IInterface** result) noexcept {
    return InterfaceContract::exportLibraryInterface(unloader, result, [] {
        // Each run of this lambda makes a new Library with its own last error text. It leaves as a
        // plain IInterface, from which a host queries ILibrary.
        return InterfaceContract::InterfacePtr<InterfaceContract::IInterface>(
            InterfaceContract::createInterface<DeviceUpdate::ILibrary, DeviceUpdate::Library>());
    });
}
