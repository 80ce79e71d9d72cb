#include <quorvane/testing/child_process.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

extern char** environ;
#endif

namespace Quorvane::Testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string contentsOf(const std::filesystem::path& file) {
    // Binary mode keeps line ends as the child wrote them. A file that cannot be opened reads as
    // an empty text, not as an error.
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

} // namespace

#if defined(_WIN32)

namespace {

// Quotes one argument so that the child's command-line parser gives it back unchanged.
std::string quoted(const std::string& argument) {
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote, so they are held back until the next
        // character is known. Before a quote they are doubled and one more escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before anything else they go
        // out as they came.
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text.push_back(c);
    }
    // Trailing backslashes stand before the closing quote, so they are doubled too; otherwise an
    // argument ending in one, such as a folder, would escape that quote and swallow the next
    // argument.
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

HANDLE inheritable(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    // The TRUE makes the handle inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    HANDLE handle = CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + file.string());
    }
    return handle;
}

} // namespace

ChildResult runChild(const ChildRun& run) {
    // The names are fixed, so a second run in the same folder overwrites the first one's output;
    // runs at the same time need a folder each.
    const auto outFile = run.folder / "child.out";
    const auto errFile = run.folder / "child.err";
    HANDLE input = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = inheritable(outFile, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE error = inheritable(errFile, GENERIC_WRITE, CREATE_ALWAYS);

    // The environment block: this process's variables with the extra ones replacing any of the
    // same name, sorted as Windows expects.
    std::vector<std::string> variables;
    if (LPCH block = GetEnvironmentStringsA()) {
        for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
            variables.emplace_back(entry);
        }
        FreeEnvironmentStringsA(block);
    }
    for (const auto& [name, value] : run.environment) {
        // With the "=" in the prefix, replacing PATH leaves PATHEXT alone. The comparison ignores
        // case, as Windows does with variable names.
        const std::string prefix = name + "=";
        std::erase_if(variables, [&](const std::string& entry) {
            return _strnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
        });
        variables.push_back(prefix + value);
    }
    std::sort(variables.begin(), variables.end(),
              [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
    std::string environment;
    for (const auto& entry : variables) {
        environment += entry;
        environment.push_back('\0');
    }
    // Each entry ends with a zero; this additional one marks the end of the whole block.
    environment.push_back('\0');

    // CreateProcessA gets no separate program name below, so it takes the program from this first
    // item; the quotes keep a path with blanks in one piece.
    std::string commandLine = quoted(run.program.string());
    for (const auto& argument : run.arguments) {
        commandLine += " " + quoted(argument);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const auto started = Clock::now();
    const BOOL created = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                                        nullptr, &startup, &process);
    // The child has its own copies by now. Closing these before the check below releases them when
    // the start failed as well.
    CloseHandle(input);
    CloseHandle(output);
    CloseHandle(error);
    if (!created) {
        throw std::runtime_error("cannot start " + run.program.string());
    }
    ChildResult result;
    const auto limit = static_cast<DWORD>(run.timeout.count());
    if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only asks for the end; this wait makes sure the child is gone before
        // its times, exit code and files are read.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (GetProcessTimes(process.hProcess, &creation, &exit, &kernel, &user)) {
        const auto ticks = [](const FILETIME& time) {
            return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        };
        // The times count in units of 100 nanoseconds, ten to a microsecond: 25,000 ticks are
        // 2,500 microseconds.
        result.processorTime = std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitStatus = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = contentsOf(outFile);
    result.err = contentsOf(errFile);
    return result;
}

int statusOfMinusOne() noexcept { return -1; }

std::filesystem::path thisProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path that does not fit is cut and the returned length equals the buffer's size, so
        // only a smaller length means a whole path. Otherwise the buffer doubles and the call is
        // repeated.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

std::string programFileName(const std::string& name) { return name + ".exe"; }
std::string libraryFileName(const std::string& name) { return name + ".dll"; }

#else

namespace {

// Texts laid out as an exec call takes them: pointers into `texts`, ending with a null pointer.
std::vector<char*> execList(std::vector<std::string>& texts) {
    // The strings must stay alive and unchanged while the list is in use: adding one to `texts`
    // may move them and leave these pointers dangling.
    std::vector<char*> list;
    for (auto& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

// This process's variables with the extra ones replacing any of the same name.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    for (const auto& [name, value] : extra) {
        const std::string prefix = name + "=";
        // The match is case-sensitive and includes the "=", so HOME does not remove HOMEDIR. A
        // name given twice in `extra` ends with its last value, since each turn removes the one
        // before.
        std::erase_if(variables, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        variables.push_back(prefix + value);
    }
    return variables;
}

std::vector<std::string> commandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> line{program.string()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

} // namespace

ChildResult runChild(const ChildRun& run) {
    const auto outFile = run.folder / "child.out";
    const auto errFile = run.folder / "child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> variables = environmentWith(run.environment);
    std::vector<std::string> arguments = commandLine(run.program, run.arguments);
    const std::string& program = arguments.front();
    pid_t child = 0;
    const auto started = Clock::now();
    // The temporary pointer lists live until this full expression ends, which covers the call.
    // PATH is not searched, so the program must be given as a path. The error comes back as the
    // return value, not in errno.
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, execList(arguments).data(), execList(variables).data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    ChildResult result;
    int status = 0;
    rusage usage{};
    for (;;) {
        // wait4 gives the usage of this one child together with its status. It returns 0 while the
        // child runs, and then the loop goes on to the time limit and the callback.
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for " + program);
        }
        if (!result.timedOut && Clock::now() - started > run.timeout) {
            // The loop is not left here: the killed child still has to be reaped by a later wait4,
            // which also delivers its status and usage. The flag keeps the kill from being
            // repeated.
            result.timedOut = true;
            kill(child, SIGKILL);
        }
        // The child has not been reaped at this point, so its process id cannot have passed to
        // another process.
        if (run.whileRunning && !result.timedOut) {
            run.whileRunning(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // A child ended by a signal gets 128 plus the signal's number, as shells report it: 137 after
    // the SIGKILL (9) of a timeout.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.processorTime = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.peakResidentKiB = static_cast<std::uint64_t>(usage.ru_maxrss);
    result.out = contentsOf(outFile);
    result.err = contentsOf(errFile);
    return result;
}

TerminalChild::TerminalChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> variables = environmentWith(environment);
    std::vector<std::string> line = commandLine(program, arguments);
    const std::vector<char*> variableList = execList(variables);
    const std::vector<char*> argumentList = execList(line);
    int programSide = -1;
    if (openpty(&terminal_, &programSide, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
    }
    if (tcgetattr(programSide, &initialSettings_) != 0) {
        const int error = errno;
        close(programSide);
        throw std::runtime_error(std::string("pseudo-terminal without settings: ") + std::strerror(error));
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(programSide);
        throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(error));
    }
    if (child == 0) {
        // The terminal becomes the child's controlling terminal and its three standard streams.
        close(terminal_);
        if (login_tty(programSide) != 0) {
            _exit(127);
        }
        execve(argumentList.front(), argumentList.data(), variableList.data());
        _exit(127);
    }
    close(programSide);
    child_ = child;
}

TerminalChild::~TerminalChild() {
    // Once running() or exitStatus() has reaped the child, child_ is -1 and nothing is killed: the
    // number might belong to another process by then.
    if (child_ > 0) {
        kill(static_cast<pid_t>(child_), SIGKILL);
        waitpid(static_cast<pid_t>(child_), nullptr, 0);
    }
    if (terminal_ >= 0) {
        close(terminal_);
    }
}

bool TerminalChild::readSome(std::chrono::milliseconds limit) {
    pollfd ready{terminal_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
        // Nothing to read within the limit is not the end: true tells the callers to go on, and
        // their own clock stops them.
        return true;
    }
    char buffer[4096];
    const ssize_t count = read(terminal_, buffer, sizeof(buffer));
    // On Linux, reading fails once the program's side is closed, so an error counts as the end
    // just as zero bytes do.
    if (count <= 0) {
        return false;
    }
    shown_.append(buffer, static_cast<std::size_t>(count));
    return true;
}

bool TerminalChild::readUntil(const std::string& wanted, std::chrono::milliseconds limit, std::size_t from) {
    const auto end = Clock::now() + limit;
    // The search runs over the whole text kept so far, so a text that arrives split over two reads
    // is found too.
    while (shown_.find(wanted, from) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !readSome(left)) {
            return shown_.find(wanted, from) != std::string::npos;
        }
    }
    return true;
}

void TerminalChild::readToEnd(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !readSome(left)) {
            return;
        }
    }
}

bool TerminalChild::type(const std::string& keys) {
    return write(terminal_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool TerminalChild::running() {
    // waitpid returns 0 while the child runs. The call that finds it ended also reaps it and fills
    // status_, which can happen only once; later calls skip it because child_ is -1.
    if (child_ > 0 && waitpid(static_cast<pid_t>(child_), &status_, WNOHANG) == 0) {
        return true;
    }
    child_ = -1; // ended, and its status is kept
    return false;
}

std::optional<int> TerminalChild::exitStatus(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (running()) {
        if (Clock::now() >= end) {
            kill(static_cast<pid_t>(child_), SIGKILL);
            waitpid(static_cast<pid_t>(child_), nullptr, 0);
            child_ = -1;
            return std::nullopt;
        }
        // What the program still writes is kept for the test's message.
        if (!readSome(std::chrono::milliseconds(20))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // it closed the terminal
        }
    }
    // Unlike runChild, which reports 128 plus the signal's number, an end by a signal is -1 here,
    // a value no normal exit can give.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Only the low eight bits of an exit status reach the parent, so -1 arrives as 255.
int statusOfMinusOne() noexcept { return 255; }

std::filesystem::path thisProgramFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::string programFileName(const std::string& name) { return name; }
std::string libraryFileName(const std::string& name) { return name + ".so"; }

#endif

} // namespace Quorvane::Testing
