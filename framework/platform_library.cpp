#include <quorvane/framework/library.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#endif

namespace Quorvane::InterfaceContract::Platform {

#if defined(_WIN32)

void* openLibrary(const char* fileName) noexcept {
    // The application's folder and the system folders only: the current directory is left out,
    // so a library planted there is never picked up.
    return reinterpret_cast<void*>(::LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

void* findExport(void* module, const char* name) noexcept {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

#else

void* openLibrary(const char* fileName) noexcept {
    try {
        std::string name(fileName);
        const auto lastSlash = name.find_last_of('/');
        const auto base = lastSlash == std::string::npos ? 0 : lastSlash + 1;
        if (name.find('.', base) == std::string::npos) {
            name += ".so";
        }
        if (lastSlash == std::string::npos) {
            // As on Windows, the program's own folder comes first. It is named explicitly rather
            // than left to the run path, because the run path that counts is the caller's, and a
            // sanitizer runtime intercepting dlopen becomes the caller.
            std::error_code error;
            const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
            if (!error) {
                const auto besideProgram = program.parent_path() / name;
                if (void* module = ::dlopen(besideProgram.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                    return module;
                }
            }
        }
        return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        return nullptr;
    }
}

void* findExport(void* module, const char* name) noexcept { return ::dlsym(module, name); }

#endif

} // namespace Quorvane::InterfaceContract::Platform
