// A library whose export hands out no root object.
#include <quorvane/framework/library.h>
#include <quorvane/framework/library_entry.h>

QV_LIBRARY_ENTRY([] { return Quorvane::InterfaceContract::InterfacePtr<Quorvane::InterfaceContract::IInterface>(); })
