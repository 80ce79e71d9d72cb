// The library's only export.
#include <quorvane/device_update/library.h>
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>

QV_LIBRARY_ENTRY(
    Quorvane::InterfaceContract::libraryRoot<Quorvane::DeviceUpdate::ILibrary, Quorvane::DeviceUpdate::Library>)
