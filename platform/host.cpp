#include <quorvane/platform/host.h>
#include <quorvane/platform/windows_headers.h>

#include <array>
#include <cstdlib>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace Quorvane::Platform {

std::string hostName() {
#if defined(_WIN32)
    // The name the system gives the process's environment, as a person sees it in a console.
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
#else
    std::array<char, 256> name{};
    return ::gethostname(name.data(), name.size() - 1) == 0 ? std::string(name.data()) : std::string();
#endif
}

long processId() {
#if defined(_WIN32)
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

std::filesystem::path programPath() {
#if defined(_WIN32)
    std::array<wchar_t, 32768> path{};
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return length == 0 || length == path.size() ? std::filesystem::path() : std::filesystem::path(path.data());
#else
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

const char* libraryExtension() {
#if defined(_WIN32)
    return ".dll";
#else
    return ".so";
#endif
}

} // namespace Quorvane::Platform
