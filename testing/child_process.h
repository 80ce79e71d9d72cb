// Running a built program as a child process, the way an operator or a script runs it: standard
// input empty, standard output and error captured, extra environment variables, a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <termios.h>
#endif

namespace Quorvane::Testing {

// Sets a variable of this process; an empty value removes it.
inline void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

// A fresh folder below the system's temporary folder, removed with everything in it when it goes.
// The name is `prefix` and a random number: tests and benchmarks run in parallel processes, whose
// heap addresses and clocks may well coincide.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // QV_KEEP_TEST_FOLDERS=1 keeps the folder (a failed test's traces and reports) to look into.
    ~TemporaryFolder() {
        if (const char* keep = std::getenv("QV_KEEP_TEST_FOLDERS"); keep != nullptr && std::string(keep) == "1") {
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct ChildRun {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Set in the child's environment on top of this process's own.
    std::vector<std::pair<std::string, std::string>> environment;
    // Captured output goes to files here (must exist).
    std::filesystem::path folder;
    // Killed after this long; the result then says so.
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    // Called with the child's process id every few milliseconds while it runs (Linux only), for
    // watching it from outside.
    std::function<void(long processId)> whileRunning;
};

struct ChildResult {
    int exitStatus = 0; // as the platform reports it: 255 on Linux and -1 on Windows for an exit(-1)
    std::string out;
    std::string err;
    bool timedOut = false;
    std::chrono::milliseconds elapsed{0};
    // The child's processor time (user and system) and, on Linux, its peak resident memory.
    std::chrono::microseconds processorTime{0};
    std::uint64_t peakResidentKiB = 0;
};

// Throws std::runtime_error when the program cannot be started.
ChildResult runChild(const ChildRun& run);

#if !defined(_WIN32)
// A program run at a pseudo-terminal, as an operator runs it at a console: what it draws is read
// back as the terminal shows it, and keys are typed at it. Killed when this goes, if still running.
class TerminalChild {
  public:
    // `environment` as in ChildRun. Throws std::runtime_error when no pseudo-terminal can be had.
    TerminalChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& environment);
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;
    ~TerminalChild();

    // Reads what the terminal shows until `wanted` has appeared (at `from` or later), the program
    // closed the terminal, or `limit` passed; says whether it appeared.
    bool readUntil(const std::string& wanted, std::chrono::milliseconds limit, std::size_t from = 0);
    // Reads until the program closes the terminal or `limit` passes.
    void readToEnd(std::chrono::milliseconds limit);
    // Types at the terminal; says whether every key went in.
    bool type(const std::string& keys);

    bool running();
    // Waits at most `limit` for the program to end: its exit status, -1 when a signal ended it, or
    // nothing when it still runs (it is then killed, so that a test fails instead of hanging).
    std::optional<int> exitStatus(std::chrono::milliseconds limit);

    const std::string& shown() const noexcept { return shown_; }
    int terminal() const noexcept { return terminal_; }
    // The terminal's settings as made, before the program started: what a program that changes
    // them must put back. Read later, they may already be the program's.
    const termios& initialSettings() const noexcept { return initialSettings_; }
    long processId() const noexcept { return child_; }

  private:
    // One read of what the terminal shows, waiting at most `limit`; false once the program closed it.
    bool readSome(std::chrono::milliseconds limit);

    int terminal_ = -1;
    termios initialSettings_{};
    long child_ = -1;
    int status_ = 0;
    std::string shown_;
};
#endif

// The exit status the platform reports for a program that returned -1 from main.
int statusOfMinusOne() noexcept;

// The folder of the running program.
std::filesystem::path thisProgramFolder();

// The platform's file name of a program: "LegacyUpgrade" or "LegacyUpgrade.exe".
std::string programFileName(const std::string& name);
// The platform's file name of a library loaded by name: "X.so" or "X.dll".
std::string libraryFileName(const std::string& name);

} // namespace Quorvane::Testing
