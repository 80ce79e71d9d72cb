#include <quorvane/platform/append_file.h>
#include <quorvane/platform/windows_error.h>
#include <quorvane/platform/windows_headers.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace Quorvane::Platform {

namespace {

// The portable condition of a Windows error code, or none.
std::optional<std::errc> portableCondition(std::uint32_t code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
        return std::errc::no_such_file_or_directory;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
        return std::errc::permission_denied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
    case ERROR_FILE_TOO_LARGE:
        return std::errc::file_too_large;
    case ERROR_TOO_MANY_OPEN_FILES:
        return std::errc::too_many_files_open;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return std::errc::broken_pipe;
    case ERROR_LOCK_VIOLATION:
        return std::errc::resource_unavailable_try_again;
    default:
        return std::nullopt;
    }
}

class WindowsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return std::system_category().message(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (const auto portable = portableCondition(static_cast<std::uint32_t>(code))) {
            return std::make_error_condition(*portable);
        }
        return {code, *this};
    }
};

} // namespace

const std::error_category& windowsCategory() noexcept {
    static const WindowsCategory category;
    return category;
}

std::error_code windowsError(std::uint32_t code) { return {static_cast<int>(code), windowsCategory()}; }

std::string systemReason(const std::error_code& failure) {
    return failure.category() == windowsCategory()
               ? failure.message() + " (error " + std::to_string(failure.value()) + ")"
               : failure.message();
}

namespace {

std::error_code lastError() { return windowsError(::GetLastError()); }

HANDLE handleOf(void* native) { return static_cast<HANDLE>(native); }

// The byte the lock covers: 2^62, far past the end of any file, so that readers are not held up by
// the mandatory byte-range lock.
OVERLAPPED lockByte() {
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    return at;
}

} // namespace

AppendFile AppendFile::opened(Native native, std::error_code& failure) {
    AppendFile file;
    if (native == INVALID_HANDLE_VALUE) {
        failure = lastError();
        return file;
    }
    failure.clear();
    file.native_ = native;
    return file;
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept
    : native_(std::exchange(other.native_, Closed)), locked_(std::exchange(other.locked_, false)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, Closed);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

AppendFile AppendFile::createNew(const std::filesystem::path& path, std::error_code& failure) {
    return opened(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr),
                  failure);
}

AppendFile AppendFile::openForAppend(const std::filesystem::path& path, std::error_code& failure) {
    // Append access without write access: the system puts every write at the file's end.
    return opened(::CreateFileW(path.wstring().c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr),
                  failure);
}

AppendFile AppendFile::openCharacterDevice(const std::filesystem::path& path, std::error_code& failure) {
    AppendFile file = opened(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                             failure);
    if (!file.isOpen() || ::GetFileType(handleOf(file.native_)) != FILE_TYPE_CHAR) {
        failure = std::make_error_code(std::errc::file_exists);
        return {};
    }
    return file;
}

bool AppendFile::isOpen() const noexcept { return native_ != Closed; }

std::error_code AppendFile::tryLock() {
    OVERLAPPED at = lockByte();
    if (!::LockFileEx(handleOf(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return lastError();
    }
    locked_ = true;
    return {};
}

Written AppendFile::writeAll(std::string_view bytes) {
    Written written;
    while (written.count < bytes.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written.count, 1u << 30));
        if (!::WriteFile(handleOf(native_), bytes.data() + written.count, chunk, &wrote, nullptr)) {
            const DWORD code = ::GetLastError();
            // Wine tells a file that can grow no further (the host system's file size limit) as a
            // general failure, which the C runtime's write turned into "Invalid argument": to
            // this file the disk is full.
            written.failure =
                code == ERROR_GEN_FAILURE ? std::make_error_code(std::errc::no_space_on_device) : windowsError(code);
            break;
        }
        if (wrote == 0) {
            written.failure = std::make_error_code(std::errc::no_space_on_device);
            break;
        }
        written.count += wrote;
    }
    return written;
}

std::error_code AppendFile::truncate(std::uint64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handleOf(native_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handleOf(native_))) {
        return lastError();
    }
    return {};
}

std::error_code AppendFile::flush() { return ::FlushFileBuffers(handleOf(native_)) ? std::error_code() : lastError(); }

std::error_code AppendFile::readAll(std::string& text) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handleOf(native_), start, nullptr, FILE_BEGIN)) {
        return lastError();
    }
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(handleOf(native_), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
            return lastError();
        }
        if (count == 0) {
            return {};
        }
        text.append(buffer.data(), count);
    }
}

bool AppendFile::isNamedBy(const std::filesystem::path& path) const {
    BY_HANDLE_FILE_INFORMATION held{};
    if (!::GetFileInformationByHandle(handleOf(native_), &held) || held.nNumberOfLinks == 0) {
        return false;
    }
    const HANDLE named =
        ::CreateFileW(path.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION there{};
    const bool read = ::GetFileInformationByHandle(named, &there) != 0;
    ::CloseHandle(named);
    return read && there.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
           there.nFileIndexHigh == held.nFileIndexHigh && there.nFileIndexLow == held.nFileIndexLow;
}

void AppendFile::close() noexcept {
    if (native_ != Closed) {
        if (locked_) {
            // Windows may let a lock go some time after its handle is closed; the next holder need
            // not wait for that.
            OVERLAPPED at = lockByte();
            ::UnlockFileEx(handleOf(native_), 0, 1, 0, &at);
            locked_ = false;
        }
        ::CloseHandle(handleOf(native_));
        native_ = Closed;
    }
}

void keepFileSizeLimitFromEndingTheProgram() {} // Windows has no such signal

std::error_code readFile(const std::filesystem::path& path, std::string& text) {
    std::error_code failure;
    AppendFile file =
        AppendFile::opened(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                           failure);
    return failure ? failure : file.readAll(text);
}

} // namespace Quorvane::Platform
