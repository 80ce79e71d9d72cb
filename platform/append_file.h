#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace Quorvane::Platform {

// How much of a write reached the file, and why the rest did not.
struct Written {
    std::size_t count = 0;
    std::error_code failure;
};

// The reason as every system tells it: the portable text where the failure has one ("No space
// left on device", "No such file or directory"), the system's own otherwise.
inline std::string portableReason(const std::error_code& failure) {
    return failure.default_error_condition().message();
}

// The system's own text of the reason, and on Windows its number: "The system cannot find the
// path specified. (error 3)".
std::string systemReason(const std::error_code& failure);

// A file that is only ever added to at its end: the station's report and a device trace.
//
// The system's reasons are told as std::error_code, which compare equal to their portable names
// (std::errc::no_space_on_device for a full disk, file_exists, no_such_file_or_directory,
// permission_denied) on every system; portableReason is their text as every system reads it.
//
// The lock (tryLock) is advisory between the files opened this way, in this process or another:
// a second AppendFile of the same file is refused it, and nothing else is. It is held until the
// file is closed. Readers of the file are never held up by it: on Windows, whose byte-range
// locks are mandatory, it covers one byte far past the end of any file.
//
// Not thread-safe: one thread uses an AppendFile at a time.
class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // A new file at `path`, readable by its owner alone where the system has owners; never an
    // existing file and never through a symbolic link at the name (std::errc::file_exists).
    static AppendFile createNew(const std::filesystem::path& path, std::error_code& failure);
    // The file at `path`, made when it is missing; read from its start and written at its end,
    // wherever the end is when a write begins.
    static AppendFile openForAppend(const std::filesystem::path& path, std::error_code& failure);
    // An existing character device at `path` (the null device, a terminal), written as it is.
    // Anything else is refused: std::errc::too_many_symbolic_link_levels for a symbolic link,
    // std::errc::file_exists for any other file.
    static AppendFile openCharacterDevice(const std::filesystem::path& path, std::error_code& failure);

    bool isOpen() const noexcept;

    // The lock described above, without waiting for it; std::errc::resource_unavailable_try_again
    // when another AppendFile holds it.
    std::error_code tryLock();
    // All of `bytes`, in as many writes as the system needs (it may take only part at once).
    Written writeAll(std::string_view bytes);
    // The file cut to its first `size` bytes; a device cannot be cut, and says so.
    std::error_code truncate(std::uint64_t size);
    // What was written, to the disk.
    std::error_code flush();
    // The whole file from its start into `text`.
    std::error_code readAll(std::string& text);
    // Whether `path` still names this open file, and the file is still linked: false once it was
    // deleted, renamed or replaced.
    bool isNamedBy(const std::filesystem::path& path) const;

    void close() noexcept;

  private:
#if defined(_WIN32)
    using Native = void*; // a HANDLE
    static constexpr Native Closed = nullptr;
#else
    using Native = int; // a descriptor
    static constexpr Native Closed = -1;
#endif
    // `native` as this file's, or the system's reason when it is Closed.
    static AppendFile opened(Native native, std::error_code& failure);
    friend std::error_code readFile(const std::filesystem::path& path, std::string& text);

    Native native_ = Closed;
#if defined(_WIN32)
    bool locked_ = false;
#endif
};

// On the calling thread, a write past the process's file size limit fails (EFBIG, "File too large")
// instead of ending the program: for a thread that writes a file and tells its failures.
void keepFileSizeLimitFromEndingTheProgram();

// The whole file at `path` into `text`.
std::error_code readFile(const std::filesystem::path& path, std::string& text);

} // namespace Quorvane::Platform
