#include <quorvane/framework/library.h>

#include <utility>

namespace Quorvane::InterfaceContract {

UnloaderRegistry& UnloaderRegistry::instance() {
    static UnloaderRegistry* registry = new UnloaderRegistry();
    return *registry;
}

void UnloaderRegistry::registerUnloader(InterfacePtr<ILibraryUnloader> unloader) {
    unloaders_.push_back(std::move(unloader));
}

void UnloaderRegistry::objectCreated() noexcept { liveObjects_.fetch_add(1, std::memory_order_seq_cst); }

void UnloaderRegistry::objectDestroyed() noexcept {
    if (liveObjects_.fetch_sub(1, std::memory_order_seq_cst) != 1) {
        return;
    }
    // The module's last object is gone: tell every host, last registered first. A failing host
    // unloader cannot be reported from here (this runs in a destructor); it is ignored.
    for (auto it = unloaders_.rbegin(); it != unloaders_.rend(); ++it) {
        if (*it) {
            (*it)->unloadLibrary();
        }
    }
    // Taken out of the list first: releasing a host's loader may reach this registry again when
    // host and library are one module.
    std::vector<InterfacePtr<ILibraryUnloader>> released;
    released.swap(unloaders_);
    for (auto& unloader : released) {
        unloader.reset();
    }
}

namespace Details {
void liveObjectCreated() noexcept { UnloaderRegistry::instance().objectCreated(); }
void liveObjectDestroyed() noexcept { UnloaderRegistry::instance().objectDestroyed(); }
} // namespace Details

ExceptionCode exportLibraryInterface(ILibraryUnloader* unloader, IInterface** result,
                                     MakeRootFunction makeRoot) noexcept {
    auto passed = InterfacePtr<ILibraryUnloader>::adopt(unloader);
    try {
        if (passed) {
            UnloaderRegistry::instance().registerUnloader(passed);
        }
        passed.reset();
        writeOut(result, makeRoot());
        return ExceptionCodes::Success;
    } catch (...) {
        return translateException(nullptr);
    }
}

} // namespace Quorvane::InterfaceContract
