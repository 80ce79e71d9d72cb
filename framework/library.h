// Binding a library by file name, and the library side of the export getLibraryInterface.
#pragma once

#include <quorvane/framework/interfaced_object.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::InterfaceContract {

// Signature of the single export of every library: `unloader` carries one reference that passes
// to the library; `result` is an interface result (see interface_ptr.h) for the root object.
using GetLibraryInterfaceFunction = ExceptionCode(QV_CALL*)(ILibraryUnloader* unloader, IInterface** result);
inline constexpr const char* LibraryEntryName = "getLibraryInterface";

namespace Details {
template <class Impl, class LifeTime>
struct InterfaceRemap<ILibraryUnloader, Impl, LifeTime> : InterfaceRemap<IInterface, Impl, LifeTime> {
    static constexpr ILibraryUnloader::Table table{
        .base = InterfaceRemap<IInterface, Impl, LifeTime>::table,
        .unloadLibrary = forward<Impl, &Impl::unloadLibrary>,
    };
};
} // namespace Details

// One per module. It is never destroyed: at process exit the order in which modules' statics
// die is not fixed, and a library's registry must be able to release its host's unloader then.
class UnloaderRegistry {
  public:
    static UnloaderRegistry& instance();

    // Called by getLibraryInterface only, never at the same time as the unloading step.
    void registerUnloader(InterfacePtr<ILibraryUnloader> unloader);

    std::uint64_t liveObjects() const noexcept { return liveObjects_.load(); }
    std::size_t unloaderCount() const noexcept { return unloaders_.size(); }

    void objectCreated() noexcept;
    void objectDestroyed() noexcept;

  private:
    UnloaderRegistry() = default;

    std::vector<InterfacePtr<ILibraryUnloader>> unloaders_;
    std::atomic<std::uint64_t> liveObjects_{0};
};

// The library's part of getLibraryInterface: registers the host's unloader, creates the root
// object with `makeRoot` and writes it to the interface result `result`. The export itself is
// noexcept too, and passes a plain function, so that nothing can throw into the host.
using MakeRootFunction = InterfacePtr<IInterface> (*)();
ExceptionCode exportLibraryInterface(ILibraryUnloader* unloader, IInterface** result,
                                     MakeRootFunction makeRoot) noexcept;

namespace Platform {
// Opens a shared library by file name; without an extension the platform's default is added.
// Null when it cannot be opened.
void* openLibrary(const char* fileName) noexcept;
// The address of an exported function, or null.
void* findExport(void* module, const char* name) noexcept;
// Why this thread's last openLibrary or findExport gave null: the file and the loader's reason.
std::string lastLibraryFailure();
} // namespace Platform

// Host side of one binding: answers ILibraryUnloader for the library it loaded.
template <class T>
class Library : public InterfacedObject {
  public:
    virtual ExceptionCode unloadLibrary() = 0;
    virtual GetLibraryInterfaceFunction findEntry() = 0;

    ILibraryUnloader* unloaderInterface() noexcept { return unloader_.pointer(); }

  protected:
    ~Library() override = default;

  private:
    Remap<ILibraryUnloader, Library<T>> unloader_{this};
};

// One object per load. The module stays loaded until the process ends.
template <class T>
class LibraryLoader final : public Library<T> {
  public:
    // Loads and binds one library; null on any failure, and then, when `failure` is given, why
    // (the file and the loader's reason). Neither prints nor throws.
    static InterfacePtr<T> load(const char* fileName, std::string* failure = nullptr) noexcept {
        const auto fail = [failure](std::string why) noexcept {
            if (failure != nullptr) {
                try {
                    *failure = std::move(why);
                } catch (...) {
                }
            }
            return InterfacePtr<T>();
        };
        try {
            auto* loader = new LibraryLoader<T>();
            loader->module_ = Platform::openLibrary(fileName);
            InterfacePtr<ILibraryUnloader> unloader(loader->unloaderInterface());
            if (loader->module_ == nullptr) {
                return fail(Platform::lastLibraryFailure());
            }
            GetLibraryInterfaceFunction entry = loader->findEntry();
            if (entry == nullptr) {
                return fail(Platform::lastLibraryFailure());
            }
            InterfacePtr<IInterface> root;
            entry(unloader.detach(), root.put()); // its result code is not examined
            auto bound = root.template queryInterface<T>();
            return bound ? bound : fail("it offers no interface of the kind asked for");
        } catch (...) {
            return fail("out of memory");
        }
    }

    ExceptionCode unloadLibrary() override { return ExceptionCodes::Success; }

    GetLibraryInterfaceFunction findEntry() override {
        if (module_ == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<GetLibraryInterfaceFunction>(Platform::findExport(module_, LibraryEntryName));
    }

  private:
    LibraryLoader() = default;
    ~LibraryLoader() override = default;

    void* module_ = nullptr;
};

} // namespace Quorvane::InterfaceContract
