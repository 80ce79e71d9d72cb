// Running a built program as a child process, the way an operator or a script runs it: standard
// input empty, standard output and error captured, extra environment variables, a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Testing {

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

// The exit status the platform reports for a program that returned -1 from main.
int statusOfMinusOne() noexcept;

// The folder of the running program.
std::filesystem::path thisProgramFolder();

// The platform's file name of a program: "LegacyUpgrade" or "LegacyUpgrade.exe".
std::string programFileName(const std::string& name);
// The platform's file name of a library loaded by name: "X.so" or "X.dll".
std::string libraryFileName(const std::string& name);

// A new folder below the system's temporary folder, named after `purpose` and a random number,
// removed with everything in it when the object goes (for runs outside a test, e.g. benchmarks).
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& purpose);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace Quorvane::Testing
