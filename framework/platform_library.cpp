#include <quorvane/framework/library.h>
#include <quorvane/framework/thread_text.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#endif

namespace Quorvane::InterfaceContract::Platform {

namespace {
// Why the last openLibrary or findExport of this thread failed.
std::string& lastFailure() noexcept { return Details::threadText(Details::ThreadText::LibraryFailure); }

void noteFailure(std::string text) noexcept {
    try {
        lastFailure() = std::move(text);
    } catch (...) {
        lastFailure().clear();
    }
}
} // namespace

std::string lastLibraryFailure() { return lastFailure(); }

#if defined(_WIN32)

namespace {
// The system's text for the calling thread's last error, with its number.
std::string systemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message + " (error " + std::to_string(code) + ")";
}
} // namespace

void* openLibrary(const char* fileName) noexcept {
    // The application's folder and the system folders only: the current directory is left out,
    // so a library planted there is never picked up.
    HMODULE module = ::LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        const DWORD error = ::GetLastError();
        try {
            noteFailure(std::string(fileName) + ": " + systemMessage(error));
        } catch (...) {
        }
    }
    return reinterpret_cast<void*>(module);
}

void* findExport(void* module, const char* name) noexcept {
    void* found = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
    if (found == nullptr) {
        const DWORD error = ::GetLastError();
        try {
            noteFailure(std::string("no export ") + name + ": " + systemMessage(error));
        } catch (...) {
        }
    }
    return found;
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
        // Why the program's folder did not serve, told before why the search path did not.
        std::string besideFailure;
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
                const char* text = ::dlerror();
                besideFailure = std::filesystem::exists(besideProgram, error)
                                    ? (text != nullptr ? std::string(text) : besideProgram.string())
                                    : besideProgram.string() + ": no such file";
            }
        }
        void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* text = ::dlerror();
            const std::string searched = text != nullptr ? std::string(text) : name;
            noteFailure(besideFailure.empty() ? searched : besideFailure + "; " + searched);
        }
        return module;
    } catch (...) {
        return nullptr;
    }
}

void* findExport(void* module, const char* name) noexcept {
    void* found = ::dlsym(module, name);
    if (found == nullptr) {
        const char* text = ::dlerror();
        try {
            noteFailure(text != nullptr ? std::string(text) : std::string("no export ") + name);
        } catch (...) {
        }
    }
    return found;
}

#endif

} // namespace Quorvane::InterfaceContract::Platform
