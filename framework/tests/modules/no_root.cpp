// A library whose export hands out no root object.
#include <quorvane/framework/library.h>

QV_EXPORT Quorvane::InterfaceContract::ExceptionCode QV_CALL
getLibraryInterface(Quorvane::InterfaceContract::ILibraryUnloader* unloader,
                    Quorvane::InterfaceContract::IInterface** result) noexcept {
    using namespace Quorvane::InterfaceContract;
    return exportLibraryInterface(unloader, result, [] { return InterfacePtr<IInterface>(); });
}
