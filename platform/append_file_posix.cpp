#include <quorvane/platform/append_file.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Quorvane::Platform {

namespace {

// The reason the C library gave for the call that just failed.
std::error_code lastError() { return {errno, std::generic_category()}; }

} // namespace

AppendFile AppendFile::opened(Native native, std::error_code& failure) {
    failure = native < 0 ? lastError() : std::error_code();
    AppendFile file;
    file.native_ = native;
    return file;
}

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

AppendFile AppendFile::createNew(const std::filesystem::path& path, std::error_code& failure) {
    // O_EXCL: never an existing file, and never through a symbolic link at the name.
    return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), failure);
}

AppendFile AppendFile::openForAppend(const std::filesystem::path& path, std::error_code& failure) {
    return opened(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644), failure);
}

AppendFile AppendFile::openCharacterDevice(const std::filesystem::path& path, std::error_code& failure) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        failure = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return {};
    }
    if (::lstat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        failure = std::make_error_code(std::errc::file_exists);
        return {};
    }
    AppendFile file = opened(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY), failure);
    // Checked again on what was opened: the name may have changed in between.
    if (file.isOpen() && (::fstat(file.native_, &status) != 0 || !S_ISCHR(status.st_mode))) {
        failure = std::make_error_code(std::errc::file_exists);
        return {};
    }
    return file;
}

bool AppendFile::isOpen() const noexcept { return native_ >= 0; }

std::error_code AppendFile::tryLock() {
    if (::flock(native_, LOCK_EX | LOCK_NB) == 0) {
        return {};
    }
    const std::error_code failure = lastError();
    if (failure == std::errc::operation_would_block || failure == std::errc::resource_unavailable_try_again) {
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    return failure;
}

Written AppendFile::writeAll(std::string_view bytes) {
    Written written;
    while (written.count < bytes.size()) {
        const ssize_t count = ::write(native_, bytes.data() + written.count, bytes.size() - written.count);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            written.failure = count < 0 ? lastError() : std::make_error_code(std::errc::no_space_on_device);
            break;
        }
        written.count += static_cast<std::size_t>(count);
    }
    return written;
}

std::error_code AppendFile::truncate(std::uint64_t size) {
    return ::ftruncate(native_, static_cast<off_t>(size)) == 0 ? std::error_code() : lastError();
}

std::error_code AppendFile::flush() { return ::fsync(native_) == 0 ? std::error_code() : lastError(); }

std::error_code AppendFile::readAll(std::string& text) {
    if (::lseek(native_, 0, SEEK_SET) != 0) {
        return lastError();
    }
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(native_, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return lastError();
        }
        if (count == 0) {
            return {};
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

bool AppendFile::isNamedBy(const std::filesystem::path& path) const {
    struct stat held {};
    struct stat named {};
    return ::fstat(native_, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void AppendFile::close() noexcept {
    if (native_ >= 0) {
        ::close(native_); // closing lets the lock go
        native_ = -1;
    }
}

std::string systemReason(const std::error_code& failure) { return failure.message(); }

void keepFileSizeLimitFromEndingTheProgram() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::error_code readFile(const std::filesystem::path& path, std::string& text) {
    std::error_code failure;
    AppendFile file = AppendFile::opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC), failure);
    return failure ? failure : file.readAll(text);
}

} // namespace Quorvane::Platform
